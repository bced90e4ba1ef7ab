// UEIs: the aUEI byte-order and packet tests, and every entity exchange
// against a module played byte for byte at the far end of a serial line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "common/aUEI.h"
#include "module/I2CClass.h"
#include "module/SystemClass.h"
#include "support/PtyModule.h"

using namespace Corvanex::Tessarion;
using tstest::Async;
using tstest::Bytes;

namespace {

// Owns one aPacket built from an address and a byte vector, and destroys it when the holder goes
// out of scope. The data size is cast to a byte.
struct PacketHolder {
  aPacket* p;
  // (An empty vector may have no storage; the packet wants a pointer anyway.)
  PacketHolder(uint8_t address, const Bytes& data)
      : p(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.empty() ? &none : data.data())) {}
  // aPacket_Destroy takes the address of the pointer, not the pointer itself.
  ~PacketHolder() { aPacket_Destroy(&p); }
  // When the vector is empty, the address of this one byte is passed together with a size of 0.
  static constexpr uint8_t none = 0;
};

// The store and retrieve calls put the most significant byte first: 0x1234 becomes {0x12, 0x34}. A
// null pointer gives aErrParam on store and 0 on retrieve.
TEST(UEIBytes, ByteOrderIsMostSignificantFirst) {
  uint8_t b[4] = {};
  EXPECT_EQ(aUEI_StoreShort(b, 0x1234), aErrNone);
  EXPECT_EQ(Bytes(b, b + 2), (Bytes{0x12, 0x34}));
  EXPECT_EQ(aUEI_RetrieveShort(b), 0x1234);
  EXPECT_EQ(aUEI_StoreInt(b, 0x89ABCDEF), aErrNone);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(aUEI_RetrieveInt(b), 0x89ABCDEFu);
  EXPECT_EQ(aUEI_StoreShort(nullptr, 1), aErrParam);
  EXPECT_EQ(aUEI_StoreInt(nullptr, 1), aErrParam);
  EXPECT_EQ(aUEI_RetrieveShort(nullptr), 0);
  EXPECT_EQ(aUEI_RetrieveInt(nullptr), 0u);

  // Two words as they came off the wire become host words.
  const uint8_t wire[8] = {0x00, 0x00, 0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0};
  // The words are filled straight from the wire bytes, so before conversion they are in wire order
  // whatever the host is.
  uint32_t words[2];
  memcpy(words, wire, sizeof words);
  // The words are rewritten in place to host order: 00 00 01 02 becomes 0x0102. A null buffer with
  // a count of 1 gives aErrParam; with a count of 0 it is accepted.
  EXPECT_EQ(aUEI_ModifyIntBuffer(words, 2), aErrNone);
  EXPECT_EQ(words[0], 0x0102u);
  EXPECT_EQ(words[1], 0xA0B0C0D0u);
  EXPECT_EQ(aUEI_ModifyIntBuffer(nullptr, 1), aErrParam);
  EXPECT_EQ(aUEI_ModifyIntBuffer(nullptr, 0), aErrNone);
}

struct PacketCase {
  const char* name;
  Bytes data;  // data bytes of a packet from address 2
  uint8_t sequence, more;
  // These are the expected results of aUEI_getBytesFullPacket, aUEI_isNotUEIPayload and
  // aUEI_isStreamPacket for the case's packet.
  bool full, notUEI, stream;
};

