/*
 * Reads and writes UEI values most significant byte first, and classifies packets. Byte-array
 * trains are read by their last data byte, UEI payloads by the command in the first data byte, and
 * stream samples by their option and flag bytes. The byte-array readers and the stream test check
 * the packet with aVALIDPACKET before reading any byte.
 */
#include "common/aUEI.h"

namespace {

// A packet that has a last data byte to read.
bool sHasData(const aPacket* packet) { return aVALIDPACKET(packet) && packet->dataSize > 0; }

uint8_t sLastByte(const aPacket* packet) { return sHasData(packet) ? packet->data[packet->dataSize - 1] : 0; }

}  // namespace

uint16_t aUEI_RetrieveShort(const uint8_t* bytes) {
  if (!bytes) return 0;
  // bytes[0] is promoted to int before the shift, so the bytes 0x12, 0x34 give 0x1234.
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

aErr aUEI_StoreShort(uint8_t* bytes, uint16_t value) {
  if (!bytes) return aErrParam;
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
  return aErrNone;
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes) {
  if (!bytes) return 0;
  // Each byte is widened to uint32_t before shifting, so a first byte of 0x80 or more cannot shift
  // into the sign bit of an int.
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

aErr aUEI_StoreInt(uint8_t* bytes, uint32_t value) {
  if (!bytes) return aErrParam;
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
  return aErrNone;
}

aErr aUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
  if (!words) return count ? aErrParam : aErrNone;
  // Each word's own four bytes are read in wire order and the result is written back over them.
  // Stored bytes 00 00 01 02 become 0x00000102 on any host, and a big-endian host sees no change.
  for (size_t i = 0; i < count; ++i) words[i] = aUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&words[i]));
  return aErrNone;
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) { return sLastByte(packet) & aUEI_BYTES_SEQUENCE; }

uint8_t aUEI_getBytesContinue(const aPacket* packet) { return (sLastByte(packet) & aUEI_BYTES_MORE) ? 1 : 0; }

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  return aVALIDPACKET(packet) && (packet->dataSize == aPACKETMAXDATA - 1 || packet->dataSize == aPACKETMAXDATA);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
  if (!aVALIDPACKET(packet)) return false;
  // A packet without a command byte carries no UEI either.
  if (packet->dataSize == 0) return true;
  // Only the first data byte is compared, so a packet of any length with one of these commands
  // counts as not UEI.
  for (uint8_t command : aUEI_NOT_UEI_COMMANDS)
    if (packet->data[0] == command) return true;
  return false;
}

bool aUEI_isUEIPayload(const aPacket* packet) { return !aUEI_isNotUEIPayload(packet); }

bool aUEI_isStreamPacket(const aPacket* packet) {
  // dataSize > 4 guards the reads of data[1] and data[2], which are the option byte and the flag
  // byte.
  return aVALIDPACKET(packet) && aUEI_isUEIPayload(packet) && packet->dataSize > 4 && packet->data[1] < aUEI_GET &&
         (packet->data[2] & aUEI_STREAM) != 0;
}
