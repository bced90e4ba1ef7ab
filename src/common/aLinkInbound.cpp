// How a packet arrives on a link: the reading of the stream and its
// synchronisation and packet assembly, the user filter, the inbound FIFO,
// and the holders that take or await what was delivered.
//
// Who reads the stream. The in-pipe does, unless an await does it for
// itself: a thread that reads its answer itself wakes once when the answer
// comes, where a hand-off through the in-pipe wakes two threads one after
// the other (on a loaded host each wake-up waits for a core). Whoever reads
// holds in.readMutex around each wait and read and handles each byte alike
// (synchronisation, user filter, heartbeat answer, inbound FIFO), so packets
// for other holders are delivered whoever reads them.
//
// Every await first writes the sender's pool (an answer cannot come before
// its request is out). One with a time-out on a running, synchronised link
// without a user filter, whose stream has a wait, then reads for itself:
//   - it counts itself in in.selfReaders; while one is counted, and for
//     kReadLinger after the last one ended (in.selfReadEnd), the in-pipe
//     parks at its next packet boundary, so that the next await of a caller
//     in a train of requests finds the stream free; the in-pipe never parks
//     while the link synchronises or after the stream failed;
//   - it takes the read lock when it can, watches for input (below) and then
//     sleeps in the stream's wait, and reads until its packet is in the FIFO,
//     the link leaves the running status, or its time-out;
//   - while the lock is held (the in-pipe has not parked yet, or another
//     await reads) it waits on the FIFO for kHandOverMs at a time and tries
//     again;
//   - once the link leaves the running status, or the stream gave nothing
//     after its wait said there was input, or failed, the stream is the
//     in-pipe's again (it synchronises, pauses or reports as before) and the
//     await waits on the FIFO as below for the rest of its time.
// Otherwise an await waits on the FIFO while the in-pipe reads: it watches
// the in-pipe's deliveries (in.delivered) first, then sleeps on the FIFO
// until its time-out, and ends early only when the FIFO goes without a new
// one (a reset that made a new one is waited on).
//
// The watch. Before it sleeps an await spins, yielding, for up to
// kAwaitWatch, looking for input on the stream (reading itself) or at the
// FIFO each time in.delivered moves, but only while the last awaited answer
// came within the watch (in.answersQuickly), the link runs and is
// synchronised, and the host has a core idle (aThread_IdleCore). What it
// found sets in.answersQuickly for the next await.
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
// How long the in-pipe leaves the stream to awaits after the last one that
// read for itself ended: longer than a caller takes between an answer and
// its next request, short enough that a holder that only takes packets
// (never awaits) gets them without a noticeable delay.
constexpr uint64_t kReadLinger = 10;
// How long an await that could not take the read lock waits on the FIFO
// before it tries again: the in-pipe parks, or another await ends, within it.
constexpr uint64_t kHandOverMs = 2;

// Begins synchronisation: six sync packets, then the state machine waits
// for two answers from one address. Rounds of sync packets are at least one
// wait period apart, so a module that sends garbage (or a stream that never
// waits) cannot make the link flood it.
void sStartSync(aLinkRecord* link) aREQUIRES(link->in.readMutex) {
  link->status = aLINK_SYNCING;
  link->in.syncState = kSyncStateStart;
  aPacket_Reset(link->in.assembly);
  uint64_t now = aTime_GetMSTicks();
  if (link->in.lastSyncTick != 0 && now - link->in.lastSyncTick < kInPipeWaitMs) {
    // The last round is still being answered.
    link->in.syncState = kSyncStateByte1;
    return;
  }
  link->in.lastSyncTick = now ? now : 1;
  aTRACE(aDEBUG_LINK, "link %u: synchronising\n", link->linkRef);
  aErr err = aErrMemory;
  for (int i = 0; i < kSyncPackets; ++i) sPutSimple(link, aLINK_SYNC_ADDRESS, 0, nullptr, &err);
  if (err == aErrNone) link->in.syncState = kSyncStateByte1;
}

