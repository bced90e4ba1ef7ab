#include "common/aLink.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/aDebugging.h"
#include "common/aLinkManagerInternal.h"
#include "common/aPacketDebug.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aStreamsocket.h"
#include "common/aStream_ZeroMQClient.h"
#include "platform/aStreamSerial.h"
#include "platform/aThread.h"
#include "platform/aTime.h"
#include "platform/unix_streamusb.h"

namespace {

// How long the in-pipe waits for input before it looks at the running flag
// again; also the least time between two rounds of sync packets.
constexpr uint64_t kInPipeWaitMs = 100;
// How long the out-pipe waits for a packet before it looks at the running
// flag again; bounds how long a stop waits for it.
constexpr uint64_t kOutPipeWaitMs = 100;
constexpr uint64_t kStreamErrorSleepMs = 100;
constexpr int kStateChecks = 200;
constexpr uint64_t kStateCheckSleepMs = 10;
constexpr int kSyncPackets = 6;
constexpr size_t kPoolBuffer = 4096;
constexpr size_t kPoolFull = 4066;
// How long a sender's pool waits for more packets, or for a reader that
// wants the answer, before the out-pipe writes it anyway.
constexpr uint64_t kPoolAgeMs = 2;
// How long an awaiting thread watches for its answer before it sleeps.
constexpr std::chrono::microseconds kAwaitWatch{200};
constexpr uint64_t kQueryTimeoutMs = 1000;
constexpr int kResetTries = 20;
constexpr uint64_t kResetSleepMs = 100;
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
// How long a creator waits for another creator of a link to the same module.
constexpr uint64_t kCreatorWaitMs = 15000;

enum : uint32_t {
  kSyncStateIdle = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

// The creators' serialiser: held only while a creator looks for a link to
// share and, finding none, enters its own (marked as being created), never
// across a connect or a start. A creator that finds a link to the same module
// still being created waits for gCreated and looks again; so two creators
// never make two links to one module, and a creator may call another.
std::mutex gCreateMutex;
std::condition_variable gCreated;
// Client links made so far; each new client link gets its own entry. Under
// gCreateMutex.
uint32_t _clientCount = 0;

uint8_t sMatchAll(const aPacket*, const void*) { return 1; }

// Both pipes append to the log; the log mutex keeps their records whole.
void sLogPacket(aLinkRecord* link, uint8_t type, const aPacket* packet) {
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

// One packet to the stream; the write mutex is held.
aErr sWritePacket(aLinkRecord* link, const aPacket* p) {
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
// round trip then costs no thread hand-off on the way out. On a pooled link
// the packet joins the sender's pool instead (sPoolPacket). A failed write
// is dropped, as the out-pipe drops it. False when the packet must be queued.
bool sWriteThrough(aLinkRecord* link, const aPacket* packet) {
  auto behind = [link] { return link->pooled.load() || link->poolPending.load() || link->unwritten.load() != 0; };
  if (!link->writeThrough.load() || behind()) return false;
  std::lock_guard<std::mutex> lock(link->writeMutex);
  // Under the lock: the out-pipe has written all it took, and a stop or a
  // reset (which clear running first) does not close the stream meanwhile.
  if (!link->running.load() || behind()) return false;
  sWritePacket(link, packet);
  return true;
}

// Writes the sender's pool and empties it; poolMutex held. A failed write
// drops its packets, as a failed write of the out-pipe does.
void sWritePool(aLinkRecord* link) {
  if (link->poolUsed == 0) return;
  {
    std::lock_guard<std::mutex> lock(link->writeMutex);
    aErr err = link->stream ? aStream_Write(link->stream, link->pool, link->poolUsed) : aErrNotReady;
    if (err != aErrNone)
      aTRACE(aDEBUG_LINK, "link %u: pooled write failed: %s\n", link->linkRef, aError_GetErrorText(err));
  }
  link->poolUsed = 0;
  link->poolPending = false;
}

// Drops what the pool holds unwritten.
void sDiscardPool(aLinkRecord* link) {
  std::lock_guard<std::mutex> lock(link->poolMutex);
  link->poolUsed = 0;
  link->poolPending = false;
}

// Writes the pool, if it holds anything.
void sFlushPool(aLinkRecord* link) {
  if (!link->poolPending.load()) return;
  std::lock_guard<std::mutex> lock(link->poolMutex);
  sWritePool(link);
}

// On a pooled link that writes through, a sender's packet joins the pool
// (written once it holds more than kPoolFull bytes), unless packets put
// before it still wait in the outbound FIFO. False when the packet must be
// queued.
bool sPoolPacket(aLinkRecord* link, const aPacket* packet) {
  static_assert(sizeof(aLinkRecord::pool) >= kPoolFull + aPACKETMAXWIRE, "a pool has room for one more packet");
  if (!link->writeThrough.load() || !link->pooled.load()) return false;
  std::lock_guard<std::mutex> lock(link->poolMutex);
  if (!link->running.load() || !link->pooled.load() || link->unwritten.load() != 0) return false;
  sLogPacket(link, aPACKETLOG_OUT, packet);
  sTracePacket(">", link->linkRef, packet);
  if (link->poolUsed == 0) link->poolSince = aTime_GetMSTicks();
  const size_t n = static_cast<size_t>(packet->dataSize) + 2;
  std::copy(&packet->address, &packet->address + n, link->pool + link->poolUsed);
  link->poolUsed += n;
  link->poolPending = true;
  if (link->poolUsed > kPoolFull) sWritePool(link);
  return true;
}

// The out-pipe writes a pool that has waited kPoolAgeMs.
void sWriteAgedPool(aLinkRecord* link) {
  if (!link->poolPending.load()) return;
  std::lock_guard<std::mutex> lock(link->poolMutex);
  if (link->poolUsed != 0 && aTime_GetMSTicks() - link->poolSince >= kPoolAgeMs) sWritePool(link);
}

// Wakes the senders waiting for room, if any. The room mutex is taken so
// that a sender between its look at the FIFO and its wait cannot miss it.
void sWakeSenders(aLinkRecord* link) {
  if (link->roomWaiters.load() == 0) return;
  { std::lock_guard<std::mutex> lock(link->roomMutex); }
  link->roomMade.notify_all();
}

// Queues an outbound packet for the out-pipe; roomMutex held.
aErr sQueueOutbound(aLinkRecord* link, aPacketFifoId fifo, const aPacket* packet) {
  // Counted before the put, so that no sender writes through while the
  // out-pipe may already hold this packet.
  ++link->unwritten;
  aErr err = aPacketFifo_Put(fifo, packet);
  if (err != aErrNone) --link->unwritten;
  return err;
}

// Every put into the outbound FIFO comes here, so that the FIFO never goes
// beyond its capacity and discards what it holds. A sender (waitMs above 0)
// writes through when it can, else waits for room while the link runs; the
// engine's own packets are always queued, and refused when the FIFO is full.
aErr sPutOutbound(aLinkRecord* link, const aPacket* packet, uint64_t waitMs) {
  if (waitMs > 0 && (sPoolPacket(link, packet) || sWriteThrough(link, packet))) return aErrNone;
  std::unique_lock<std::mutex> lock(link->roomMutex);
  aPacketFifoId fifo = link->outFifo.load();
  if (waitMs == 0) {
    if (aPacketFifo_GetLength(fifo) >= kOutboundCapacity) return aErrOverrun;
    return sQueueOutbound(link, fifo, packet);
  }
  auto hasRoom = [&] { return aPacketFifo_GetLength(link->outFifo.load()) < kSenderRoom; };
  if (!hasRoom()) {
    ++link->roomWaiters;
    link->roomMade.wait_for(lock, std::chrono::milliseconds(waitMs),
                            [&] { return hasRoom() || !link->running.load(); });
    --link->roomWaiters;
    if (!hasRoom()) return aErrTimeout;
  }
  return sQueueOutbound(link, link->outFifo.load(), packet);
}

// While a link server serves the link, only its worker sends on it: a
// request of another holder would be answered into the server's hands and
// could reach one of its clients.
bool sServedElsewhere(const aLinkRecord* link) {
  const std::thread::id server = link->servedBy.load();
  return server != std::thread::id() && server != std::this_thread::get_id();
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

// Begins synchronisation: six sync packets, then the state machine waits
// for two answers from one address. Rounds of sync packets are at least one
// wait period apart, so a module that sends garbage (or a stream that never
// waits) cannot make the link flood it.
void sStartSync(aLinkRecord* link) {
  link->status = aLINK_SYNCING;
  link->syncState = kSyncStateStart;
  aPacket_Reset(link->assembly);
  uint64_t now = aTime_GetMSTicks();
  if (link->lastSyncTick != 0 && now - link->lastSyncTick < kInPipeWaitMs) {
    // The last round is still being answered.
    link->syncState = kSyncStateByte1;
    return;
  }
  link->lastSyncTick = now ? now : 1;
  aTRACE(aDEBUG_LINK, "link %u: synchronising\n", link->linkRef);
  aErr err = aErrMemory;
  for (int i = 0; i < kSyncPackets; ++i) sPutSimple(link, aLINK_SYNC_ADDRESS, 0, nullptr, &err);
  if (err == aErrNone) link->syncState = kSyncStateByte1;
}

void sSyncByte(aLinkRecord* link, uint8_t b) {
  switch (link->syncState.load()) {
    case kSyncStateStart:
      sStartSync(link);
      break;
    case kSyncStateByte1:
      if (b != 0 && (b & 1) == 0) {
        link->syncAddress = b;
        link->syncState = kSyncStateByte2;
      } else {
        sStartSync(link);
      }
      break;
    case kSyncStateByte2:
      link->syncState = b == 0 ? kSyncStateByte3 : kSyncStateStart;
      break;
    case kSyncStateByte3:
      link->syncState = b == link->syncAddress.load() ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (b == 0) {
        link->syncState = kSyncStateIdle;
        link->status = aLINK_RUNNING;
        aTRACE(aDEBUG_LINK, "link %u: synchronised with module 0x%02X\n", link->linkRef,
               link->syncAddress.load());
      } else {
        link->syncState = kSyncStateStart;
      }
      break;
    default:
      sStartSync(link);
  }
}

// A complete packet: log, user filter, heartbeat answer, or inbound queue.
aErr sHandlePacket(aLinkRecord* link) {
  aPacket* p = link->assembly;
  if (!aPacket_IsComplete(p)) return aErrNone;
  sLogPacket(link, aPACKETLOG_IN, p);
  sTracePacket("<", link->linkRef, p);
  bool consumed = false;
  {
    aMutexGuard lock(link->userFilterMutex);
    // Only a verdict of 1 consumes the packet.
    if (link->userFilter) consumed = link->userFilter(p, link->userFilterRef) == 1;
  }
  aErr err = aErrNone;
  if (!consumed) {
    if (p->dataSize == 2 && p->data[0] == 0x00) {
      const uint8_t answer[2] = {0x00, static_cast<uint8_t>(p->data[1] + 2)};
      sPutSimple(link, p->address, 2, answer, nullptr);
    } else {
      err = aPacketFifo_Put(link->inFifo.load(), p);
      if (err == aErrNone) ++link->delivered;
    }
  }
  aPacket_Reset(p);
  return err;
}

}  // namespace

void sInPipeByte(aLinkRecord* link, uint8_t byte) {
  if (link->status.load() == aLINK_SYNCING) {
    sSyncByte(link, byte);
    return;
  }
  if (aPacket_AddByte(link->assembly, byte) != aErrNone) {
    aTRACE(aDEBUG_LINK, "link %u: byte 0x%02X out of step\n", link->linkRef, byte);
    sStartSync(link);
    return;
  }
  if (sHandlePacket(link) != aErrNone) link->status = aLINK_PACKETERROR;
}

namespace {

void* sInPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  link->syncState = kSyncStateIdle;
  link->lastSyncTick = 0;
  link->status = aLINK_RUNNING;
  link->inStarted = 1;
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

void* sOutPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  link->outStarted = 1;
  uint8_t pool[kPoolBuffer];
  while (link->running.load()) {
    // While senders may pool, wake often enough to write an aged pool; while
    // the link stops, look at the running flag again soon after the route
    // release has gone out.
    const bool poolToAge = link->writeThrough.load() && (link->pooled.load() || link->poolPending.load());
    const bool stopping = link->status.load() == aLINK_STOPPING;
    aPacket* p = aPacketFifo_Await(link->outFifo.load(), poolToAge || stopping ? kPoolAgeMs : kOutPipeWaitMs);
    if (!p) {
      sWriteAgedPool(link);
      continue;
    }
    // Packets pooled before the queued ones go first.
    std::lock_guard<std::mutex> poolLock(link->poolMutex);
    sWritePool(link);
    if (!link->pooled.load()) {
      sWakeSenders(link);
      {
        std::lock_guard<std::mutex> lock(link->writeMutex);
        sWritePacket(link, p);
        --link->unwritten;
      }
      aPacket_Destroy(&p);
      continue;
    }
    size_t used = 0;
    int64_t pooled = 0;
    while (p) {
      size_t n = static_cast<size_t>(p->dataSize) + 2;
      std::copy(&p->address, &p->address + n, pool + used);
      used += n;
      sLogPacket(link, aPACKETLOG_OUT, p);
      sTracePacket(">", link->linkRef, p);
      aPacket_Destroy(&p);
      ++pooled;
      if (used > kPoolFull) break;
      p = aPacketFifo_Get(link->outFifo.load());
    }
    sWakeSenders(link);
    std::lock_guard<std::mutex> lock(link->writeMutex);
    aErr err = aStream_Write(link->stream, pool, used);
    link->unwritten -= pooled;
    if (err != aErrNone)
      aTRACE(aDEBUG_LINK, "link %u: pooled write failed: %s\n", link->linkRef, aError_GetErrorText(err));
  }
  // Whatever is still pooled or queued (the route release among it) goes out
  // before the stream can be closed, within a bound: a peer whose writes
  // fail, or a sender that keeps putting, cannot hold the stop up.
  sFlushPool(link);
  const uint64_t deadline = aTime_GetMSTicks() + kStopDrainMs;
  while (aTime_GetMSTicks() < deadline) {
    aPacket* p = aPacketFifo_Get(link->outFifo.load());
    if (!p) break;
    aErr err = aErrNone;
    {
      std::lock_guard<std::mutex> lock(link->writeMutex);
      err = sWritePacket(link, p);
      --link->unwritten;
    }
    aPacket_Destroy(&p);
    if (err != aErrNone) break;
  }
  return nullptr;
}

uint32_t sBaudIndex(uint32_t baud) {
  static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t i = 0; i < sizeof rates / sizeof rates[0]; ++i)
    if (rates[i] == baud) return i;
  return UINT32_MAX;
}

// A new stream for a USB, TCP or client entry, from its identifier (and
// port), as its creator made it and as a reset makes it again.
aErr sOpenStream(const aLinkEntry* entry, aStreamRef* stream) {
  *stream = nullptr;
  switch (entry->kind) {
    case aLINK_KIND_USB:
      return aStream_CreateUSB(entry->identifier, stream);
    case aLINK_KIND_TCPIP:
      return aStream_CreateSocket(entry->identifier, static_cast<uint16_t>(entry->port), stream);
    case aLINK_KIND_CLIENT:
      return aStream_CreateClient(entry->identifier, static_cast<uint16_t>(entry->port), stream);
    default:
      return aErrParam;
  }
}

// Kinds whose stream a reset can make again from the table entry alone.
// A serial line stays open across a module's restart and is not reopened;
// a wrapped stream belongs to whoever made it.
bool sCanReopen(uint32_t kind) {
  return kind == aLINK_KIND_USB || kind == aLINK_KIND_TCPIP || kind == aLINK_KIND_CLIENT;
}

// Releases what a link holds besides its FIFOs and stream. The user filter
// mutex stays unless `all`: operations by reference may be using it while a
// reset runs; only the last destroy, once they are over, releases it.
void sReleaseResources(aLinkRecord* link, bool all) {
  if (link->assembly) aPacket_Destroy(&link->assembly);
  aPacketLog* log = link->packetLog.exchange(nullptr);
  if (log) aPacketLog_Destroy(&log);
  aMutexRef m = link->packetLogMutex.exchange(nullptr);
  if (m) aMutex_Destroy(&m);
  {
    aMutexGuard lock(link->userFilterMutex);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
  }
  if (all && link->userFilterMutex) aMutex_Destroy(&link->userFilterMutex);
}

void sDestroyFifos(aLinkRecord* link, aErr* outResult) {
  aPacketFifoId id = link->inFifo.exchange(0);
  aPacketFifo_Destroy(&id);
  id = link->outFifo.exchange(0);
  aErr err = aPacketFifo_Destroy(&id);
  if (outResult) *outResult = err;
  // Senders waiting for room find no FIFO and give up.
  { std::lock_guard<std::mutex> lock(link->roomMutex); }
  link->roomMade.notify_all();
}

// aLink_Init's work; the lifecycle lock is held, or nobody else knows the link.
uint32_t sInit(aLinkRecord* link, uint32_t linkRef, aStreamRef stream) {
  link->linkRef = linkRef;
  link->running = 0;
  link->status = stream ? aLINK_STOPPED : aLINK_NOSTREAM;
  link->stream = stream;
  link->inPipe = nullptr;
  link->outPipe = nullptr;
  link->inStarted = 0;
  link->outStarted = 0;
  link->inFifo = aPacketFifo_Create();
  link->outFifo = aPacketFifo_Create();
  link->assembly = aPacket_Create();
  link->syncState = kSyncStateIdle;
  link->packetLog = nullptr;
  link->packetLogSize = 0;
  link->packetLogMutex = nullptr;
  if (!link->userFilterMutex) {
    char name[64];
    std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
    link->userFilterMutex = aMutex_Create(name);
  }
  {
    aMutexGuard lock(link->userFilterMutex);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
  }
  link->pooled = 0;
  link->unwritten = 0;
  sDiscardPool(link);
  link->writeThrough = aStreamSocket_IsSocket(stream);
  if (!link->inFifo.load() || !link->outFifo.load() || !link->assembly || !link->userFilterMutex) {
    // Leave nothing half made: the caller destroys the link.
    link->stream = nullptr;
    sDestroyFifos(link, nullptr);
    sReleaseResources(link, false);
    link->check = 0;
    return 0;
  }
  link->check = aLINKCHECK;
  return linkRef;
}

// aLink_Start's work, with the lifecycle lock held.
aErr sStart(aLinkRecord* link, uint32_t linkRef) {
  if (link->running.load()) return aErrNone;
  if (!link->stream) return aErrParam;
  link->running = 1;
  link->status = aLINK_STARTING;
  link->inStarted = 0;
  link->outStarted = 0;
  link->inPipe = aThread_Create(sInPipeProcess, link);
  if (!link->inPipe) {
    link->running = 0;
    link->status = aLINK_STOPPED;
    return aErrResource;
  }
  link->outPipe = aThread_Create(sOutPipeProcess, link);
  if (!link->outPipe) {
    link->running = 0;
    aThread_Destroy(&link->inPipe);
    link->status = aLINK_STOPPED;
    return aErrResource;
  }
  bool up = false;
  for (int i = 0; i < kStateChecks && !up; ++i) {
    up = link->inStarted.load() && link->outStarted.load() && link->status.load() == aLINK_RUNNING;
    if (!up) aTime_MSSleep(kStateCheckSleepMs);
  }
  if (!up) return aErrIndexRange;
  aTRACE(aDEBUG_LINK, "link %u: started\n", linkRef);
  aErr err = aErrNone;
  const uint8_t request = 1;
  sPutSimple(link, aLINK_ROUTE_ADDRESS, 1, &request, &err);
  return err;
}

// aLink_Stop's work, with the lifecycle lock held: whoever holds it is the
// one stopper, so the threads are joined once.
aErr sStop(aLinkRecord* link) {
  uint32_t status = link->status.load();
  if (!link->running.load() && (status == aLINK_STOPPED || status == aLINK_NOSTREAM)) return aErrNone;
  link->status = aLINK_STOPPING;
  aErr result = aErrNone;
  if (link->inPipe && link->outPipe) {
    // Queued before the pipes are told to stop: the out-pipe writes what is
    // left in its FIFO before it ends, so the module hears the release. Put
    // straight into the link's FIFO: when the link is being destroyed its
    // table entry is already gone, and a lookup by reference would lose it.
    const uint8_t release = 0;
    sPutSimple(link, aLINK_ROUTE_ADDRESS, 1, &release, &result);
  }
  link->running = 0;
  // A socket stream's reader stops waiting for input now; other streams'
  // readers see the flag within their wait.
  if (link->stream) aStreamSocket_Wake(link->stream);
  // Senders waiting for room stop waiting: this link no longer drains.
  { std::lock_guard<std::mutex> lock(link->roomMutex); }
  link->roomMade.notify_all();
  if (link->inPipe && aThread_Destroy(&link->inPipe) != 0) result = aErrUnknown;
  if (link->outPipe && aThread_Destroy(&link->outPipe) != 0) result = aErrUnknown;
  link->inStarted = 0;
  link->outStarted = 0;
  aPacket_Reset(link->assembly);
  link->status = link->stream ? aLINK_STOPPED : aLINK_NOSTREAM;
  aTRACE(aDEBUG_LINK, "link %u: stopped\n", link->linkRef);
  return result;
}

// Initialises and starts a new link over its stream and gives it its first
// holder; on failure the link is destroyed and 0 returned.
uint32_t sFinishCreate(uint32_t ref, aStreamRef stream) {
  sChangeUseCountByID(ref, 1, nullptr);
  if (aLink_Init(ref, stream) != ref) {
    if (stream) aStream_Destroy(&stream);
    aLink_Destroy(&ref);
    return 0;
  }
  aErr err = aLink_Start(ref);
  if (err != aErrNone) {
    aTRACE(aDEBUG_LINK, "link %u: start failed: %s\n", ref, aError_GetErrorText(err));
    aLink_Destroy(&ref);
    return 0;
  }
  return ref;
}

// Shares a link to the module (see sShareEntry), waiting while another
// creator is still making one; or, when there is none, enters a new entry
// marked as being created and returns it through *created. Returns the shared
// reference, or 0 (with *created 0 too when the table refused or the wait
// ran out).
uint32_t sShareOrEnter(uint32_t identifier, uint32_t port, bool anyPort, uint32_t kindMask, uint32_t kind,
                       uint32_t* created) {
  *created = 0;
  std::unique_lock<std::mutex> lock(gCreateMutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCreatorWaitMs);
  for (;;) {
    bool creating = false;
    if (uint32_t shared = sShareEntry(identifier, port, anyPort, kindMask, &creating)) return shared;
    if (!creating) break;
    if (gCreated.wait_until(lock, deadline) == std::cv_status::timeout) return 0;
  }
  uint32_t ref = sCreate(identifier, port, kind);
  if (ref) sSetCreating(ref, true);
  *created = ref;
  return 0;
}

// The creator of `ref` is done with it (the entry may be gone by now).
void sCreated(uint32_t ref) {
  {
    std::lock_guard<std::mutex> lock(gCreateMutex);
    sSetCreating(ref, false);
  }
  gCreated.notify_all();
}

// Finishes a link that sShareOrEnter entered: over its new stream or, when
// no stream could be made, by dropping the entry; either way its creator is
// done with it.
uint32_t sFinishEntered(uint32_t ref, aErr streamErr, aStreamRef stream) {
  uint32_t made = 0;
  if (streamErr == aErrNone) {
    made = sFinishCreate(ref, stream);
  } else {
    uint32_t doomed = ref;
    aLink_Destroy(&doomed);
  }
  sCreated(ref);
  return made;
}

}  // namespace

uint32_t aLink_Init(uint32_t linkRef, aStreamRef stream) {
  aLinkEntry* entry = sLookupEntryByID(linkRef);
  if (!entry || !entry->link) return 0;
  return sInit(entry->link, linkRef, stream);
}

aErr aLink_Start(uint32_t linkRef) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  std::lock_guard<std::mutex> lock(link->lifecycle);
  if (link->dead) return aErrParam;
  return sStart(link, linkRef);
}

aErr aLink_Stop(aLinkRecord* link) {
  if (!aVALIDLINK(link)) return aErrParam;
  std::lock_guard<std::mutex> lock(link->lifecycle);
  return sStop(link);
}

aErr aLink_Sync(uint32_t linkRef) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  if (!link->running.load()) return aErrNotReady;
  link->status = aLINK_SYNCING;
  bool synced = false;
  for (int i = 0; i < kStateChecks && !synced && link->running.load(); ++i) {
    synced = link->status.load() == aLINK_RUNNING;
    if (!synced) aTime_MSSleep(kStateCheckSleepMs);
  }
  // Late answers to the other sync packets are no use to anyone.
  link->unwritten -= static_cast<int64_t>(aPacketFifo_DrainPackets(link->outFifo.load(), sMatchAll, nullptr));
  sDiscardPool(link);
  sWakeSenders(link);
  aTime_MSSleep(100);
  aPacketFifo_DrainPackets(link->inFifo.load(), sMatchAll, nullptr);
  return synced ? aErrNone : aErrNotReady;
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

uint32_t aLink_GetStatus(uint32_t linkRef) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  return link ? link->status.load() : aLINK_NOSTREAM;
}

