// How a packet leaves a link: the outbound FIFO and the out-pipe, a sender's
// writing through, and the sender's pool.
//
// When a request leaves. A sender's packet (aLink_PutPacket) takes the first
// of three ways that is open to it:
//   - the pool, on a pooled link that writes through (link->out.pooled and
//     link->out.writeThrough) while nothing queued is still unwritten: the packet
//     is copied into link->out.pool under poolMutex, and the pool is written when
//     it holds more than aLINK_POOL_FULL bytes, when anyone takes or awaits an
//     inbound packet (sFlushPool), before the out-pipe writes a queued
//     packet, and by the out-pipe once the pool is kPoolAgeMs old;
//   - writing through, on a link that writes through and is not pooled,
//     while the pool is empty and nothing queued is unwritten: the sender
//     writes the packet itself under writeMutex;
//   - the outbound FIFO otherwise, and always for the engine's own packets
//     (route, sync, heartbeat answers): the out-pipe writes it. A sender
//     waits for room while kSenderRoom packets are queued.
// The atomics that decide it, each with one writer side:
//   running       cleared by a stop or reset before the stream can go; the
//                 pool and writing through look at it again under their
//                 lock, so neither writes to a stream being closed.
//   unwritten     counted up before a put into the FIFO and down once the
//                 out-pipe wrote (or dropped) the packet: while it is not 0,
//                 neither the pool nor writing through may overtake.
//   poolPending   the pool holds packets (changed under poolMutex): a packet
//                 written through would overtake them, and the out-pipe
//                 must wake often enough to write them once they age.
//   writeThrough, pooled   the link's settings (init, the holder).
// The out-pipe waits on the FIFO for kOutPipeWaitMs, or kPoolAgeMs while a
// pool may be ageing or the link stops; it writes the pool before each
// queued packet, so packets leave in the order they were put.
#include <algorithm>
#include <cstdio>

#include "common/aDebugging.h"
#include "common/aLinkManagerInternal.h"
#include "platform/aTime.h"

