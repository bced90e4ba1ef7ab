#pragma once
// Inside the link engine: the link record that the pipes run on, and the
// process-wide link table that hands out link references, shares links
// between holders and owns each link record. Not for use outside the link
// engine and its tests.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/aError.h"
#include "common/aLink.h"
#include "common/aPacket.h"
#include "common/aPacketDebug.h"
#include "common/aStream.h"
#include "common/packetfifo.h"
#include "platform/aMutex.h"
#include "platform/aThread.h"

#define aLINKCHECK ((uint16_t)0xCEED)

// Link kinds kept in the table (the linkType values; 0 for a wrapped stream).
enum : uint32_t {
  aLINK_KIND_STREAM = 0,
  aLINK_KIND_USB = 1,
  aLINK_KIND_TCPIP = 2,
  aLINK_KIND_SERIAL = 3,
  aLINK_KIND_CLIENT = 4,
};

// One link. Fields that one thread writes while another reads are atomics;
// the FIFO ids, stream, thread references and packet in assembly change only
// under `lifecycle` with the pipes stopped (start, stop, reset, destroy).
struct aLinkRecord {
  std::atomic<uint16_t> check{0};
  uint32_t linkRef = 0;
  std::atomic<uint8_t> running{0};
  std::atomic<uint32_t> status{aLINK_NOSTREAM};
  std::atomic<aPacketFifoId> inFifo{0};
  aPacket* assembly = nullptr;  // in-pipe only
  std::atomic<aPacketFifoId> outFifo{0};
  aThreadRef inPipe = nullptr;
  aThreadRef outPipe = nullptr;
  std::atomic<uint8_t> inStarted{0};
  std::atomic<uint8_t> outStarted{0};
  aStreamRef stream = nullptr;
  std::atomic<uint32_t> syncState{0};
  std::atomic<uint8_t> syncAddress{0};
  uint64_t lastSyncTick = 0;  // in-pipe only: when synchronisation last began
  std::atomic<aPacketLog*> packetLog{nullptr};
  std::atomic<uint32_t> packetLogSize{0};
  std::atomic<aMutexRef> packetLogMutex{nullptr};
  aPacketFilter userFilter = nullptr;  // guarded by userFilterMutex
  const void* userFilterRef = nullptr;  // guarded by userFilterMutex
  aMutexRef userFilterMutex = nullptr;  // made by the first init, kept until the record goes
  std::atomic<uint8_t> pooled{0};
  // Packets the in-pipe has put in the inbound FIFO so far: an awaiting
  // thread watches it without taking the FIFO's lock.
  std::atomic<uint64_t> delivered{0};
  // Whether the last awaited packet came within the watch before a sleep:
  // only then does the next await watch (a slow line is not watched).
  std::atomic<bool> answersQuickly{true};

  // Held around every write to the stream, the out-pipe's and a sender's
  // writing through, and while a reset destroys the stream.
  std::mutex writeMutex;
  // Packets put in the outbound FIFO and not yet written (or dropped). A
  // sender writes its packet through to the stream only while this is 0, so
  // it never overtakes a packet put before it.
  std::atomic<int64_t> unwritten{0};
  // Set by init for a socket stream only: its writes are bounded (a full
  // send buffer, a reconnection) within a sender's own wait for room. Another
  // transport's write may stall as long as its line does, and a sender must
  // not stall with it.
  std::atomic<bool> writeThrough{false};

  // A pooled link that writes through gathers its senders' packets here
  // instead of in the outbound FIFO, so that a train of packets leaves in
  // writes of about 4 KB without a hand-off to the out-pipe. The pool is
  // written when it holds more than 4,066 bytes, when anyone takes or awaits
  // an inbound packet (an answer cannot come before its request is out),
  // before the out-pipe writes a queued packet, and by the out-pipe once it
  // is a few milliseconds old. Taken before writeMutex.
  std::mutex poolMutex;
  uint8_t pool[4096];           // under poolMutex
  size_t poolUsed = 0;          // under poolMutex
  uint64_t poolSince = 0;       // under poolMutex: tick of its first packet
  std::atomic<bool> poolPending{false};  // the pool holds packets

  // Start, stop, reset and the teardown of the last destroy take this for
  // their whole run, so that two of them never touch the threads and FIFOs at
  // once: a second stopper waits here until the first has finished.
  std::mutex lifecycle;
  bool dead = false;                // under lifecycle: the last destroy has begun
  std::atomic<bool> dying{false};   // tells a reset in progress to give up its tries

  // Operations in flight by reference (sPinLink). The last destroy frees the
  // record only once none is left.
  std::mutex pinMutex;
  std::condition_variable pinsGone;
  int pins = 0;  // under pinMutex

  // Senders waiting for room in the outbound FIFO; the out-pipe wakes them
  // whenever it takes packets, a stop when the link stops.
  std::mutex roomMutex;
  std::condition_variable roomMade;
  std::atomic<int> roomWaiters{0};

  // The worker thread of the link server that serves this link (no thread:
  // none does). Only that thread may send on the link or reset it then: a
  // request of another holder would be answered into the server's hands.
  std::atomic<std::thread::id> servedBy{};
};

#define aVALIDLINK(l) ((l) != nullptr && (l)->check == aLINKCHECK)

