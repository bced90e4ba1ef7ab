#pragma once
// UEI packets: the byte order of UEI values and the tests that tell a UEI
// packet, a byte-array packet and a stream sample apart. The layout's flag
// bits are named in common/aProtocol.h. Byte arrays travel as trains of
// packets, each ending in a sequence byte: 0x80 while more follow, ORed with
// the packet's count from 0 modulo 128.
#include <cstddef>
#include <cstdint>

#include "common/aError.h"
#include "common/aPacket.h"
#include "common/aProtocol.h"

// uint16 and uint32 values on the wire, most significant byte first. The
// readers give 0 for a null pointer; the writers refuse one with aErrParam.
uint16_t aUEI_RetrieveShort(const uint8_t* bytes);
aErr aUEI_StoreShort(uint8_t* bytes, uint16_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* bytes);
aErr aUEI_StoreInt(uint8_t* bytes, uint32_t value);
// Converts `count` words received as bytes in wire order to host order, in
// place. aErrParam for a null array with a non-zero count.
aErr aUEI_ModifyIntBuffer(uint32_t* words, size_t count);

// Byte-array packets: the sequence number (last data byte & 0x7F) and the
// more-follow bit (last data byte >> 7); 0 for a null, invalid or empty packet.
uint8_t aUEI_getBytesSequence(const aPacket* packet);
uint8_t aUEI_getBytesContinue(const aPacket* packet);
// True when the packet holds 27 or 28 data bytes.
bool aUEI_getBytesFullPacket(const aPacket* packet);

// Whether the packet's command (its first data byte) is one of
// aUEI_NOT_UEI_COMMANDS; the length does not count, so a packet of one or two
// data bytes with another command is a UEI payload. A null packet is not such
// a packet (false); a packet without data bytes is (true). The second
// function is the negation of the first. The link server decides with these
// too which packets may belong to a byte-array train.
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
// A stream sample: a UEI packet with more than 4 data bytes, an option byte
// below 0x40 and the index flag 0x40. False for null.
bool aUEI_isStreamPacket(const aPacket* packet);
