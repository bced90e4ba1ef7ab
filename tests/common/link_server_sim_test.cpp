// The link server serving a real tessarion-sim over TCP, so that what the
// clients get is the module's own stream samples and its own trains of
// reply packets, not bytes a test wrote: clients on plain libzmq DEALER
// sockets where the frames themselves matter, and library client links
// (aLink_CreateClient) where the packets do.
//
// A server claims a multicast slot on the loopback interface, so every test
// runs inside a private network namespace.
#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/aLink.h"
#include "common/aServer_ZeroMQ.h"
#include "support/NetNamespace.h"
#include "support/ServedSim.h"
#include "support/TessarionSim.h"
#include "support/ZmqDealer.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// A client of the server on a plain DEALER socket.
using Client = tstest::ZmqDealer;

// The simulator's stream sample number n, and a run of them.
Bytes sample(uint32_t n) {
  return {0x02, 0x07, 0x5D, 0x01, 0x40, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}
Bytes samples(uint32_t from, uint32_t to) {
  Bytes all;
  for (uint32_t n = from; n <= to; ++n) {
    Bytes s = sample(n);
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

const Bytes kStreamEnable{0x02, 0x07, 0x5D, 0x81, 0x20, 0x00, 0x00, 0x00, 0x01};
const Bytes kStreamEnabled{0x02, 0x03, 0x5D, 0xC1, 0x00};
Bytes echoRequest(uint8_t value) { return {0x02, 0x02, 0x17, value}; }

using tstest::SimServed;

// Packet helpers for the library client links.
bool put(uint32_t ref, const Bytes& data) {
  aPacket* p = aPacket_CreateWithData(0x02, static_cast<uint8_t>(data.size()), data.data());
  aErr err = aLink_PutPacket(ref, p);
  aPacket_Destroy(&p);
  return err == aErrNone;
}

// Packets of the name's get reply train, or of its set reply.
uint8_t isNameReply(const aPacket* p, const void*) { return p->dataSize >= 3 && p->data[0] == 0x03 && p->data[1] == 0x20; }
uint8_t isNameSetReply(const aPacket* p, const void*) {
  return p->dataSize >= 3 && p->data[0] == 0x03 && p->data[1] == 0xE0;
}
uint8_t isEcho(const aPacket* p, const void* ref) {
  return p->dataSize == 2 && p->data[0] == 0x17 && p->data[1] == *static_cast<const uint8_t*>(ref);
}

std::optional<Bytes> awaitData(uint32_t ref, aPacketFilter filter, const void* filterRef, uint64_t ms) {
  aPacket* p = aLink_AwaitFirst(ref, filter, filterRef, ms);
  if (!p) return std::nullopt;
  Bytes data(p->data, p->data + p->dataSize);
  aPacket_Destroy(&p);
  return data;
}

// The data bytes of one packet of the name's train.
Bytes nameChunk(uint8_t option, uint8_t index, const std::string& chunk, uint8_t sequenceByte) {
  Bytes b{0x03, option, index};
  for (char ch : chunk) b.push_back(static_cast<uint8_t>(ch));
  b.push_back(sequenceByte);
  return b;
}

}  // namespace

TEST(LinkServerSim, ModuleSamplesReachEachSubscriberOnceInBatches) {
  TS_IN_PRIVATE_NETNS();
  SimServed s({"--heartbeat-ms", "300"});
  ASSERT_NE(s.port, 0);
  Client a(s.port), b(s.port), c(s.port);
  // a enables twice, b once, c never; every enable reaches the module and
  // is answered to its sender.
  for (Client* who : {&a, &a, &b}) {
    who->send(kStreamEnable);
    EXPECT_EQ(who->receive(), std::optional<Bytes>(kStreamEnabled));
  }
  EXPECT_TRUE(s.sim->waitForCount("stream on", 3, 2000ms)) << s.sim->out();

  // Five samples go out with the module's next heartbeat, as one batch, to
  // each subscriber once.
  ASSERT_EQ(s.sim->control("samples 5"), "ok");
  const std::optional<Bytes> five = samples(1, 5);
  EXPECT_EQ(a.receive(), five);
  EXPECT_EQ(b.receive(), five);
  EXPECT_FALSE(a.receive(700ms).has_value()) << "subscribed once, however often it asked";
  EXPECT_FALSE(c.receive(10ms).has_value()) << "never subscribed";

  // A burst longer than a batch: the batch goes as soon as it passes 4,065
  // bytes (452 samples of 9 bytes), the rest with the next heartbeat.
  ASSERT_EQ(s.sim->control("samples 500"), "ok");
  for (Client* who : {&a, &b}) {
    EXPECT_EQ(who->receive(), std::optional<Bytes>(samples(6, 457)));
    EXPECT_EQ(who->receive(), std::optional<Bytes>(samples(458, 505)));
  }
  EXPECT_FALSE(c.receive(10ms).has_value());

  // While samples flow all the time, answers still go only to who asked,
  // whole and apart from the batches.
  ASSERT_EQ(s.sim->control("stream 5"), "ok");
  c.send(echoRequest(0x51));
  a.send(echoRequest(0x52));
  EXPECT_EQ(c.receive(), std::optional<Bytes>(echoRequest(0x51)));
  EXPECT_FALSE(c.receive(400ms).has_value()) << "no samples for a client that never subscribed";
  bool answered = false;
  uint32_t next = 506, batches = 0;
  for (int i = 0; i < 20 && !(answered && batches >= 2); ++i) {
    std::optional<Bytes> f = a.receive();
    ASSERT_TRUE(f.has_value()) << s.sim->out();
    if (*f == echoRequest(0x52)) {
      EXPECT_FALSE(answered) << "answered once";
      answered = true;
      continue;
    }
    ASSERT_EQ(f->size() % 9, 0u);
    ASSERT_GT(f->size(), 9u) << "several samples per batch";
    const uint32_t count = static_cast<uint32_t>(f->size() / 9);
    EXPECT_EQ(*f, samples(next, next + count - 1)) << "samples in order, none lost or doubled";
    next += count;
    ++batches;
  }
  EXPECT_TRUE(answered);
  EXPECT_GE(batches, 2u);
}

TEST(LinkServerSim, SeveralPacketReplyReachesOnlyTheClientThatAsked) {
  TS_IN_PRIVATE_NETNS();
  const std::string name = "module-under-test-in-rack-seven-shelf-three-slot-twelve-ok";  // 58 bytes
  SimServed s({"--heartbeat-ms", "300", "--name", name});
  ASSERT_NE(s.port, 0);
  uint32_t first = aLink_CreateClient(tstest::TessarionSim::loopback(), s.port, 0);
  uint32_t second = aLink_CreateClient(tstest::TessarionSim::loopback(), s.port, 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);

  // first asks for the name while second asks for an echo.
  ASSERT_TRUE(put(first, {0x03, 0x60, 0x20}));
  ASSERT_TRUE(put(second, {0x17, 0x44}));
  const uint8_t echoed = 0x44;
  EXPECT_TRUE(awaitData(second, isEcho, &echoed, 10000).has_value());
  const Bytes expect[] = {nameChunk(0x20, 0x00, name.substr(0, 24), 0x80),
                          nameChunk(0x20, 0x00, name.substr(24, 24), 0x81),
                          nameChunk(0x20, 0x00, name.substr(48), 0x02)};
  for (const Bytes& want : expect)
    EXPECT_EQ(awaitData(first, isNameReply, nullptr, 10000), std::optional<Bytes>(want));
  EXPECT_FALSE(awaitData(first, isNameReply, nullptr, 300).has_value()) << "three packets, no more";
  EXPECT_FALSE(awaitData(second, isNameReply, nullptr, 10).has_value()) << "none of them for the other client";

  // A set train from second: the module answers it once, to second, and
  // first then reads the new name as a train of its own.
  const std::string x(24, 'x'), y(24, 'y');
  ASSERT_TRUE(put(second, nameChunk(0xA0, 0x20, x, 0x80)));
  ASSERT_TRUE(put(second, nameChunk(0xA0, 0x20, y, 0x81)));
  ASSERT_TRUE(put(second, nameChunk(0xA0, 0x20, "zz", 0x02)));
  EXPECT_EQ(awaitData(second, isNameSetReply, nullptr, 10000), std::optional<Bytes>(Bytes{0x03, 0xE0, 0x00}));
  EXPECT_EQ(s.sim->count("name set 50 bytes"), 1u) << s.sim->out();
  ASSERT_TRUE(put(first, {0x03, 0x60, 0x20}));
  const Bytes renamed[] = {nameChunk(0x20, 0x00, x, 0x80), nameChunk(0x20, 0x00, y, 0x81),
                           nameChunk(0x20, 0x00, "zz", 0x02)};
  for (const Bytes& want : renamed)
    EXPECT_EQ(awaitData(first, isNameReply, nullptr, 10000), std::optional<Bytes>(want));
  EXPECT_FALSE(awaitData(second, isNameReply, nullptr, 300).has_value());
  EXPECT_FALSE(awaitData(first, isNameSetReply, nullptr, 10).has_value());

  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
}