// The last data byte of a byte-array packet holds the sequence in its low seven bits and the
// continue flag in its top bit. 0x81 gives sequence 1 with more to follow, 0x7F gives sequence
// 0x7F with none, and 0x85 gives sequence 5 with more. A packet is full at 27 or 28 data bytes,
// but not at 26.
TEST(UEIBytes, PacketTests) {
  Bytes full28(28, 0x11), full27(27, 0x11), full26(26, 0x11);
  full28[27] = 0x85;
  // A stream sample needs more than four data bytes and 0x40 as its third byte, where a get reply
  // has 0x00. Its second byte must lack the 0x40 bit that 0x41 sets. An empty packet is not a UEI
  // payload.
  const PacketCase cases[] = {
      {"byte array, more follow", {0x03, 0x20, 0x00, 0xAA, 0x81}, 1, 1, false, false, false},
      {"byte array, last", {0x03, 0x20, 0x00, 0xAA, 0x7F}, 0x7F, 0, false, false, false},
      {"full 28", full28, 5, 1, true, false, false},
      {"full 27", full27, 0x11, 0, true, false, false},
      {"26 is not full", full26, 0x11, 0, false, false, false},
      {"stream sample", {0x5D, 0x01, 0x40, 0x00, 0x00, 0x00, 0x07}, 7, 0, false, false, true},
      {"stream needs more than 4 bytes", {0x5D, 0x01, 0x40, 0x01}, 1, 0, false, false, false},
      {"a get reply is no sample", {0x5D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07}, 7, 0, false, false, false},
      {"a set option is no sample", {0x5D, 0x41, 0x40, 0x00, 0x00, 0x00, 0x07}, 7, 0, false, false, false},
      {"no data bytes", {}, 0, 0, false, true, false},
  };
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacketHolder h(2, c.data);
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(aUEI_getBytesSequence(h.p), c.sequence);
    EXPECT_EQ(aUEI_getBytesContinue(h.p), c.more);
    EXPECT_EQ(aUEI_getBytesFullPacket(h.p), c.full);
    EXPECT_EQ(aUEI_isNotUEIPayload(h.p), c.notUEI);
    EXPECT_EQ(aUEI_isUEIPayload(h.p), !c.notUEI);
    EXPECT_EQ(aUEI_isStreamPacket(h.p), c.stream);
  }
  // With a null packet, each reader gives 0 or false except isUEIPayload, which gives true. That
  // is the opposite of isNotUEIPayload, as in every case above.
  EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
  EXPECT_EQ(aUEI_getBytesContinue(nullptr), 0);
  EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
  EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
  EXPECT_TRUE(aUEI_isUEIPayload(nullptr));
  EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

// Each command value from 0 to 255 is tried with the same two trailing bytes. Only the thirteen
// commands listed count as not a UEI payload.
TEST(UEIBytes, CommandsThatAreNotUEIs) {
  const uint8_t notUEI[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x09, 0x17, 0x18, 0x49, 0x5E, 0x5F, 0xAD, 0xAF};
  for (unsigned command = 0; command < 256; ++command) {
    bool listed = memchr(notUEI, static_cast<int>(command), sizeof notUEI) != nullptr;
    PacketHolder h(2, {static_cast<uint8_t>(command), 0x41, 0x20});
    EXPECT_EQ(aUEI_isNotUEIPayload(h.p), listed) << command;
  }
}

// The command alone decides, whatever the length: a packet of one or two data
// bytes with a command off the list is a UEI payload (the link server judges
// byte-array trains by the same rule); one without data bytes is not.
TEST(UEIBytes, ShortPacketsAreJudgedByTheirCommand) {
  struct Case {
    const char* name;
    Bytes data;
    bool notUEI;
  } cases[] = {
      {"no data bytes", {}, true},
      {"system command alone", {0x03}, false},
      {"system command and option", {0x03, 0x48}, false},
      {"whole UEI get", {0x03, 0x48, 0x20}, false},
      {"echo command alone", {0x17}, true},
      {"heartbeat", {0x00, 0x05}, true},
      {"information query", {0x49, 0xFF}, true},
      {"loader init", {0x5F, 0x00}, true},
  };
  // None of these short packets is a stream sample, which needs more than four data bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketHolder h(2, c.data);
    ASSERT_NE(h.p, nullptr);
    EXPECT_EQ(aUEI_isNotUEIPayload(h.p), c.notUEI);
    EXPECT_EQ(aUEI_isUEIPayload(h.p), !c.notUEI);
    EXPECT_FALSE(aUEI_isStreamPacket(h.p));
  }
}

// One exchange with the system entity (index 0) of the module at address 2.
struct ExchangeCase {
  const char* name;
  std::function<aErr(SystemClass&, uint32_t& out)> call;
  Bytes request;  // wire bytes the host must send
  Bytes reply;    // wire bytes the module answers (none: it stays silent)
  aErr result;
  uint32_t out;  // the output after the call (starts as 0xDEADBEEF)
};

