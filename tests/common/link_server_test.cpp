// The link server against clients written here on plain libzmq DEALER
// sockets, speaking the client protocol byte for byte: one packet per frame
// in wire form (address, length, data) towards the server, one packet or a
// batch of packets per frame back. The module behind the server is either
// tessarion-sim, or a fake module end whose wire the test reads and writes
// itself where it must see exactly what reached the module.
//
// A server claims a multicast slot on the loopback interface (or makes a
// beacon), so every test runs inside a private network namespace.
#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "common/aMulticast.h"
#include "common/aServer_ZeroMQ.h"
#include "common/discover.h"
#include "support/LinkFakeModule.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/ServedSim.h"
#include "support/TessarionSim.h"
#include "support/WaitUntil.h"
#include "support/ZmqDealer.h"

using namespace std::chrono_literals;
using tstest::Bytes;

using tstest::ipv4Address;

namespace {

std::string dotted(uint32_t address) {
  char text[32];
  return aDiscovery_ConvertIPv4Interface(address, text, sizeof text) ? text : "";
}

// A client of the server on a plain DEALER socket.
using Client = tstest::ZmqDealer;

Bytes echoRequest(uint8_t value) { return {0x02, 0x02, 0x17, value}; }

// A byte-array set chunk of the system entity: 28 data bytes, the last one
// the sequence byte (0x80 while more follow).
Bytes fullChunk(uint8_t sequenceByte, uint8_t fill) {
  Bytes b{0x02, 28, 0x03, 0x1F, 0x00};
  for (int i = 0; i < 24; ++i) b.push_back(fill);
  b.push_back(sequenceByte);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A server over a fake module end that the test reads and writes.
struct FakeServed {
  tstest::FakeModule fake;
  uint32_t link = 0;
  aServerRef server = nullptr;
  uint16_t port = 0;

  FakeServed() {
    link = aLink_Create(fake.stream());
    EXPECT_NE(link, 0u);
    EXPECT_EQ(fake.read(3, 2s), tstest::kRouteOn);
    server = aServer_Create(link, 0, true);
    EXPECT_NE(server, nullptr);
    EXPECT_EQ(aServer_Start(server), aErrNone);
    EXPECT_EQ(aServer_GetPort(server, &port), aErrNone);
  }
  ~FakeServed() {
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    EXPECT_EQ(server, nullptr);
    aLink_Destroy(&link);
  }
  // The module side: the next `n` bytes that reached it (the bound is slack
  // for a loaded host).
  Bytes atModule(size_t n, std::chrono::milliseconds timeout = 10000ms) { return fake.read(n, timeout); }
  // Nothing reaches the module within the time-out.
  bool moduleQuiet(std::chrono::milliseconds timeout = 400ms) { return fake.read(1, timeout).empty(); }
};

using tstest::SimServed;

// A request that carries a 16-bit tag, which the echoing module end below
// returns: so every answer names the request it answers.
Bytes tagged(uint16_t tag) { return {0x02, 0x03, 0x17, uint8_t(tag >> 8), uint8_t(tag)}; }
std::optional<uint16_t> tagOf(const Bytes& answer) {
  if (answer.size() != 5 || answer[0] != 0x02 || answer[1] != 0x03 || answer[2] != 0x17) return std::nullopt;
  return uint16_t(answer[3] << 8 | answer[4]);
}

// The module's end answering every packet that reaches it with the packet
// itself, on a thread of its own while it exists.
class EchoingModule {
 public:
  explicit EchoingModule(tstest::FakeModule& fake) : fake_(fake), thread_([this] { run(); }) {}
  ~EchoingModule() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      Bytes packet = fake_.read(2, 20ms);
      if (packet.size() == 1) packet.push_back(fake_.read(1, 1000ms).at(0));
      if (packet.size() < 2) continue;
      Bytes data = fake_.read(packet[1], 1000ms);
      packet.insert(packet.end(), data.begin(), data.end());
      fake_.send(packet);
    }
  }
  tstest::FakeModule& fake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(LinkServer, EachClientGetsOnlyTheAnswersToItsOwnRequests) {
  TS_IN_PRIVATE_NETNS();
  SimServed s;
  ASSERT_NE(s.port, 0);
  Client a(s.port), b(s.port);
  // Interleaved requests of both clients, several rounds.
  for (uint8_t round = 0; round < 5; ++round) {
    const uint8_t va = static_cast<uint8_t>(0xA0 + round), vb = static_cast<uint8_t>(0xB0 + round);
    a.send(echoRequest(va));
    b.send(echoRequest(vb));
    EXPECT_EQ(a.receive(), std::optional<Bytes>(echoRequest(va))) << int(round);
    EXPECT_EQ(b.receive(), std::optional<Bytes>(echoRequest(vb))) << int(round);
  }
  // A run of requests from one client comes back whole and in order.
  for (uint8_t v = 1; v <= 4; ++v) a.send(echoRequest(v));
  for (uint8_t v = 1; v <= 4; ++v) EXPECT_EQ(a.receive(), std::optional<Bytes>(echoRequest(v)));
  // Nothing more for either.
  EXPECT_FALSE(a.receive(300ms).has_value());
  EXPECT_FALSE(b.receive(10ms).has_value());
}

TEST(LinkServer, ClientRouteRequestNeverReachesTheModule) {
  TS_IN_PRIVATE_NETNS();
  SimServed s;
  Client a(s.port);
  // A release of the route by a client would cut the server's own link off.
  a.send({0xAF, 0x01, 0x00});
  a.send({0xAF, 0x01, 0x01});
  // A request sent after them is answered, so they have been dealt with.
  a.send(echoRequest(0x42));
  EXPECT_EQ(a.receive(), std::optional<Bytes>(echoRequest(0x42)));
  EXPECT_FALSE(a.receive(300ms).has_value()) << "a route request gets no answer";
  EXPECT_EQ(s.sim->count("route 0"), 0u) << s.sim->out();
  EXPECT_EQ(s.sim->count("route 1"), 1u) << "only the server's link asked for the route\n" << s.sim->out();
  EXPECT_EQ(s.sim->control("status").rfind("ok route=1", 0), 0u);
}

TEST(LinkServer, FramesThatAreNoPacketAreDiscarded) {
  TS_IN_PRIVATE_NETNS();
  FakeServed s;
  Client a(s.port);
  const Bytes tooLong = join({{0x02, 28}, Bytes(29, 0x11)});  // 31 bytes
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"one byte", {0x02}},
      {"31 bytes", tooLong},
      {"length byte above 28", join({{0x02, 29}, Bytes(28, 0x11)})},
      {"length beyond the frame", {0x02, 0x05, 0x17, 0x01}},
  };
  for (const Case& c : cases) {
    a.send(c.frame);
    EXPECT_TRUE(s.moduleQuiet()) << c.what;
  }
  // Bytes after a whole packet are ignored; the packet goes on.
  a.send({0x02, 0x02, 0x17, 0x05, 0xFF, 0xFF});
  EXPECT_EQ(s.atModule(4), echoRequest(0x05));
  s.fake.send(echoRequest(0x05));
  EXPECT_EQ(a.receive(), std::optional<Bytes>(echoRequest(0x05)));
  EXPECT_FALSE(a.receive(200ms).has_value()) << "discarded frames get no answer";
}

