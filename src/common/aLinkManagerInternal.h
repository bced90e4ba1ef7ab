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
#include "platform/aStdMutex.h"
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

// The lock order, outermost first. A lock may be taken while holding only
// locks above it in this list; two locks on one line are never held
// together.
//
//   1. gCreateMutex (the creators' serialiser, aLinkCreate.cpp)
//   2. the link table mutex (aLinkManagerInternal.cpp)
//   3. a link's lifecycle mutex: start, stop, reset and the last destroy hold
//      it for their whole run, and join the pipes meanwhile, so neither pipe
//      ever takes it
//   4. a link's readMutex: whoever reads the stream (the in-pipe, or an
//      await reading for itself) holds it around each wait and read and the
//      handling of what it read; a stop takes it once the pipes are joined
//   5. a link's poolMutex: the out-pipe holds it while it writes a queued
//      packet, so that packets pooled before it go first, and takes the room
//      and write locks meanwhile; a sender holds it while it pools
//   6. a link's roomMutex | a link's writeMutex | its userFilterMutex
//   7. a link's parkMutex | the packet log mutex | a packet FIFO's mutexes |
//      the stream's own locks
//
// A pin is no lock: a count raised in the table mutex's locked lookup step.
// roomMutex is held around a put into the outbound
// FIFO (the FIFO's mutex inside it); writeMutex around a write to the stream
// (the packet log inside it). The user filter runs under userFilterMutex on
// the in-pipe and takes whatever its owner's locks are (the link server's),
// never a link's. A FIFO runs a caller's predicate under its own mutex, so a
// predicate takes no link's lock. Nothing is held while a pipe is joined
// except the lifecycle mutex.

struct aLinkEntry;

// How a packet leaves: the outbound FIFO and the out-pipe, a sender's
// writing through, and the sender's pool (aLinkOutbound.cpp tells how they
// interplay).
struct aLinkOutbound {
  // Packets for the out-pipe. Changed under lifecycle with the pipes stopped.
  std::atomic<aPacketFifoId> fifo{0};
  // Held around every write to the stream, the out-pipe's and a sender's
  // writing through, and while a reset destroys the stream.
  aStdMutex writeMutex;
  // Packets put in the outbound FIFO and not yet written (or dropped). A
  // sender writes its packet through to the stream only while this is 0, so
  // it never overtakes a packet put before it.
  std::atomic<int64_t> unwritten{0};
  // Set by init for a socket stream and a USB stream through libusb only:
  // their writes are bounded (a full send buffer, a reconnection, ten failed
  // USB transfers) within a sender's own wait for room. Another transport's
  // write may stall as long as its line does, and a sender must not stall
  // with it.
  std::atomic<bool> writeThrough{false};
  // Set by aLink_EnablePooledPackets: the out-pipe gathers queued packets
  // into writes of about 4 KB, and a sender on a link that writes through
  // gathers its packets in the pool below.
  std::atomic<uint8_t> pooled{0};

  // A pooled link that writes through gathers its senders' packets here
  // instead of in the outbound FIFO, so that a train of packets leaves in
  // writes of about 4 KB without a hand-off to the out-pipe. The pool is
  // written when it holds more than 4,066 bytes, when anyone takes or awaits
  // an inbound packet (an answer cannot come before its request is out),
  // before the out-pipe writes a queued packet, and by the out-pipe once it
  // is a few milliseconds old.
  aStdMutex poolMutex;
  uint8_t pool[aLINK_POOL_CAPACITY] aGUARDED_BY(poolMutex);
  size_t poolUsed aGUARDED_BY(poolMutex) = 0;
  uint64_t poolSince aGUARDED_BY(poolMutex) = 0;  // tick of its first packet
  // The pool holds packets: set and cleared under poolMutex, read without it
  // by whoever only wants to know whether there is anything to write.
  std::atomic<bool> poolPending{false};

