// Multicast socket helper; see aMulticast.h.
#include "common/aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/aDebugging.h"
#include "common/discover.h"

// Per-handle state. check holds aMULTICAST_CHECK from creation until sRelease clears it, and
// sValid tests it. The three addrinfo lists belong to the handle and are freed together with the
// socket.
struct aMulticast {
  uint16_t check = 0;
  int mode = aMULTICAST_RECEIVER;
  int socket = -1;
  addrinfo* groupAddress = nullptr;
  addrinfo* bindAddress = nullptr;
  addrinfo* interfaceAddress = nullptr;
};

namespace {

bool sValid(const aMulticast* m) { return m != nullptr && m->check == aMULTICAST_CHECK; }

// Frees only what has been acquired so far, so aMulticast_Create can call it after a failure at
// any step.
void sRelease(aMulticast* m) {
  if (m->socket >= 0) close(m->socket);
  if (m->groupAddress) freeaddrinfo(m->groupAddress);
  if (m->bindAddress) freeaddrinfo(m->bindAddress);
  if (m->interfaceAddress) freeaddrinfo(m->interfaceAddress);
  m->check = 0;
  delete m;
}

// Converts a network-order IPv4 address to dotted text. It succeeds only when the conversion wrote
// at least one character.
bool sToText(uint32_t address, char* text, size_t size) {
  return aDiscovery_ConvertIPv4Interface(address, text, size) > 0;
}

// Resolves host (null for the passive any-address) and port for UDP datagram
// sockets of the family (AF_UNSPEC for any).
addrinfo* sResolve(const char* host, const char* port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // Both host texts come from sToText, so AI_NUMERICHOST resolves them without a name lookup. A
  // null host with AI_PASSIVE gives the wildcard address.
  hints.ai_flags = host == nullptr ? AI_PASSIVE : AI_NUMERICHOST;
  addrinfo* result = nullptr;
  int err = getaddrinfo(host, port, &hints, &result);
  if (err != 0) {
    aTRACE(aDEBUG_MULTICAST, "multicast: resolving %s:%s failed: %s\n", host ? host : "*", port, gai_strerror(err));
    return nullptr;
  }
  return result;
}

bool sOption(int socket, int level, int name, const void* value, socklen_t size, const char* what) {
  if (setsockopt(socket, level, name, value, size) == 0) return true;
  aTRACE(aDEBUG_MULTICAST, "multicast: %s failed, errno %d\n", what, errno);
  return false;
}

// Points into the addrinfo's own sockaddr, so the result lives only as long as that list.
const in_addr* sIPv4(const addrinfo* a) {
  if (a == nullptr || a->ai_family != AF_INET) return nullptr;
  return &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
}

}  // namespace