TEST(LinkServer, AnswersOfEveryShapeReachTheClientThatAsked) {
  TS_IN_PRIVATE_NETNS();
  FakeServed s;
  Client a(s.port), b(s.port);
  // An answer with one data byte is a 3-byte frame, like the worker's
  // commands, and still reaches its client.
  a.send(echoRequest(1));
  EXPECT_EQ(s.atModule(4), echoRequest(1));
  s.fake.send({0x02, 0x01, 0x07});
  EXPECT_EQ(a.receive(), std::optional<Bytes>(Bytes{0x02, 0x01, 0x07}));

  // A byte-array answer of three packets: each is its own frame, in order.
  const Bytes p0 = fullChunk(0x80, 0x21), p1 = fullChunk(0x81, 0x22), last{0x02, 0x05, 0x03, 0x1F, 0x00, 0x23, 0x02};
  b.send({0x02, 0x03, 0x03, 0x5F, 0x00});
  EXPECT_EQ(s.atModule(5), (Bytes{0x02, 0x03, 0x03, 0x5F, 0x00}));
  s.fake.send(join({p0, p1, last}));
  EXPECT_EQ(b.receive(), std::optional<Bytes>(p0));
  EXPECT_EQ(b.receive(), std::optional<Bytes>(p1));
  EXPECT_EQ(b.receive(), std::optional<Bytes>(last));

  // A request the module never answers costs its client the answer only:
  // the next request, of the other client, is routed right.
  a.send(echoRequest(2));
  EXPECT_EQ(s.atModule(4), echoRequest(2));
  b.send(echoRequest(3));
  EXPECT_EQ(s.atModule(4, 4000ms), echoRequest(3)) << "the module hears the next request after 2 s";
  s.fake.send(echoRequest(3));
  EXPECT_EQ(b.receive(), std::optional<Bytes>(echoRequest(3)));
  EXPECT_FALSE(a.receive(200ms).has_value());
}

