// UEIs: the Link's encoding, sending and matching of UEI packets, and the
// entity base class that runs one exchange per call.
#include "module/Entity.h"

#include <cstring>

#include "common/aDebugging.h"
#include "common/aLink.h"
#include "common/aUEI.h"
#include "module/LinkImpl.h"
#include "module/Module.h"
#include "module/UEIReply.h"

namespace Corvanex::Tessarion {

namespace {

// Default wait for a reply. receiveUEI switches to LARGE_REPLY_TIMEOUT_MS only for a byte-array
// record whose length is over LARGE_PAYLOAD. For example, a record of 2000 bytes waits 4000 ms and
// one of 1000 bytes waits 1000 ms.
constexpr uint64_t REPLY_TIMEOUT_MS = 1000;
constexpr uint64_t LARGE_REPLY_TIMEOUT_MS = 4000;
constexpr size_t LARGE_PAYLOAD = 1000;
constexpr uint8_t HEADER = 3;  // command, option, index

// Module addresses must be non-zero and even: 2 passes, while 0 and 3 are refused with aErrPacket
// by every sender and waiter below.
bool sValidAddress(uint8_t address) { return address != 0 && (address & 1) == 0; }

// Header and value bytes of a request with a plain value; 0 for a byte array
// or an unknown type.
uint8_t sEncodeValue(const uei& request, uint8_t* at) {
  // The count returned covers only the value bytes written at `at`; callers add HEADER themselves.
  // So an int request makes 3 + 4 = 7 data bytes, the size ueiReplyFilter reads back as an int.
  switch (request.type) {
    case ueiTypeNone:
      return 0;
    case ueiTypeByte:
      at[0] = request.value.byteVal;
      return 1;
    case ueiTypeShort:
      aUEI_StoreShort(at, request.value.shortVal);
      return 2;
    case ueiTypeInt:
      aUEI_StoreInt(at, request.value.intVal);
      return 4;
    default:
      return 0;
  }
}

// These are the types sEncodeValue can write. Byte arrays go through sPutByteArray, and any other
// type is refused with aErrParam.
bool sPlainType(int32_t type) {
  return type == ueiTypeNone || type == ueiTypeByte || type == ueiTypeShort || type == ueiTypeInt;
}

// The local packet is destroyed whatever aLink_PutPacket returns, so nothing built here outlives
// the call.
aErr sPut(uint32_t linkRef, uint8_t address, const uint8_t* bytes, uint8_t count) {
  aPacket* packet = aPacket_CreateWithData(address, count, bytes);
  if (!packet) return aErrResource;
  aErr err = aLink_PutPacket(linkRef, packet);
  aPacket_Destroy(&packet);
  return err;
}

// The train of a byte array: chunks of up to 24 bytes, each followed by its
// sequence byte; an empty array is one packet with the sequence byte 0.
aErr sPutByteArray(uint32_t linkRef, const uei& request) {
  // A null buffer is only refused when bytes would be read from it. A zero-length array with a
  // null pointer still sends its one packet, since memcpy is skipped for size 0.
  if (request.length > 0 && !request.value.bytes) return aErrParam;
  // The three header bytes are written once and reused by every chunk; only the payload and the
  // trailing sequence byte change per packet.
  uint8_t bytes[aPACKETMAXDATA] = {request.command, request.option, request.index};
  size_t sent = 0;
  unsigned chunk = 0;
  do {
    // Example: with a 24-byte chunk limit, 50 bytes go out as 24, 24 and 2. Their sequence bytes
    // are 0|MORE, 1|MORE and 2, and the last one has no MORE flag because sent has reached length.
    size_t size = request.length - sent;
    if (size > aUEI_BYTES_CHUNK) size = aUEI_BYTES_CHUNK;
    if (size) memcpy(bytes + HEADER, request.value.bytes + sent, size);
    sent += size;
    // The chunk counter is masked, so sequence numbers wrap rather than spill into the flag bits.
    uint8_t sequence = static_cast<uint8_t>(chunk & aUEI_BYTES_SEQUENCE);
    if (sent < request.length) sequence |= aUEI_BYTES_MORE;
    bytes[HEADER + size] = sequence;
    aErr err = sPut(linkRef, request.module, bytes, static_cast<uint8_t>(HEADER + size + 1));
    // A failed put ends the train at once, and chunks already sent are not taken back.
    if (err != aErrNone) return err;
    ++chunk;
  } while (sent < request.length);
  return aErrNone;
}

// The code of an error reply; one that names none is no success.
void sTakeError(const aPacket* packet, uei* record) {
  // The index byte, error flag included, goes into the record; that flag is what exchange and
  // getUEIBytes test afterwards.
  record->index = packet->data[2];
  uint8_t code = packet->dataSize > HEADER ? packet->data[HEADER] : 0;
  // A reply that is only a header, or carries code 0, is reported as aErrUnknown, so an error
  // reply can never read as success.
  record->value.byteVal = code != 0 ? code : static_cast<uint8_t>(aErrUnknown);
}

// The index is compared after masking with aUEI_INDEX_MASK, so replies carrying the error flag
// still match. The record must hold the plain index and reply option that request leaves in it.
bool sHeaderMatches(const aPacket* packet, const uei* record) {
  return packet->address == record->module && packet->dataSize >= HEADER && packet->data[0] == record->command &&
         packet->data[1] == record->option && (packet->data[2] & aUEI_INDEX_MASK) == record->index;
}

// Waits for the reply the filter accepts; the packet is consumed.
aErr sAwaitReply(const Link::impl& link, uint8_t module, uei* record, aPacketFilter filter, uint64_t ms) {
  if (!link.connected()) return aErrConnection;
  if (!sValidAddress(module)) return aErrPacket;
  if (!record) return aErrParam;
  // The filter writes the reply's contents into the record while it selects the packet, so the
  // packet itself is only destroyed here. Any null result is reported as aErrTimeout.
  aPacket* reply = aLink_AwaitFirst(link.linkRef, filter, record, ms);
  if (!reply) return aErrTimeout;
  aPacket_Destroy(&reply);
  return aErrNone;
}

}  // namespace

// The filter casts away const because it fills the record it is given. An error reply is accepted,
// so that it is consumed and its code reaches the caller.
uint8_t ueiReplyFilter(const aPacket* packet, const void* reference) {
  auto* record = static_cast<uei*>(const_cast<void*>(reference));
  if (!sHeaderMatches(packet, record)) return 0;
  if (packet->data[2] & aUEI_ERROR) {
    sTakeError(packet, record);
    return 1;
  }
  const uint8_t* value = packet->data + HEADER;
  // The data size decides the type: 3 bytes means no value, 4 a byte, 5 a short and 7 an int. Any
  // other size is still accepted, but record->type is left as the caller set it.
  switch (packet->dataSize) {
    case 3:
      record->type = ueiTypeNone;
      break;
    case 4:
      record->type = ueiTypeByte;
      record->value.byteVal = value[0];
      break;
    case 5:
      record->type = ueiTypeShort;
      record->value.shortVal = aUEI_RetrieveShort(value);
      break;
    case 7:
      record->type = ueiTypeInt;
      record->value.intVal = aUEI_RetrieveInt(value);
      break;
    default:
      break;
  }
  return 1;
}

uint8_t ueiBytesReplyFilter(const aPacket* packet, const void* reference) {
  auto* record = static_cast<uei*>(const_cast<void*>(reference));
  if (!sHeaderMatches(packet, record)) return 0;
  if (packet->data[2] & aUEI_ERROR) {
    sTakeError(packet, record);
    return 1;
  }
  // A packet without a sequence byte, or with a sequence other than the one expected, is refused
  // and stays queued for a later call.
  if (packet->dataSize <= HEADER || aUEI_getBytesSequence(packet) != record->sequence) return 0;
  size_t payload = packet->dataSize - HEADER - 1u;
  size_t stored = *record->bytesReceived;
  // If the payload does not fit, the reply is turned into an error with aErrMemory. For example,
  // with capacity 30, 24 bytes stored and 24 arriving, 24 > 6 fails, so stored never exceeds
  // length.
  if (payload > record->length - stored) {
    record->index = static_cast<uint8_t>(packet->data[2] | aUEI_ERROR);
    record->value.byteVal = aErrMemory;
    return 1;
  }
  memcpy(record->value.bytes + stored, packet->data + HEADER, payload);
  *record->bytesReceived = stored + payload;
  // This flag tells getUEIBytes whether to wait for the next sequence number.
  record->continues = aUEI_getBytesContinue(packet);
  return 1;
}

aErr Link::sendUEI(const uei& request) {
  if (!impl_->connected()) return aErrConnection;
  if (!sValidAddress(request.module)) return aErrPacket;
  if (request.type == ueiTypeBytes) return sPutByteArray(impl_->linkRef, request);
  if (!sPlainType(request.type)) return aErrParam;
  uint8_t bytes[aPACKETMAXDATA] = {request.command, request.option, request.index};
  uint8_t count = static_cast<uint8_t>(HEADER + sEncodeValue(request, bytes + HEADER));
  return sPut(impl_->linkRef, request.module, bytes, count);
}

// The subindex byte sits between the header and the value, so an int value makes 3 + 1 + 4 = 8
// bytes. Byte arrays are refused here because they are not a plain type.
aErr Link::sendUEI(const uei& request, uint8_t subindex) {
  if (!impl_->connected()) return aErrConnection;
  if (!sValidAddress(request.module)) return aErrPacket;
  if (!sPlainType(request.type)) return aErrParam;
  uint8_t bytes[aPACKETMAXDATA] = {request.command, request.option, request.index, subindex};
  uint8_t count = static_cast<uint8_t>(HEADER + 1 + sEncodeValue(request, bytes + HEADER + 1));
  return sPut(impl_->linkRef, request.module, bytes, count);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
  return receiveUEI(module, command, option, index, reply, ueiReplyFilter);
}

// The command, option and index arguments are ignored; matching uses the fields already in the
// reply record. A null filter falls back to ueiReplyFilter.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, aPacketFilter filter) {
  uint64_t ms = REPLY_TIMEOUT_MS;
  if (reply && reply->type == ueiTypeBytes && reply->length > LARGE_PAYLOAD) {
    ms = LARGE_REPLY_TIMEOUT_MS;
    aTRACE(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n", static_cast<unsigned long>(ms));
  }
  return sAwaitReply(*impl_, module, reply, filter ? filter : ueiReplyFilter, ms);
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!impl_->connected()) return aErrConnection;
  if (!sValidAddress(module)) return aErrPacket;
  // Only the header fields matter for matching. ueiReplyFilter also writes reply values into this
  // local record, which is then discarded; the number drained is not reported.
  uei record{};
  record.module = module;
  record.command = command;
  record.option = option;
  record.index = index;
  aLink_DrainPackets(impl_->linkRef, ueiReplyFilter, &record);
  return aErrNone;
}

