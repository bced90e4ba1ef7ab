#include "common/aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/aDebugging.h"
#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "common/aMulticast.h"
#include "common/aPacket.h"
#include "common/aProtocol.h"
#include "common/aUEI.h"
#include "common/discover.h"
#include "common/packetfifo.h"
#include "common/zBeaconInterface.h"
#include "platform/aTime.h"

namespace {

constexpr uint16_t kServerCheck = 0x5E4F;
constexpr int kPollMs = 1000;
// How long the sync worker waits for each answer packet of a request.
constexpr uint64_t kAnswerWaitMs = 2000;
// Most answer packets the worker collects for one request.
constexpr size_t kMostAnswers = 0xFFFF;
constexpr uint64_t kPublishMs = 2000;
constexpr int kBeaconIntervalMs = 100;
constexpr int kBeaconReceiveTimeoutMs = 100;
// The byte that marks aServer_FlushFIFO's signal on the broker's pipe.
constexpr uint8_t kFlushSignal = 5;

// A client's byte-array train in reassembly: its packets so far, held until
// the last one comes.
struct Train {
  zframe_t* identity = nullptr;
  std::vector<aPacket*> packets;
  uint8_t lastSequence = 0;
  uint32_t life = aSERVER_TRAIN_LIFE;
  bool broken = false;  // a chunk was missing or repeated: the rest of the train is dropped
};

}  // namespace

struct aServer {
  uint16_t check = kServerCheck;
  uint32_t linkRef = 0;
  uint32_t serialNumber = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  bool localOnly = false;
  uint32_t interfaceAddress = 0;
  uint64_t lastPublish = 0;  // broker only
  bool publishing = false;   // broker only
  zactor_t* broker = nullptr;
  zactor_t* sync = nullptr;
  zactor_t* discovery = nullptr;
  bool beaconMode = false;
  uint16_t port = 0;
  zsock_t* frontend = nullptr;
  uint16_t syncPort = 0;
  zsock_t* workerSync = nullptr;
  zsock_t* brokerSync = nullptr;
  uint16_t streamPort = 0;
  zsock_t* streamSender = nullptr;  // the link's in-pipe only, through the stream filter
  zsock_t* brokerStream = nullptr;
  uint8_t batch[aSERVER_STREAM_BATCH_CAPACITY] = {};
  uint16_t batchLength = 0;
  uint32_t beaconHost = 0;
  std::list<Train>* trains = nullptr;  // broker only while it runs
  // The module's packets that are neither heartbeats nor stream samples:
  // put here by the stream filter, taken by the worker alone.
  aPacketFifoId answers = 0;
  // Set by the worker once the link sends for it alone (see sServeLink).
  std::atomic<bool> serving{false};
  bool filterInstalled = false;
  int multicastSlot = -1;  // discovery actor, before it reports ready

  // Calls on the broker's actor socket from outside (flush, destroy) take turns.
  std::mutex brokerPipe;
  // Each actor bumps this as its last act. libzmq's pipes, which carry the
  // actors' "finished" signal, are invisible to the thread sanitizer; the
  // destroyer reads this after each actor ended so that the order of the
  // actors' last writes before the record is freed is visible to it too.
  std::atomic<int> actorsFinished{0};
};

