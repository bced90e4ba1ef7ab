#pragma once
// What a module itself does with a request addressed to it: information
// queries, the echo test, its entities (system, I2C, stream) and its loader
// (command 0x5F, with the flash). A routing
// module also carries the modules behind it on its I2C bus; a request for
// one of their addresses is theirs to answer. Link-level matters
// (synchronisation, heartbeats, route requests, faults, when samples go
// out) belong to the Session; transports belong to their own classes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "I2CEntity.h"
#include "Identity.h"
#include "Loader.h"
#include "Streams.h"
#include "SystemEntity.h"
#include "Wire.h"

namespace tsim {

class Module {
 public:
  explicit Module(ModuleIdentity id);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const ModuleIdentity& identity() const { return id_; }
  std::uint8_t address() const { return id_.address; }

  // Handles one request addressed to this module; answers are appended.
  void handle(const Packet& request, std::vector<Packet>& answers);

  // Places a module behind this one, at its own (even, distinct) address.
  void addRouted(std::unique_ptr<Module> module);
  // The module that answers at an address: this one, one behind it, or none.
  Module* reach(std::uint8_t address);
  const std::vector<std::unique_ptr<Module>>& routed() const { return routed_; }

  // A mute module acknowledges its bus address but answers no packet.
  void setMute(bool mute) { mute_ = mute; }
  bool mute() const { return mute_; }

  void setRoute(std::uint8_t value) { route_ = value; }
  std::uint8_t route() const { return route_; }

  SystemEntity& system() { return system_; }
  StreamEntity& streams() { return streams_; }
  // A sample packet of the stream entity, from this module.
  Packet sample() { return reply(streams_.nextSample()); }

  // What the reset call, LOAD and REBOOT do, once their answers are out; by
  // default the module reboots in place.
  void setResetHandler(std::function<void()> handler) { resetHandler_ = std::move(handler); }
  // Runs it: the session does once the answers of a LOAD or REBOOT are out.
  void restart() { resetHandler_(); }

  Loader& loader() { return loader_; }
  // Replies the loader held over a restart, now due.
  std::vector<Packet> takeHeldAnswers();
  bool writeState(const std::string& path, std::string& error) const {
    return tsim::writeState(path, id_.serial, id_.build, id_.version, loader_, error);
  }

  // Forgets everything a reboot forgets, and runs what the loader left: the
  // new loader after LOAD, the flash image after REBOOT.
  void reboot();

 private:
  using Handler = void (Module::*)(const Packet&, std::vector<Packet>&);
  // The one place that says which part of the module answers a command.
  static Handler handlerFor(std::uint8_t command);

  void info(const Packet& request, std::vector<Packet>& answers);
  void echo(const Packet& request, std::vector<Packet>& answers);
  void systemUEI(const Packet& request, std::vector<Packet>& answers);
  void i2c(const Packet& request, std::vector<Packet>& answers);
  void stream(const Packet& request, std::vector<Packet>& answers);
  void upgrade(const Packet& request, std::vector<Packet>& answers);
  void unknown(const Packet& request, std::vector<Packet>& answers);
  // The code the information query "has UEI" reports.
  std::uint8_t ueiCode(std::uint8_t command, std::uint8_t option, std::uint8_t index, std::uint8_t operation) const;
  Packet reply(std::vector<std::uint8_t> data) const { return Packet{id_.address, std::move(data)}; }

  ModuleIdentity id_;
  std::uint8_t route_ = 0;
  bool mute_ = false;
  SystemEntity system_;
  I2CEntity i2c_;
  StreamEntity streams_;
  Loader loader_;
  std::function<void()> resetHandler_;
  std::vector<std::unique_ptr<Module>> routed_;
};

}  // namespace tsim