TEST(LinkServer, ByteArraySetGoesToTheModuleOnlyWhenComplete) {
  TS_IN_PRIVATE_NETNS();
  FakeServed s;
  Client a(s.port), b(s.port);
  const Bytes c0 = fullChunk(0x80, 0x31), c1 = fullChunk(0x81, 0x32), c2{0x02, 0x06, 0x03, 0x1F, 0x00, 0x33, 0x34, 0x02};
  a.send(c0);
  a.send(c1);
  EXPECT_TRUE(s.moduleQuiet()) << "held until the set is complete";
  // Another client's requests pass meanwhile.
  b.send(echoRequest(9));
  EXPECT_EQ(s.atModule(4), echoRequest(9));
  s.fake.send(echoRequest(9));
  EXPECT_EQ(b.receive(), std::optional<Bytes>(echoRequest(9)));

  a.send(c2);
  EXPECT_EQ(s.atModule(c0.size() + c1.size() + c2.size()), join({c0, c1, c2}));
  const Bytes reply{0x02, 0x04, 0x03, 0xDF, 0x00, 0x00};
  s.fake.send(reply);
  EXPECT_EQ(a.receive(), std::optional<Bytes>(reply));
  EXPECT_FALSE(b.receive(200ms).has_value());
}

TEST(LinkServer, ByteArraySetWithABrokenSequenceIsAbandoned) {
  TS_IN_PRIVATE_NETNS();
  FakeServed s;
  Client a(s.port);
  struct Case {
    const char* what;
    uint8_t second;  // sequence byte of the second chunk
  } cases[] = {{"missing chunk", 0x82}, {"repeated chunk", 0x80}};
  for (const Case& c : cases) {
    a.send(fullChunk(0x80, 0x41));
    a.send(fullChunk(c.second, 0x42));
    a.send({0x02, 0x05, 0x03, 0x1F, 0x00, 0x43, 0x02});
    EXPECT_TRUE(s.moduleQuiet()) << c.what << ": no part of the set reaches the module";
    // The client's next UEI request is not held up by what is left of it.
    const Bytes get{0x02, 0x03, 0x03, 0x48, 0x00}, reply{0x02, 0x04, 0x03, 0x08, 0x00, 0x09};
    a.send(get);
    EXPECT_EQ(s.atModule(get.size()), get) << c.what;
    s.fake.send(reply);
    EXPECT_EQ(a.receive(), std::optional<Bytes>(reply)) << c.what;
  }
}

