#pragma once
// The module's answer to the multicast query by which hosts look for
// modules on their networks: a host sends a 16-byte datagram (byte 0 = 1)
// to 232.2.2.2 port 9888 from each of its interfaces; each module answers
// the sender at port 9889 with 16 bytes: its address (byte 1), its TCP port
// (bytes 2-3, little-endian), its serial number (bytes 4-7, little-endian)
// and its model (byte 12), the rest 0.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "EventLoop.h"
#include "Identity.h"

namespace tsim {

class Announcer {
 public:
  static constexpr std::uint16_t kQueryPort = 9888;
  static constexpr std::uint16_t kAnswerPort = 9889;
  // The TCP port to advertise now, or nothing while the module cannot be
  // reached (a rebooting module answers nobody).
  using PortNow = std::function<std::optional<std::uint16_t>()>;

  // A short answer stops after 12 bytes, without the model.
  Announcer(EventLoop& loop, const ModuleIdentity& id, PortNow port, bool shortAnswer)
      : loop_(loop), id_(id), port_(std::move(port)), short_(shortAnswer) {}
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // Joins the query group on the interface with this IPv4 address, sharing
  // the query port with other modules on the host. Prints "announce on ADDR".
  bool listenOn(const std::string& interfaceAddress, std::string& error);

 private:
  void onQueries();
  ssize_t sendFromInterface(const std::uint8_t* data, std::size_t size, const sockaddr_in& to);

  EventLoop& loop_;
  const ModuleIdentity& id_;
  PortNow port_;
  bool short_;
  int fd_ = -1;
  std::uint32_t interface_ = 0;  // network byte order
};

}  // namespace tsim