namespace {

// How long the out-pipe waits for a packet before it looks at the running
// flag again; bounds how long a stop waits for it.
constexpr uint64_t kOutPipeWaitMs = 100;
// How long a sender's pool waits for more packets, or for a reader that
// wants the answer, before the out-pipe writes it anyway.
constexpr uint64_t kPoolAgeMs = 2;
// The final drain of a stop writes what is still queued for at most this
// long, and ends at the first failed write: a stop is bounded whatever is
// queued, whatever the peer does and whoever is still putting packets.
constexpr uint64_t kStopDrainMs = 2000;
// The outbound FIFO discards everything beyond 1,000 packets. Senders wait
// while this many are queued, which leaves room for the engine's own packets
// (route requests, sync packets, heartbeat answers); those are refused
// rather than let the FIFO overflow.
constexpr size_t kSenderRoom = 960;
constexpr size_t kOutboundCapacity = 1000;
// How long a sender waits for room before it gives up with aErrTimeout.
constexpr uint64_t kSenderWaitMs = 3000;

static_assert(sizeof(aLinkOutbound::pool) >= aLINK_POOL_FULL + aPACKETMAXWIRE, "a pool has room for one more packet");

// One packet to the stream.
aErr sWritePacket(aLinkRecord* link, const aPacket* p) aREQUIRES(link->out.writeMutex) {
  // Logged before it is written, so that the log never shows an answer
  // ahead of the packet that asked for it.
  sLogPacket(link, aPACKETLOG_OUT, p);
  sTracePacket(">", link->linkRef, p);
  aErr err = aStream_Write(link->stream, &p->address, static_cast<uint64_t>(p->dataSize) + 2);
  if (err != aErrNone) aTRACE(aDEBUG_LINK, "link %u: write failed: %s\n", link->linkRef, aError_GetErrorText(err));
  return err;
}

// A sender's packet goes straight to the stream when nothing put before it
// is still to be written, instead of waking the out-pipe to write it: a
// round trip then costs no thread hand-off on the way out. A failed write is
// dropped, as the out-pipe drops it. False when the packet must be queued.
bool sWriteThrough(aLinkRecord* link, const aPacket* packet) {
  auto behind = [link] {
    return link->out.pooled.load() || link->out.poolPending.load() || link->out.unwritten.load() != 0;
  };
  if (!link->out.writeThrough.load() || behind()) return false;
  aStdLock lock(link->out.writeMutex);
  // Under the lock: the out-pipe has written all it took, and a stop or a
  // reset (which clear running first) does not close the stream meanwhile.
  if (!link->running.load() || behind()) return false;
  sWritePacket(link, packet);
  return true;
}

// Writes the sender's pool and empties it. A failed write drops its
// packets, as a failed write of the out-pipe does.
void sWritePool(aLinkRecord* link) aREQUIRES(link->out.poolMutex) {
  if (link->out.poolUsed == 0) return;
  {
    aStdLock lock(link->out.writeMutex);
    aErr err = link->stream ? aStream_Write(link->stream, link->out.pool, link->out.poolUsed) : aErrNotReady;
    if (err != aErrNone)
      aTRACE(aDEBUG_LINK, "link %u: pooled write failed: %s\n", link->linkRef, aError_GetErrorText(err));
  }
  link->out.poolUsed = 0;
  link->out.poolPending = false;
}

// On a pooled link that writes through, a sender's packet joins the pool
// (written once it holds more than aLINK_POOL_FULL bytes), unless packets put
// before it still wait in the outbound FIFO. False when the packet must be
// queued.
bool sPoolPacket(aLinkRecord* link, const aPacket* packet) {
  if (!link->out.writeThrough.load() || !link->out.pooled.load()) return false;
  aStdLock lock(link->out.poolMutex);
  if (!link->running.load() || !link->out.pooled.load() || link->out.unwritten.load() != 0) return false;
  sLogPacket(link, aPACKETLOG_OUT, packet);
  sTracePacket(">", link->linkRef, packet);
  if (link->out.poolUsed == 0) link->out.poolSince = aTime_GetMSTicks();
  const size_t n = static_cast<size_t>(packet->dataSize) + 2;
  std::copy(&packet->address, &packet->address + n, link->out.pool + link->out.poolUsed);
  link->out.poolUsed += n;
  link->out.poolPending = true;
  if (link->out.poolUsed > aLINK_POOL_FULL) sWritePool(link);
  return true;
}

// The out-pipe writes a pool that has waited kPoolAgeMs.
void sWriteAgedPool(aLinkRecord* link) {
  if (!link->out.poolPending.load()) return;
  aStdLock lock(link->out.poolMutex);
  if (link->out.poolUsed != 0 && aTime_GetMSTicks() - link->out.poolSince >= kPoolAgeMs) sWritePool(link);
}

// Queues an outbound packet for the out-pipe.
aErr sQueueOutbound(aLinkRecord* link, aPacketFifoId fifo, const aPacket* packet) aREQUIRES(link->out.roomMutex) {
  // Counted before the put, so that no sender writes through while the
  // out-pipe may already hold this packet.
  ++link->out.unwritten;
  aErr err = aPacketFifo_Put(fifo, packet);
  if (err != aErrNone) --link->out.unwritten;
  return err;
}

// A queued packet on a link that is not pooled: written alone.
void sWriteQueued(aLinkRecord* link, aPacket* p) aREQUIRES(link->out.poolMutex) {
  sWakeSenders(link);
  {
    aStdLock lock(link->out.writeMutex);
    sWritePacket(link, p);
    --link->out.unwritten;
  }
  aPacket_Destroy(&p);
}

// A queued packet on a pooled link, and what is queued behind it: gathered
// into one write of up to about aLINK_POOL_CAPACITY bytes.
void sWriteQueuedTrain(aLinkRecord* link, aPacket* p) aREQUIRES(link->out.poolMutex) {
  uint8_t train[aLINK_POOL_CAPACITY];
  size_t used = 0;
  int64_t gathered = 0;
  while (p) {
    size_t n = static_cast<size_t>(p->dataSize) + 2;
    std::copy(&p->address, &p->address + n, train + used);
    used += n;
    sLogPacket(link, aPACKETLOG_OUT, p);
    sTracePacket(">", link->linkRef, p);
    aPacket_Destroy(&p);
    ++gathered;
    if (used > aLINK_POOL_FULL) break;
    p = aPacketFifo_Get(link->out.fifo.load());
  }
  sWakeSenders(link);
  aStdLock lock(link->out.writeMutex);
  aErr err = aStream_Write(link->stream, train, used);
  link->out.unwritten -= gathered;
  if (err != aErrNone)
    aTRACE(aDEBUG_LINK, "link %u: pooled write failed: %s\n", link->linkRef, aError_GetErrorText(err));
}

// Whatever is still pooled or queued (the route release among it) goes out
// before the stream can be closed, within a bound: a peer whose writes fail,
// or a sender that keeps putting, cannot hold the stop up.
void sDrainOnStop(aLinkRecord* link) {
  sFlushPool(link);
  const uint64_t deadline = aTime_GetMSTicks() + kStopDrainMs;
  while (aTime_GetMSTicks() < deadline) {
    aPacket* p = aPacketFifo_Get(link->out.fifo.load());
    if (!p) break;
    aErr err = aErrNone;
    {
      aStdLock lock(link->out.writeMutex);
      err = sWritePacket(link, p);
      --link->out.unwritten;
    }
    aPacket_Destroy(&p);
    if (err != aErrNone) break;
  }
}

}  // namespace