aMulticastRef aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, int port, int mode) {
  if (mode != aMULTICAST_RECEIVER && mode != aMULTICAST_SENDER) return nullptr;
  if (port < 0 || port > 65535) return nullptr;
  aMulticast* m = new (std::nothrow) aMulticast;
  if (m == nullptr) return nullptr;
  m->check = aMULTICAST_CHECK;
  m->mode = mode;
  // A zero interface is taken as loopback, so sending and joining happen on 127.0.0.1.
  if (interfaceAddress == 0) interfaceAddress = htonl(INADDR_LOOPBACK);

  char interfaceText[16], groupText[16], portText[8];
  if (!sToText(interfaceAddress, interfaceText, sizeof interfaceText) ||
      !sToText(groupAddress, groupText, sizeof groupText)) {
    sRelease(m);
    return nullptr;
  }
  snprintf(portText, sizeof portText, "%d", port);

  m->groupAddress = sResolve(groupText, portText, AF_UNSPEC);
  if (m->groupAddress == nullptr) {
    sRelease(m);
    return nullptr;
  }
  // The bind and interface addresses are resolved in the group's family, so all three lists agree
  // with the socket created below.
  const int family = m->groupAddress->ai_family;
  m->bindAddress = mode == aMULTICAST_RECEIVER ? sResolve(nullptr, portText, family)
                                               : sResolve(interfaceText, "0", family);
  m->interfaceAddress = sResolve(interfaceText, "0", family);
  if (m->bindAddress == nullptr || m->interfaceAddress == nullptr) {
    sRelease(m);
    return nullptr;
  }

  // SOCK_CLOEXEC keeps the socket out of child processes started with exec.
  m->socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (m->socket < 0) {
    aTRACE(aDEBUG_MULTICAST, "multicast: socket failed, errno %d\n", errno);
    sRelease(m);
    return nullptr;
  }
  // Reuse stays off so that a port held by one receiver cannot be bound again.
  const int off = 0;
  if (!sOption(m->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off, "SO_REUSEADDR")) {
    sRelease(m);
    return nullptr;
  }
  // Only a receiver binds, to the wildcard address on the group port. With reuse off, a second
  // receiver on the same port fails here.
  if (mode == aMULTICAST_RECEIVER &&
      bind(m->socket, m->bindAddress->ai_addr, m->bindAddress->ai_addrlen) != 0) {
    aTRACE(aDEBUG_MULTICAST, "multicast: bind to port %d failed, errno %d\n", port, errno);
    sRelease(m);
    return nullptr;
  }

  // ip_mreq and IP_MULTICAST_IF take IPv4 addresses, so any other family ends creation.
  const in_addr* group = sIPv4(m->groupAddress);
  const in_addr* local = sIPv4(m->interfaceAddress);
  if (group == nullptr || local == nullptr) {
    aTRACE(aDEBUG_MULTICAST, "multicast: only IPv4 groups and interfaces are supported\n");
    sRelease(m);
    return nullptr;
  }
  ip_mreq membership{};
  membership.imr_multiaddr = *group;
  membership.imr_interface = *local;
  // A TTL of 1 keeps datagrams on the local network. A loop value of 1 delivers the socket's own
  // sends to receivers on this host.
  const unsigned char ttl = 1, loop = 1;
  timeval timeout{};
  // The millisecond bound is split for timeval. For example, 1000 ms gives 1 s and 0 µs, and 1500
  // ms would give 1 s and 500000 µs.
  timeout.tv_sec = aMULTICAST_RECEIVE_TIMEOUT_MS / 1000;
  timeout.tv_usec = (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000;
  // The chain stops at the first option that is refused. The handle is then released, so no handle
  // is returned with only some options set.
  if (!sOption(m->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership, "IP_ADD_MEMBERSHIP") ||
      !sOption(m->socket, IPPROTO_IP, IP_MULTICAST_IF, local, sizeof *local, "IP_MULTICAST_IF") ||
      !sOption(m->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl, "IP_MULTICAST_TTL") ||
      !sOption(m->socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout, "SO_RCVTIMEO") ||
      !sOption(m->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop, "IP_MULTICAST_LOOP")) {
    sRelease(m);
    return nullptr;
  }
  return m;
}

int aMulticast_Send(aMulticastRef handle, const void* data, size_t length) {
  if (!sValid(handle)) return aMULTICAST_NULL_HANDLE;
  if (handle->mode != aMULTICAST_SENDER) return aMULTICAST_WRONG_MODE;
  // A null buffer is accepted only with length 0, which sends an empty datagram.
  if (data == nullptr && length > 0) return aMULTICAST_ERROR;
  // The destination is the first entry of the resolved group list.
  ssize_t sent = sendto(handle->socket, data, length, 0, handle->groupAddress->ai_addr,
                        handle->groupAddress->ai_addrlen);
  if (sent < 0) {
    aTRACE(aDEBUG_MULTICAST, "multicast: sendto failed, errno %d\n", errno);
    return aMULTICAST_ERROR;
  }
  return static_cast<int>(sent);
}

int aMulticast_Receive(aMulticastRef handle, void* buffer, size_t size) {
  if (!sValid(handle)) return aMULTICAST_NULL_HANDLE;
  if (handle->mode != aMULTICAST_RECEIVER) return aMULTICAST_WRONG_MODE;
  if (buffer == nullptr && size > 0) return aMULTICAST_ERROR;
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  // When SO_RCVTIMEO expires, recvfrom returns -1, so a timeout reports aMULTICAST_ERROR. A
  // datagram longer than size is cut to size bytes. The sender's address is read here but not
  // passed back to the caller.
  ssize_t got = recvfrom(handle->socket, buffer, size, MSG_WAITALL, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
  if (got < 0) {
    aTRACE(aDEBUG_MULTICAST, "multicast: recvfrom failed, errno %d\n", errno);
    return aMULTICAST_ERROR;
  }
  return static_cast<int>(got);
}

int aMulticast_Destroy(aMulticastRef* handle) {
  // The handle must point at a valid handle, and a null outer pointer is refused.
  if (handle == nullptr || !sValid(*handle)) return aMULTICAST_NULL_HANDLE;
  sRelease(*handle);
  *handle = nullptr;
  return 0;
}
