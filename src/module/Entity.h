#pragma once
// Entities: a module exposes its functions as entities, named by an entity
// class (the command byte: 3 the system entity, 8 an I2C bus) and an index.
// A UEI is one get, set or call on one option of one entity: one request
// packet (a train of packets for a byte array) answered by one reply. The
// packet layouts are described in common/aUEI.h.
//
// Replies carry no request identifier: they are matched by module address,
// command, option and index only, so an entity is used by one thread at a
// time. A reply that does not come in time leaves nothing behind; a late one
// stays queued until drained (drainUEI) or pushed out by the link's queue limit.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/aError.h"
#include "module/Link.h"

namespace Corvanex::Tessarion {

class Module;

// Value type codes of a uei record.
enum : int32_t {
  ueiTypeNone = 0,
  ueiTypeByte = 1,   // uint8
  ueiTypeShort = 2,  // uint16
  ueiTypeInt = 4,    // uint32
  ueiTypeBytes = 5,  // byte array
};

// One UEI request or reply.
struct uei {
  uint8_t module;   // module address (even, non-zero)
  uint8_t command;  // entity class
  uint8_t option;   // option code with its flag bits
  uint8_t index;    // entity index with its flag bits; after an error reply the reply's index byte
  union {
    uint8_t byteVal;
    uint16_t shortVal;
    uint32_t intVal;
    uint8_t* bytes;
  } value;              // after an error reply, byteVal holds the module's aErr code
  uint8_t sequence;     // byte-array reception: sequence number expected next
  uint8_t continues;    // byte-array reception: the last packet said more follow
  size_t length;        // byte arrays: bytes to send, or capacity of the receive buffer
  size_t* bytesReceived;  // byte-array reception: running count of bytes stored
  int32_t type;         // ueiType*
};

class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  // Binds the entity to a module (not owned), entity class and index.
  void init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // Link::sendPacket / receivePacket to the module's address; aErrResource
  // without a module or link.
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

  // One UEI exchange with the record: the request is sent with the module's
  // address, this entity and `option` (low 6 bits) with the get or set flag,
  // and the reply awaited. On success the record holds the reply. An error
  // reply returns the module's code (aErrUnknown when it gives none).
  // aErrResource without a module or link; else the Link's errors.
  aErr getUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
  // A set without a value.
  aErr callUEI(uint8_t option);

  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);

  // Typed gets. The out value is written only on success; aErrParam for a
  // null out, aErrSize when the reply carries a value of another width.
  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

  // Sends `length` bytes as a train of packets of at most 24 bytes and
  // awaits the one reply to the whole train (4 s above 1000 bytes, else 1 s).
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
  // Receives a byte array of at most `capacity` bytes into `buffer`; *count
  // is the number of bytes stored (also after a failure). aErrParam (null
  // buffer or count, capacity 0), aErrMemory (the array is longer than the
  // capacity), aErrTimeout (a packet missing or out of order: it is left
  // queued), or the module's code. At most 128 packets (3072 bytes).
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count);

  // Waits up to `timeout` ms, sending nothing, for an unsolicited uint32
  // reply of this entity and option (0: looks once).
  aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeout);
  // Discards the queued replies of this entity whose option byte is `option`
  // as it appears in the reply: the plain code for get replies, code | 0xC0
  // for set and call replies.
  aErr drainUEI(uint8_t option);

  struct impl;

 private:
  // The module's Link, or null when there is no module or link.
  Link* link() const;
  // Sends the record as a get or set of `option` to this entity (with a
  // subindex when one is given) and leaves it ready to match the reply.
  aErr request(uint8_t option, bool set, const uint8_t* subindex, uei* record);
  // A request and its reply, taken into the record.
  aErr exchange(uint8_t option, bool set, const uint8_t* subindex, uei* record);
  // A get whose reply must carry a value of `type`.
  aErr getTyped(uint8_t option, const uint8_t* subindex, int32_t type, uei* record);

  std::unique_ptr<impl> impl_;
};

}  // namespace Corvanex::Tessarion