aErr aLink_PutPacket(uint32_t linkRef, const aPacket* packet) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  if (!aVALIDPACKET(packet)) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  return sPutOutbound(link, packet, kSenderWaitMs);
}

// A reader of inbound packets may be waiting for the answer to a pooled
// request: the pool is written first.
aPacket* aLink_GetPacket(uint32_t linkRef) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return nullptr;
  sFlushPool(link);
  return aPacketFifo_Get(link->inFifo.load());
}

aPacket* aLink_AwaitPacket(uint32_t linkRef, uint64_t ms) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return nullptr;
  sFlushPool(link);
  return aPacketFifo_Await(link->inFifo.load(), ms);
}

aPacket* aLink_GetFirst(uint32_t linkRef, aPacketFilter predicate, const void* reference) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return nullptr;
  sFlushPool(link);
  return aPacketFifo_GetFirst(link->inFifo.load(), predicate, reference);
}

namespace {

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
  uint64_t seen = link->delivered.load();
  if (aPacket* p = aPacketFifo_GetFirst(link->inFifo.load(), predicate, reference)) return p;
  while (std::chrono::steady_clock::now() < end) {
    const uint64_t now = link->delivered.load();
    if (now != seen) {
      seen = now;
      if (aPacket* p = aPacketFifo_GetFirst(link->inFifo.load(), predicate, reference)) return p;
    }
    std::this_thread::yield();
  }
  return nullptr;
}

}  // namespace