// The command and index set by init identify this entity in every request and every reply match.
// The module is borrowed, not owned.
struct EntityClass::impl {
  EntityClass* entity;
  Module* module = nullptr;  // not owned
  uint8_t command = 0;
  uint8_t index = 0;
};

EntityClass::EntityClass() : impl_(std::make_unique<impl>()) { impl_->entity = this; }

EntityClass::~EntityClass() = default;

// Until init is called the module is null, so link() gives null and every exchange returns
// aErrResource.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  impl_->module = module;
  impl_->command = command;
  impl_->index = index;
}

uint8_t EntityClass::getIndex() const { return impl_->index; }

Link* EntityClass::link() const { return impl_->module ? impl_->module->getLink() : nullptr; }

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* link = this->link();
  if (!link) return aErrResource;
  return link->sendPacket(impl_->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
  Link* link = this->link();
  if (!link) return aErrResource;
  return link->receivePacket(impl_->module->getModuleAddress(), match, length, buffer);
}

// The option is sent with the GET or SET flag and the index with aUEI_INDEX_FLAG. Afterwards both
// are rewritten to the form replies are matched on: a set reply carries aUEI_SET_REPLY, while a
// get reply carries the plain option and index. The rewrite happens even when the send fails. The
// record's type and value are sent as the caller left them.
aErr EntityClass::request(uint8_t option, bool set, const uint8_t* subindex, uei* record) {
  Link* link = this->link();
  if (!link) return aErrResource;
  const uint8_t plainOption = option & aUEI_OPTION_MASK;
  const uint8_t plainIndex = impl_->index & aUEI_INDEX_MASK;
  record->module = impl_->module->getModuleAddress();
  record->command = impl_->command;
  record->option = plainOption | (set ? aUEI_SET : aUEI_GET);
  record->index = plainIndex | aUEI_INDEX_FLAG;
  aErr err = subindex ? link->sendUEI(*record, *subindex) : link->sendUEI(*record);
  record->option = set ? static_cast<uint8_t>(plainOption | aUEI_SET_REPLY) : plainOption;
  record->index = plainIndex;
  return err;
}