namespace {

bool sValid(const aServer* s) { return s != nullptr && s->check == kServerCheck; }

uint32_t sLoopback() { return htonl(INADDR_LOOPBACK); }

// A packet of a byte-array train that more packets follow.
bool sMiddleOfTrain(const aPacket* p) {
  return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}
bool sIsStreamEnable(const aPacket* p) {
  return p->dataSize == 7 && p->data[0] == cmdSTREAM && p->data[1] == (aUEI_SET | aSTREAM_OPTION_ENABLE);
}
bool sIsRouteRequest(const aPacket* p) { return p->address == aLINK_ROUTE_ADDRESS && p->dataSize == 1; }

// Whether the worker collects answers for the packet: route packets and
// the middle packets of a byte-array train are answered by nobody.
bool sExpectsAnswer(const aPacket* p) { return p->address != aLINK_ROUTE_ADDRESS && !sMiddleOfTrain(p); }

// The packet in a client frame: 2 to 30 bytes whose length byte is at most
// 28 and fits the frame (bytes after the packet are ignored). Null otherwise.
aPacket* sPacketFromFrame(const uint8_t* data, size_t size) {
  if (size < 2 || size > aPACKETMAXWIRE) return nullptr;
  uint8_t length = data[1];
  if (length > aPACKETMAXDATA || length > size - 2) return nullptr;
  static const uint8_t none = 0;
  return aPacket_CreateWithData(data[0], length, length ? data + 2 : &none);
}

zframe_t* sWireFrame(const aPacket* p) { return zframe_new(&p->address, static_cast<size_t>(p->dataSize) + 2); }

linkSpec sNetworkSpec(const aServer* s) {
  linkSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.type = QUONET;
  spec.serialNumber = s->serialNumber;
  spec.model = s->model.load();
  spec.ipAddress = s->beaconHost;
  spec.port = s->port;
  return spec;
}

void sSendToClient(aServer* s, zframe_t* identity, zframe_t* frame) {
  zmsg_t* m = zmsg_new();
  zmsg_append(m, &identity);
  zmsg_append(m, &frame);
  // A client that has gone away is not routable: the ROUTER drops it.
  zmsg_send(&m, s->frontend);
  zmsg_destroy(&m);
}

// Between the broker and the worker each request travels with the client
// that sent it, and its answers come back with it, one message each way:
//   to the worker: identity, generation, the packets of the request in
//                  order (one, or a whole byte-array set)
//   to the broker: identity, generation, the answer packets in order
// Both sides send without waiting, and a message is taken whole or not at
// all: a full queue costs that one request its answer and nothing else, and
// no answer can reach a client that did not ask. A request that got no
// answer gets no message back. The generation is the number of flushes the
// broker had seen when the request came: answers to requests from before a
// flush are dropped.

struct BrokerState {
  std::deque<zframe_t*> subscribers;  // clients that enabled streaming
  uint32_t generation = 0;            // flushes so far
};

zframe_t* sGenerationFrame(uint32_t generation) { return zframe_new(&generation, sizeof generation); }

bool sIsGeneration(zframe_t* frame, uint32_t generation) {
  uint32_t g = 0;
  if (!frame || zframe_size(frame) != sizeof g) return false;
  memcpy(&g, zframe_data(frame), sizeof g);
  return g == generation;
}

// Sends the frames as one message without waiting: all of them or, when
// the socket's queue is full, none. The frames are used up either way.
bool sSendWhole(zsock_t* socket, std::vector<zframe_t*>& frames) {
  bool sent = !frames.empty();
  for (zframe_t* f : frames) sent = sent && f != nullptr;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int more = i + 1 < frames.size() ? ZFRAME_MORE : 0;
    // Only the first frame can find the queue full: once a message has
    // begun, ZeroMQ takes the rest of it.
    if (sent && zframe_send(&frames[i], socket, more | ZFRAME_DONTWAIT) != 0) sent = false;
    zframe_destroy(&frames[i]);
  }
  frames.clear();
  return sent;
}

// Hands a request of a client to the worker.
void sSendToWorker(aServer* s, const BrokerState& b, zframe_t* identity, const std::vector<aPacket*>& packets) {
  std::vector<zframe_t*> frames{zframe_dup(identity), sGenerationFrame(b.generation)};
  for (const aPacket* p : packets) frames.push_back(sWireFrame(p));
  if (!sSendWhole(s->brokerSync, frames))
    aTRACE(aDEBUG_SERVER, "server: request of %zu packets not handed to the worker\n", packets.size());
}

void sDestroyTrain(Train& train) {
  zframe_destroy(&train.identity);
  for (aPacket*& p : train.packets) aPacket_Destroy(&p);
  train.packets.clear();
}

