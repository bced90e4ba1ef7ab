// How a packet arrives on a link: the in-pipe's synchronisation and packet
// assembly, the user filter, the inbound FIFO, and the holders that take
// or await what it delivered.
//
// When an await spins or sleeps. The in-pipe puts each complete packet in
// in.fifo and then counts it in in.delivered. An await (aLink_AwaitFirst)
// first writes the sender's pool (an answer cannot come before its request
// is out), then:
//   - watches (spins, yielding) for up to kAwaitWatch, looking at the FIFO
//     each time in.delivered moves, but only while all of these hold: it has
//     a time-out, the last awaited answer came within the watch
//     (in.answersQuickly), the link runs and is synchronised (running,
//     status), and the host has a core idle (aThread_IdleCore);
//   - sleeps on the FIFO otherwise, or once the watch is over, until its
//     time-out; it ends early when the link stops or leaves the running
//     status, and waits on a new FIFO only when a reset made one.
// What it found sets in.answersQuickly for the next await: quick when the
// packet came within the watch. Nothing else decides between spinning and
// sleeping; the in-pipe itself always sleeps in the stream's wait.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/aDebugging.h"
#include "common/aLinkManagerInternal.h"
#include "platform/aThread.h"
#include "platform/aTime.h"

namespace {

// How long the in-pipe waits for input before it looks at the running flag
// again; also the least time between two rounds of sync packets.
constexpr uint64_t kInPipeWaitMs = 100;
constexpr uint64_t kStreamErrorSleepMs = 100;
constexpr int kSyncPackets = 6;
// How long an awaiting thread watches for its answer before it sleeps.
constexpr std::chrono::microseconds kAwaitWatch{200};

// Begins synchronisation: six sync packets, then the state machine waits
// for two answers from one address. Rounds of sync packets are at least one
// wait period apart, so a module that sends garbage (or a stream that never
// waits) cannot make the link flood it.
void sStartSync(aLinkRecord* link) {
  aLinkInbound& in = link->in;
  link->status = aLINK_SYNCING;
  in.syncState = kSyncStateStart;
  aPacket_Reset(in.assembly);
  uint64_t now = aTime_GetMSTicks();
  if (in.lastSyncTick != 0 && now - in.lastSyncTick < kInPipeWaitMs) {
    // The last round is still being answered.
    in.syncState = kSyncStateByte1;
    return;
  }
  in.lastSyncTick = now ? now : 1;
  aTRACE(aDEBUG_LINK, "link %u: synchronising\n", link->linkRef);
  aErr err = aErrMemory;
  for (int i = 0; i < kSyncPackets; ++i) sPutSimple(link, aLINK_SYNC_ADDRESS, 0, nullptr, &err);
  if (err == aErrNone) in.syncState = kSyncStateByte1;
}

void sSyncByte(aLinkRecord* link, uint8_t b) {
  aLinkInbound& in = link->in;
  switch (in.syncState) {
    case kSyncStateStart:
      sStartSync(link);
      break;
    case kSyncStateByte1:
      if (b != 0 && (b & 1) == 0) {
        in.syncAddress = b;
        in.syncState = kSyncStateByte2;
      } else {
        sStartSync(link);
      }
      break;
    case kSyncStateByte2:
      in.syncState = b == 0 ? kSyncStateByte3 : kSyncStateStart;
      break;
    case kSyncStateByte3:
      in.syncState = b == in.syncAddress.load() ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (b == 0) {
        in.syncState = kSyncStateIdle;
        link->status = aLINK_RUNNING;
        aTRACE(aDEBUG_LINK, "link %u: synchronised with module 0x%02X\n", link->linkRef, in.syncAddress.load());
      } else {
        in.syncState = kSyncStateStart;
      }
      break;
    default:
      sStartSync(link);
  }
}

// A complete packet: log, user filter, heartbeat answer, or inbound queue.
aErr sHandlePacket(aLinkRecord* link) {
  aLinkInbound& in = link->in;
  aPacket* p = in.assembly;
  if (!aPacket_IsComplete(p)) return aErrNone;
  sLogPacket(link, aPACKETLOG_IN, p);
  sTracePacket("<", link->linkRef, p);
  bool consumed = false;
  {
    aMutexGuard lock(in.userFilterMutex);
    // Only a verdict of 1 consumes the packet.
    if (in.userFilter) consumed = in.userFilter(p, in.userFilterRef) == 1;
  }
  aErr err = aErrNone;
  if (!consumed) {
    if (p->dataSize == 2 && p->data[0] == cmdHEARTBEAT) {
      const uint8_t answer[2] = {cmdHEARTBEAT, static_cast<uint8_t>(p->data[1] + aHEARTBEAT_ANSWER_STEP)};
      sPutSimple(link, p->address, 2, answer, nullptr);
    } else {
      err = aPacketFifo_Put(in.fifo.load(), p);
      if (err == aErrNone) ++in.delivered;
    }
  }
  aPacket_Reset(p);
  return err;
}

// An answer often comes within tens of microseconds of its request. Going
// to sleep at once would add the sleep and the wake-up to the answer's time,
// so the awaiting thread first watches the in-pipe's deliveries for a short
// while (within its time-out) and looks at the FIFO whenever one was made.
// It watches only while answers keep coming that quickly, so that a slow
// line does not cost a watch per answer, and only while it has a core to
// itself: on a host whose cores are all busy the watch would take the time
// the in-pipe needs to deliver the answer, and a yield hands the core to
// another busy thread for a whole time slice (a 1 MiB update in DATA
// packets took 20 times as long under load with the watch as without).
aPacket* sWatchFor(aLinkRecord* link, aPacketFilter predicate, const void* reference, uint64_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::min<std::chrono::microseconds>(
                                                          kAwaitWatch, std::chrono::milliseconds(ms));
  uint64_t seen = link->in.delivered.load();
  if (aPacket* p = aPacketFifo_GetFirst(link->in.fifo.load(), predicate, reference)) return p;
  while (std::chrono::steady_clock::now() < end) {
    const uint64_t now = link->in.delivered.load();
    if (now != seen) {
      seen = now;
      if (aPacket* p = aPacketFifo_GetFirst(link->in.fifo.load(), predicate, reference)) return p;
    }
    std::this_thread::yield();
  }
  return nullptr;
}

bool sRunningAndSynchronised(const aLinkRecord* link) {
  return link->running.load() && link->status.load() == aLINK_RUNNING;
}

}  // namespace