  // Senders waiting for room in the outbound FIFO; the out-pipe wakes them
  // whenever it takes packets, a stop when the link stops. The mutex is held
  // around every put into the outbound FIFO, so that a sender between its
  // look at the FIFO and its wait cannot miss a wake-up.
  aStdMutex roomMutex;
  std::condition_variable roomMade;
  std::atomic<int> roomWaiters{0};
};

// Steps of synchronisation (aLinkInbound::syncState): after the sync
// packets, the two empty packets expected back, byte by byte.
enum : uint32_t {
  kSyncStateIdle = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

// How a packet arrives: the in-pipe's assembly and synchronisation, the
// inbound FIFO, the user filter and what an await watches
// (aLinkInbound.cpp tells how they interplay).
struct aLinkInbound {
  // Complete packets for the holders. Changed under lifecycle with the pipes
  // stopped; an await that finds another FIFO than the one it waited on knows
  // a reset made a new one.
  std::atomic<aPacketFifoId> fifo{0};
  // Held by whoever reads the stream: the in-pipe, or an await reading for
  // itself. Assembly and synchronisation are the reader's.
  aStdMutex readMutex;
  aPacket* assembly aGUARDED_BY(readMutex) = nullptr;
  uint32_t syncState aGUARDED_BY(readMutex) = 0;     // the step of synchronisation
  uint64_t lastSyncTick aGUARDED_BY(readMutex) = 0;  // when synchronisation last began
  std::atomic<uint8_t> syncAddress{0};  // the module's address, as it answered the sync
  // Awaits that would read the stream themselves, in progress now, and the
  // tick when the last one ended: while there is one, or for kReadLinger
  // after, the in-pipe parks between packets and leaves the stream to them.
  std::atomic<int> selfReaders{0};
  std::atomic<uint64_t> selfReadEnd{0};
  // Only the in-pipe reads a stream that has no wait, or while a user filter
  // is installed (the filter runs on the in-pipe).
  std::atomic<bool> streamWaits{true};
  std::atomic<bool> filtered{false};
  // Where the in-pipe parks; a stop wakes it.
  aStdMutex parkMutex;
  std::condition_variable parkEnds;
  // Packets the stream's reader has put in the inbound FIFO so far: an awaiting
  // thread watches it without taking the FIFO's lock.
  std::atomic<uint64_t> delivered{0};
  // Whether the last awaited packet came within the watch before a sleep:
  // only then does the next await watch (a slow line is not watched).
  std::atomic<bool> answersQuickly{true};
  // Made by the first init, kept until the record goes (an operation by
  // reference may use it while a reset runs).
  aMutexRef userFilterMutex = nullptr;
  aPacketFilter userFilter aGUARDED_BY(userFilterMutex) = nullptr;
  const void* userFilterRef aGUARDED_BY(userFilterMutex) = nullptr;
};

// Start, stop, reset, destroy, and the pins that keep the record alive.
struct aLinkLifecycle {
  // Start, stop, reset and the teardown of the last destroy take this for
  // their whole run, so that two of them never touch the threads and FIFOs at
  // once: a second stopper waits here until the first has finished.
  aStdMutex mutex;
  aThreadRef inPipe aGUARDED_BY(mutex) = nullptr;
  aThreadRef outPipe aGUARDED_BY(mutex) = nullptr;
  bool dead aGUARDED_BY(mutex) = false;  // the last destroy has begun
  std::atomic<bool> dying{false};        // tells a reset in progress to give up its tries
  // Pipes that have begun running since the last start (0 to 2): a start
  // waits for both.
  std::atomic<uint8_t> pipesUp{0};

