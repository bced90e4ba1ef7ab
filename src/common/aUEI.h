#pragma once
// UEI packets: the byte order of UEI values and the tests that tell a UEI
// packet, a byte-array packet and a stream sample apart.
//
// A UEI request's data bytes are: command (entity class), option code with a
// get (0x40) or set/call (0x80) flag, entity index with 0x20, then the value
// most significant byte first. A reply carries the plain option for a get
// and option | 0xC0 for a set or call; an index byte with 0x80 marks an error
// reply whose next byte is the module's aErr code. Byte arrays travel as
// trains of packets, each ending in a sequence byte: 0x80 while more follow,
// ORed with the packet's count from 0 modulo 128.
#include <cstddef>
#include <cstdint>

#include "common/aError.h"
#include "common/aPacket.h"

#define aUEI_OPTION_MASK ((uint8_t)0x3F)
#define aUEI_INDEX_MASK ((uint8_t)0x1F)
#define aUEI_GET ((uint8_t)0x40)          // option flag of a get request
#define aUEI_SET ((uint8_t)0x80)          // option flag of a set or call request
#define aUEI_SET_REPLY ((uint8_t)0xC0)    // option flags of a set or call reply
#define aUEI_INDEX_FLAG ((uint8_t)0x20)   // index flag of a request
#define aUEI_ERROR ((uint8_t)0x80)        // index flag of an error reply
#define aUEI_STREAM ((uint8_t)0x40)       // index flag of a stream sample
#define aUEI_BYTES_CHUNK 24               // payload bytes per byte-array packet
#define aUEI_BYTES_MORE ((uint8_t)0x80)   // sequence byte flag: more packets follow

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

// Whether the packet's command is one of the commands that are not UEIs
// (0, 1, 2, 4, 8, 9, 0x17, 0x18, 0x49, 0x5E, 0x5F, 0xAD, 0xAF). A null packet
// is not such a packet (false); a packet without data bytes is (true). The
// second function is the negation of the first.
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
// A stream sample: a UEI packet with more than 4 data bytes, an option byte
// below 0x40 and the index flag 0x40. False for null.
bool aUEI_isStreamPacket(const aPacket* packet);
