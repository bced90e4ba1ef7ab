#pragma once
// How a module's reply to a UEI is recognised and taken into the request's
// record (module/Entity.h): the packet filters a UEI exchange awaits its
// reply with. Kept apart from the exchange so that they can be tested and
// fuzzed on their own; each takes the record (a uei*) as its reference.
#include <cstdint>

#include "common/aPacket.h"

namespace Corvanex::Tessarion {

// The reply to a plain get, set or call: its module address, command, option
// and index match the record's. The record takes the reply's value, its type
// given by the reply's length (3: none, 4: byte, 5: short, 7: int; any other
// length leaves type and value as they were), or for an error reply (index
// flag 0x80) the reply's index byte and the module's code.
uint8_t ueiReplyFilter(const aPacket* packet, const void* record);

// One packet of a byte-array reply: taken only when it carries the sequence
// number the record expects next (or is an error reply). Its payload is
// appended to the record's buffer when it fits in what is left of the
// capacity, and the record notes whether more packets follow; a payload
// that does not fit makes the record an error reply with aErrMemory.
uint8_t ueiBytesReplyFilter(const aPacket* packet, const void* record);

}  // namespace Corvanex::Tessarion