aPacket* aLink_AwaitFirst(uint32_t linkRef, aPacketFilter predicate, const void* reference, uint64_t ms) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return nullptr;
  sFlushPool(link);
  const auto begun = std::chrono::steady_clock::now();
  if (ms != 0 && link->answersQuickly.load() && link->running.load() && link->status.load() == aLINK_RUNNING &&
      aThread_IdleCore()) {
    if (aPacket* p = sWatchFor(link, predicate, reference, ms)) return p;
  }
  uint64_t start = aTime_GetMSTicks();
  while (link->running.load() && link->status.load() == aLINK_RUNNING) {
    uint64_t elapsed = aTime_GetMSTicks() - start;
    if (elapsed >= ms && ms != 0) break;
    aPacketFifoId fifo = link->inFifo.load();
    aPacket* p = aPacketFifo_AwaitFirst(fifo, predicate, reference, ms - (ms ? elapsed : 0));
    if (p) {
      link->answersQuickly = std::chrono::steady_clock::now() - begun < kAwaitWatch;
      return p;
    }
    // A time-out, or the FIFO went away: only a reset that made a new one
    // is worth waiting on.
    if (ms == 0 || fifo == link->inFifo.load()) break;
  }
  return nullptr;
}

uint32_t aLink_DrainPackets(uint32_t linkRef, aPacketFilter predicate, const void* reference) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return 0;
  return static_cast<uint32_t>(aPacketFifo_DrainPackets(link->inFifo.load(), predicate, reference));
}