  // Operations in flight by reference (sPinLink). The last destroy frees the
  // record only once none is left. A count, not a lock: every call on a link
  // pins it, and a request that waits for its answer makes several calls.
  std::atomic<int> pins{0};
};

// One link: its three parts and what they share. `running` and `status` are
// written by the lifecycle (and status by the in-pipe) and read everywhere;
// the stream changes only under lifecycle with the pipes stopped, and under
// writeMutex too when it is destroyed.
struct aLinkRecord {
  std::atomic<uint16_t> check{0};
  uint32_t linkRef = 0;
  std::atomic<uint8_t> running{0};
  std::atomic<uint32_t> status{aLINK_NOSTREAM};
  aStreamRef stream = nullptr;
  // The packet log (aPacketDebug.cpp): both pipes append to it under its
  // mutex, which keeps their records whole.
  std::atomic<aPacketLog*> packetLog{nullptr};
  std::atomic<uint32_t> packetLogSize{0};
  std::atomic<aMutexRef> packetLogMutex{nullptr};
  // The worker thread of the link server that serves this link (no thread:
  // none does). Only that thread may send on the link or reset it then: a
  // request of another holder would be answered into the server's hands.
  std::atomic<std::thread::id> servedBy{};

  aLinkOutbound out;
  aLinkInbound in;
  aLinkLifecycle life;
};

#define aVALIDLINK(l) ((l) != nullptr && (l)->check == aLINKCHECK)

// What the reader of the stream does with each byte it reads: while the link
// synchronises, a step of the sync state machine (two empty packets from one
// even, non-zero address end it; anything else starts it again); otherwise a
// step of packet assembly, where a byte out of step starts synchronising
// again and a complete packet goes to the user filter, is answered as a
// heartbeat, or is queued inbound. The read lock held.
void sInPipeByte(aLinkRecord* link, uint8_t byte) aREQUIRES(link->in.readMutex);

// The engine's parts call one another through these; each is defined in the
// file of its part.

// The pipes' thread bodies (aLinkInbound.cpp, aLinkOutbound.cpp).
void* sInPipeProcess(void* arg);
void* sOutPipeProcess(void* arg);

// Outbound (aLinkOutbound.cpp). Every put into the outbound FIFO goes
// through sPutOutbound: a sender (waitMs above 0) writes through or pools
// when it can, else waits up to waitMs for room while the link runs; the
// engine's own packets (waitMs 0) are always queued, and refused with
// aErrOverrun when the FIFO is full.
aErr sPutOutbound(aLinkRecord* link, const aPacket* packet, uint64_t waitMs);
// One engine packet (route, sync, heartbeat answer) into the outbound FIFO;
// its result through *result when that is not null.
void sPutSimple(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data, aErr* result);
// Writes the pool, if it holds anything.
void sFlushPool(aLinkRecord* link) aEXCLUDES(link->out.poolMutex);
// Drops what the pool holds unwritten.
void sDiscardPool(aLinkRecord* link) aEXCLUDES(link->out.poolMutex);
// Wakes the senders waiting for room, if any.
void sWakeSenders(aLinkRecord* link) aEXCLUDES(link->out.roomMutex);
// Appends a packet to the link's packet log, when one is on.
void sLogPacket(aLinkRecord* link, uint8_t type, const aPacket* packet);
// Traces a packet when packet tracing is on; direction is ">" or "<".
void sTracePacket(const char* direction, uint32_t linkRef, const aPacket* p);
// While a link server serves the link, only its worker sends on it: a
// request of another holder would be answered into the server's hands and
// could reach one of its clients.
bool sServedElsewhere(const aLinkRecord* link);

// Lifecycle (aLinkLifecycle.cpp). A new stream for a USB, TCP or client
// entry, from its identifier (and port), as its creator made it and as a
// reset makes it again; aErrParam for another kind.
aErr sOpenStream(const aLinkEntry* entry, aStreamRef* stream);

// Creation (aLinkCreate.cpp): the link open to the module, shared as
// sShareEntry shares it, with the creators' serialiser held; 0 when there
// is none (or it is still being created).
uint32_t sShareExisting(uint32_t identifier, uint32_t port, bool anyPort, uint32_t kindMask);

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