void sLogPacket(aLinkRecord* link, uint8_t type, const aPacket* packet) {
  // Both pipes append to the log; the log mutex keeps their records whole.
  aPacketLog* log = link->packetLog.load();
  if (!log || !aPacketLog_IsEnabled(log)) return;
  aMutexGuard lock(link->packetLogMutex.load());
  aPacketLog_Put(log, type, static_cast<size_t>(packet->dataSize) + 2, &packet->address);
}

void sTracePacket(const char* direction, uint32_t linkRef, const aPacket* p) {
  if (!aDebugging_IsOn(aDEBUG_PACKETS)) return;
  char text[3 * (aPACKETMAXWIRE) + 1];
  size_t at = 0;
  const uint8_t* bytes = &p->address;
  for (int i = 0; i < p->dataSize + 2 && at + 4 <= sizeof text; ++i)
    at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, " %02X", bytes[i]));
  text[at] = 0;
  aDebugging_Trace(aDEBUG_PACKETS, "link %u %s%s\n", linkRef, direction, text);
}

void sDiscardPool(aLinkRecord* link) {
  aStdLock lock(link->out.poolMutex);
  link->out.poolUsed = 0;
  link->out.poolPending = false;
}

void sFlushPool(aLinkRecord* link) {
  if (!link->out.poolPending.load()) return;
  aStdLock lock(link->out.poolMutex);
  sWritePool(link);
}

// The room mutex is taken so that a sender between its look at the FIFO and
// its wait cannot miss the wake-up.
void sWakeSenders(aLinkRecord* link) {
  if (link->out.roomWaiters.load() == 0) return;
  { aStdLock lock(link->out.roomMutex); }
  link->out.roomMade.notify_all();
}

aErr sPutOutbound(aLinkRecord* link, const aPacket* packet, uint64_t waitMs) {
  if (waitMs > 0 && (sPoolPacket(link, packet) || sWriteThrough(link, packet))) return aErrNone;
  aStdLock lock(link->out.roomMutex);
  aPacketFifoId fifo = link->out.fifo.load();
  if (waitMs == 0) {
    if (aPacketFifo_GetLength(fifo) >= kOutboundCapacity) return aErrOverrun;
    return sQueueOutbound(link, fifo, packet);
  }
  auto hasRoom = [&] { return aPacketFifo_GetLength(link->out.fifo.load()) < kSenderRoom; };
  if (!hasRoom()) {
    ++link->out.roomWaiters;
    link->out.roomMade.wait_for(lock.native(), std::chrono::milliseconds(waitMs),
                          [&] { return hasRoom() || !link->running.load(); });
    --link->out.roomWaiters;
    if (!hasRoom()) return aErrTimeout;
  }
  return sQueueOutbound(link, link->out.fifo.load(), packet);
}

void sPutSimple(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data, aErr* result) {
  static const uint8_t none = 0;
  aPacket* p = aPacket_CreateWithData(address, length, data ? data : &none);
  if (!p) {
    if (result) *result = aErrMemory;
    return;
  }
  aErr err = sPutOutbound(link, p, 0);
  aPacket_Destroy(&p);
  if (result) *result = err;
}

bool sServedElsewhere(const aLinkRecord* link) {
  const std::thread::id server = link->servedBy.load();
  return server != std::thread::id() && server != std::this_thread::get_id();
}

void* sOutPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  ++link->life.pipesUp;
  while (link->running.load()) {
    // While senders may pool, wake often enough to write an aged pool; while
    // the link stops, look at the running flag again soon after the route
    // release has gone out.
    const bool poolToAge = link->out.writeThrough.load() && (link->out.pooled.load() || link->out.poolPending.load());
    const bool stopping = link->status.load() == aLINK_STOPPING;
    aPacket* p = aPacketFifo_Await(link->out.fifo.load(), poolToAge || stopping ? kPoolAgeMs : kOutPipeWaitMs);
    if (!p) {
      sWriteAgedPool(link);
      continue;
    }
    // Packets pooled before the queued ones go first.
    aStdLock poolLock(link->out.poolMutex);
    sWritePool(link);
    if (link->out.pooled.load())
      sWriteQueuedTrain(link, p);
    else
      sWriteQueued(link, p);
  }
  sDrainOnStop(link);
  return nullptr;
}

aErr aLink_PutPacket(uint32_t linkRef, const aPacket* packet) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  if (!aVALIDPACKET(packet)) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  return sPutOutbound(link, packet, kSenderWaitMs);
}

aErr aLink_ForceRoute(uint32_t linkRef, uint8_t value) {
  LinkUse use(linkRef);
  if (!use.entry()) return aErrNotFound;
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  aErr err = aErrNone;
  sPutSimple(link, aLINK_ROUTE_ADDRESS, 1, &value, &err);
  return err;
}

aErr aLink_EnablePooledPackets(uint32_t linkRef, bool enable) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  link->out.pooled = enable ? 1 : 0;
  return aErrNone;
}