aErr EntityClass::exchange(uint8_t option, bool set, const uint8_t* subindex, uei* record) {
  if (!record) return aErrParam;
  aErr err = request(option, set, subindex, record);
  if (err != aErrNone) return err;
  // link() cannot be null here, because request only returns aErrNone after finding a link.
  err = link()->receiveUEI(record->module, record->command, record->option, record->index, record);
  if (err != aErrNone) return err;
  // For an error reply, the device's code was stored in value.byteVal by the reply filter.
  if (record->index & aUEI_ERROR) return static_cast<aErr>(record->value.byteVal);
  return aErrNone;
}

aErr EntityClass::getTyped(uint8_t option, const uint8_t* subindex, int32_t type, uei* record) {
  // A subindex is sent as the request's byte value, not through the subindex form of sendUEI.
  if (subindex) {
    record->type = ueiTypeByte;
    record->value.byteVal = *subindex;
  }
  aErr err = exchange(option, false, nullptr, record);
  // A reply of the wrong width fails with aErrSize; for example, asking for an int and getting a
  // 5-byte (short) reply.
  if (err == aErrNone && record->type != type) return aErrSize;
  return err;
}

aErr EntityClass::getUEI(uint8_t option, uei* record) { return exchange(option, false, nullptr, record); }

aErr EntityClass::setUEI(uint8_t option, uei* record) { return exchange(option, true, nullptr, record); }

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
  return exchange(option, true, &subindex, record);
}

