// Making links: share-or-create, and one creator per transport. A creator
// shares a link already open to the same module, or enters a new table entry
// marked as being created, connects, and starts it.
#include <chrono>
#include <condition_variable>

#include "common/aDebugging.h"
#include "common/aLinkManagerInternal.h"
#include "common/aStream_ZeroMQClient.h"
#include "platform/aStreamSerial.h"
#include "platform/unix_streamusb.h"

namespace {

// How long a creator waits for another creator of a link to the same module.
constexpr uint64_t kCreatorWaitMs = 15000;

// The creators' serialiser: held only while a creator looks for a link to
// share and, finding none, enters its own (marked as being created), never
// across a connect or a start. A creator that finds a link to the same module
// still being created waits for gCreated and looks again; so two creators
// never make two links to one module, and a creator may call another.
aStdMutex gCreateMutex;
std::condition_variable gCreated;
// Client links made so far; each new client link gets its own entry.
uint32_t _clientCount aGUARDED_BY(gCreateMutex) = 0;

uint32_t sBaudIndex(uint32_t baud) {
  for (uint32_t i = 0; i < aSERIAL_BAUD_COUNT; ++i)
    if (aSERIAL_BAUD_RATES[i] == baud) return i;
  return UINT32_MAX;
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
  aStdLock lock(gCreateMutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCreatorWaitMs);
  for (;;) {
    bool creating = false;
    if (uint32_t shared = sShareEntry(identifier, port, anyPort, kindMask, &creating)) return shared;
    if (!creating) break;
    if (gCreated.wait_until(lock.native(), deadline) == std::cv_status::timeout) return 0;
  }
  uint32_t ref = sCreate(identifier, port, kind);
  if (ref) sSetCreating(ref, true);
  *created = ref;
  return 0;
}

// The creator of `ref` is done with it (the entry may be gone by now).
void sCreated(uint32_t ref) {
  {
    aStdLock lock(gCreateMutex);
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

uint32_t sShareExisting(uint32_t identifier, uint32_t port, bool anyPort, uint32_t kindMask) {
  aStdLock lock(gCreateMutex);
  bool creating = false;
  return sShareEntry(identifier, port, anyPort, kindMask, &creating);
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
    aStdLock lock(gCreateMutex);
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