aErr aLink_InstallUserPacketFilter(uint32_t linkRef, aPacketFilter filter, const void* reference) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  aMutexGuard lock(link->userFilterMutex);
  link->userFilter = filter;
  link->userFilterRef = reference;
  return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t linkRef, bool enable) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  link->pooled = enable ? 1 : 0;
  return aErrNone;
}

aErr sServeLink(uint32_t linkRef, bool serve) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  std::thread::id none, self = std::this_thread::get_id();
  if (serve) return link->servedBy.compare_exchange_strong(none, self) ? aErrNone : aErrBusy;
  link->servedBy.compare_exchange_strong(self, none);
  return aErrNone;
}

uint32_t aLink_Create(aStreamRef stream) {
  if (!aVALIDSTREAM(stream)) return 0;
  // Never shared, so nothing to serialise.
  uint32_t ref = sCreate(0xFFFFFFFF, 0, aLINK_KIND_STREAM);
  if (!ref) {
    aStream_Destroy(&stream);
    return 0;
  }
  return sFinishCreate(ref, stream);
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
  // Any link already open to the module with this serial number is shared
  // (USB or serial line), unless a link server shares it: its clients go
  // through that server.
  uint32_t ref = 0;
  if (uint32_t shared = sShareOrEnter(serialNumber, 0, true, aLINK_KINDS_BYSERIAL, aLINK_KIND_USB, &ref)) {
    aLinkEntry* entry = sLookupEntryByID(shared);
    if (entry && entry->server.load()) {
      aLink_Destroy(&shared);
      return 0;
    }
    return shared;
  }
  if (!ref) return 0;
  aStreamRef stream = nullptr;
  aErr err = aStream_CreateUSB(serialNumber, &stream);
  uint32_t made = 0;
  if (err == aErrNone) {
    made = sFinishCreate(ref, stream);
    // Sharers wait until the module has answered, so none of them sees the
    // FIFOs emptied by the synchronisation.
    if (made) err = aLink_Sync(made);
    if (made && err == aErrNone) err = aLink_ForceRoute(made, 1);
    if (made && err != aErrNone) aLink_Destroy(&made);
  } else {
    uint32_t doomed = ref;
    aLink_Destroy(&doomed);
  }
  if (err != aErrNone)
    aTRACE(aDEBUG_LINK, "link %u: no USB link to %08X: %s\n", ref, serialNumber, aError_GetErrorText(err));
  sCreated(ref);
  return made;
}

uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port) {
  // Shared only with a link to the same address and port: two modules
  // behind one address (two simulators, a port-forwarding router) are two
  // modules.
  uint32_t ref = 0;
  if (uint32_t shared = sShareOrEnter(address, port, false, aLINK_KINDBIT(aLINK_KIND_TCPIP), aLINK_KIND_TCPIP, &ref))
    return shared;
  if (!ref) return 0;
  aLinkEntry* entry = sLookupEntryByID(ref);
  aStreamRef stream = nullptr;
  aErr err = entry ? sOpenStream(entry, &stream) : aErrNotFound;
  if (err != aErrNone) aTRACE(aDEBUG_LINK, "link %u: no TCP stream: %s\n", ref, aError_GetErrorText(err));
  return sFinishEntered(ref, err, stream);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
  if (!portName || sBaudIndex(baudRate) == UINT32_MAX) return 0;
  // Any link already open to the module with this serial number is shared,
  // over USB or a serial line alike; an identifier of another kind (an IPv4
  // address, the wrapped-stream marker) is not a serial number.
  uint32_t ref = 0;
  if (uint32_t shared = sShareOrEnter(serialNumber, 0, true, aLINK_KINDS_BYSERIAL, aLINK_KIND_SERIAL, &ref))
    return shared;
  if (!ref) return 0;
  aStreamRef stream = nullptr;
  aErr err = aStream_CreateSerial(portName, static_cast<int32_t>(sBaudIndex(baudRate)), 0, 0, 0, &stream);
  if (err != aErrNone)
    aTRACE(aDEBUG_LINK, "link %u: no serial stream on %s: %s\n", ref, portName, aError_GetErrorText(err));
  return sFinishEntered(ref, err, stream);
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingLinkRef) {
  if (existingLinkRef != 0) {
    // One locked step: a last destroy at the same time cannot free it between.
    return sChangeUseCountByID(existingLinkRef, 1, nullptr) ? existingLinkRef : 0;
  }
  // Every new client link has its own entry and stream, told apart from
  // earlier ones to the same address and port by its client index.
  uint32_t ref = 0;
  {
    std::lock_guard<std::mutex> lock(gCreateMutex);
    ref = sCreate2(address, port, _clientCount, aLINK_KIND_CLIENT);
    if (!ref) return 0;
    ++_clientCount;
  }
  aStreamRef stream = nullptr;
  aErr err = sOpenStream(sLookupEntryByID(ref), &stream);
  if (err != aErrNone) {
    aTRACE(aDEBUG_LINK, "link %u: no client stream to %08X:%u: %s\n", ref, address, port, aError_GetErrorText(err));
    aLink_Destroy(&ref);
    return 0;
  }
  return sFinishCreate(ref, stream);
}