// This is a set that carries only the value-initialised record and expects an empty
// acknowledgement.
aErr EntityClass::callUEI(uint8_t option) {
  uei record{};
  return setUEI(option, &record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  uei record{};
  record.type = ueiTypeByte;
  record.value.byteVal = value;
  return setUEI(option, &record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  uei record{};
  record.type = ueiTypeByte;
  record.value.byteVal = value;
  return setUEI(option, subindex, &record);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  uei record{};
  record.type = ueiTypeShort;
  record.value.shortVal = value;
  return setUEI(option, &record);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  uei record{};
  record.type = ueiTypeShort;
  record.value.shortVal = value;
  return setUEI(option, subindex, &record);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  uei record{};
  record.type = ueiTypeInt;
  record.value.intVal = value;
  return setUEI(option, &record);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  uei record{};
  record.type = ueiTypeInt;
  record.value.intVal = value;
  return setUEI(option, subindex, &record);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  if (!value) return aErrParam;
  uei record{};
  aErr err = getTyped(option, nullptr, ueiTypeByte, &record);
  if (err == aErrNone) *value = record.value.byteVal;
  return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  if (!value) return aErrParam;
  uei record{};
  aErr err = getTyped(option, &subindex, ueiTypeByte, &record);
  if (err == aErrNone) *value = record.value.byteVal;
  return err;
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  if (!value) return aErrParam;
  uei record{};
  aErr err = getTyped(option, nullptr, ueiTypeShort, &record);
  if (err == aErrNone) *value = record.value.shortVal;
  return err;
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  if (!value) return aErrParam;
  uei record{};
  aErr err = getTyped(option, &subindex, ueiTypeShort, &record);
  if (err == aErrNone) *value = record.value.shortVal;
  return err;
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  if (!value) return aErrParam;
  uei record{};
  aErr err = getTyped(option, nullptr, ueiTypeInt, &record);
  if (err == aErrNone) *value = record.value.intVal;
  return err;
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  if (!value) return aErrParam;
  uei record{};
  aErr err = getTyped(option, &subindex, ueiTypeInt, &record);
  if (err == aErrNone) *value = record.value.intVal;
  return err;
}

// The array goes out as a chunk train through sendUEI, then the usual set reply is awaited.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  if (length > 0 && !data) return aErrParam;
  uei record{};
  record.type = ueiTypeBytes;
  // Only read: the record's one pointer type also serves reception.
  record.value.bytes = const_cast<uint8_t*>(data);
  record.length = length;
  return setUEI(option, &record);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
  if (!buffer || !count || capacity == 0) return aErrParam;
  *count = 0;
  uei record{};
  // The get request carries no value; the receive fields are filled in only after request has set
  // the match header.
  aErr err = request(option, false, nullptr, &record);
  if (err != aErrNone) return err;
  record.value.bytes = buffer;
  record.sequence = 0;
  record.continues = 0;
  record.length = capacity;
  record.bytesReceived = count;
  // Each chunk is awaited with its own time-out and is expected in sequence order from 0. The loop
  // ends on the first reply without the continue flag, on an error reply, or on a failed wait.
  for (;;) {
    err = link()->receiveUEI(record.module, record.command, record.option, record.index, &record,
                             ueiBytesReplyFilter);
    if (err != aErrNone) return err;
    if (record.index & aUEI_ERROR) return static_cast<aErr>(record.value.byteVal);
    if (!record.continues) return aErrNone;
    ++record.sequence;
  }
}

// No request is sent; this only waits up to `timeout` ms for a matching reply already queued or
// still to arrive. It matches on the plain option, so set replies are not taken, and any value
// other than an int gives aErrSize.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeout) {
  if (!value) return aErrParam;
  Link* link = this->link();
  if (!link) return aErrResource;
  uei record{};
  record.module = impl_->module->getModuleAddress();
  record.command = impl_->command;
  record.option = option & aUEI_OPTION_MASK;
  record.index = impl_->index & aUEI_INDEX_MASK;
  aErr err = sAwaitReply(*link->impl_, record.module, &record, ueiReplyFilter, timeout);
  if (err != aErrNone) return err;
  if (record.index & aUEI_ERROR) return static_cast<aErr>(record.value.byteVal);
  if (record.type != ueiTypeInt) return aErrSize;
  *value = record.value.intVal;
  return aErrNone;
}

// Unlike the index, the option is passed through unmasked, so it must be given exactly as queued
// replies carry it.
aErr EntityClass::drainUEI(uint8_t option) {
  Link* link = this->link();
  if (!link) return aErrResource;
  return link->dropMatchingUEIPackets(impl_->module->getModuleAddress(), impl_->command, option,
                                      impl_->index & aUEI_INDEX_MASK);
}

}  // namespace Corvanex::Tessarion