void sSyncByte(aLinkRecord* link, uint8_t b) aREQUIRES(link->in.readMutex) {
  switch (link->in.syncState) {
    case kSyncStateStart:
      sStartSync(link);
      break;
    case kSyncStateByte1:
      if (b != 0 && (b & 1) == 0) {
        link->in.syncAddress = b;
        link->in.syncState = kSyncStateByte2;
      } else {
        sStartSync(link);
      }
      break;
    case kSyncStateByte2:
      link->in.syncState = b == 0 ? kSyncStateByte3 : kSyncStateStart;
      break;
    case kSyncStateByte3:
      link->in.syncState = b == link->in.syncAddress.load() ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (b == 0) {
        link->in.syncState = kSyncStateIdle;
        link->status = aLINK_RUNNING;
        aTRACE(aDEBUG_LINK, "link %u: synchronised with module 0x%02X\n", link->linkRef, link->in.syncAddress.load());
      } else {
        link->in.syncState = kSyncStateStart;
      }
      break;
    default:
      sStartSync(link);
  }
}

// A complete packet: log, user filter, heartbeat answer, or inbound queue.
aErr sHandlePacket(aLinkRecord* link) aREQUIRES(link->in.readMutex) {
  aPacket* p = link->in.assembly;
  if (!aPacket_IsComplete(p)) return aErrNone;
  sLogPacket(link, aPACKETLOG_IN, p);
  sTracePacket("<", link->linkRef, p);
  bool consumed = false;
  {
    aMutexGuard lock(link->in.userFilterMutex);
    // Only a verdict of 1 consumes the packet.
    if (link->in.userFilter) consumed = link->in.userFilter(p, link->in.userFilterRef) == 1;
  }
  aErr err = aErrNone;
  if (!consumed) {
    if (p->dataSize == 2 && p->data[0] == cmdHEARTBEAT) {
      const uint8_t answer[2] = {cmdHEARTBEAT, static_cast<uint8_t>(p->data[1] + aHEARTBEAT_ANSWER_STEP)};
      sPutSimple(link, p->address, 2, answer, nullptr);
    } else {
      err = aPacketFifo_Put(link->in.fifo.load(), p);
      if (err == aErrNone) ++link->in.delivered;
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

// Whether an await watches for its answer before it sleeps (see the top of
// the file).
bool sMayWatch(const aLinkRecord* link) {
  return link->in.answersQuickly.load() && sRunningAndSynchronised(link) && aThread_IdleCore();
}

// Whether an await may read the stream itself now.
bool sSelfReadable(const aLinkRecord* link) {
  return link->in.streamWaits.load() && !link->in.filtered.load() && sRunningAndSynchronised(link);
}

// Whether the in-pipe leaves the stream to awaits (see the top of the file):
// never while the link synchronises or has failed, which is the in-pipe's.
bool sLeftToAwaits(const aLinkRecord* link) {
  const aLinkInbound& in = link->in;
  if (!in.streamWaits.load() || in.filtered.load() || !sRunningAndSynchronised(link)) return false;
  return in.selfReaders.load() > 0 || aTime_GetMSTicks() - in.selfReadEnd.load() < kReadLinger;
}

// Parks the in-pipe while the stream is left to awaits, for kReadLinger at
// most before it looks again; a stop, or an await that hands the stream
// back, ends the park at once.
void sPark(aLinkRecord* link) {
  aLinkInbound& in = link->in;
  aStdLock lock(in.parkMutex);
  in.parkEnds.wait_for(lock.native(), std::chrono::milliseconds(kReadLinger),
                       [link] { return !link->running.load() || !sLeftToAwaits(link); });
}

// Ends the in-pipe's park: the stream is its own again.
void sWakeInPipe(aLinkRecord* link) {
  { aStdLock lock(link->in.parkMutex); }
  link->in.parkEnds.notify_all();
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

namespace {

enum class ReadStep {
  kByte,      // a byte was read and handled
  kTimedOut,  // no input within the wait
  kNothing,   // the wait said input was there (or there is no wait), the read gave none
  kFailed,    // the stream failed: the link's status says so
};

// One step of reading, the same for the in-pipe and an await: waits up to
// `ms` for input (when the stream has a wait), then reads one byte and
// handles it.
ReadStep sReadStep(aLinkRecord* link, uint64_t ms) aREQUIRES(link->in.readMutex) {
  aErr waited = aErrNone;
  if (link->in.streamWaits.load()) {
    waited = aStream_Wait(link->stream, ms);
    if (waited == aErrUnimplemented) link->in.streamWaits = false;
  }
  uint8_t byte = 0;
  aErr err = waited == aErrTimeout ? aErrNotReady : aStream_Read(link->stream, &byte, 1);
  if (err == aErrNotReady) {
    if (link->status.load() == aLINK_SYNCING) sStartSync(link);
    return waited == aErrTimeout ? ReadStep::kTimedOut : ReadStep::kNothing;
  }
  if (err != aErrNone) {
    if (link->status.load() != aLINK_STREAMERROR)
      aTRACE(aDEBUG_LINK, "link %u: stream error %s\n", link->linkRef, aError_GetErrorText(err));
    link->status = aLINK_STREAMERROR;
    return ReadStep::kFailed;
  }
  sInPipeByte(link, byte);
  return ReadStep::kByte;
}

// An await's own reading, with the read lock: reads and handles bytes until
// the packet the predicate selects is in the FIFO (and returns it), the
// link stops or leaves the running status, a user filter is installed, or
// the deadline (a tick) passes. Sets *streamGone when the stream is the
// in-pipe's to read from now on.
aPacket* sReadUntilFound(aLinkRecord* link, aPacketFifoId fifo, aPacketFilter predicate,
                         const void* reference, uint64_t deadline, bool* streamGone)
    aREQUIRES(link->in.readMutex) {
  aLinkInbound& in = link->in;
  // Packets are delivered only under the read lock: what came before this
  // await took it is in the FIFO now, and `delivered` counts only later ones.
  uint64_t seen = in.delivered.load();
  if (aPacket* p = aPacketFifo_GetFirst(fifo, predicate, reference)) return p;
  bool watching = sMayWatch(link);
  const auto watchEnd = watching ? std::chrono::steady_clock::now() + kAwaitWatch
                                 : std::chrono::steady_clock::time_point{};
  while (sSelfReadable(link) && in.fifo.load() == fifo) {
    // Looks for input without sleeping for a short while first: a thread
    // that sleeps waits for the wake-up of its core as well as the answer.
    while (watching && aStream_Wait(link->stream, 0) == aErrTimeout) {
      watching = std::chrono::steady_clock::now() < watchEnd;
      std::this_thread::yield();
    }
    const uint64_t now = aTime_GetMSTicks();
    if (now >= deadline) break;
    const ReadStep step = sReadStep(link, std::min(deadline - now, kInPipeWaitMs));
    if (step == ReadStep::kTimedOut) continue;
    if (step != ReadStep::kByte) {
      *streamGone = true;
      break;
    }
    if (in.delivered.load() == seen) continue;
    seen = in.delivered.load();
    if (aPacket* p = aPacketFifo_GetFirst(fifo, predicate, reference)) return p;
  }
  return nullptr;
}

// An await that reads the stream itself (see the top of the file). Once the
// stream is the in-pipe's again (the link synchronises or failed, a filter
// came, the stream gave nothing) it waits on the FIFO like any other await:
// until its time-out, or until the FIFO goes without a new one.
aPacket* sReadFor(aLinkRecord* link, aPacketFilter predicate, const void* reference, uint64_t ms) {
  aLinkInbound& in = link->in;
  const uint64_t start = aTime_GetMSTicks();
  const uint64_t deadline = ms > UINT64_MAX - start ? UINT64_MAX : start + ms;
  const auto begun = std::chrono::steady_clock::now();
  ++in.selfReaders;
  bool reading = true;  // counted in selfReaders
  auto handBack = [&] {
    reading = false;
    in.selfReadEnd = 0;
    --in.selfReaders;
    sWakeInPipe(link);
  };
  aPacket* found = nullptr;
  for (uint64_t now = start; now < deadline; now = aTime_GetMSTicks()) {
    const aPacketFifoId fifo = in.fifo.load();
    if (reading && !sSelfReadable(link)) handBack();
    // Reading looks at the FIFO first, with the read lock (under which
    // packets are delivered).
    if (reading && link->in.readMutex.try_lock()) {
      bool streamGone = false;
      found = sReadUntilFound(link, fifo, predicate, reference, deadline, &streamGone);
      link->in.readMutex.unlock();
      if (found) {
        in.answersQuickly = std::chrono::steady_clock::now() - begun < kAwaitWatch;
        break;
      }
      if (streamGone) handBack();
      continue;
    }
    if ((found = aPacketFifo_GetFirst(fifo, predicate, reference))) break;
    found = aPacketFifo_AwaitFirst(fifo, predicate, reference,
                                   reading ? std::min(deadline - now, kHandOverMs) : deadline - now);
    if (found) break;
    // Without reading itself only a reset that made a new FIFO is worth
    // waiting on.
    if (!reading && (fifo == in.fifo.load() || !sRunningAndSynchronised(link))) break;
  }
  if (reading) {
    in.selfReadEnd = aTime_GetMSTicks();
    --in.selfReaders;
    // What this await read last may have begun synchronisation.
    if (!sRunningAndSynchronised(link)) sWakeInPipe(link);
  }
  return found;
}

// Accepts every packet: an await of the oldest packet.
uint8_t sAnyPacket(const aPacket*, const void*) { return 1; }

}  // namespace

void* sInPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  {
    aStdLock read(link->in.readMutex);
    link->in.syncState = kSyncStateIdle;
    link->in.lastSyncTick = 0;
    link->in.streamWaits = true;
    link->status = aLINK_RUNNING;
  }
  ++link->life.pipesUp;
  bool atBoundary = true;  // no packet half assembled
  while (link->running.load()) {
    if (atBoundary && sLeftToAwaits(link)) {
      sPark(link);
      continue;
    }
    ReadStep step = ReadStep::kByte;
    {
      aStdLock read(link->in.readMutex);
      step = sReadStep(link, kInPipeWaitMs);
      atBoundary = link->in.assembly->received == 0 && link->status.load() == aLINK_RUNNING;
    }
    // After a wait that timed out, go straight back to waiting. Otherwise
    // the stream has no wait, or said input was there and then gave none (a
    // peer that closed, for one), or failed: pause instead of spinning.
    if (step == ReadStep::kNothing && link->running.load())
      aTime_MSSleep(link->in.streamWaits.load() ? kInPipeWaitMs : 1);
    if (step == ReadStep::kFailed) aTime_MSSleep(kStreamErrorSleepMs);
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
  if (ms != 0 && sSelfReadable(link)) return sReadFor(link, sAnyPacket, nullptr, ms);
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
  if (ms != 0 && predicate != nullptr && sSelfReadable(link)) return sReadFor(link, predicate, reference, ms);
  const auto begun = std::chrono::steady_clock::now();
  if (ms != 0 && sMayWatch(link)) {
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
  // Awaits stop reading for themselves before a filter is in place, and
  // start again only once it is gone: the filter runs on the in-pipe.
  if (filter) link->in.filtered = true;
  {
    aMutexGuard lock(link->in.userFilterMutex);
    link->in.userFilter = filter;
    link->in.userFilterRef = reference;
  }
  if (!filter) link->in.filtered = false;
  return aErrNone;
}
