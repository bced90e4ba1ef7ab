#pragma once
// The I2C entity (command 8, index 0): the module's bus to the modules
// behind it. Its packets are raw, not UEIs: a write (8, index, address,
// length, speed, data) is answered (8, index, address, 0, status), a read
// (8, index, address | 1, length, speed) with (8, index, address | 1,
// count, status, data), a pull-up switch (8, index, 1, 1 or 0) with (8,
// index, 1, 0, status). Status 0 is success; bit 7 marks a failure with the
// error code in the low 7 bits. Only a module sitting at the address
// acknowledges it; elsewhere the transfer fails.
#include <cstdint>
#include <functional>
#include <vector>

namespace tsim {

class I2CEntity {
 public:
  static constexpr std::uint8_t kCommand = 8;
  // Whether a module answers at a bus address (even, the read bit cleared).
  using Occupied = std::function<bool(std::uint8_t address)>;

  explicit I2CEntity(Occupied occupied) : occupied_(std::move(occupied)) {}

  // Handles a request of this entity; returns the reply's data bytes, or
  // nothing for a packet too short to answer.
  std::vector<std::uint8_t> handle(const std::vector<std::uint8_t>& request);

 private:
  Occupied occupied_;
};

}  // namespace tsim
