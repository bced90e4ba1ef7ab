/*
 * Serves the module to one TCP host at a time on the event loop. A nonblocking listener accepts
 * connections, and each new one replaces any earlier one. Bytes read go to the Session, and the
 * Session's output comes back through send. Output queues in pending_ and flush writes it, asking
 * the loop for POLLOUT only while bytes remain. closeConnection is the one teardown path: it
 * empties the queue and then tells the Session. restart combines it with closing or pausing the
 * listener, a module reboot and a timer that brings listening back.
 */
#include "TcpTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "EventLog.h"

namespace tsim {

namespace {
// Output held for a host that does not read is bounded; a real module
// would drop it too.
constexpr std::size_t kMaxPending = 1 << 20;
}  // namespace

// The Session gets this transport as its host link; loop_ and module_ are declared before
// session_, so they are already set when it is built.
TcpTransport::TcpTransport(EventLoop& loop, Module& module, Faults& faults, int heartbeatMs)
    : loop_(loop), module_(module), session_(std::make_unique<Session>(loop, module, faults, *this, heartbeatMs)) {}

// The restart timer's callback captures this, so it is cancelled before anything is torn down; the
// host then sees a reset rather than an orderly close.
TcpTransport::~TcpTransport() {
  if (restartTimer_) loop_.cancel(restartTimer_);
  closeConnection(true);
  closeListener();
}

bool TcpTransport::listenOn(const std::string& address, std::uint16_t port, std::string& error) {
  address_ = address;
  port_ = port;
  if (!openListener(error)) return false;
  announce("tcp port %u", port_);
  return true;
}

bool TcpTransport::openListener(std::string& error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  // inet_pton returns 1 only for a dotted IPv4 address, so host names are refused here with the
  // message below.
  if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) {
    error = "not an IPv4 address: " + address_;
    return false;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  // Lets bind succeed while an earlier socket on the same port still lingers in the kernel, which
  // matters when restart reopens the port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
    error = "cannot listen on " + address_ + ":" + std::to_string(port_) + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  socklen_t len = sizeof sa;
  // Reads back the port the kernel chose, so a listen on port 0 records the real port (say 41234)
  // and a later reopen binds 41234 again.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listenFd_ = fd;
  loop_.watch(listenFd_, POLLIN, [this](short) { onAccept(); });
  return true;
}

void TcpTransport::closeListener() {
  if (listenFd_ < 0) return;
  loop_.unwatch(listenFd_);
  close(listenFd_);
  listenFd_ = -1;
}

void TcpTransport::onAccept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // spurious wake-up, or the host gave up already
  if (connFd_ >= 0) {
    event("replacing connection");
    closeConnection(true);
  }
  int one = 1;
  // Packets are at most 30 bytes (address, length, 28 data), so Nagle's delay is turned off to
  // send each at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connFd_ = fd;
  // Output queued for an earlier connection must not reach the new host.
  pending_.clear();
  loop_.watch(connFd_, POLLIN, [this](short revents) { onConnection(revents); });
  session_->connected();
}

void TcpTransport::onConnection(short revents) {
  if (connFd_ < 0) return;
  // flush may close the connection on a write error, hence the second check before reading.
  if (revents & POLLOUT) flush();
  if (connFd_ < 0) return;
  // POLLHUP and POLLERR also lead to recv, which then returns 0 or an error and so closes the
  // connection; EAGAIN and EINTR just wait for the next wake-up.
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    std::uint8_t buf[4096];
    ssize_t n = recv(connFd_, buf, sizeof buf, 0);
    if (n > 0) {
      session_->bytesIn(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      closeConnection(false);
    }
  }
}

void TcpTransport::send(const std::vector<std::uint8_t>& bytes) {
  if (connFd_ < 0) return;
  // A reply is queued whole or not at all, so the queue never passes kMaxPending (1 MiB) and never
  // holds half a packet.
  if (pending_.size() + bytes.size() > kMaxPending) {
    event("output dropped %zu", bytes.size());
    return;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  flush();
}

void TcpTransport::flush() {
  while (!pending_.empty() && connFd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, and
    // that error then closes the connection.
    ssize_t n = ::send(connFd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // Only the sent prefix is removed: with 100 bytes queued and 60 sent, 40 stay and the loop
      // tries again.
      pending_.erase(pending_.begin(), pending_.begin() + n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    closeConnection(false);
    return;
  }
  // POLLOUT is requested only while bytes wait, or the loop would wake on every writable socket.
  if (connFd_ >= 0) loop_.setEvents(connFd_, pending_.empty() ? POLLIN : (POLLIN | POLLOUT));
}

void TcpTransport::closeConnection(bool reset) {
  if (connFd_ < 0) return;
  if (reset) {
    // Linger on with a zero timeout makes close send a reset and discard unsent data.
    linger lg{1, 0};
    setsockopt(connFd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  loop_.unwatch(connFd_);
  close(connFd_);
  connFd_ = -1;
  pending_.clear();
  // The Session hears of it last, with connFd_ already -1, so any send it makes from there returns
  // at once.
  session_->disconnected();
}

void TcpTransport::drop() {
  event("drop tcp");
  closeConnection(true);
}

void TcpTransport::restart(int unreachableMs) {
  event("restart %d%s", unreachableMs, orderlyRestart_ ? " orderly" : "");
  // The listener first: a host that sees the reset finds the port closed.
  if (orderlyRestart_ && listenFd_ >= 0) loop_.unwatch(listenFd_);
  else closeListener();
  // An orderly restart leaves the listener open but unwatched, so the kernel still completes new
  // connections into the backlog and they are accepted once watching resumes. Otherwise the
  // listener is closed and connects are refused until it reopens.
  closeConnection(!orderlyRestart_);
  module_.reboot();
  // A second restart replaces the first one's timer, so only the latest period counts.
  if (restartTimer_) loop_.cancel(restartTimer_);
  restartTimer_ = loop_.after(std::chrono::milliseconds(unreachableMs), [this] {
    // Cleared first so listening() is true again once the listener is back.
    restartTimer_ = 0;
    if (listenFd_ >= 0) {
      loop_.watch(listenFd_, POLLIN, [this](short) { onAccept(); });
      event("accepting again");
      return;
    }
    std::string error;
    if (openListener(error)) {
      event("listening again");
    } else {
      // The port may still be held by a socket in the kernel; try again.
      event("cannot listen yet: %s", error.c_str());
      // Each retry goes through restart again: the module is rebooted again, and listening() stays
      // false until the port can be bound.
      restart(100);
    }
  });
}

}  // namespace tsim
