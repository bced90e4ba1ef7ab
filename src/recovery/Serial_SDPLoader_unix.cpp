/*
 * Drives the boot ROM's serial download protocol over a raw POSIX serial port. init opens the
 * named device without blocking, sets it raw at BAUD, waits SETTLE_MS and then discards both
 * directions, so it must run before any transfer. writeData pushes each packet after its report id
 * and moves lineFreeAt forward by the line time of every chunk the port takes. readData waits from
 * that moment, so an answer is read only after the ROM can have received the whole request.
 */
#include "recovery/Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/Log.h"
#include "platform/aSerialPort.h"

using Clock = std::chrono::steady_clock;

struct PrivateSerial_SDPLoader {
  // Every check treats a value above 0 as open and anything else as closed.
  int fd = 0;  // 0 while closed
  const char* path = nullptr;
  // When the line will have carried every byte written so far: the port
  // takes bytes into its buffer long before they reach the ROM.
  Clock::time_point lineFreeAt{};
};

namespace {
// The line time of `bytes` at the ROM's rate: ten bit times a byte (8N1).
Clock::duration lineTime(size_t bytes) {
  // Integer microseconds, rounded down: 64 bytes give 64 * 10 * 1000000 / 115200 = 5555 µs.
  return std::chrono::microseconds(bytes * 10 * 1000000 / Serial_SDPLoader::BAUD);
}
}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path) : p(new PrivateSerial_SDPLoader) { p->path = path; }

Serial_SDPLoader::~Serial_SDPLoader() {
  // Unsent and unread bytes are dropped before closing, so nothing queued goes out after the
  // loader is gone.
  if (p->fd > 0) {
    tcflush(p->fd, TCIOFLUSH);
    close(p->fd);
  }
  delete p;
}

bool Serial_SDPLoader::init() {
  error_.clear();
  if (p->path == nullptr) {
    error_ = "no serial port was named";
    return false;
  }
  // A repeated init closes the earlier descriptor first.
  if (p->fd > 0) close(p->fd);
  p->fd = 0;
  // Non-blocking, so write and read return at once and the loops below do their own waiting.
  int fd = open(p->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = std::string("cannot open ") + p->path + ": " + std::strerror(errno);
    return false;
  }
  // Stored before the later checks, so a port that fails them is still closed by the destructor or
  // the next init.
  p->fd = fd;
  if (!isatty(fd)) {
    error_ = std::string(p->path) + " is not a serial port";
    return false;
  }
  if (aSerialPort_SetRaw(fd, BAUD, 0, 0, 0) != aErrNone) {
    error_ = std::string("cannot set up ") + p->path + ": " + std::strerror(errno);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
  // Drops whatever the line picked up while it was opened and settling.
  tcflush(fd, TCIOFLUSH);
  return true;
}

long Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (p->fd <= 0) {
    error_ = "the serial port is not open";
    return -1;
  }
  // Byte 0 is the report id; a packet holding only that sends nothing.
  if (packet.size() <= 1) return 0;
  const uint8_t* bytes = packet.data() + 1;
  size_t left = packet.size() - 1;
  size_t done = 0;
  // Reset after each accepted chunk, so the limit bounds one stretch of refusal, not the whole
  // write.
  auto refusedSince = Clock::now();
  while (done < left) {
    ssize_t n = write(p->fd, bytes + done, left - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      refusedSince = Clock::now();
      // An idle line starts counting from now, a busy one queues behind earlier bytes: 100 bytes
      // on an idle line give now + 8680 µs.
      p->lineFreeAt = std::max(p->lineFreeAt, refusedSince) + lineTime(static_cast<size_t>(n));
      continue;
    }
    // A return of 0, EAGAIN, EWOULDBLOCK or EINTR counts as a refusal and is tried again.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = std::string("writing to the serial port failed: ") + std::strerror(errno);
      Log::log(DEBUG_iMXSerial, "Error: %s\n", error_.c_str());
      break;
    }
    if (Clock::now() - refusedSince >= std::chrono::milliseconds(WRITE_REFUSED_LIMIT_MS)) {
      error_ = "the serial port took no byte for " + std::to_string(WRITE_REFUSED_LIMIT_MS / 1000) +
               " s; gave up after " + std::to_string(done) + " of " + std::to_string(left) + " bytes";
      Log::log(DEBUG_iMXSerial, "Error: %s\n", error_.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return static_cast<long>(done);
}

long Serial_SDPLoader::readData(std::vector<uint8_t>& answer, int timeoutMs) {
  if (p->fd <= 0) {
    error_ = "the serial port is not open";
    return 0;
  }
  // The ROM answers only once the last byte written has reached it.
  if (timeoutMs > 0) std::this_thread::sleep_until(std::max(p->lineFreeAt, Clock::now()) +
                                                   std::chrono::milliseconds(timeoutMs));
  size_t got = 0;
  uint8_t buf[256];
  // Reads until the non-blocking port has nothing more, an error, or READ_LIMIT bytes.
  while (got < READ_LIMIT) {
    ssize_t n = read(p->fd, buf, std::min(sizeof buf, READ_LIMIT - got));
    if (n <= 0) break;
    answer.insert(answer.end(), buf, buf + n);
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned offset, uint32_t& value) {
  if (offset > 15 || answer.size() < (offset + 2) * 4) return false;
  size_t at = 4 + offset;
  value |= static_cast<uint32_t>(answer[at]) | static_cast<uint32_t>(answer[at + 1]) << 8 |
           static_cast<uint32_t>(answer[at + 2]) << 16 | static_cast<uint32_t>(answer[at + 3]) << 24;
  return true;
}