aErr aLink_Reset(uint32_t linkRef) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.record();
  if (!link) return aErrParam;
  // The whole reset holds the lifecycle lock: a stop or the last destroy
  // meanwhile waits for it (a destroy tells it to give up its tries first).
  std::lock_guard<std::mutex> lock(link->lifecycle);
  if (link->dead || !aVALIDLINK(link)) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  const aLinkEntry* entry = use.entry();
  // Refused before anything is stopped: a link whose stream cannot be made
  // again would otherwise be left dead.
  if (!sCanReopen(entry->kind)) return aErrParam;
  sStop(link);
  sDestroyFifos(link, nullptr);
  {
    // A sender may still be writing through.
    std::lock_guard<std::mutex> writeLock(link->writeMutex);
    if (link->stream) aStream_Destroy(&link->stream);
  }
  sReleaseResources(link, false);

  aStreamRef stream = nullptr;
  aErr err = aErrConnection;
  for (int i = 0; i < kResetTries && !link->dying.load(); ++i) {
    err = sOpenStream(entry, &stream);
    if (err == aErrNone) break;
    aTime_MSSleep(kResetSleepMs);
  }
  if (err != aErrNone && link->dying.load()) {
    // The last holder is destroying the link: there is nothing to reset.
    if (stream) aStream_Destroy(&stream);
    return aErrParam;
  }
  if (err != aErrNone) {
    // Fresh FIFOs and no stream (status 5), so that every operation stays
    // safe, a waiter fails at once and no creator shares the dead link; a
    // later reset may still bring it back.
    sInit(link, linkRef, nullptr);
    return err;
  }
  if (sInit(link, linkRef, stream) != linkRef) {
    aStream_Destroy(&stream);
    return aErrResource;
  }
  return sStart(link, linkRef);
}

