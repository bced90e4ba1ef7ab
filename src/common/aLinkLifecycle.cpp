// A link's life: init, start, stop, synchronisation on demand, reset and
// the last destroy. Start, stop, reset and the teardown of the last destroy
// hold the link's lifecycle mutex for their whole run; they change the
// FIFOs, the stream and the pipes' threads only with the pipes stopped.
#include <cstdio>

#include "common/aDebugging.h"
#include "common/aLinkManagerInternal.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aStream_ZeroMQClient.h"
#include "common/aStreamsocket.h"
#include "platform/aThread.h"
#include "platform/aTime.h"
#include "platform/unix_streamusb.h"

namespace {

constexpr int kStateChecks = 200;
constexpr uint64_t kStateCheckSleepMs = 10;
constexpr int kResetTries = 20;
constexpr uint64_t kResetSleepMs = 100;

uint8_t sMatchAll(const aPacket*, const void*) { return 1; }

// Kinds whose stream a reset can make again from the table entry alone.
// A serial line stays open across a module's restart and is not reopened;
// a wrapped stream belongs to whoever made it.
bool sCanReopen(uint32_t kind) {
  return kind == aLINK_KIND_USB || kind == aLINK_KIND_TCPIP || kind == aLINK_KIND_CLIENT;
}

// Clears the user filter.
void sClearUserFilter(aLinkRecord* link) {
  {
    aMutexGuard lock(link->in.userFilterMutex);
    link->in.userFilter = nullptr;
    link->in.userFilterRef = nullptr;
  }
  link->in.filtered = false;
}

// Releases what a link holds besides its FIFOs and stream. The user filter
// mutex stays unless `all`: operations by reference may be using it while a
// reset runs; only the last destroy, once they are over, releases it.
void sReleaseResources(aLinkRecord* link, bool all) {
  {
    aStdLock read(link->in.readMutex);
    if (link->in.assembly) aPacket_Destroy(&link->in.assembly);
  }
  aPacketLog* log = link->packetLog.exchange(nullptr);
  if (log) aPacketLog_Destroy(&log);
  aMutexRef m = link->packetLogMutex.exchange(nullptr);
  if (m) aMutex_Destroy(&m);
  sClearUserFilter(link);
  if (all && link->in.userFilterMutex) aMutex_Destroy(&link->in.userFilterMutex);
}

void sDestroyFifos(aLinkRecord* link, aErr* outResult) {
  aPacketFifoId id = link->in.fifo.exchange(0);
  aPacketFifo_Destroy(&id);
  id = link->out.fifo.exchange(0);
  aErr err = aPacketFifo_Destroy(&id);
  if (outResult) *outResult = err;
  // Senders waiting for room find no FIFO and give up.
  { aStdLock lock(link->out.roomMutex); }
  link->out.roomMade.notify_all();
}

bool sHasAssembly(aLinkRecord* link) {
  aStdLock read(link->in.readMutex);
  return link->in.assembly != nullptr;
}

// aLink_Init's work.
uint32_t sInit(aLinkRecord* link, uint32_t linkRef, aStreamRef stream) aREQUIRES(link->life.mutex) {
  link->linkRef = linkRef;
  link->running = 0;
  link->status = stream ? aLINK_STOPPED : aLINK_NOSTREAM;
  link->stream = stream;
  link->life.inPipe = nullptr;
  link->life.outPipe = nullptr;
  link->life.pipesUp = 0;
  link->in.fifo = aPacketFifo_Create();
  link->out.fifo = aPacketFifo_Create();
  {
    aStdLock read(link->in.readMutex);
    link->in.assembly = aPacket_Create();
    link->in.syncState = kSyncStateIdle;
  }
  link->packetLog = nullptr;
  link->packetLogSize = 0;
  link->packetLogMutex = nullptr;
  if (!link->in.userFilterMutex) {
    char name[64];
    std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
    link->in.userFilterMutex = aMutex_Create(name);
  }
  sClearUserFilter(link);
  link->out.pooled = 0;
  link->out.unwritten = 0;
  sDiscardPool(link);
  link->out.writeThrough = aStreamSocket_IsSocket(stream) || aStream_IsLibusbUSB(stream);
  if (!link->in.fifo.load() || !link->out.fifo.load() || !sHasAssembly(link) || !link->in.userFilterMutex) {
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

// Waits until both pipes run and the in-pipe has set the running status.
bool sPipesUp(const aLinkRecord* link) {
  bool up = false;
  for (int i = 0; i < kStateChecks && !up; ++i) {
    up = link->life.pipesUp.load() == 2 && link->status.load() == aLINK_RUNNING;
    if (!up) aTime_MSSleep(kStateCheckSleepMs);
  }
  return up;
}

// aLink_Start's work.
aErr sStart(aLinkRecord* link, uint32_t linkRef) aREQUIRES(link->life.mutex) {
  if (link->running.load()) return aErrNone;
  if (!link->stream) return aErrParam;
  link->running = 1;
  link->status = aLINK_STARTING;
  link->life.pipesUp = 0;
  link->life.inPipe = aThread_Create(sInPipeProcess, link);
  if (!link->life.inPipe) {
    link->running = 0;
    link->status = aLINK_STOPPED;
    return aErrResource;
  }
  link->life.outPipe = aThread_Create(sOutPipeProcess, link);
  if (!link->life.outPipe) {
    link->running = 0;
    aThread_Destroy(&link->life.inPipe);
    link->status = aLINK_STOPPED;
    return aErrResource;
  }
  if (!sPipesUp(link)) return aErrIndexRange;
  aTRACE(aDEBUG_LINK, "link %u: started\n", linkRef);
  aErr err = aErrNone;
  const uint8_t request = 1;
  sPutSimple(link, aLINK_ROUTE_ADDRESS, 1, &request, &err);
  return err;
}

// aLink_Stop's work: whoever holds the lifecycle mutex is the one stopper,
// so the threads are joined once.
aErr sStop(aLinkRecord* link) aREQUIRES(link->life.mutex) {
  uint32_t status = link->status.load();
  if (!link->running.load() && (status == aLINK_STOPPED || status == aLINK_NOSTREAM)) return aErrNone;
  link->status = aLINK_STOPPING;
  aErr result = aErrNone;
  if (link->life.inPipe && link->life.outPipe) {
    // Queued before the pipes are told to stop: the out-pipe writes what is
    // left in its FIFO before it ends, so the module hears the release. Put
    // straight into the link's FIFO: when the link is being destroyed its
    // table entry is already gone, and a lookup by reference would lose it.
    const uint8_t release = 0;
    sPutSimple(link, aLINK_ROUTE_ADDRESS, 1, &release, &result);
  }
  link->running = 0;
  // A socket stream's reader stops waiting for input now; other streams'
  // readers see the flag within their wait. A parked in-pipe ends its park.
  if (link->stream) aStreamSocket_Wake(link->stream);
  { aStdLock lock(link->in.parkMutex); }
  link->in.parkEnds.notify_all();
  // Senders waiting for room stop waiting: this link no longer drains.
  { aStdLock lock(link->out.roomMutex); }
  link->out.roomMade.notify_all();
  if (link->life.inPipe && aThread_Destroy(&link->life.inPipe) != 0) result = aErrUnknown;
  if (link->life.outPipe && aThread_Destroy(&link->life.outPipe) != 0) result = aErrUnknown;
  link->life.pipesUp = 0;
  {
    // An await reading for itself sees the flag and lets go of the stream.
    aStdLock read(link->in.readMutex);
    aPacket_Reset(link->in.assembly);
  }
  link->status = link->stream ? aLINK_STOPPED : aLINK_NOSTREAM;
  aTRACE(aDEBUG_LINK, "link %u: stopped\n", link->linkRef);
  return result;
}

// Reset's work once the old stream is gone: a new stream, tried for a
// while unless the link is being destroyed, then init and start over it.
aErr sReopen(aLinkRecord* link, uint32_t linkRef, const aLinkEntry* entry) aREQUIRES(link->life.mutex) {
  aStreamRef stream = nullptr;
  aErr err = aErrConnection;
  for (int i = 0; i < kResetTries && !link->life.dying.load(); ++i) {
    err = sOpenStream(entry, &stream);
    if (err == aErrNone) break;
    aTime_MSSleep(kResetSleepMs);
  }
  if (err != aErrNone && link->life.dying.load()) {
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

// The last destroy's teardown of the link record itself, once the entry is
// out of the table. Returns what destroying the FIFOs gave.
aErr sDestroyRecord(aLinkEntry* entry, aLinkRecord* link) {
  aErr result = aErrUnknown;
  link->life.dying = true;
  {
    aStdLock lock(link->life.mutex);
    link->life.dead = true;
    if (aVALIDLINK(link)) {
      sClearUserFilter(link);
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
  // already under way end soon now that the link is stopped (an await's
  // FIFO is gone), so a look every millisecond waits for them.
  while (link->life.pins.load() != 0) aTime_MSSleep(1);
  sReleaseResources(link, true);
  if (link->stream) aStream_Destroy(&link->stream);
  link->check = 0;
  delete link;
  return result;
}

}  // namespace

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

uint32_t aLink_Init(uint32_t linkRef, aStreamRef stream) {
  aLinkEntry* entry = sLookupEntryByID(linkRef);
  if (!entry || !entry->link) return 0;
  aStdLock lock(entry->link->life.mutex);
  return sInit(entry->link, linkRef, stream);
}

aErr aLink_Start(uint32_t linkRef) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link) return aErrParam;
  aStdLock lock(link->life.mutex);
  if (link->life.dead) return aErrParam;
  return sStart(link, linkRef);
}

aErr aLink_Stop(aLinkRecord* link) {
  if (!aVALIDLINK(link)) return aErrParam;
  aStdLock lock(link->life.mutex);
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
  link->out.unwritten -= static_cast<int64_t>(aPacketFifo_DrainPackets(link->out.fifo.load(), sMatchAll, nullptr));
  sDiscardPool(link);
  sWakeSenders(link);
  aTime_MSSleep(100);
  aPacketFifo_DrainPackets(link->in.fifo.load(), sMatchAll, nullptr);
  return synced ? aErrNone : aErrNotReady;
}

uint32_t aLink_GetStatus(uint32_t linkRef) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  return link ? link->status.load() : aLINK_NOSTREAM;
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

aErr aLink_Reset(uint32_t linkRef) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.record();
  if (!link) return aErrParam;
  // The whole reset holds the lifecycle lock: a stop or the last destroy
  // meanwhile waits for it (a destroy tells it to give up its tries first).
  aStdLock lock(link->life.mutex);
  if (link->life.dead || !aVALIDLINK(link)) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  const aLinkEntry* entry = use.entry();
  // Refused before anything is stopped: a link whose stream cannot be made
  // again would otherwise be left dead.
  if (!sCanReopen(entry->kind)) return aErrParam;
  sStop(link);
  sDestroyFifos(link, nullptr);
  {
    // A sender may still be writing through.
    aStdLock writeLock(link->out.writeMutex);
    if (link->stream) aStream_Destroy(&link->stream);
  }
  sReleaseResources(link, false);
  return sReopen(link, linkRef, entry);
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
  if (aLinkRecord* link = entry->link) result = sDestroyRecord(entry, link);
  delete entry;
  return result;
}