// The fixture connects the played module and binds a SystemClass to its entity 0 before each test.
// The ASSERT in SetUp stops the test if the connect fails.
class EntityExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(end.connect());
    system.init(&end.module, 0);
  }
  tstest::PtyModule end;
  SystemClass system;
};

TEST_F(EntityExchange, TypedGetsAndSetsAsTheyGoOnTheWire) {
  // Wraps getUEI8 for one option and writes the output only on success, so failing cases keep
  // 0xDEADBEEF.
  auto get8 = [](uint8_t option) {
    return [option](SystemClass& s, uint32_t& out) {
      uint8_t v = 0;
      aErr e = s.getUEI8(option, &v);
      if (e == aErrNone) out = v;
      return e;
    };
  };
  // A request is address 2, length, command 0x03, option, 0x20, then any subindex and value. A get
  // adds 0x40 to the option, so 9 goes out as 0x49; a set adds 0x80, so 20 goes out as 0x94.
  // Replies echo the option, with 0x40 further added for a set (0xD4). Next comes a status byte:
  // 0x00 followed by the value, or 0x80 followed by a code, where 28 gives aErrInvalidEntity.
  // Values come most significant byte first, so FF FF FF F6 reads as -10.
  const ExchangeCase cases[] = {
      {"getUEI32 option 9",
       [](SystemClass& s, uint32_t& out) { return s.getSerialNumber(&out); },
       {0x02, 0x03, 0x03, 0x49, 0x20},
       {0x02, 0x07, 0x03, 0x09, 0x00, 0x12, 0x34, 0x56, 0x78},
       aErrNone,
       0x12345678},
      {"error reply leaves the value untouched",
       [](SystemClass& s, uint32_t& out) { return s.getSerialNumber(&out); },
       {0x02, 0x03, 0x03, 0x49, 0x20},
       {0x02, 0x04, 0x03, 0x09, 0x80, 28},
       aErrInvalidEntity,
       0xDEADBEEF},
      {"error reply without a code",
       [](SystemClass& s, uint32_t& out) { return s.getSerialNumber(&out); },
       {0x02, 0x03, 0x03, 0x49, 0x20},
       {0x02, 0x03, 0x03, 0x09, 0x80},
       aErrUnknown,
       0xDEADBEEF},
      {"a reply of another width",
       [](SystemClass& s, uint32_t& out) { return s.getSerialNumber(&out); },
       {0x02, 0x03, 0x03, 0x49, 0x20},
       {0x02, 0x04, 0x03, 0x09, 0x00, 0x12},
       aErrSize,
       0xDEADBEEF},
      {"getUEI8 option 8", get8(8), {0x02, 0x03, 0x03, 0x48, 0x20}, {0x02, 0x04, 0x03, 0x08, 0x00, 0x13}, aErrNone,
       0x13},
      {"getUEI16 with subindex",
       [](SystemClass& s, uint32_t& out) {
         uint16_t v = 0;
         aErr e = s.getUEI16(12, 7, &v);
         if (e == aErrNone) out = v;
         return e;
       },
       {0x02, 0x04, 0x03, 0x4C, 0x20, 0x07},
       {0x02, 0x05, 0x03, 0x0C, 0x00, 0xBE, 0xEF},
       aErrNone,
       0xBEEF},
      {"negative temperature",
       [](SystemClass& s, uint32_t& out) {
         int32_t t = 0;
         aErr e = s.getTemperature(&t);
         // The signed reading is passed through the unsigned output by a cast, so -10 is compared
         // as 0xFFFFFFF6.
         if (e == aErrNone) out = static_cast<uint32_t>(t);
         return e;
       },
       {0x02, 0x03, 0x03, 0x5B, 0x20},
       {0x02, 0x07, 0x03, 0x1B, 0x00, 0xFF, 0xFF, 0xFF, 0xF6},
       aErrNone,
       static_cast<uint32_t>(-10)},
      {"setUEI8 option 20 expects option byte 0xD4",
       [](SystemClass& s, uint32_t&) { return s.routeToMe(1); },
       {0x02, 0x04, 0x03, 0x94, 0x20, 0x01},
       {0x02, 0x03, 0x03, 0xD4, 0x00},
       aErrNone,
       0xDEADBEEF},
      {"a set is not answered by a get reply",
       [](SystemClass& s, uint32_t&) { return s.routeToMe(1); },
       {0x02, 0x04, 0x03, 0x94, 0x20, 0x01},
       {0x02, 0x03, 0x03, 0x14, 0x00},
       aErrTimeout,
       0xDEADBEEF},
      {"setLED sends 1 for any non-zero",
       [](SystemClass& s, uint32_t&) { return s.setLED(9); },
       {0x02, 0x04, 0x03, 0x84, 0x20, 0x01},
       {0x02, 0x03, 0x03, 0xC4, 0x00},
       aErrNone,
       0xDEADBEEF},
      {"setUEI32 with subindex",
       [](SystemClass& s, uint32_t&) { return s.setUEI32(34, 2, 0x01020304); },
       {0x02, 0x08, 0x03, 0xA2, 0x20, 0x02, 0x01, 0x02, 0x03, 0x04},
       {0x02, 0x03, 0x03, 0xE2, 0x00},
       aErrNone,
       0xDEADBEEF},
      {"setUEI16",
       [](SystemClass& s, uint32_t&) { return s.setUEI16(3, 0xA1B2); },
       {0x02, 0x05, 0x03, 0x83, 0x20, 0xA1, 0xB2},
       {0x02, 0x03, 0x03, 0xC3, 0x00},
       aErrNone,
       0xDEADBEEF},
      {"call refused by the module",
       [](SystemClass& s, uint32_t&) { return s.save(); },
       {0x02, 0x03, 0x03, 0x8A, 0x20},
       {0x02, 0x04, 0x03, 0xCA, 0x80, 29},
       aErrInvalidOption,
       0xDEADBEEF},
      {"no reply", [](SystemClass& s, uint32_t& out) { return s.getUptime(&out); }, {0x02, 0x03, 0x03, 0x56, 0x20}, {},
       aErrTimeout, 0xDEADBEEF},
  };
  // Each call runs on another thread while the test checks its request and plays its reply. The
  // drain afterwards passes the reply's fourth byte, its option byte, or 0 when no reply was
  // played.
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 0xDEADBEEF makes an output that the call left untouched visible in the check.
    uint32_t out = 0xDEADBEEF;
    auto call = Async([&] { return c.call(system, out); });
    EXPECT_TRUE(end.expect(c.request));
    if (!c.reply.empty()) end.send(c.reply);
    EXPECT_EQ(call.get(), c.result);
    EXPECT_EQ(out, c.out);
    // Replies that were not taken must not spill into the next case.
    EXPECT_EQ(system.drainUEI(c.reply.size() > 3 ? c.reply[3] : 0), aErrNone);
  }
}