// What the in-pipe does with each byte it reads: while the link
// synchronises, a step of the sync state machine (two empty packets from one
// even, non-zero address end it; anything else starts it again); otherwise a
// step of packet assembly, where a byte out of step starts synchronising
// again and a complete packet goes to the user filter, is answered as a
// heartbeat, or is queued inbound. In-pipe only, or a link whose pipes are
// not running.
void sInPipeByte(aLinkRecord* link, uint8_t byte);

// One table entry.
struct aLinkEntry {
  uint32_t reference = 0;
  uint32_t peerLink = 0;       // destroyed together with this link
  // The link server sharing this link, when there is one. Set only by a
  // compare-and-swap from null, so that one server at most is recorded.
  std::atomic<void*> server{nullptr};
  uint32_t identifier = 0xFFFFFFFF;  // serial number, IPv4 address, or 0xFFFFFFFF
  uint32_t port = 0;
  uint32_t clientIndex = 0;
  uint32_t kind = aLINK_KIND_STREAM;
  int16_t useCount = 0;        // guarded by the table mutex
  bool creating = false;       // guarded by the table mutex: its creator is still connecting and starting
  aLinkRecord* link = nullptr;
  aLinkEntry* next = nullptr;
};

// Trace switch of the table: when non-zero, extraction counts the entries left.
extern int debugging;

// Link table. Each operation holds the table mutex for its whole duration.
uint32_t sCreate2(uint32_t identifier, uint32_t port, uint32_t clientIndex, uint32_t kind);
uint32_t sCreate(uint32_t identifier, uint32_t port, uint32_t kind);
aLinkEntry* sLookupEntryByID(uint32_t reference);
aLinkEntry* sLookupEntryByIdentifier(uint32_t identifier);
aLinkEntry* sLookupEntryByTrident(uint32_t identifier, uint32_t port, uint32_t clientIndex);
// Newest entry of the kind with that identifier (and port, unless port is
// compared as "any" with anyPort set).
aLinkEntry* sLookupEntryByKind(uint32_t identifier, uint32_t port, bool anyPort, uint32_t kind);
// Bit of a kind in the kind masks below.
#define aLINK_KINDBIT(kind) (1u << (kind))
// Identifiers of these kinds are serial numbers: a serial link and a USB
// link with the same number reach the same module.
#define aLINK_KINDS_BYSERIAL (aLINK_KINDBIT(aLINK_KIND_USB) | aLINK_KINDBIT(aLINK_KIND_SERIAL))
// Finds the newest entry whose kind is in kindMask, with that identifier (and
// port, unless anyPort), and adds one holder to it, in one locked step so that
// a last destroy running at the same time cannot free it in between. Returns
// its reference, or 0 when there is none. An entry still being created is not
// shared: *creating is then set, so that the caller can wait for its creator.
// A link left without a stream by a failed reset is not shared either.
uint32_t sShareEntry(uint32_t identifier, uint32_t port, bool anyPort, uint32_t kindMask, bool* creating);
// Marks the entry of `reference` as being created, or no longer; false when
// there is no such entry.
bool sSetCreating(uint32_t reference, bool creating);
// The entry and link record of `reference`, with the record pinned: its last
// destroy waits for sUnpinLink before freeing it (the entry goes with it).
// Null when there is no such entry or it has no record.
aLinkRecord* sPinLink(uint32_t reference, aLinkEntry** entry);
void sUnpinLink(aLinkRecord* link);
// Pins the link of a reference for the length of one operation by
// reference, so that its last destroy does not free it meanwhile.
class LinkUse {
 public:
  explicit LinkUse(uint32_t linkRef) : link_(sPinLink(linkRef, &entry_)) {}
  ~LinkUse() { sUnpinLink(link_); }
  LinkUse(const LinkUse&) = delete;
  LinkUse& operator=(const LinkUse&) = delete;
  // The record, or null when there is none or it is not initialised.
  aLinkRecord* valid() const { return aVALIDLINK(link_) ? link_ : nullptr; }
  aLinkRecord* record() const { return link_; }
  const aLinkEntry* entry() const { return entry_; }

 private:
  aLinkEntry* entry_ = nullptr;
  aLinkRecord* link_;
};

aLinkEntry* sExtractEntry(uint32_t reference);
// Drops one holder of the entry of `reference`; when none is left the entry
// is taken out of the table in the same locked step and returned through
// *extracted (else *extracted is null). False when there is no such entry.
bool sReleaseEntry(uint32_t reference, aLinkEntry** extracted);
void sChangeUseCount(aLinkEntry* entry, int16_t delta);
// Adds delta to the use count of the entry of `reference` and returns the new
// count; false when there is no such entry. One locked step, so that two
// holders releasing at once cannot both see the count above zero.
bool sChangeUseCountByID(uint32_t reference, int16_t delta, int16_t* newCount);
aLinkRecord* sGetLink(uint32_t reference);
// Number of entries in the table.
uint32_t sEntryCount(void);

// Makes the calling thread (a link server's worker) the only one that may
// send on the link or reset it, or (serve false) gives the link back.
// aErrBusy when another thread serves it already; aErrParam for an unknown
// link.
aErr sServeLink(uint32_t linkRef, bool serve);

// Stops the pipes of a link (route release first, then what is still queued,
// for at most 2 s and up to the first failed write); aErrNone for a link
// already stopped. One stopper at a time: a second one waits until the first
// has finished, then finds the link stopped. aErrParam for a null or
// uninitialised record.
aErr aLink_Stop(aLinkRecord* link);
