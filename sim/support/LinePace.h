#pragma once
// The pace of a UART on a simulated line: 8N1 framing puts ten bit times on
// the wire for every byte (start bit, eight data bits, stop bit), at the rate
// the host set on its end of the pseudo-terminal. A simulator takes and gives
// bytes only as fast as that, both ways, so a host sees the line time it
// would see on a real port. Header only: each simulator is a program of its own.
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

namespace simsupport {

// The rate a simulator assumes until the host sets one it knows.
constexpr std::uint32_t DEFAULT_LINE_RATE = 115200;
// Bit times per byte on an 8N1 line.
constexpr double BITS_PER_BYTE = 10.0;

inline double nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The rate the host set on the line (the output speed of the terminal `fd`),
// or 0 when it is none of the usual UART rates.
inline std::uint32_t lineRate(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return 0;
  switch (cfgetospeed(&t)) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    default: return 0;
  }
}

// Whether bytes from the host wait on the line `fd` (a pseudo-terminal's
// master): the line is busy carrying them.
inline bool bytesWaiting(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// Sets the line to DEFAULT_LINE_RATE, so that pacing starts there until the
// host sets its own.
inline void assumeDefaultLineRate(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfsetspeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
}

// Bytes per second: `forced` when set (not 0), else the rate on `fd`, else
// DEFAULT_LINE_RATE.
inline double lineBytesPerSecond(int fd, std::uint32_t forced) {
  std::uint32_t rate = forced ? forced : lineRate(fd);
  return (rate ? rate : DEFAULT_LINE_RATE) / BITS_PER_BYTE;
}

// One direction of the line as a credit of bytes that grows with time at the
// line rate. While bytes wait to cross (`busy`), the credit keeps all the
// line time since the last refill, up to a second's worth: a wire carries
// them at its rate even when the simulator was late to look, so a host
// never sees the line slower than its rate because the machine was busy.
// An idle direction keeps at most a UART FIFO's worth, so that a pause
// does not turn into a burst faster than the line.
struct Pace {
  static constexpr double FIFO_BYTES = 16;
  double credit = 0;
  double last = 0;
  void refill(double bytesPerSecond, bool busy) {
    double now = nowSeconds();
    if (last == 0) last = now;
    credit = std::min(busy ? std::max(bytesPerSecond, FIFO_BYTES) : FIFO_BYTES,
                      credit + (now - last) * bytesPerSecond);
    last = now;
  }
  // Milliseconds until one byte may pass.
  int waitMs(double bytesPerSecond) const {
    if (credit >= 1) return 0;
    return static_cast<int>((1 - credit) / bytesPerSecond * 1000) + 1;
  }
  // How many of `want` bytes may pass now.
  std::size_t room(std::size_t want) const { return std::min(want, static_cast<std::size_t>(credit)); }
  void spend(std::size_t bytes) { credit -= static_cast<double>(bytes); }
};

}  // namespace simsupport