// A short packet from a client in the middle of its train is judged by its
// command alone. On the list of commands that are not UEIs, it goes to the
// module at once and the train goes on. Off the list, it is a UEI: the train
// takes it for its next packet, and with a sequence that does not follow it
// never reaches the module (as for a UEI of any length).
TEST(LinkServer, AShortPacketInTheMiddleOfATrainIsJudgedByItsCommand) {
  TS_IN_PRIVATE_NETNS();
  FakeServed s;
  const Bytes c0 = fullChunk(0x80, 0x71), c1 = fullChunk(0x81, 0x72), last{0x02, 0x05, 0x03, 0x1F, 0x00, 0x73, 0x02};
  const Bytes reply{0x02, 0x04, 0x03, 0xDF, 0x00, 0x00};
  struct Case {
    const char* name;
    Bytes shortPacket;
    bool isUEI;
  } cases[] = {
      {"echo of one byte", {0x02, 0x02, 0x17, 0x05}, false},
      {"system command and one byte", {0x02, 0x02, 0x03, 0x05}, true},
      {"system command alone", {0x02, 0x01, 0x03}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client a(s.port);  // a client of its own: no train of an earlier case is left
    a.send(c0);
    a.send(c.shortPacket);
    if (c.isUEI) {
      EXPECT_TRUE(s.moduleQuiet()) << "taken by the train";
    } else {
      EXPECT_EQ(s.atModule(c.shortPacket.size()), c.shortPacket);
      s.fake.send(c.shortPacket);
      EXPECT_EQ(a.receive(), std::optional<Bytes>(c.shortPacket));
      a.send(c1);
      a.send(last);
      EXPECT_EQ(s.atModule(c0.size() + c1.size() + last.size()), join({c0, c1, last}));
      s.fake.send(reply);
      EXPECT_EQ(a.receive(), std::optional<Bytes>(reply));
    }
    // The client's next request passes either way.
    a.send(echoRequest(7));
    EXPECT_EQ(s.atModule(4), echoRequest(7));
    s.fake.send(echoRequest(7));
    EXPECT_EQ(a.receive(), std::optional<Bytes>(echoRequest(7)));
  }
}

// A client's train lives through 2,000 packets of other clients after its own
// last one: however long a train is, and however busy the others are while
// it comes, it reaches the module whole.
TEST(LinkServer, ByteArraySetGoesWholeWhileOtherClientsSendThousandsOfPackets) {
  TS_IN_PRIVATE_NETNS();
  FakeServed s;
  Client a(s.port), b(s.port);
  const Bytes c0 = fullChunk(0x80, 0x51), c1 = fullChunk(0x81, 0x52), c2{0x02, 0x05, 0x03, 0x1F, 0x00, 0x53, 0x02};
  // A lone middle chunk of b's: no set of b's holds it, it goes to the
  // module as it is, and nobody waits for an answer to it.
  const Bytes stray = fullChunk(0x85, 0x60);
  // 1,500 of them, in groups that the worker's queue always has room for:
  // a burst beyond it is dropped by design (see the test of a burst that
  // overflows the worker's queue), which a busy host would make likely.
  constexpr int kGroup = 300;
  Bytes group;
  for (int i = 0; i < kGroup; ++i) group.insert(group.end(), stray.begin(), stray.end());
  auto sendStrays = [&] {
    for (int g = 0; g < 1500 / kGroup; ++g) {
      for (int i = 0; i < kGroup; ++i) b.send(stray);
      EXPECT_EQ(s.atModule(group.size(), 20000ms), group) << "group " << g;
    }
  };
  a.send(c0);
  sendStrays();
  a.send(c1);
  sendStrays();
  a.send(c2);
  EXPECT_EQ(s.atModule(c0.size() + c1.size() + c2.size()), join({c0, c1, c2}));
  const Bytes reply{0x02, 0x04, 0x03, 0xDF, 0x00, 0x00};
  s.fake.send(reply);
  EXPECT_EQ(a.receive(), std::optional<Bytes>(reply));
}

TEST(LinkServer, StreamSamplesReachEverySubscriberInBatches) {
  TS_IN_PRIVATE_NETNS();
  FakeServed s;
  Client a(s.port), b(s.port), c(s.port);
  const Bytes enable{0x02, 0x07, 0x5D, 0x81, 0x00, 0x01, 0x00, 0x00, 0x10};
  const Bytes enabled{0x02, 0x03, 0x5D, 0xC1, 0x00};
  // a enables twice, b once, c never.
  for (Client* who : {&a, &a, &b}) {
    who->send(enable);
    EXPECT_EQ(s.atModule(enable.size()), enable) << "the enable still reaches the module";
    s.fake.send(enabled);
    EXPECT_EQ(who->receive(), std::optional<Bytes>(enabled));
  }
  // Samples are held until the module's heartbeat, then go out as one batch.
  const Bytes s1{0x02, 0x06, 0x5D, 0x01, 0x40, 0x01, 0x02, 0x03};
  const Bytes s2{0x02, 0x05, 0x5D, 0x01, 0x41, 0x04, 0x05};
  s.fake.send(join({s1, s2}));
  EXPECT_FALSE(a.receive(300ms).has_value()) << "no heartbeat yet";
  s.fake.send({0x02, 0x02, 0x00, 0x07});
  EXPECT_EQ(s.atModule(4), (Bytes{0x02, 0x02, 0x00, 0x09})) << "the heartbeat is still answered";
  const std::optional<Bytes> batch = join({s1, s2});
  EXPECT_EQ(a.receive(), batch);
  EXPECT_EQ(b.receive(), batch);
  EXPECT_FALSE(a.receive(300ms).has_value()) << "subscribed once, however often it asked";
  EXPECT_FALSE(c.receive(10ms).has_value()) << "never subscribed";

  // A long run of samples goes out once the batch passes 4,065 bytes: 136
  // samples of 30 bytes, and the rest with the next heartbeat.
  Bytes sample = join({{0x02, 28, 0x5D, 0x01, 0x40}, Bytes(25, 0x5A)});
  Bytes run;
  for (int i = 0; i < 150; ++i) run.insert(run.end(), sample.begin(), sample.end());
  s.fake.send(run);
  std::optional<Bytes> first = b.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 136u * 30u);
  EXPECT_FALSE(b.receive(300ms).has_value());
  s.fake.send({0x02, 0x02, 0x00, 0x08});
  EXPECT_EQ(s.atModule(4), (Bytes{0x02, 0x02, 0x00, 0x0A}));
  std::optional<Bytes> rest = b.receive();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 14u * 30u);
  EXPECT_EQ(a.receive()->size(), 136u * 30u);
  EXPECT_EQ(a.receive()->size(), 14u * 30u);
  // Samples never pose as answers to requests.
  a.send(echoRequest(0x77));
  EXPECT_EQ(s.atModule(4), echoRequest(0x77));
  s.fake.send(echoRequest(0x77));
  EXPECT_EQ(a.receive(), std::optional<Bytes>(echoRequest(0x77)));
}

