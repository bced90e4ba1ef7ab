#include "Announcer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "EventLog.h"

namespace tsim {

namespace {
constexpr const char* kGroup = "232.2.2.2";
constexpr std::size_t kQuerySize = 16;
constexpr std::size_t kShortAnswer = 12;

std::string text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}
}  // namespace

Announcer::~Announcer() {
  if (fd_ < 0) return;
  loop_.unwatch(fd_);
  close(fd_);
}

bool Announcer::listenOn(const std::string& interfaceAddress, std::string& error) {
  in_addr ifaddr{}, group{};
  if (inet_pton(AF_INET, interfaceAddress.c_str(), &ifaddr) != 1) {
    error = "--announce wants an IPv4 interface address, not \"" + interfaceAddress + "\"";
    return false;
  }
  inet_pton(AF_INET, kGroup, &group);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& what) {
    error = what + ": " + std::strerror(errno);
    close(fd);
    return false;
  };
  int one = 1, zero = 0;
  // Every module on the host listens on the query port.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail("cannot share the query port");
  // Only the group joined here, on this interface, not every group the host
  // has joined for the port.
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0)
    return fail("cannot limit the socket to its own group");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kQueryPort);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail("cannot bind the query port " + std::to_string(kQueryPort));
  ip_mreqn join{};
  join.imr_multiaddr = group;
  join.imr_address = ifaddr;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
    return fail(std::string("cannot join ") + kGroup + " on " + interfaceAddress);
  fd_ = fd;
  interface_ = ifaddr.s_addr;
  loop_.watch(fd_, POLLIN, [this](short) { onQueries(); });
  announce("announce on %s", interfaceAddress.c_str());
  return true;
}

// The answer leaves from the module's own address, as a module's would; the
// socket is bound to any address, which would let the kernel pick the host's
// address nearest the asker instead.
ssize_t Announcer::sendFromInterface(const std::uint8_t* data, std::size_t size, const sockaddr_in& to) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = interface_;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return sendmsg(fd_, &msg, 0);
}

void Announcer::onQueries() {
  for (;;) {
    std::uint8_t query[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;  // drained (or an error the next datagram may not have)
    const std::string sender = text(from.sin_addr);
    if (static_cast<std::size_t>(n) != kQuerySize || query[0] != 1) {
      event("query refused %zd bytes from %s", n, sender.c_str());
      continue;
    }
    // The host asks from every one of its interfaces; a module never hears
    // its own address ask.
    if (from.sin_addr.s_addr == interface_) {
      event("query ignored %s", sender.c_str());
      continue;
    }
    const std::optional<std::uint16_t> port = port_();
    if (!port) {
      event("query unanswered %s", sender.c_str());
      continue;
    }
    std::uint8_t answer[kQuerySize] = {};
    answer[1] = id_.address;
    answer[2] = std::uint8_t(*port);
    answer[3] = std::uint8_t(*port >> 8);
    for (int i = 0; i < 4; ++i) answer[4 + i] = std::uint8_t(id_.serial >> (8 * i));
    answer[12] = id_.model;
    const std::size_t size = short_ ? kShortAnswer : kQuerySize;
    from.sin_port = htons(kAnswerPort);
    if (sendFromInterface(answer, size, from) != static_cast<ssize_t>(size))
      event("query answer to %s failed: %s", sender.c_str(), std::strerror(errno));
    else
      event("query answered %s", sender.c_str());
  }
}

}  // namespace tsim