// A 50-byte name goes out as three packets of 24, 24 and 2 bytes, each ending in a sequence byte.
// 0x80 and 0x81 say more follow, and 0x02 closes the train at count 2. Each length counts the
// command, the option, 0x20, the data and the sequence byte, so 3 + 24 + 1 gives 0x1C. The module
// answers the whole train once.
TEST_F(EntityExchange, ByteArraySetIsOneTrainWithOneReply) {
  Bytes name(50);
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>(i);
  auto call = Async([&] { return system.setName(name.data(), name.size()); });
  Bytes first{0x02, 0x1C, 0x03, 0xA0, 0x20};
  first.insert(first.end(), name.begin(), name.begin() + 24);
  first.push_back(0x80);
  Bytes second{0x02, 0x1C, 0x03, 0xA0, 0x20};
  second.insert(second.end(), name.begin() + 24, name.begin() + 48);
  second.push_back(0x81);
  Bytes third{0x02, 0x06, 0x03, 0xA0, 0x20, 48, 49, 0x02};
  EXPECT_TRUE(end.expect(first));
  EXPECT_TRUE(end.expect(second));
  EXPECT_TRUE(end.expect(third));
  end.send({0x02, 0x03, 0x03, 0xE0, 0x00});
  EXPECT_EQ(call.get(), aErrNone);

  // An empty name is still sent, as one packet that holds only the closing sequence byte 0x00.
  auto empty = Async([&] { return system.setName(nullptr, 0); });
  EXPECT_TRUE(end.expect({0x02, 0x04, 0x03, 0xA0, 0x20, 0x00}));
  end.send({0x02, 0x03, 0x03, 0xE0, 0x00});
  EXPECT_EQ(empty.get(), aErrNone);
  EXPECT_TRUE(end.quiet());
}