// Byte-array trains: held per client until complete, then forwarded whole.
// True when the packet was taken here.
bool sHandleSetUEIBytes(aServer* s, const BrokerState& b, zframe_t* identity, const aPacket* p) {
  std::list<Train>& trains = *s->trains;
  // The other clients' trains age by one UEI packet; one that has seen its
  // whole life of them since its own last packet is abandoned. A client's
  // own packets renew its train, so that a train of any length passes.
  auto train = trains.end();
  for (auto it = trains.begin(); it != trains.end();) {
    if (zframe_eq(it->identity, identity)) {
      train = it++;
    } else if (it->life == 0) {
      sDestroyTrain(*it);
      it = trains.erase(it);
    } else {
      --it->life;
      ++it;
    }
  }
  const uint8_t sequence = aUEI_getBytesSequence(p);
  if (train == trains.end()) {
    if (p->dataSize != aPACKETMAXDATA || !aUEI_getBytesContinue(p) || sequence != 0) return false;
    Train fresh;
    fresh.identity = zframe_dup(identity);
    fresh.packets.push_back(aPacket_Copy(p));
    trains.push_back(std::move(fresh));
    return true;
  }
  train->life = aSERVER_TRAIN_LIFE;
  if (!train->broken && sequence != static_cast<uint8_t>((train->lastSequence + 1) & aUEI_BYTES_SEQUENCE)) {
    // A missing or repeated chunk: the set can never be completed. The rest
    // of its train is dropped too (the module must not get a set without its
    // beginning), and the train goes with its last packet, so the client's
    // next request passes again.
    aTRACE(aDEBUG_SERVER, "server: byte-array train broken at sequence %u, abandoned\n", sequence);
    train->broken = true;
    for (aPacket*& q : train->packets) aPacket_Destroy(&q);
    train->packets.clear();
  }
  if (train->broken) {
    if (!sMiddleOfTrain(p)) {
      sDestroyTrain(*train);
      trains.erase(train);
    }
    return true;
  }
  train->packets.push_back(aPacket_Copy(p));
  if (aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p)) {
    train->lastSequence = sequence;
    return true;
  }
  bool whole = true;
  for (const aPacket* q : train->packets) whole = whole && q != nullptr;
  if (whole) sSendToWorker(s, b, identity, train->packets);
  sDestroyTrain(*train);
  trains.erase(train);
  return true;
}

void sFrontendMessage(aServer* s, BrokerState& b) {
  zmsg_t* msg = zmsg_recv(s->frontend);
  if (!msg) return;
  zframe_t* identity = zmsg_pop(msg);
  zframe_t* frame = zmsg_pop(msg);
  aPacket* p = nullptr;
  if (identity && frame && zmsg_size(msg) == 0) p = sPacketFromFrame(zframe_data(frame), zframe_size(frame));
  if (p) {
    if (sIsStreamEnable(p)) {
      bool known = false;
      for (zframe_t* f : b.subscribers) known = known || zframe_eq(f, identity);
      if (!known) b.subscribers.push_back(zframe_dup(identity));
    }
    const bool taken = aUEI_isUEIPayload(p) && sHandleSetUEIBytes(s, b, identity, p);
    // The route belongs to the server's own link.
    if (!taken && !sIsRouteRequest(p)) sSendToWorker(s, b, identity, {p});
    aPacket_Destroy(&p);
  }
  zframe_destroy(&identity);
  zframe_destroy(&frame);
  zmsg_destroy(&msg);
}

// The worker's answers to one request go to the client that sent it, one
// packet a frame, unless a flush came after the request.
void sWorkerMessage(aServer* s, const BrokerState& b) {
  zmsg_t* msg = zmsg_recv(s->brokerSync);
  if (!msg) return;
  zframe_t* identity = zmsg_pop(msg);
  zframe_t* generation = zmsg_pop(msg);
  if (identity && sIsGeneration(generation, b.generation)) {
    while (zframe_t* answer = zmsg_pop(msg)) sSendToClient(s, zframe_dup(identity), answer);
  }
  zframe_destroy(&identity);
  zframe_destroy(&generation);
  zmsg_destroy(&msg);
}

void sBeaconMessage(aServer* s) {
  zmsg_t* msg = zmsg_recv(s->discovery);
  if (!msg) return;
  char* sender = zmsg_popstr(msg);
  zframe_t* content = zmsg_pop(msg);
  const size_t textSize = strlen(aDISCOVERY_BEACON_TEXT);
  if (s->model.load() != 0 && content && zframe_size(content) >= textSize &&
      memcmp(zframe_data(content), aDISCOVERY_BEACON_TEXT, textSize) == 0 && !s->publishing) {
    linkSpec spec = sNetworkSpec(s);
    zsock_send(s->discovery, "sbi", "PUBLISH", &spec, sizeof spec, kBeaconIntervalMs);
    s->lastPublish = aTime_GetMSTicks();
    s->publishing = true;
    aTRACE(aDEBUG_SERVER, "server: discovery beacon from %s, publishing\n", sender ? sender : "?");
  }
  zframe_destroy(&content);
  zstr_free(&sender);
  zmsg_destroy(&msg);
}