void sInPipeByte(aLinkRecord* link, uint8_t byte) {
  if (link->status.load() == aLINK_SYNCING) {
    sSyncByte(link, byte);
    return;
  }
  if (aPacket_AddByte(link->in.assembly, byte) != aErrNone) {
    aTRACE(aDEBUG_LINK, "link %u: byte 0x%02X out of step\n", link->linkRef, byte);
    sStartSync(link);
    return;
  }
  if (sHandlePacket(link) != aErrNone) link->status = aLINK_PACKETERROR;
}

void* sInPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  link->in.syncState = kSyncStateIdle;
  link->in.lastSyncTick = 0;
  link->status = aLINK_RUNNING;
  ++link->life.pipesUp;
  bool canWait = true;
  while (link->running.load()) {
    aErr waited = aErrNone;
    if (canWait) {
      waited = aStream_Wait(link->stream, kInPipeWaitMs);
      if (waited == aErrUnimplemented) canWait = false;
    }
    uint8_t byte = 0;
    aErr err = waited == aErrTimeout ? aErrNotReady : aStream_Read(link->stream, &byte, 1);
    if (err == aErrNotReady) {
      if (link->status.load() == aLINK_SYNCING) sStartSync(link);
      // After a wait that timed out, go straight back to waiting. Otherwise
      // the stream has no wait, or said input was there and then gave none
      // (a peer that closed, for one): pause instead of spinning.
      if (waited != aErrTimeout && link->running.load()) aTime_MSSleep(canWait ? kInPipeWaitMs : 1);
      continue;
    }
    if (err != aErrNone) {
      if (link->status.load() != aLINK_STREAMERROR)
        aTRACE(aDEBUG_LINK, "link %u: stream error %s\n", link->linkRef, aError_GetErrorText(err));
      link->status = aLINK_STREAMERROR;
      aTime_MSSleep(kStreamErrorSleepMs);
      continue;
    }
    sInPipeByte(link, byte);
  }
  return nullptr;
}

// A reader of inbound packets may be waiting for the answer to a pooled
// request: the pool is written first.
aPacket* aLink_GetPacket(uint32_t linkRef) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return nullptr;
  sFlushPool(link);
  return aPacketFifo_Get(link->in.fifo.load());
}

aPacket* aLink_AwaitPacket(uint32_t linkRef, uint64_t ms) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return nullptr;
  sFlushPool(link);
  return aPacketFifo_Await(link->in.fifo.load(), ms);
}

aPacket* aLink_GetFirst(uint32_t linkRef, aPacketFilter predicate, const void* reference) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return nullptr;
  sFlushPool(link);
  return aPacketFifo_GetFirst(link->in.fifo.load(), predicate, reference);
}

aPacket* aLink_AwaitFirst(uint32_t linkRef, aPacketFilter predicate, const void* reference, uint64_t ms) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return nullptr;
  sFlushPool(link);
  const auto begun = std::chrono::steady_clock::now();
  if (ms != 0 && link->in.answersQuickly.load() && sRunningAndSynchronised(link) && aThread_IdleCore()) {
    if (aPacket* p = sWatchFor(link, predicate, reference, ms)) return p;
  }
  uint64_t start = aTime_GetMSTicks();
  while (sRunningAndSynchronised(link)) {
    uint64_t elapsed = aTime_GetMSTicks() - start;
    if (elapsed >= ms && ms != 0) break;
    aPacketFifoId fifo = link->in.fifo.load();
    aPacket* p = aPacketFifo_AwaitFirst(fifo, predicate, reference, ms - (ms ? elapsed : 0));
    if (p) {
      link->in.answersQuickly = std::chrono::steady_clock::now() - begun < kAwaitWatch;
      return p;
    }
    // A time-out, or the FIFO went away: only a reset that made a new one
    // is worth waiting on.
    if (ms == 0 || fifo == link->in.fifo.load()) break;
  }
  return nullptr;
}

uint32_t aLink_DrainPackets(uint32_t linkRef, aPacketFilter predicate, const void* reference) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return 0;
  return static_cast<uint32_t>(aPacketFifo_DrainPackets(link->in.fifo.load(), predicate, reference));
}

aErr aLink_InstallUserPacketFilter(uint32_t linkRef, aPacketFilter filter, const void* reference) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  aMutexGuard lock(link->in.userFilterMutex);
  link->in.userFilter = filter;
  link->in.userFilterRef = reference;
  return aErrNone;
}