TEST_F(EntityExchange, ByteArrayGet) {
  const Bytes getName{0x02, 0x03, 0x03, 0x60, 0x20};
  Bytes payload(30);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
  // Builds one packet of a get reply train: command, option 0x20 and status 0x00, then the payload
  // slice and a sequence byte. The length counts the three header bytes and the sequence byte, so
  // a 24-byte slice gives 28.
  auto train = [&](size_t from, size_t to, uint8_t sequence) {
    Bytes p{0x02, static_cast<uint8_t>(to - from + 4), 0x03, 0x20, 0x00};
    p.insert(p.end(), payload.begin() + from, payload.begin() + to);
    p.push_back(sequence);
    return p;
  };

  // Two packets in order make one array.
  uint8_t buffer[64];
  size_t count = 99;
  // count starts at 99 to show that the call writes it. 24 + 6 bytes arriving with sequence bytes
  // 0x80 and then 0x01 give all 30.
  auto whole = Async([&] { return system.getName(buffer, sizeof buffer, &count); });
  EXPECT_TRUE(end.expect(getName));
  end.send(train(0, 24, 0x80));
  end.send(train(24, 30, 0x01));
  EXPECT_EQ(whole.get(), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + count), payload);

  // 24 bytes do not fit in 10.
  auto small = Async([&] { return system.getName(buffer, 10, &count); });
  EXPECT_TRUE(end.expect(getName));
  // A 24-byte packet cannot go into a 10-byte buffer: the call gives aErrMemory and sets count to
  // 0.
  end.send(train(0, 24, 0x00));
  EXPECT_EQ(small.get(), aErrMemory);
  EXPECT_EQ(count, 0u);

  // A packet out of sequence is not taken: the transfer times out and the
  // packet stays queued.
  auto gap = Async([&] { return system.getName(buffer, sizeof buffer, &count); });
  EXPECT_TRUE(end.expect(getName));
  end.send(train(0, 24, 0x80));
  end.send(train(24, 30, 0x02));
  // The in-order first packet was kept, so count is 24. The packet with sequence 2, where 1 was
  // due, is left on the queue.
  EXPECT_EQ(gap.get(), aErrTimeout);
  EXPECT_EQ(count, 24u);
  uint8_t left[28];
  uint8_t length = 3;
  const uint8_t match[] = {0x03, 0x20, 0x00};
  ASSERT_EQ(system.receivePacket(match, &length, left), aErrNone);
  // 3 header bytes, 6 payload bytes and the sequence byte make a length of 10, and the last of
  // them is 0x02.
  EXPECT_EQ(length, 10);
  EXPECT_EQ(left[9], 0x02);

  // The module's refusal.
  auto refused = Async([&] { return system.getName(buffer, sizeof buffer, &count); });
  EXPECT_TRUE(end.expect(getName));
  // A status of 0x80 followed by code 21 comes back as aErrUnimplemented.
  end.send({0x02, 0x04, 0x03, 0x20, 0x80, 21});
  EXPECT_EQ(refused.get(), aErrUnimplemented);

  // Each packet is awaited for 1,000 ms, however large the buffer.
  std::vector<uint8_t> large(4096);
  const auto t0 = std::chrono::steady_clock::now();
  auto silent = Async([&] { return system.getName(large.data(), large.size(), &count); });
  EXPECT_TRUE(end.expect(getName));
  EXPECT_EQ(silent.get(), aErrTimeout);
  // The 3000 ms bound leaves room for one packet's wait, but not for waits that grow with the
  // 4096-byte buffer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));

  // A null buffer, a zero size or a null count is refused, and the closing quiet check shows
  // nothing was sent.
  EXPECT_EQ(system.getName(nullptr, 10, &count), aErrParam);
  EXPECT_EQ(system.getName(buffer, 0, &count), aErrParam);
  EXPECT_EQ(system.getName(buffer, 10, nullptr), aErrParam);
  EXPECT_TRUE(end.quiet());
}