void sForget(std::deque<zframe_t*>& list) {
  for (zframe_t*& f : list)
    if (f) zframe_destroy(&f);
  list.clear();
}

void sBrokerActor(zsock_t* pipe, void* arg) {
  aServer* s = static_cast<aServer*>(arg);
  zpoller_t* poller = zpoller_new(pipe, s->brokerSync, s->frontend, s->brokerStream, nullptr);
  if (poller && s->beaconMode && s->discovery) zpoller_add(poller, s->discovery);
  zsock_signal(pipe, 0);
  BrokerState b;
  bool running = poller != nullptr;
  while (running) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) {
      zmsg_t* msg = zmsg_recv(pipe);
      zframe_t* first = msg ? zmsg_first(msg) : nullptr;
      if (first && zframe_size(first) == 8 && zframe_data(first)[0] == kFlushSignal) {
        ++b.generation;
      } else {
        running = false;
      }
      zmsg_destroy(&msg);
    } else if (which == s->frontend) {
      sFrontendMessage(s, b);
    } else if (which == s->brokerSync) {
      sWorkerMessage(s, b);
    } else if (which == s->brokerStream) {
      zframe_t* batch = zframe_recv(s->brokerStream);
      for (zframe_t* who : b.subscribers) sSendToClient(s, zframe_dup(who), zframe_dup(batch));
      zframe_destroy(&batch);
    } else if (s->beaconMode && which != nullptr && which == s->discovery) {
      sBeaconMessage(s);
    } else if (which == nullptr && zpoller_terminated(poller)) {
      running = false;
    }
    if (s->publishing && aTime_GetMSTicks() - s->lastPublish > kPublishMs) {
      zstr_sendx(s->discovery, "SILENCE", nullptr);
      s->publishing = false;
    }
  }
  sForget(b.subscribers);
  zpoller_destroy(&poller);
  s->actorsFinished.fetch_add(1, std::memory_order_release);
}

uint8_t sMatchAll(const aPacket*, const void*) { return 1; }

// One packet into the module's queue and, when it is answered, its answers
// out of the worker's queue. False when it could not be queued.
bool sServePacket(aServer* s, const aPacket* p, std::vector<aPacket*>& answers) {
  const bool answered = sExpectsAnswer(p);
  // Whatever is still queued came before this request and is nobody's
  // answer to it (a late answer to a request that timed out); handing it
  // on would give one client another's answer.
  if (answered) aPacketFifo_DrainPackets(s->answers, sMatchAll, nullptr);
  aErr err = aLink_PutPacket(s->linkRef, p);
  if (err != aErrNone) {
    aTRACE(aDEBUG_SERVER, "server: request not queued: %s\n", aError_GetErrorText(err));
    return false;
  }
  while (answered && answers.size() < kMostAnswers) {
    aPacket* a = aPacketFifo_Await(s->answers, kAnswerWaitMs);
    if (!a) break;
    answers.push_back(a);
    if (!sMiddleOfTrain(a)) break;
  }
  return true;
}

// One request, start to end: its packets into the module's queue in order
// (after a packet that could not be queued, none of the rest: a byte-array
// set must not reach the module with a gap), then its answers back to the
// broker with the client's identity.
void sServeRequest(aServer* s, zmsg_t* msg) {
  zframe_t* identity = zmsg_pop(msg);
  zframe_t* generation = zmsg_pop(msg);
  std::vector<aPacket*> answers;
  bool queued = identity && generation;
  while (zframe_t* f = zmsg_pop(msg)) {
    aPacket* p = queued ? sPacketFromFrame(zframe_data(f), zframe_size(f)) : nullptr;
    zframe_destroy(&f);
    queued = p && sServePacket(s, p, answers);
    aPacket_Destroy(&p);
  }
  if (!answers.empty()) {
    std::vector<zframe_t*> frames{identity, generation};
    identity = generation = nullptr;
    for (const aPacket* a : answers) frames.push_back(sWireFrame(a));
    if (!sSendWhole(s->workerSync, frames)) aTRACE(aDEBUG_SERVER, "server: answers dropped, broker queue full\n");
  }
  for (aPacket*& a : answers) aPacket_Destroy(&a);
  zframe_destroy(&identity);
  zframe_destroy(&generation);
}