TEST(LinkServer, FlushForgetsTheRequestsStillWaitingForAnswers) {
  TS_IN_PRIVATE_NETNS();
  FakeServed s;
  Client a(s.port), b(s.port);
  a.send(echoRequest(1));
  EXPECT_EQ(s.atModule(4), echoRequest(1));
  ASSERT_EQ(aServer_FlushFIFO(s.server), aErrNone);
  // Flush goes through the broker's pipe: a request of b after it proves
  // the broker has dealt with it.
  b.send(echoRequest(2));
  s.fake.send(echoRequest(1));  // late answer to a's forgotten request
  EXPECT_EQ(s.atModule(4), echoRequest(2));
  s.fake.send(echoRequest(2));
  EXPECT_EQ(b.receive(), std::optional<Bytes>(echoRequest(2)));
  EXPECT_FALSE(a.receive(300ms).has_value());
  EXPECT_FALSE(b.receive(10ms).has_value());
}

// Socket buffers of this namespace as small as a small host's, so that the
// queue in front of the server's worker holds little more than ZeroMQ's own
// two queues of 1,000 messages (the default buffers of this host grow to
// megabytes and take any burst a test can send).
bool smallSocketBuffers() {
  for (const char* knob : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ofstream f(knob);
    f << "4096 4096 4096\n";
    f.close();
    if (!f) return false;
  }
  return true;
}

// The worker is held up while one client sends far more requests than the
// queue in front of it takes: those it could not take are lost (their
// client's own wait ends them), and nothing else changes. Every answer the
// client gets is to one of its requests and comes once, and afterwards two
// clients get exactly their own answers.
TEST(LinkServer, AfterABurstThatOverflowsTheWorkersQueueEachClientGetsOnlyItsOwnAnswers) {
  TS_IN_PRIVATE_NETNS();
  ASSERT_TRUE(smallSocketBuffers());
  FakeServed s;
  Client a(s.port), b(s.port);
  // The module's end holds the link's first write back, so the worker waits
  // for the answer to a's first request while the burst comes.
  s.fake.state->closeGate();
  a.send(tagged(0));
  ASSERT_TRUE(s.fake.state->waitHolding(10000ms));
  constexpr uint16_t kBurst = 20000;
  for (uint16_t tag = 1; tag <= kBurst; ++tag) a.send(tagged(tag));
  s.fake.state->openGate();
  EchoingModule echo(s.fake);

  // Markers after the burst until one is answered: the worker serves in
  // order, so by then it has dealt with everything it took before.
  std::set<uint16_t> answered;
  bool drained = false;
  for (uint16_t marker = 0xF000; !drained && marker < 0xF040; ++marker) {
    a.send(tagged(marker));
    while (std::optional<Bytes> f = a.receive(5000ms)) {
      std::optional<uint16_t> tag = tagOf(*f);
      ASSERT_TRUE(tag.has_value());
      EXPECT_TRUE(*tag <= kBurst || (*tag >= 0xF000 && *tag <= marker)) << "an answer to a request of a: " << *tag;
      EXPECT_TRUE(answered.insert(*tag).second) << "answered once: " << *tag;
      if (*tag == marker) {
        drained = true;
        break;
      }
    }
  }
  ASSERT_TRUE(drained);
  size_t burstAnswered = 0;
  for (uint16_t tag : answered) burstAnswered += tag <= kBurst ? 1 : 0;
  ASSERT_LT(burstAnswered, size_t{kBurst} + 1) << "the burst was to overflow the worker's queue";
  EXPECT_FALSE(b.receive(10ms).has_value());

  for (uint16_t i = 0; i < 20; ++i) {
    a.send(tagged(0xA000 + i));
    b.send(tagged(0xB000 + i));
  }
  for (uint16_t i = 0; i < 20; ++i) {
    EXPECT_EQ(a.receive(10000ms), std::optional<Bytes>(tagged(0xA000 + i))) << i;
    EXPECT_EQ(b.receive(10000ms), std::optional<Bytes>(tagged(0xB000 + i))) << i;
  }
  EXPECT_FALSE(a.receive(300ms).has_value());
  EXPECT_FALSE(b.receive(10ms).has_value());
}

