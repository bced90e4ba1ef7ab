#pragma once
// The system entity (command 3, index 0): the module's identity, its
// settings and housekeeping, one UEI option per function. Typed values go
// most significant byte first; the power-behaviour table (option 31) and
// the name (option 32) are byte arrays that travel in trains of packets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ByteArray.h"
#include "EventLoop.h"
#include "Identity.h"

namespace tsim {

class SystemEntity {
 public:
  static constexpr std::uint8_t kCommand = 3;

  // The identity belongs to the module and outlives the entity.
  explicit SystemEntity(const ModuleIdentity& id);

  // Handles a request of this entity and appends the data bytes of each
  // reply: several for a byte-array get, none while a set train goes on.
  void handle(const std::vector<std::uint8_t>& request, std::vector<std::vector<std::uint8_t>>& replies);

  // What the module reports when asked whether it has this option at this
  // index for the operation (0x40 get, 0x80 set or call, 0 either): 0 when
  // it has, otherwise the code a UEI of it would be refused with.
  std::uint8_t ueiCode(std::uint8_t option, std::uint8_t index, std::uint8_t operation) const;

  // Runs after the reply to the reset call (option 11).
  void setResetHandler(std::function<void()> handler) { onReset_ = std::move(handler); }
  // The name it has from the start and after a factory reset.
  void setDefaultName(const std::string& text);

  std::uint8_t routeToMe() const { return routeToMe_; }
  void releaseRouteToMe() { routeToMe_ = 0; }
  // What a reboot forgets: the route to a host, trains in progress, uptime.
  void reboot();

 private:
  // A byte-array option: its bytes, the train coming in, and what a set
  // must satisfy (a whole number of `unit`s, at most `max` bytes).
  struct ArrayOption {
    const char* label;
    std::size_t unit;
    std::size_t max;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> defaults;
    ByteArrayReceiver incoming;
  };

  void arrayUEI(ArrayOption& array, const std::vector<std::uint8_t>& request,
                std::vector<std::vector<std::uint8_t>>& replies);
  std::uint32_t read(std::uint8_t option) const;
  std::uint8_t write(std::uint8_t option, std::uint32_t& value);
  void call(std::uint8_t option);
  void factoryDefaults();

  const ModuleIdentity& id_;
  std::map<std::uint8_t, std::uint32_t> values_;  // typed options held as words
  std::map<std::uint8_t, std::uint32_t> defaults_;
  ArrayOption powerConfig_;
  ArrayOption name_;
  std::uint8_t routeToMe_ = 0;
  Clock::time_point started_ = Clock::now();
  std::function<void()> onReset_;
};

}  // namespace tsim
