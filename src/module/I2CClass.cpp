/*
 * Drives an I2C bus entity with raw packets. read, write and setPullup each build a request whose
 * first byte is the bus index, then hand it to transfer together with a match prefix. transfer
 * sends the request under COMMAND, waits for the first reply that starts with that prefix, and
 * turns the reply's status byte into the result. The speed stored by setSpeed lives in the object
 * and goes out as the fourth request byte of every later read and write.
 */
#include "module/I2CClass.h"

#include <cstring>

#include "common/aPacket.h"

namespace Corvanex::Tessarion {

namespace {

constexpr uint8_t STATUS_BYTE = 4;
constexpr uint8_t STATUS_FAILED = 0x80;
constexpr uint8_t READ_DATA = 5;  // first data byte of a read reply
constexpr uint8_t PULLUP = 1;

}  // namespace

void I2CClass::init(Module* module, uint8_t index) {
  EntityClass::init(module, COMMAND, index);
  speed = 0;
}

aErr I2CClass::transfer(const uint8_t* request, uint8_t requestLength, const uint8_t* match, uint8_t matchLength,
                        uint8_t* reply, uint8_t* replyLength) {
  aErr err = sendPacket(COMMAND, requestLength, request);
  if (err != aErrNone) return err;
  // The reply buffer also serves as the match: the prefix is copied into it and receivePacket
  // overwrites it with the whole reply.
  memcpy(reply, match, matchLength);
  *replyLength = matchLength;
  err = receivePacket(reply, replyLength, reply);
  if (err != aErrNone) return err;
  // The status is data byte 4, so a reply of 4 bytes or fewer carries none.
  if (*replyLength <= STATUS_BYTE) return aErrPacket;
  uint8_t status = reply[STATUS_BYTE];
  if (status & STATUS_FAILED) {
    // The low 7 bits are the module's code; a status of exactly 0x80 has no code and gives
    // aErrUnknown.
    uint8_t code = status & 0x7F;
    return code != 0 ? static_cast<aErr>(code) : aErrUnknown;
  }
  return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
  if (length > MAX_TRANSFER) return aErrSize;
  if (length > 0 && !buffer) return aErrParam;
  // Example: address 0xA0 becomes device 0xA1, and the reply must echo 0xA1 as its third byte.
  const uint8_t device = address | 1;
  const uint8_t request[] = {getIndex(), device, length, speed};
  const uint8_t match[] = {COMMAND, getIndex(), device};
  uint8_t reply[aPACKETMAXDATA];
  uint8_t replyLength = 0;
  aErr err = transfer(request, sizeof request, match, sizeof match, reply, &replyLength);
  if (err != aErrNone) return err;
  // Byte 3 of the reply is the count it reports. That count is capped by the requested length and
  // by the data bytes present. Example: byte 3 = 10, length 8, a 9-byte reply gives min(10, 8, 9 -
  // 5) = 4 bytes copied.
  size_t count = reply[3];
  if (count > length) count = length;
  if (count > size_t(replyLength - READ_DATA)) count = replyLength - READ_DATA;
  if (count) memcpy(buffer, reply + READ_DATA, count);
  return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > MAX_TRANSFER) return aErrSize;
  if (length > 0 && !data) return aErrParam;
  uint8_t request[aPACKETMAXDATA] = {getIndex(), address, length, speed};
  if (length) memcpy(request + 4, data, length);
  // Unlike read, the reply must also carry 0 in byte 3 to match.
  const uint8_t match[] = {COMMAND, getIndex(), address, 0};
  uint8_t reply[aPACKETMAXDATA];
  uint8_t replyLength = 0;
  return transfer(request, static_cast<uint8_t>(4 + length), match, sizeof match, reply, &replyLength);
}

aErr I2CClass::setPullup(bool enable) {
  const uint8_t request[] = {getIndex(), PULLUP, static_cast<uint8_t>(enable ? 1 : 0)};
  const uint8_t match[] = {COMMAND, getIndex(), PULLUP};
  uint8_t reply[aPACKETMAXDATA];
  uint8_t replyLength = 0;
  return transfer(request, sizeof request, match, sizeof match, reply, &replyLength);
}

aErr I2CClass::setSpeed(uint8_t newSpeed) {
  if (newSpeed > MAX_SPEED) return aErrParam;
  speed = newSpeed;
  return aErrNone;
}

uint8_t I2CClass::getSpeed() const { return speed; }

}  // namespace Corvanex::Tessarion