// A holder the link had before the server keeps its reference, but while
// the server serves the link the link is the server's: the holder's sends
// are refused and reach nothing, and what the module sends (here the answer
// to a client) goes to the server alone. A second server for the link is
// refused. Once the server is gone, the holder has the link again.
TEST(LinkServer, TheLinksOtherHoldersStayOffItWhileItIsServed) {
  TS_IN_PRIVATE_NETNS();
  tstest::FakeModule fake;
  uint32_t holder = aLink_Create(fake.stream());
  ASSERT_NE(holder, 0u);
  ASSERT_EQ(fake.read(3, 2s), tstest::kRouteOn);
  auto put = [&](uint8_t value) {
    aPacket* p = aPacket_CreateWithData(0x02, 2, echoRequest(value).data() + 2);
    aErr err = aLink_PutPacket(holder, p);
    aPacket_Destroy(&p);
    return err;
  };
  auto holderGets = [&](uint64_t ms) {
    aPacket* p = aLink_AwaitPacket(holder, ms);
    std::optional<Bytes> got;
    if (p) got = Bytes(&p->address, &p->address + 2 + p->dataSize);
    aPacket_Destroy(&p);
    return got;
  };
  ASSERT_EQ(put(1), aErrNone);
  EXPECT_EQ(fake.read(4, 10s), echoRequest(1));
  fake.send(echoRequest(1));
  EXPECT_EQ(holderGets(10000), std::optional<Bytes>(echoRequest(1)));

  aServerRef server = aServer_Create(holder, 0, true);
  ASSERT_EQ(aServer_Start(server), aErrNone);
  uint16_t port = 0;
  ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
  uint8_t address = 0, model = 0;
  struct Case {
    const char* what;
    std::function<aErr()> op;
  } cases[] = {
      {"put", [&] { return put(2); }},
      {"sync", [&] { return aLink_Sync(holder); }},
      {"route request", [&] { return aLink_ForceRoute(holder, 0); }},
      {"address query", [&] { return _aLink_GetModuleAddress(holder, &address); }},
      {"model query", [&] { return _aLink_GetModel(holder, 0x02, &model); }},
      {"reset", [&] { return aLink_Reset(holder); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(), aErrBusy) << c.what;
  EXPECT_TRUE(fake.read(1, 400ms).empty()) << "none of them reached the module";
  EXPECT_EQ(aLink_GetStatus(holder), aLINK_RUNNING);

  Client a(port);
  a.send(echoRequest(3));
  EXPECT_EQ(fake.read(4, 10s), echoRequest(3));
  fake.send(echoRequest(3));
  EXPECT_EQ(a.receive(), std::optional<Bytes>(echoRequest(3)));
  EXPECT_FALSE(holderGets(300).has_value()) << "the answer was the client's";

  aServerRef second = aServer_Create(holder, 0, true);
  EXPECT_EQ(aServer_Start(second), aErrResource);
  EXPECT_EQ(aServer_Destroy(&second), aErrNone);
  a.send(echoRequest(4));
  EXPECT_EQ(fake.read(4, 10s), echoRequest(4)) << "the first server still serves";
  fake.send(echoRequest(4));
  EXPECT_EQ(a.receive(), std::optional<Bytes>(echoRequest(4)));

  EXPECT_EQ(aServer_Destroy(&server), aErrNone);
  ASSERT_EQ(put(5), aErrNone);
  EXPECT_EQ(fake.read(4, 10s), echoRequest(5));
  fake.send(echoRequest(5));
  EXPECT_EQ(holderGets(10000), std::optional<Bytes>(echoRequest(5)));
  EXPECT_EQ(aLink_Destroy(&holder), aErrNone);
}

TEST(LinkServer, ReferencesThatNameNothingAreRefused) {
  TS_IN_PRIVATE_NETNS();
  EXPECT_EQ(aServer_Create(0, 0, true), nullptr);
  EXPECT_EQ(aServer_Create(0x7FFFFFF0, 0, true), nullptr);
  aServerRef none = nullptr;
  uint16_t port = 0;
  uint32_t iface = 0;
  EXPECT_EQ(aServer_Start(nullptr), aErrParam);
  EXPECT_EQ(aServer_Destroy(&none), aErrParam);
  EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
  EXPECT_EQ(aServer_GetInterface(nullptr, &iface), aErrParam);
  EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
  EXPECT_EQ(aServer_SetModuleAddress(nullptr, 2), aErrParam);
  EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
  // A local-only server binds to 127.0.0.1 whatever it is given.
  FakeServed s;
  ASSERT_EQ(aServer_GetInterface(s.server, &iface), aErrNone);
  EXPECT_EQ(dotted(iface), "127.0.0.1");
}

namespace {

struct Found {
  std::vector<linkSpec> specs;
};

bool collect(const linkSpec* spec, bool* accepted, void* reference) {
  static_cast<Found*>(reference)->specs.push_back(*spec);
  *accepted = true;
  return true;
}

// A tessarion-sim module on a pseudo-terminal with its serial link: the
// serial link's table entry carries the module's serial number, which the
// server reports to discovery.
struct SerialModule {
  std::unique_ptr<tstest::TessarionSim> sim;
  uint32_t serial;
  uint32_t link = 0;
  SerialModule(uint32_t serialNumber, int model) : serial(serialNumber) {
    tstest::SimOptions o;
    o.tcp = false;
    o.pty = true;
    char text[16];
    snprintf(text, sizeof text, "%08X", serialNumber);
    o.args = {"--serial", text, "--model", std::to_string(model), "--heartbeat-ms", "0"};
    sim = std::make_unique<tstest::TessarionSim>(o);
    EXPECT_TRUE(sim->ready()) << sim->out();
    link = aLink_CreateSerial(serialNumber, sim->ptyPath().c_str(), 115200);
    EXPECT_NE(link, 0u);
    EXPECT_EQ(aLink_Sync(link), aErrNone);
  }
  ~SerialModule() {
    while (link && aLink_GetStatus(link) != aLINK_NOSTREAM) {
      uint32_t r = link;
      aLink_Destroy(&r);
    }
  }
};

}  // namespace

TEST(LinkServerDiscovery, LocalServersAnswerTheLoopbackSearchOnceTheirModelIsSet) {
  TS_IN_PRIVATE_NETNS();
  SerialModule m1(0x5E000001, 9), m2(0x5E000002, 12);
  aServerRef s1 = aServer_Create(m1.link, 0, true);
  aServerRef s2 = aServer_Create(m2.link, 0, true);
  ASSERT_EQ(aServer_Start(s1), aErrNone);
  ASSERT_EQ(aServer_Start(s2), aErrNone);
  uint16_t p1 = 0, p2 = 0;
  aServer_GetPort(s1, &p1);
  aServer_GetPort(s2, &p2);

  // The raw exchange on slot 0: a wrong 4-byte query gets nothing, the right
  // one the record, but only once the model is known.
  const uint32_t group = ipv4Address(aDISCOVERY_MULTICAST_GROUP), loop = ipv4Address("127.0.0.1");
  aMulticastRef tx = aMulticast_Create(loop, group, aDISCOVERY_REQUEST_PORT, aMULTICAST_SENDER);
  aMulticastRef rx = aMulticast_Create(loop, group, aDISCOVERY_REPLY_PORT, aMULTICAST_RECEIVER);
  ASSERT_NE(tx, nullptr);
  ASSERT_NE(rx, nullptr);
  const uint8_t query[4] = {0xBA, 0xDC, 0xCD, 0xAB}, wrong[4] = {0xAB, 0xCD, 0xDC, 0xBA};
  uint8_t answer[256];
  EXPECT_EQ(aMulticast_Send(tx, query, 4), 4);
  EXPECT_EQ(aMulticast_Receive(rx, answer, sizeof answer), aMULTICAST_ERROR) << "no model yet";
  ASSERT_EQ(aServer_SetModel(s1, 9), aErrNone);
  ASSERT_EQ(aServer_SetModel(s2, 12), aErrNone);
  EXPECT_EQ(aMulticast_Send(tx, wrong, 4), 4);
  EXPECT_EQ(aMulticast_Receive(rx, answer, sizeof answer), aMULTICAST_ERROR) << "a wrong query";
  EXPECT_EQ(aMulticast_Send(tx, query, 4), 4);
  ASSERT_EQ(aMulticast_Receive(rx, answer, sizeof answer), 128);
  linkSpec first;
  memcpy(&first, answer, sizeof first);
  EXPECT_EQ(first.serialNumber, 0x5E000001u);
  aMulticast_Destroy(&tx);
  aMulticast_Destroy(&rx);

  // The search finds both servers, in slots 0 and 1, each record exact.
  Found found;
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &found, 0), 2);
  ASSERT_EQ(found.specs.size(), 2u);
  struct Expect {
    uint32_t serial, model;
    uint16_t port;
  } expect[] = {{0x5E000001, 9, p1}, {0x5E000002, 12, p2}};
  for (size_t i = 0; i < 2; ++i) {
    linkSpec want;
    memset(&want, 0, sizeof want);
    want.type = QUONET;
    want.serialNumber = expect[i].serial;
    want.model = expect[i].model;
    want.ipAddress = loop;
    want.port = expect[i].port;
    EXPECT_EQ(memcmp(&found.specs[i], &want, sizeof want), 0) << i;
  }
  aServer_Destroy(&s2);
  aServer_Destroy(&s1);
  // Gone servers free their slots: nothing answers any more.
  Found none;
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &none, 0), 0);
}

