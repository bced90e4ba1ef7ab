#pragma once
// What the module itself does with a request addressed to it: information
// queries, the echo test, UEIs, the stream entity and byte arrays.
// Link-level matters (synchronisation, heartbeats, route requests, faults,
// when samples go out) belong to the Session; transports belong to their own
// classes.
#include <cstdint>
#include <string>
#include <vector>

#include "ByteArray.h"
#include "Streams.h"
#include "Wire.h"

namespace tsim {

struct ModuleIdentity {
  std::uint8_t address = 2;
  std::uint8_t model = 4;
  std::uint32_t serial = 0x1234ABCD;
  std::uint32_t build = 1000;
};

class Module {
 public:
  explicit Module(ModuleIdentity id) : id_(id) {}

  const ModuleIdentity& identity() const { return id_; }
  std::uint8_t address() const { return id_.address; }

  // Handles one request addressed to this module; answers are appended.
  void handle(const Packet& request, std::vector<Packet>& answers);

  void setRoute(std::uint8_t value) { route_ = value; }
  std::uint8_t route() const { return route_; }

  StreamEntity& streams() { return streams_; }
  // A sample packet of the stream entity, from this module.
  Packet sample() { return reply(streams_.nextSample()); }

  // The module's name, a byte array that hosts get and set in trains.
  const std::vector<std::uint8_t>& name() const { return name_; }
  void setName(const std::string& text) { name_.assign(text.begin(), text.end()); }

  // Forgets everything a reboot forgets.
  void reboot() {
    route_ = 0;
    streams_.reset();
    nameSet_.reset();
  }

 private:
  void info(const Packet& request, std::vector<Packet>& answers);
  void uei(const Packet& request, std::vector<Packet>& answers);
  void nameUEI(const Packet& request, std::vector<Packet>& answers);
  Packet reply(std::vector<std::uint8_t> data) const { return Packet{id_.address, std::move(data)}; }

  ModuleIdentity id_;
  std::uint8_t route_ = 0;
  StreamEntity streams_;
  std::vector<std::uint8_t> name_;
  ByteArrayReceiver nameSet_;
};

}  // namespace tsim