void sSyncActor(zsock_t* pipe, void* arg) {
  aServer* s = static_cast<aServer*>(arg);
  zpoller_t* poller = zpoller_new(pipe, s->workerSync, nullptr);
  // From here on the link sends for this thread alone.
  s->serving = poller && sServeLink(s->linkRef, true) == aErrNone;
  zsock_signal(pipe, 0);
  while (s->serving.load()) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) break;
    if (which == s->workerSync) {
      zmsg_t* msg = zmsg_recv(s->workerSync);
      if (msg) sServeRequest(s, msg);
      zmsg_destroy(&msg);
    } else if (which == nullptr && zpoller_terminated(poller)) {
      break;
    }
  }
  // When the link is being destroyed it is no longer found: nothing to give back.
  if (s->serving.load()) sServeLink(s->linkRef, false);
  zpoller_destroy(&poller);
  s->actorsFinished.fetch_add(1, std::memory_order_release);
}

// Answers the multicast search of this host from the first free slot.
void sMulticastActor(zsock_t* pipe, void* arg) {
  aServer* s = static_cast<aServer*>(arg);
  in_addr group{};
  inet_pton(AF_INET, aDISCOVERY_MULTICAST_GROUP, &group);
  aMulticastRef rx = nullptr;
  aMulticastRef tx = nullptr;
  for (int k = 0; k < aDISCOVERY_SLOTS && !tx; ++k) {
    rx = aMulticast_Create(sLoopback(), group.s_addr, aDISCOVERY_REQUEST_PORT + k, aMULTICAST_RECEIVER);
    if (!rx) continue;
    tx = aMulticast_Create(sLoopback(), group.s_addr, aDISCOVERY_REPLY_PORT + k, aMULTICAST_SENDER);
    if (tx) {
      s->multicastSlot = k;
    } else {
      aMulticast_Destroy(&rx);
    }
  }
  aTRACE(aDEBUG_SERVER, "server: multicast discovery on slot %d\n", s->multicastSlot);
  // Ready only once the slot is held, so that a server started next takes
  // the next one.
  zsock_signal(pipe, 0);
  zpoller_t* poller = zpoller_new(pipe, nullptr);
  while (poller) {
    if (rx) {
      // The receive itself waits up to one second, which bounds the loop;
      // the pipe is then only looked at, so that a query that comes meanwhile
      // is answered within the searcher's one-second wait.
      uint8_t query[4];
      const uint8_t expected[4] = {static_cast<uint8_t>(aDISCOVERY_QUERY), static_cast<uint8_t>(aDISCOVERY_QUERY >> 8),
                                   static_cast<uint8_t>(aDISCOVERY_QUERY >> 16),
                                   static_cast<uint8_t>(aDISCOVERY_QUERY >> 24)};
      if (aMulticast_Receive(rx, query, sizeof query) == 4 && memcmp(query, expected, 4) == 0 &&
          s->model.load() != 0) {
        linkSpec spec = sNetworkSpec(s);
        aMulticast_Send(tx, &spec, sizeof spec);
      }
    }
    void* which = zpoller_wait(poller, rx ? 0 : kPollMs);
    if (which == pipe || (which == nullptr && zpoller_terminated(poller))) break;
  }
  zpoller_destroy(&poller);
  aMulticast_Destroy(&rx);
  aMulticast_Destroy(&tx);
  s->actorsFinished.fetch_add(1, std::memory_order_release);
}