TEST(LinkServerDiscovery, ServerOnAnInterfaceAnswersTheBeaconSearch) {
  TS_IN_PRIVATE_NETNS();
  SerialModule m(0x5E0000B1, 7);
  const uint32_t veth = ipv4Address(tstest::NetNamespace::VETH_A);
  aServerRef s = aServer_Create(m.link, veth, false);
  ASSERT_EQ(aServer_Start(s), aErrNone);
  uint16_t port = 0;
  uint32_t iface = 0;
  aServer_GetPort(s, &port);
  aServer_GetInterface(s, &iface);
  EXPECT_EQ(dotted(iface), tstest::NetNamespace::VETH_A);
  ASSERT_EQ(aServer_SetModel(s, 7), aErrNone);

  Found found;
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &found, veth), 1);
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.specs[0].type, QUONET);
  EXPECT_EQ(found.specs[0].serialNumber, 0x5E0000B1u);
  EXPECT_EQ(found.specs[0].model, 7u);
  EXPECT_EQ(dotted(found.specs[0].ipAddress), tstest::NetNamespace::VETH_A);
  EXPECT_EQ(found.specs[0].port, port);
  // The frontend listens on that interface, and serves the module there.
  Client a(tstest::NetNamespace::VETH_A, port);
  a.send(echoRequest(0x61));
  EXPECT_EQ(a.receive(), std::optional<Bytes>(echoRequest(0x61)));
  aServer_Destroy(&s);
}

TEST(LinkServerPeer, PyzmqClientGetsItsAnswer) {
  TS_IN_PRIVATE_NETNS();
  SimServed s;
  tstest::RunResult r = tstest::run(
      {"/usr/bin/python3", std::string(TS_SOURCE_DIR) + "/tests/common/link_server_peer.py", std::to_string(s.port)},
      {.env = {}, .input = "", .cwd = "", .timeout = 20000ms});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "answer 02 02 17 5a\nno answer to the route request\n") << r.err;
  EXPECT_EQ(s.sim->count("route 0"), 0u);
}