// The reply carries 32-bit values followed by the 0x00 sequence byte. A length of 0x0C is 3 + 8 +
// 1, which makes two values.
TEST_F(EntityExchange, PowerBehaviourConfigCountsValues) {
  uint32_t values[4] = {};
  size_t count = 0;
  auto call = Async([&] { return system.getInputPowerBehaviorConfig(values, 4, &count); });
  EXPECT_TRUE(end.expect({0x02, 0x03, 0x03, 0x5F, 0x20}));
  end.send({0x02, 0x0C, 0x03, 0x1F, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 0x00});
  EXPECT_EQ(call.get(), aErrNone);
  EXPECT_EQ(count, 2u);

  // Seven bytes are one value and a piece: an error, not seven values.
  auto ragged = Async([&] { return system.getInputPowerBehaviorConfig(values, 4, &count); });
  EXPECT_TRUE(end.expect({0x02, 0x03, 0x03, 0x5F, 0x20}));
  // A length of 0x0B leaves seven data bytes: one whole value is counted, and the call gives
  // aErrSize.
  end.send({0x02, 0x0B, 0x03, 0x1F, 0x00, 1, 0, 0, 0, 2, 0, 0, 0x00});
  EXPECT_EQ(ragged.get(), aErrSize);
  EXPECT_EQ(count, 1u);

  const uint32_t out[2] = {0x11223344, 0x55667788};
  auto set = Async([&] { return system.setInputPowerBehaviorConfig(out, 2); });
  // The expected request carries the two words byte for byte as they lie in host memory, then the
  // closing sequence byte 0x00. The reply's option 0xDF is the request's 0x9F with 0x40 added.
  Bytes request{0x02, 0x0C, 0x03, 0x9F, 0x20};
  const auto* raw = reinterpret_cast<const uint8_t*>(out);
  request.insert(request.end(), raw, raw + 8);
  request.push_back(0x00);
  EXPECT_TRUE(end.expect(request));
  end.send({0x02, 0x03, 0x03, 0xDF, 0x00});
  EXPECT_EQ(set.get(), aErrNone);
}

// A reply that arrives after its request timed out stays queued, and the next request for the same
// option takes it. drainUEI with option byte 9 removes it.
TEST_F(EntityExchange, LateRepliesStayUntilDrained) {
  uint32_t serial = 0;
  const Bytes query{0x02, 0x03, 0x03, 0x49, 0x20};
  const Bytes late{0x02, 0x07, 0x03, 0x09, 0x00, 0x11, 0x11, 0x11, 0x11};
  const Bytes fresh{0x02, 0x07, 0x03, 0x09, 0x00, 0x22, 0x22, 0x22, 0x22};
  // A marker packet after the late reply tells when the late one is queued.
  const Bytes marker{0x02, 0x02, 0x17, 0x5A};
  const uint8_t markerMatch[] = {0x17, 0x5A};
  // Once the marker is taken, the late reply sent before it is known to be on the queue, because
  // the played module sends its packets in order.
  auto takeMarker = [&] {
    uint8_t buffer[28];
    uint8_t length = 2;
    return system.receivePacket(markerMatch, &length, buffer);
  };

  // The first request gets no reply and times out; only after that is the late reply sent.
  auto first = Async([&] { return system.getSerialNumber(&serial); });
  EXPECT_TRUE(end.expect(query));
  EXPECT_EQ(first.get(), aErrTimeout);
  end.send(late);
  end.send(marker);
  ASSERT_EQ(takeMarker(), aErrNone);
  // Undrained, the late reply answers the next request.
  auto second = Async([&] { return system.getSerialNumber(&serial); });
  EXPECT_TRUE(end.expect(query));
  EXPECT_EQ(second.get(), aErrNone);
  EXPECT_EQ(serial, 0x11111111u);
  end.send(fresh);  // the answer to the second request, now late itself

  end.send(marker);
  ASSERT_EQ(takeMarker(), aErrNone);
  // The drain removes the late 0x22222222 reply, so the third request gets its own 0x33333333.
  EXPECT_EQ(system.drainUEI(9), aErrNone);
  auto third = Async([&] { return system.getSerialNumber(&serial); });
  EXPECT_TRUE(end.expect(query));
  end.send({0x02, 0x07, 0x03, 0x09, 0x00, 0x33, 0x33, 0x33, 0x33});
  EXPECT_EQ(third.get(), aErrNone);
  EXPECT_EQ(serial, 0x33333333u);
}

