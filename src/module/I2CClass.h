#pragma once
// An I2C bus of a module (entity class 8), driven with raw packets: each
// request is answered by one reply whose byte 4 is a status (bit 7 set: the
// transfer failed, with the aErr code in the low 7 bits). Routing modules
// reach the modules behind them over this bus.
#include <cstdint>

#include "common/aProtocol.h"
#include "module/Entity.h"

namespace Corvanex::Tessarion {

class I2CClass : public EntityClass {
 public:
  static constexpr uint8_t COMMAND = cmdI2C;
  static constexpr uint8_t MAX_TRANSFER = 23;  // data bytes of one read or write
  static constexpr uint8_t MAX_SPEED = 3;

  // Binds bus `index` of `module`; the speed starts at 0.
  void init(Module* module, uint8_t index);

  // Reads up to `length` bytes from the device at `address` (its read bit is
  // set here) into `buffer`; never more than the reply carries. aErrSize for
  // more than 23 bytes, aErrParam for a null buffer with a length, aErrPacket
  // for a reply without a status, the module's code for a failed transfer,
  // else the Link's errors.
  aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
  // Writes `length` bytes to the device at `address`; errors as read.
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  aErr setPullup(bool enable);
  // Stores the bus speed (0 to 3) sent with every later read and write;
  // aErrParam above 3 (the speed is kept).
  aErr setSpeed(uint8_t speed);
  uint8_t getSpeed() const;

 private:
  // Sends the request and takes the reply that starts with `match`; its
  // status byte decides the result.
  aErr transfer(const uint8_t* request, uint8_t requestLength, const uint8_t* match, uint8_t matchLength,
                uint8_t* reply, uint8_t* replyLength);

  uint8_t speed = 0;
};

}  // namespace Corvanex::Tessarion
