#pragma once
// A host's raw byte channel to tessarion-sim, a TCP connection or the
// pseudo-terminal, read byte by byte or a packet at a time, so that the
// simulator's side of the wire is checked without the library's link engine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tstest {

class SimConnection {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // How the simulator ended the channel, as far as the reads so far saw.
  enum class End { Open, Orderly, Reset };

  // A TCP connection to `address` (IPv4 text) and `port`; not ok() when
  // nothing accepted it.
  static SimConnection tcp(const std::string& address, std::uint16_t port) {
    SimConnection c;
    c.socket_ = true;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
      ADD_FAILURE() << "not an IPv4 address: " << address;
      return c;
    }
    c.fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ >= 0 && connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(c.fd_);
      c.fd_ = -1;
    }
    return c;
  }

  // The pseudo-terminal at `path`, switched to raw bytes.
  static SimConnection tty(const std::string& path) {
    SimConnection c;
    c.fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (c.fd_ >= 0 && tcgetattr(c.fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(c.fd_, TCSANOW, &t);
    }
    return c;
  }

  SimConnection(SimConnection&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), socket_(o.socket_), end_(o.end_) {}
  SimConnection& operator=(SimConnection&&) = delete;
  ~SimConnection() {
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return fd_ >= 0; }
  End end() const { return end_; }

  // A reset socket must fail the send, not raise SIGPIPE in the test.
  void send(const Bytes& b) {
    const ssize_t sent = socket_ ? ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) : write(fd_, b.data(), b.size());
    ASSERT_EQ(sent, static_cast<ssize_t>(b.size()));
  }

  // Up to n bytes: fewer when the time-out passed or the peer ended first.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    return readUntil(n, std::chrono::steady_clock::now() + timeout);
  }

  // One whole packet (address, length, data), or what came of it in time.
  Bytes packet(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes out = readUntil(2, deadline);
    if (out.size() == 2) {
      Bytes data = readUntil(out[1], deadline);
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }

  // A request and its one reply packet.
  Bytes ask(const Bytes& request) {
    send(request);
    return packet();
  }

  // Waits for the peer to end the channel; what arrives meanwhile is dropped.
  End awaitEnd(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    readUntil(std::numeric_limits<std::size_t>::max(), std::chrono::steady_clock::now() + timeout);
    return end_;
  }

 private:
  SimConnection() = default;

  Bytes readUntil(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    Bytes out;
    while (fd_ >= 0 && out.size() < n && end_ == End::Open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      std::uint8_t buf[512];
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) out.insert(out.end(), buf, buf + got);
      else if (got < 0 && errno == EINTR) continue;
      else end_ = (got < 0 && errno == ECONNRESET) ? End::Reset : End::Orderly;
    }
    return out;
  }

  int fd_ = -1;
  bool socket_ = false;
  End end_ = End::Open;
};

}  // namespace tstest
