#pragma once
// A peer on loopback TCP for tests of what a host does over a socket: it
// listens on 127.0.0.1 and an ephemeral port, accepts, reads exactly, and
// ends connections with a reset or an orderly close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/WaitUntil.h"

namespace tstest {

// A listening socket on 127.0.0.1 and an ephemeral port.
class Listener {
 public:
  explicit Listener(int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int c : accepted_) close(c);
    stop();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection, or -1 when none comes within the time-out.
  int accept(int timeoutMs = 5000) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }
  // Closes an accepted connection with a reset instead of an orderly close.
  void reset(int connection) {
    linger lg = {1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(connection);
    std::erase(accepted_, connection);
  }
  // Closes an accepted connection in an orderly way.
  void closeConnection(int connection) {
    close(connection);
    std::erase(accepted_, connection);
  }
  // Stops listening: connects to the port are refused from now on.
  void stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// Reads exactly n bytes from a peer connection within the time-out (fewer
// when the connection ends or the time runs out).
inline std::string peerRead(int fd, size_t n, int timeoutMs = 5000) {
  std::string out;
  bool closed = false;
  WaitUntil(
      [&] {
        if (closed || out.size() >= n) return true;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) return false;
        char buf[4096];
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) return closed = true;
        out.append(buf, static_cast<size_t>(got));
        return out.size() >= n;
      },
      std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(0));
  return out;
}

}  // namespace tstest
