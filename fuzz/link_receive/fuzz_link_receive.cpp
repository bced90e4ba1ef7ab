// The bytes a link reads from its module are outside input. Each goes
// through the in-pipe's step: the sync state machine while the link
// synchronises, else packet assembly, with a byte out of step starting
// synchronisation again, heartbeats answered and other packets queued
// inbound. A link record that is not started takes the fuzz input byte by
// byte; after each byte what it queued (inbound, and heartbeat answers
// outbound) must be what a plain model of the protocol expects.
//
// Byte 0: bit 0 starts the link synchronising instead of running. The rest
// is the received bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "common/aStream.h"
#include "common/packetfifo.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using Wire = std::vector<uint8_t>;

// The protocol as a plain state machine.
struct Model {
  enum Sync { kIdle, kStart, kAddress, kZero1, kAgain, kZero2 } sync = kIdle;
  bool syncing = false;
  uint8_t address = 0;
  Wire packet;  // assembly: address, length, data
  std::deque<Wire> inbound, answers;

  void startSync() {
    syncing = true;
    sync = kAddress;  // the sync packets go out; the answer is awaited
    packet.clear();
  }

  void syncByte(uint8_t b) {
    switch (sync) {
      case kAddress:
        if (b != 0 && b % 2 == 0) {
          address = b;
          sync = kZero1;
        } else {
          startSync();
        }
        break;
      case kZero1: sync = b == 0 ? kAgain : kStart; break;
      case kAgain: sync = b == address ? kZero2 : kStart; break;
      case kZero2:
        if (b == 0) {
          sync = kIdle;
          syncing = false;
        } else {
          sync = kStart;
        }
        break;
      default: startSync(); break;  // this byte is spent on the restart
    }
  }

  void byte(uint8_t b) {
    if (syncing) return syncByte(b);
    const bool refused = (packet.empty() && (b == 0 || b % 2 != 0)) || (packet.size() == 1 && b > aPACKETMAXDATA);
    if (refused) return startSync();
    packet.push_back(b);
    if (packet.size() < 2 || packet.size() < packet[1] + 2u) return;
    if (packet[1] == 2 && packet[2] == 0)
      answers.push_back({packet[0], 2, 0, static_cast<uint8_t>(packet[3] + 2)});
    else
      inbound.push_back(packet);
    packet.clear();
  }
};

aErr quietGet(uint8_t*, void*) { return aErrNotReady; }

Wire wireOf(const aPacket* p) { return Wire(&p->address, &p->address + p->dataSize + 2); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A link as a creator makes it, but never started: this thread plays its in-pipe.
  uint32_t ref = sCreate(0xFFFFFFFF, 0, aLINK_KIND_STREAM);
  check(ref != 0 && sChangeUseCountByID(ref, 1, nullptr));
  check(aLink_Init(ref, aStream_Create(quietGet, nullptr, nullptr, nullptr, nullptr)) == ref);
  aLinkEntry* entry = sLookupEntryByID(ref);
  check(entry != nullptr && entry->link != nullptr);
  aLinkRecord* link = entry->link;

  Model model;
  link->status = (data[0] & 1) ? aLINK_SYNCING : aLINK_RUNNING;
  model.syncing = data[0] & 1;
  for (size_t i = 1; i < size; ++i) {
    {
      aStdLock read(link->in.readMutex);
      sInPipeByte(link, data[i]);
    }
    model.byte(data[i]);
    check((link->status.load() == aLINK_SYNCING) == model.syncing);
    check(link->status.load() == aLINK_SYNCING || link->status.load() == aLINK_RUNNING);
    while (aPacket* p = aPacketFifo_Get(link->in.fifo.load())) {
      check(!model.inbound.empty() && wireOf(p) == model.inbound.front());
      model.inbound.pop_front();
      aPacket_Destroy(&p);
    }
    check(model.inbound.empty());
    while (aPacket* p = aPacketFifo_Get(link->out.fifo.load())) {
      const Wire out = wireOf(p);
      aPacket_Destroy(&p);
      if (out == Wire{aLINK_SYNC_ADDRESS, 0}) continue;  // a round of sync packets
      check(!model.answers.empty() && out == model.answers.front());
      model.answers.pop_front();
    }
    check(model.answers.empty());
  }
  check(aLink_Destroy(&ref) == aErrNone);
  return 0;
}