aErr aLink_Destroy(uint32_t* linkRef) {
  if (!linkRef) return aErrParam;
  uint32_t ref = *linkRef;
  *linkRef = 0;
  // The count drops and, at 0, the entry leaves the table in one locked step:
  // a creator sharing the link at the same time either gets in before (and
  // the link lives on) or finds no entry.
  aLinkEntry* entry = nullptr;
  if (!sReleaseEntry(ref, &entry)) return aErrParam;
  if (!entry) return aErrNone;
  aErr result = aErrUnknown;
  if (aLinkRecord* link = entry->link) {
    link->dying = true;
    {
      std::lock_guard<std::mutex> lock(link->lifecycle);
      link->dead = true;
      if (aVALIDLINK(link)) {
        {
          aMutexGuard filterLock(link->userFilterMutex);
          link->userFilter = nullptr;
          link->userFilterRef = nullptr;
        }
        sStop(link);
      }
      // Waiters in the FIFOs wake and return empty-handed.
      sDestroyFifos(link, &result);
    }
    // The link is stopped, so its in-pipe no longer runs the server's filter
    // and the server's worker finds no FIFO; the server's threads end before
    // the record can go.
    if (void* held = entry->server.exchange(nullptr)) {
      aServerRef server = static_cast<aServerRef>(held);
      aServer_Destroy(&server);
    }
    if (entry->peerLink) {
      uint32_t peer = entry->peerLink;
      aLink_Destroy(&peer);
    }
    // The entry is out of the table, so no new operation can begin; those
    // already under way end soon now that the link is stopped.
    {
      std::unique_lock<std::mutex> pinLock(link->pinMutex);
      link->pinsGone.wait(pinLock, [&] { return link->pins == 0; });
    }
    sReleaseResources(link, true);
    if (link->stream) aStream_Destroy(&link->stream);
    link->check = 0;
    delete link;
  }
  delete entry;
  return result;
}

