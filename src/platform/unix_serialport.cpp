#include "platform/aSerialPort.h"

#include <termios.h>

#include "common/aProtocol.h"

namespace {

struct Speed {
  uint32_t baud;
  speed_t speed;
};

// termios's code for each rate of aSERIAL_BAUD_RATES, in its order.
constexpr Speed kSpeeds[] = {{2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
                             {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
static_assert(sizeof kSpeeds / sizeof kSpeeds[0] == aSERIAL_BAUD_COUNT, "a termios code for every line rate");

constexpr bool sSameRates() {
  for (size_t i = 0; i < aSERIAL_BAUD_COUNT; ++i)
    if (kSpeeds[i].baud != aSERIAL_BAUD_RATES[i]) return false;
  return true;
}
static_assert(sSameRates(), "the termios codes follow the list of line rates");

bool sSpeed(uint32_t baud, speed_t& speed) {
  for (const Speed& s : kSpeeds) {
    if (s.baud != baud) continue;
    speed = s.speed;
    return true;
  }
  return false;
}

}  // namespace

aErr aSerialPort_SetRaw(int fd, uint32_t baud, uint8_t parity, uint8_t charSize, uint8_t stopBits) {
  speed_t speed = B0;
  // An unknown rate would program B0, which hangs the line up.
  if (fd < 0 || charSize > 1 || stopBits > 1 || !sSpeed(baud, speed)) return aErrParam;
  struct termios t {};
  if (tcgetattr(fd, &t) != 0) return aErrIO;
  t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
  t.c_oflag = 0;
  t.c_cflag = CLOCAL | CREAD | (parity ? PARENB : 0) | (charSize == 1 ? CS7 : CS8) | (stopBits == 1 ? CSTOPB : 0);
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return aErrIO;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return aErrIO;
  // Only what arrived before is stale. The output side holds nothing of
  // ours (writes wait until the bytes have left), and on a pseudo-terminal
  // discarding it would take back what an earlier opener sent and the far
  // end has not read yet.
  if (tcflush(fd, TCIFLUSH) != 0) return aErrIO;
  return aErrNone;
}