// Runs on the link's in-pipe for every packet. Stream samples are batched
// and sent to the broker at the module's next heartbeat, or when the batch
// is nearly full. Heartbeats are left to the link, which answers them.
// Everything else goes to the worker's queue: while the server serves the
// link, what the module sends is the server's, and no holder of the link
// can take an answer meant for one of its clients.
uint8_t sStreamFilter(const aPacket* p, const void* reference) {
  aServer* s = const_cast<aServer*>(static_cast<const aServer*>(reference));
  const bool heartbeat = p->dataSize == 2 && p->data[0] == cmdHEARTBEAT;
  uint8_t consumed = heartbeat ? 0 : 1;
  if (aUEI_isStreamPacket(p)) {
    const size_t n = static_cast<size_t>(p->dataSize) + 2;
    if (s->batchLength + n <= aSERVER_STREAM_BATCH_CAPACITY) {
      memcpy(s->batch + s->batchLength, &p->address, n);
      s->batchLength = static_cast<uint16_t>(s->batchLength + n);
    }
  } else if (!heartbeat) {
    aPacketFifo_Put(s->answers, p);
  }
  if ((heartbeat || s->batchLength > aSERVER_STREAM_BATCH_FULL) && s->batchLength > 0) {
    zframe_t* f = zframe_new(s->batch, s->batchLength);
    if (f && zframe_send(&f, s->streamSender, ZFRAME_DONTWAIT) != 0) zframe_destroy(&f);
    s->batchLength = 0;
  }
  return consumed;
}

std::string sText(uint32_t address) {
  char text[32];
  return aDiscovery_ConvertIPv4Interface(address, text, sizeof text) ? text : "";
}

// The CZMQ beacon on the server's interface; the setting it takes the
// interface from is held for the while.
bool sStartBeacon(aServer* s) {
  std::string text = sText(s->interfaceAddress);
  if (!zBeaconInterface_setAndLock(text.c_str())) return false;
  s->discovery = zactor_new(zbeacon, nullptr);
  char* host = nullptr;
  if (s->discovery) {
    zsock_send(s->discovery, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    host = zstr_recv(s->discovery);
  }
  zBeaconInterface_unlock();
  in_addr a{};
  bool ok = host && *host && inet_pton(AF_INET, host, &a) == 1;
  aTRACE(aDEBUG_SERVER, "server: beacon on %s answers as %s\n", text.c_str(), host ? host : "(none)");
  zstr_free(&host);
  if (!ok) {
    zactor_destroy(&s->discovery);
    return false;
  }
  s->beaconHost = a.s_addr;
  zsock_send(s->discovery, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_TEXT, strlen(aDISCOVERY_BEACON_TEXT));
  zsock_set_rcvtimeo(s->discovery, kBeaconReceiveTimeoutMs);
  return true;
}

uint16_t sBindPort(zsock_t* sock, const char* endpoint) {
  if (!sock) return 0;
  int port = zsock_bind(sock, "%s", endpoint);
  return port > 0 && port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
}

bool sConnect(zsock_t* sock, uint16_t port) {
  return sock && port && zsock_connect(sock, "tcp://127.0.0.1:%u", static_cast<unsigned>(port)) == 0;
}

void sStopActor(aServer* s, zactor_t** actor, bool counted) {
  if (!*actor) return;
  zactor_destroy(actor);
  // Pairs with the actor's last act (see actorsFinished).
  if (counted) (void)s->actorsFinished.load(std::memory_order_acquire);
}

}  // namespace

aServerRef aServer_Create(uint32_t linkRef, uint32_t interfaceAddress, bool localOnly) {
  aLinkEntry* entry = sLookupEntryByID(linkRef);
  if (!entry) return nullptr;
  aServer* s = new (std::nothrow) aServer;
  if (!s) return nullptr;
  s->linkRef = linkRef;
  s->serialNumber = entry->identifier;
  s->localOnly = localOnly;
  s->interfaceAddress = interfaceAddress ? interfaceAddress : sLoopback();
  return s;
}

