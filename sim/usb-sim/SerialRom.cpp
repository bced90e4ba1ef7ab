/*
 * Serves the same ROM protocol over a pseudo-terminal. open builds the ROM with makeRom, opens a
 * raw pty with a symbolic link at linkPath and watches its master on the event loop. Each chunk
 * read from the master goes whole to rom_->input, and the answer is written back before the next
 * chunk is read. A jump is only scheduled through loop_.after, so jump_ runs after the input call
 * has returned.
 */
#include "SerialRom.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "EventLog.h"
#include "support/RawPty.h"

namespace usbsim {

SerialRom::SerialRom(tsim::EventLoop& loop, const HidRomSettings& settings, Jump jump)
    : loop_(loop), settings_(settings), jump_(std::move(jump)) {}

SerialRom::~SerialRom() {
  // The watch is removed before the descriptor is closed, so the loop never polls a closed
  // descriptor.
  if (master_ >= 0) {
    loop_.unwatch(master_);
    close(master_);
  }
  if (slave_ >= 0) close(slave_);
  if (!linkPath_.empty()) unlink(linkPath_.c_str());
}

bool SerialRom::open(const std::string& linkPath, std::string& error) {
  rom_ = makeRom(settings_, uniqueId_,
                 [this](std::uint32_t address) {
                   tsim::event("rom: jump to 0x%08X", address);
                   // Not from inside the ROM's input: the loop starts the loader.
                   loop_.after(std::chrono::milliseconds(0), [this] { jump_(); });
                 },
                 error);
  if (!rom_) return false;
  std::string path;
  if (!simsupport::openRawPty(linkPath, master_, slave_, path, error)) return false;
  linkPath_ = linkPath;
  loop_.watch(master_, POLLIN, [this](short revents) { onReadable(revents); });
  tsim::event("boot ROM on %s (%s)", path.c_str(), linkPath.c_str());
  return true;
}

void SerialRom::onReadable(short revents) {
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
  std::uint8_t buf[4096];
  const ssize_t n = read(master_, buf, sizeof buf);
  // An end of file or a failed read is ignored and the watch stays.
  if (n <= 0) return;
  const std::vector<std::uint8_t> answer = rom_->input(buf, static_cast<std::size_t>(n));
  // Short writes continue from done. EAGAIN or EINTR waits up to a second for room, while any
  // other error, or a second without room, drops the rest of the answer.
  for (std::size_t done = 0; done < answer.size();) {
    const ssize_t w = write(master_, answer.data() + done, answer.size() - done);
    if (w <= 0) {
      if (errno != EAGAIN && errno != EINTR) break;
      pollfd p{master_, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      continue;
    }
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace usbsim
