// The packets a module sends back are outside input. A UEI exchange waits in
// the link's inbound queue for the first packet its reply filter takes; the
// queue may hold anything (late replies, other entities' replies, stream
// samples, garbage). Here the queue is a packet FIFO filled from the fuzz
// input, and the exchange takes from it as the entity does: one reply for a
// plain get, set or call, or a train of packets for a byte array. Nothing may
// crash or write past the receive buffer, and what is taken must agree with
// a plain model of the rules.
//
// Byte 0: bit 0 byte array or plain reply, bits 1-5 the option, bits 6-7 the
// index. Byte 1: the receive buffer's capacity (byte arrays, 1 to 256). The
// rest is packets in wire form (address, length, data; a length above 28 is
// cut to 28), queued in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/aError.h"
#include "common/packetfifo.h"
#include "module/Entity.h"
#include "module/UEIReply.h"

using namespace Corvanex::Tessarion;

namespace {

constexpr uint8_t kModule = 2;
constexpr uint8_t kCommand = 3;

void check(bool ok) {
  if (!ok) std::abort();
}

using Wire = std::vector<uint8_t>;  // address, length, data

bool headerMatches(const Wire& p, uint8_t option, uint8_t index) {
  return p[0] == kModule && p[1] >= 3 && p[2] == kCommand && p[3] == option && (p[4] & 0x1F) == index;
}

// The byte-array reception rules, step by step over the queue: the bytes
// expected, and whether it ends in an error (the module's, or aErrMemory)
// or without its last packet.
struct Outcome {
  std::vector<uint8_t> bytes;
  bool complete = false;
  bool error = false;
};

Outcome model(std::vector<Wire> queue, uint8_t option, uint8_t index, size_t capacity) {
  Outcome out;
  for (uint8_t sequence = 0;; ++sequence) {
    auto taken = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      const Wire& p = *it;
      if (!headerMatches(p, option, index)) continue;
      if ((p[4] & 0x80) || (p[1] > 3 && (p.back() & 0x7F) == sequence)) {
        taken = it;
        break;
      }
    }
    if (taken == queue.end()) return out;  // nothing more in sequence: the exchange times out
    const Wire p = *taken;
    queue.erase(taken);
    if (p[4] & 0x80) {
      out.error = true;
      return out;
    }
    const size_t payload = p[1] - 4u;
    if (payload > capacity - out.bytes.size()) {
      out.error = true;
      return out;
    }
    out.bytes.insert(out.bytes.end(), p.begin() + 5, p.begin() + 5 + static_cast<long>(payload));
    if ((p.back() & 0x80) == 0) {
      out.complete = true;
      return out;
    }
  }
}

void plainReply(aPacketFifoId fifo, const std::vector<Wire>& queue, uint8_t option, uint8_t index) {
  uei record{};
  record.module = kModule;
  record.command = kCommand;
  record.option = option;
  record.index = index;
  record.type = ueiTypeBytes;  // what a reply of an unexpected length leaves
  aPacket* reply = aPacketFifo_GetFirst(fifo, ueiReplyFilter, &record);
  const Wire* first = nullptr;
  for (const Wire& p : queue)
    if (headerMatches(p, option, index)) {
      first = &p;
      break;
    }
  check((reply != nullptr) == (first != nullptr));
  if (!reply) return;
  check(reply->dataSize == (*first)[1] && std::memcmp(&reply->address, first->data(), first->size()) == 0);
  if ((*first)[4] & 0x80) {
    check((record.index & 0x80) && record.value.byteVal != 0);
  } else {
    static const int32_t types[8] = {ueiTypeBytes, ueiTypeBytes, ueiTypeBytes, ueiTypeNone,
                                     ueiTypeByte,  ueiTypeShort, ueiTypeBytes, ueiTypeInt};
    check(record.type == (reply->dataSize < 8 ? types[reply->dataSize] : ueiTypeBytes));
  }
  aPacket_Destroy(&reply);
}

void byteArray(aPacketFifoId fifo, const std::vector<Wire>& queue, uint8_t option, uint8_t index, size_t capacity) {
  std::vector<uint8_t> buffer(capacity + 8, 0xEE);  // the tail catches writes beyond the capacity
  size_t count = 0;
  uei record{};
  record.module = kModule;
  record.command = kCommand;
  record.option = option;
  record.index = index;
  record.value.bytes = buffer.data();
  record.length = capacity;
  record.bytesReceived = &count;
  bool complete = false, error = false;
  for (;;) {
    aPacket* p = aPacketFifo_GetFirst(fifo, ueiBytesReplyFilter, &record);
    if (!p) break;
    aPacket_Destroy(&p);
    if (record.index & 0x80) {
      error = true;
      break;
    }
    if (!record.continues) {
      complete = true;
      break;
    }
    ++record.sequence;
  }
  const Outcome expected = model(queue, option, index, capacity);
  check(count <= capacity && count == expected.bytes.size());
  check(count == 0 || std::memcmp(buffer.data(), expected.bytes.data(), count) == 0);
  check(complete == expected.complete && error == expected.error);
  for (size_t i = capacity; i < buffer.size(); ++i) check(buffer[i] == 0xEE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool bytes = data[0] & 1;
  const uint8_t option = (data[0] >> 1) & 0x1F;
  const uint8_t index = data[0] >> 6;
  const size_t capacity = data[1] + 1u;

  aPacketFifoId fifo = aPacketFifo_Create();
  check(fifo != 0);
  std::vector<Wire> queue;
  for (size_t at = 2; at + 2 <= size && queue.size() < 200;) {
    const uint8_t address = data[at];
    const uint8_t length = std::min<uint8_t>(data[at + 1], aPACKETMAXDATA);
    const size_t have = std::min<size_t>(length, size - at - 2);
    Wire wire{address, static_cast<uint8_t>(have)};
    wire.insert(wire.end(), data + at + 2, data + at + 2 + have);
    static const uint8_t none = 0;
    aPacket* p = aPacket_CreateWithData(address, static_cast<uint8_t>(have), have ? data + at + 2 : &none);
    check(p != nullptr && aPacketFifo_Put(fifo, p) == aErrNone);
    aPacket_Destroy(&p);
    queue.push_back(wire);
    at += 2 + have;
  }
  if (bytes)
    byteArray(fifo, queue, option, index, capacity);
  else
    plainReply(fifo, queue, option, index);
  aPacketFifo_Destroy(&fifo);
  return 0;
}