aErr _aLink_GetModuleAddress(uint32_t linkRef, uint8_t* moduleAddress) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link || !moduleAddress) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  aErr err = aErrNone;
  sPutSimple(link, aLINK_SYNC_ADDRESS, 0, nullptr, &err);
  if (err != aErrNone) return err;
  aPacket* p = aPacketFifo_Await(link->inFifo.load(), kQueryTimeoutMs);
  if (!p) return aErrTimeout;
  err = aErrIO;
  if (p->dataSize == 0 && p->address != 0) {
    *moduleAddress = p->address;
    err = aErrNone;
  }
  aPacket_Destroy(&p);
  return err;
}

aErr _aLink_GetModel(uint32_t linkRef, uint8_t moduleAddress, uint8_t* model) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link || !model) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  // A UEI get of the system entity's model option (command 3, option 8, index 0).
  const uint8_t query[3] = {0x03, 0x48, 0x20};
  aErr err = aErrNone;
  sPutSimple(link, moduleAddress, 3, query, &err);
  if (err != aErrNone) return err;
  aPacket* p = aPacketFifo_Await(link->inFifo.load(), kQueryTimeoutMs);
  if (!p) return aErrTimeout;
  err = aErrIO;
  if (p->dataSize == 4 && p->address == moduleAddress && p->data[0] == 0x03) {
    *model = p->data[3];
    err = aErrNone;
  }
  aPacket_Destroy(&p);
  return err;
}

aErr _aLink_ConfigureServerDetails(uint32_t linkRef, aServer* server) {
  uint8_t address = 0;
  aErr err = _aLink_GetModuleAddress(linkRef, &address);
  aServer_SetModuleAddress(server, address);
  if (err == aErrNone) {
    uint8_t model = 0;
    err = _aLink_GetModel(linkRef, address, &model);
    if (err == aErrNone) aServer_SetModel(server, model);
  }
  // A query that timed out may still be answered late; the server must not
  // hand that answer to the next client.
  if (err != aErrNone) aServer_FlushFIFO(server);
  return err;
}

uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface, bool localOnly) {
  if (!port || !networkInterface) return 0;
  // The module's own link: the one open to this serial number, or a new
  // USB link.
  uint32_t moduleRef = 0;
  {
    std::unique_lock<std::mutex> lock(gCreateMutex);
    bool creating = false;
    moduleRef = sShareEntry(serialNumber, 0, true, aLINK_KINDS_BYSERIAL, &creating);
  }
  if (!moduleRef) moduleRef = aLink_CreateUSB(serialNumber);
  if (!moduleRef) {
    aTRACE(aDEBUG_LINK, "server link: no link to module %08X\n", serialNumber);
    return 0;
  }
  // One server per module, whatever the threads: the server is recorded in
  // the entry by one compare-and-swap from none, and a creator that finds
  // one there already lets its own go. The entry lives while moduleRef holds it.
  aLinkEntry* moduleEntry = sLookupEntryByID(moduleRef);
  aServerRef server = moduleEntry ? aServer_Create(moduleRef, *networkInterface, localOnly) : nullptr;
  void* none = nullptr;
  if (!server || !moduleEntry->server.compare_exchange_strong(none, server)) {
    // Already shared by a server: its clients connect to that one.
    if (server) aServer_Destroy(&server);
    aLink_Destroy(&moduleRef);
    return 0;
  }
  uint16_t serverPort = 0;
  uint32_t serverInterface = 0;
  uint32_t clientRef = 0;
  aErr err = aServer_Start(server);
  if (err == aErrNone) err = aServer_GetPort(server, &serverPort);
  if (err == aErrNone) err = aServer_GetInterface(server, &serverInterface);
  if (err == aErrNone) {
    *port = serverPort;
    clientRef = aLink_CreateClient(serverInterface, serverPort, 0);
    if (aLinkEntry* clientEntry = clientRef ? sLookupEntryByID(clientRef) : nullptr) {
      clientEntry->peerLink = moduleRef;
      moduleRef = 0;  // released with the client link from now on
    } else {
      err = aErrConnection;
    }
  }
  for (int attempt = 0; err == aErrNone && attempt < 5; ++attempt) {
    if (attempt) aTime_MSSleep(10);
    err = _aLink_ConfigureServerDetails(clientRef, server);
    if (err == aErrNone) break;
  }
  if (err == aErrNone) {
    *networkInterface = serverInterface;
    return clientRef;
  }
  aTRACE(aDEBUG_LINK, "server link: module %08X not served: %s\n", serialNumber, aError_GetErrorText(err));
  // The server goes first, also when another holder keeps the module's link;
  // only then may another creator record its own.
  aServer_Destroy(&server);
  moduleEntry->server = nullptr;
  if (clientRef) aLink_Destroy(&clientRef);
  if (moduleRef) aLink_Destroy(&moduleRef);
  return 0;
}