aErr aServer_Start(aServerRef s) {
  if (!sValid(s)) return aErrParam;
  if (s->broker) return aErrNone;
  s->frontend = zsock_new(ZMQ_ROUTER);
  s->workerSync = zsock_new(ZMQ_DEALER);
  s->brokerSync = zsock_new(ZMQ_DEALER);
  s->streamSender = zsock_new(ZMQ_DEALER);
  s->brokerStream = zsock_new(ZMQ_DEALER);

  uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
  uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
  if (!s->localOnly && count > 0) {
    if (s->interfaceAddress == 0 || s->interfaceAddress == sLoopback()) s->interfaceAddress = interfaces[0];
    s->beaconMode = true;
    if (!sStartBeacon(s)) aTRACE(aDEBUG_SERVER, "server: no beacon\n");
  } else {
    s->beaconMode = false;
    s->beaconHost = sLoopback();
    s->discovery = zactor_new(sMulticastActor, s);
  }

  std::string front = s->localOnly ? std::string("tcp://127.0.0.1:*") : "tcp://" + sText(s->interfaceAddress) + ":*";
  s->port = sBindPort(s->frontend, front.c_str());
  s->streamPort = sBindPort(s->brokerStream, "tcp://127.0.0.1:*");
  s->syncPort = sBindPort(s->brokerSync, "tcp://127.0.0.1:*");
  bool connected = sConnect(s->streamSender, s->streamPort) && sConnect(s->workerSync, s->syncPort);
  s->trains = new (std::nothrow) std::list<Train>();
  s->answers = aPacketFifo_Create();
  if (!s->port || !connected || !s->discovery || !s->trains || !s->answers) {
    aTRACE(aDEBUG_SERVER, "server: start failed (port %u, connected %d, discovery %p)\n", s->port, connected,
           static_cast<void*>(s->discovery));
    return aErrResource;
  }
  s->broker = zactor_new(sBrokerActor, s);
  if (s->broker) s->sync = zactor_new(sSyncActor, s);
  if (!s->broker || !s->sync) return aErrResource;
  if (!s->serving.load()) {
    aTRACE(aDEBUG_SERVER, "server: link %u is served already\n", s->linkRef);
    return aErrResource;
  }

  if (aLink_InstallUserPacketFilter(s->linkRef, sStreamFilter, s) != aErrNone) return aErrResource;
  s->filterInstalled = true;
  aLink_DrainPackets(s->linkRef, sMatchAll, nullptr);
  aTRACE(aDEBUG_SERVER, "server: link %u served on %s port %u (%s)\n", s->linkRef, sText(s->interfaceAddress).c_str(),
         s->port, s->beaconMode ? "beacon" : "multicast");
  return aErrNone;
}

aErr aServer_Destroy(aServerRef* server) {
  if (!server || !sValid(*server)) return aErrParam;
  aServer* s = *server;
  *server = nullptr;
  // Once the filter is gone (its removal waits for a filter call under way)
  // the in-pipe no longer touches the server. When the link is being
  // destroyed, its filter is already gone and the lookup fails.
  if (s->filterInstalled) aLink_InstallUserPacketFilter(s->linkRef, nullptr, nullptr);
  sStopActor(s, &s->sync, true);
  {
    std::lock_guard<std::mutex> lock(s->brokerPipe);
    sStopActor(s, &s->broker, true);
  }
  sStopActor(s, &s->discovery, !s->beaconMode);
  zsock_destroy(&s->brokerSync);
  zsock_destroy(&s->workerSync);
  zsock_destroy(&s->brokerStream);
  zsock_destroy(&s->streamSender);
  zsock_destroy(&s->frontend);
  if (s->answers) aPacketFifo_Destroy(&s->answers);
  if (s->trains) {
    for (Train& train : *s->trains) sDestroyTrain(train);
    delete s->trains;
  }
  s->check = 0;
  delete s;
  return aErrNone;
}

aErr aServer_GetPort(aServerRef s, uint16_t* port) {
  if (!sValid(s) || !port) return aErrParam;
  *port = s->port;
  return aErrNone;
}

aErr aServer_GetInterface(aServerRef s, uint32_t* interfaceAddress) {
  if (!sValid(s) || !interfaceAddress) return aErrParam;
  *interfaceAddress = s->interfaceAddress;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServerRef s, uint8_t moduleAddress) {
  if (!sValid(s)) return aErrParam;
  s->moduleAddress = moduleAddress;
  return aErrNone;
}

aErr aServer_SetModel(aServerRef s, uint8_t model) {
  if (!sValid(s)) return aErrParam;
  s->model = model;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServerRef s) {
  if (!sValid(s)) return aErrParam;
  std::lock_guard<std::mutex> lock(s->brokerPipe);
  if (!s->broker) return aErrParam;
  return zsock_signal(s->broker, kFlushSignal) == 0 ? aErrNone : aErrIO;
}