// A value the module sends unasked is queued, and awaitUEI32Val takes it by option: 0x16 is 22,
// and the bytes 00 00 01 00 give 0x100. A second 50 ms wait finds nothing.
TEST_F(EntityExchange, AwaitTakesAnUnsolicitedValue) {
  uint32_t value = 0;
  end.send({0x02, 0x07, 0x03, 0x16, 0x00, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(system.awaitUEI32Val(22, &value, 2000), aErrNone);
  EXPECT_EQ(value, 0x100u);
  EXPECT_EQ(system.awaitUEI32Val(22, &value, 50), aErrTimeout);
  EXPECT_EQ(system.awaitUEI32Val(22, nullptr, 50), aErrParam);
  EXPECT_TRUE(end.quiet());
}

// A SystemClass that was never given a module answers each of these calls with aErrResource and
// leaves its output alone. Bound to an unconnected module, it returns the Link's aErrConnection,
// while a null output still gives aErrParam.
TEST(Entity, WithoutAModuleOrLink) {
  SystemClass unbound;
  uint32_t value = 7;
  uint8_t buffer[4];
  size_t count = 0;
  EXPECT_EQ(unbound.getSerialNumber(&value), aErrResource);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(unbound.routeToMe(1), aErrResource);
  EXPECT_EQ(unbound.getName(buffer, sizeof buffer, &count), aErrResource);
  EXPECT_EQ(unbound.sendPacket(8, 0, nullptr), aErrResource);
  EXPECT_EQ(unbound.awaitUEI32Val(1, &value, 10), aErrResource);
  EXPECT_EQ(unbound.drainUEI(1), aErrResource);
  // A module that is not connected: the Link's answer.
  Module module(2, false, 0);
  SystemClass system;
  system.init(&module, 0);
  EXPECT_EQ(system.getSerialNumber(&value), aErrConnection);
  EXPECT_EQ(system.getSerialNumber(nullptr), aErrParam);
}

// Module address 3 is refused with aErrPacket, and so is 0 after setModuleAddress, for a get, a
// set and drainUEI alike. Nothing reaches the wire.
TEST(Entity, BadModuleAddress) {
  tstest::PtyModule end(3);
  ASSERT_TRUE(end.connect());
  SystemClass system;
  system.init(&end.module, 0);
  uint32_t value = 0;
  EXPECT_EQ(system.getSerialNumber(&value), aErrPacket);
  EXPECT_EQ(system.drainUEI(9), aErrPacket);
  end.module.setModuleAddress(0);
  EXPECT_EQ(system.setUEI8(1, 1), aErrPacket);
  EXPECT_TRUE(end.quiet());
}

// Extends the entity fixture with an I2C bus on entity 0, set to speed 2 before each test.
class I2CExchange : public EntityExchange {
 protected:
  void SetUp() override {
    EntityExchange::SetUp();
    bus.init(&end.module, 0);
    ASSERT_EQ(bus.setSpeed(2), aErrNone);
  }
  I2CClass bus;
};

// A write takes at most 23 bytes; 24 gives aErrSize without sending anything.
TEST_F(I2CExchange, WriteLimitsAndStatus) {
  Bytes data(24, 0x5C);
  EXPECT_EQ(bus.write(0xAA, 24, data.data()), aErrSize);
  EXPECT_TRUE(end.quiet());

  auto full = Async([&] { return bus.write(0xAA, 23, data.data()); });
  // The request is command 0x08, index 0, bus address 0xAA, count 0x17 (23) and 0x02, then the
  // data, so the length is 5 + 23 = 28.
  Bytes request{0x02, 0x1C, 0x08, 0x00, 0xAA, 0x17, 0x02};
  request.insert(request.end(), data.begin(), data.begin() + 23);
  EXPECT_TRUE(end.expect(request));
  // The reply repeats the bus address and ends with a status byte, where 0x00 means success.
  end.send({0x02, 0x05, 0x08, 0x00, 0xAA, 0x00, 0x00});
  EXPECT_EQ(full.get(), aErrNone);

  struct {
    Bytes reply;
    aErr result;
  } const replies[] = {
      {{0x02, 0x05, 0x08, 0x00, 0xAA, 0x00, 0x80 | 28}, aErrInvalidEntity},
      {{0x02, 0x05, 0x08, 0x00, 0xAA, 0x00, 0x80}, aErrUnknown},
      {{0x02, 0x04, 0x08, 0x00, 0xAA, 0x00}, aErrPacket},
  };
  // The status byte decides the result: 0x80 with code 28 gives aErrInvalidEntity, 0x80 alone
  // gives aErrUnknown, and a reply without the status byte gives aErrPacket.
  for (const auto& r : replies) {
    auto probe = Async([&] { return bus.write(0xAA, 2, data.data()); });
    EXPECT_TRUE(end.expect({0x02, 0x07, 0x08, 0x00, 0xAA, 0x02, 0x02, 0x5C, 0x5C}));
    end.send(r.reply);
    EXPECT_EQ(probe.get(), r.result) << tstest::hex(r.reply);
  }
}

// A read goes out with bit 0 of the bus address set, so 0xA0 is sent as 0xA1. The reply's count
// byte decides how many bytes are copied: a count of 3 copies three of the four bytes carried and
// leaves buffer[3] at 0xEE.
TEST_F(I2CExchange, ReadCopiesWhatTheReplyCarries) {
  uint8_t buffer[8];
  memset(buffer, 0xEE, sizeof buffer);
  auto read = Async([&] { return bus.read(0xA0, 4, buffer); });
  EXPECT_TRUE(end.expect({0x02, 0x05, 0x08, 0x00, 0xA1, 0x04, 0x02}));
  // Byte 3 says three bytes came.
  end.send({0x02, 0x09, 0x08, 0x00, 0xA1, 0x03, 0x00, 0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(read.get(), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0x11, 0x22, 0x33, 0xEE, 0xEE}));

  // A reply that claims more than it carries gives what it carries.
  memset(buffer, 0xEE, sizeof buffer);
  // A count of 4 with only two bytes carried copies those two bytes, and the call still succeeds.
  auto shortReply = Async([&] { return bus.read(0xA0, 4, buffer); });
  EXPECT_TRUE(end.expect({0x02, 0x05, 0x08, 0x00, 0xA1, 0x04, 0x02}));
  end.send({0x02, 0x07, 0x08, 0x00, 0xA1, 0x04, 0x00, 0x11, 0x22});
  EXPECT_EQ(shortReply.get(), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x11, 0x22, 0xEE}));

  // 24 bytes is over the read limit and gives aErrSize; a null buffer gives aErrParam. Neither
  // sends anything.
  EXPECT_EQ(bus.read(0xA0, 24, buffer), aErrSize);
  EXPECT_EQ(bus.read(0xA0, 1, nullptr), aErrParam);
  EXPECT_TRUE(end.quiet());
}

TEST_F(I2CExchange, PullupAndSpeed) {
  // setPullup(true) sends command 0x08, index 0, then 0x01, 0x01; the reply ends with status 0x00.
  auto pullup = Async([&] { return bus.setPullup(true); });
  EXPECT_TRUE(end.expect({0x02, 0x04, 0x08, 0x00, 0x01, 0x01}));
  end.send({0x02, 0x05, 0x08, 0x00, 0x01, 0x00, 0x00});
  EXPECT_EQ(pullup.get(), aErrNone);

  // Speed 4 is refused and the earlier speed of 2 stays; 3 is accepted. A freshly initialised bus
  // starts at speed 0 and keeps the index it was given.
  EXPECT_EQ(bus.setSpeed(4), aErrParam);
  EXPECT_EQ(bus.getSpeed(), 2);
  EXPECT_EQ(bus.setSpeed(3), aErrNone);
  EXPECT_EQ(bus.getSpeed(), 3);
  I2CClass fresh;
  fresh.init(&end.module, 1);
  EXPECT_EQ(fresh.getSpeed(), 0);
  EXPECT_EQ(fresh.getIndex(), 1);
}

}  // namespace
