// The loader protocol client against a module played byte for byte at the
// far end of a serial line: every step's request and the answers that pass
// or fail it, block splitting into DATA, SUM and WRITE, the byte-array path,
// the bounds on repeated chunks and on the reboot wait, and reconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/UpdaterEntity.h"
#include "common/Log.h"
#include "support/PtyModule.h"
#include "support/RecordingDisplay.h"
#include "support/TcpListener.h"
#include "support/WaitUntil.h"

using tstest::Async;
using tstest::Bytes;

namespace {

using Clock = std::chrono::steady_clock;

// Exposes what the tests drive directly.
class Loader : public UpdaterEntity {
 public:
  using UpdaterEntity::_block_transfer;
  using UpdaterEntity::_reconnect;
  using UpdaterEntity::reboot_wait_ms;
  bool ueiData() const { return uei_data; }
};

// Records progress and spinner calls too.
class ProgressDisplay : public tstest::RecordingDisplay {
 public:
  void display_progress(bool on) override { bars.push_back(on); }
  void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
  void update_spinner(bool on, const char* label) override {
    (on ? spins : stops)++;
    labels.push_back(label ? label : "");
  }
  std::vector<bool> bars;
  std::vector<double> fractions;
  int spins = 0, stops = 0;
  std::vector<std::string> labels;
};

// Diagnostic lines of the given packages (package 0 lines always) into a
// temporary file while it lives.
class LogCapture {
 public:
  explicit LogCapture(uint32_t mask) : file(tmpfile()), saved(Log::fh.load()), savedMask(Log::package_bitmask.load()) {
    Log::SetOutput(file);
    Log::package_bitmask = mask;
  }
  ~LogCapture() {
    Log::SetOutput(saved);
    Log::package_bitmask = savedMask;
    if (file) fclose(file);
  }
  std::string text() {
    std::string out;
    if (!file) return out;
    fflush(file);
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
  }
  int count(const std::string& line) {
    const std::string all = text();
    int n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

 private:
  FILE* file;
  FILE* saved;
  uint32_t savedMask;
};

// A packet between the host and the module at address 2: address, count,
// data bytes.
Bytes wire(const Bytes& data) {
  Bytes p{0x02, static_cast<uint8_t>(data.size())};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes slice(const Bytes& b, size_t from, size_t count) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

uint32_t sum(const Bytes& b) {
  uint32_t s = 0;
  for (uint8_t v : b) s += v;
  return s;
}

// The SUM answer: status 0 and the checksum, most significant first.
Bytes sumAnswer(uint32_t s, uint8_t status = 0) {
  return {0x5F, 0x07, status, uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
}

class LoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(end.connect());
    loader.init(&end.module, 0, true, false);
  }
  // The next packet the host sends carries exactly these data bytes.
  testing::AssertionResult expect(const Bytes& data, int ms = 2000) { return end.expect(wire(data), ms); }
  void answer(const Bytes& data) { end.send(wire(data)); }
  // The DATA packets of one block's bytes, each answered with its count.
  void takeData(const Bytes& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 26) {
      size_t n = std::min<size_t>(26, bytes.size() - at);
      ASSERT_TRUE(expect(cat({0x5F, 0x01}, slice(bytes, at, n)))) << "chunk at " << at;
      answer({0x5F, 0x01, uint8_t(n)});
    }
  }

  tstest::PtyModule end;
  Loader loader;
};

// One step: its request and the module's answer.
struct StepCase {
  const char* name;
  std::function<aErr(Loader&, uint16_t& size)> call;
  Bytes request;  // data bytes the host must send (empty: nothing is sent)
  Bytes reply;    // data bytes the module answers (empty: it stays silent)
  aErr result;
  uint16_t size;  // block size after the call (starts as 0x1234)
};

TEST_F(LoaderTest, EachStepAsItGoesOnTheWire) {
  const Bytes block{0x10, 0x20, 0x30, 0x40, 0xAA, 0xBB};
  auto init = [](Loader& l, uint16_t&) { return l.LoaderInit(); };
  auto prepare = [&](Loader& l, uint16_t& size) { return l.TransferPrepare(block.data(), 6, 5, size); };
  auto write344 = [](Loader& l, uint16_t&) { return l.FirmwareWrite(344); };
  const StepCase cases[] = {
      {"INIT with the load base", init, {0x5F, 0x00}, {0x5F, 0x00, 0x10, 0x00, 0x00, 0x00}, aErrNone, 0x1234},
      {"INIT answered with 5 bytes", init, {0x5F, 0x00}, {0x5F, 0x00, 0x10, 0x00, 0x00}, aErrPacket, 0x1234},
      {"INIT unanswered", init, {0x5F, 0x00}, {}, aErrTimeout, 0x1234},
      {"PREPARE: flags and address, block size 256", prepare, {0x5F, 0x03, 0x05, 0x10, 0x20, 0x30, 0x40},
       {0x5F, 0x07, 0x00, 0x01, 0x00}, aErrNone, 256},
      {"PREPARE refused", prepare, {0x5F, 0x03, 0x05, 0x10, 0x20, 0x30, 0x40}, {0x5F, 0x07, 0x01, 0x01, 0x00},
       aErrInvalidOption, 0x1234},
      {"PREPARE answer without a size", prepare, {0x5F, 0x03, 0x05, 0x10, 0x20, 0x30, 0x40}, {0x5F, 0x07, 0x00},
       aErrInvalidOption, 0x1234},
      {"PREPARE unanswered", prepare, {0x5F, 0x03, 0x05, 0x10, 0x20, 0x30, 0x40}, {}, aErrTimeout, 0x1234},
      {"PREPARE of a block without room for its address",
       [&](Loader& l, uint16_t& size) { return l.TransferPrepare(block.data(), 3, 0, size); }, {}, {}, aErrParam,
       0x1234},
      {"WRITE of 344 bytes", write344, {0x5F, 0x05, 0x01, 0x58}, {0x5F, 0x07, 0x00}, aErrNone, 0x1234},
      {"WRITE refused", write344, {0x5F, 0x05, 0x01, 0x58}, {0x5F, 0x07, 0x0E}, aErrInvalidOption, 0x1234},
      {"WRITE unanswered", write344, {0x5F, 0x05, 0x01, 0x58}, {}, aErrInvalidOption, 0x1234},
      {"WRITE beyond 16 bits", [](Loader& l, uint16_t&) { return l.FirmwareWrite(0x10000); }, {}, {}, aErrParam,
       0x1234},
      {"LOAD answered", [](Loader& l, uint16_t&) { return l.LoaderStart(); }, {0x5F, 0x02}, {0x5F, 0x02}, aErrNone,
       0x1234},
      {"loader block without room for its address",
       [&](Loader& l, uint16_t&) { return l.LoaderTransfer(block.data(), 2); }, {}, {}, aErrParam, 0x1234},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound afresh: after an unanswered step the entity settles the loader
    // before its next request (see LateReplyIsNotTakenForTheNextStep).
    loader.init(&end.module, 0, true, false);
    uint16_t size = 0x1234;
    auto call = Async([&] { return c.call(loader, size); });
    if (!c.request.empty()) {
      EXPECT_TRUE(expect(c.request));
    }
    if (!c.reply.empty()) answer(c.reply);
    EXPECT_EQ(call.get(), c.result);
    EXPECT_EQ(size, c.size);
    EXPECT_TRUE(end.quiet(50));
  }
}

// 4 + 600 bytes at a block size of 256: written blocks of 256, 256 and 88,
// each as DATA packets of 26 with a shorter last one, SUM, WRITE.
TEST_F(LoaderTest, FirmwareBlockGoesInWrittenBlocksOfTheLoadersSize) {
  const Bytes image = pattern(600, 3);
  const Bytes payload = cat({0x00, 0x01, 0x00, 0x00}, image);
  ProgressDisplay display;
  auto call = Async([&] { return loader.FirmwareTransfer(payload.data(), uint32_t(payload.size()), 256, display); });
  size_t at = 0;
  for (size_t n : {256u, 256u, 88u}) {
    SCOPED_TRACE(at);
    const Bytes part = slice(image, at, n);
    size_t packets = 0;
    for (size_t i = 0; i < n; i += 26) {
      size_t k = std::min<size_t>(26, n - i);
      ASSERT_TRUE(expect(cat({0x5F, 0x01}, slice(part, i, k))));
      answer({0x5F, 0x01, uint8_t(k)});
      ++packets;
    }
    EXPECT_EQ(packets, n == 256 ? 10u : 4u);
    ASSERT_TRUE(expect({0x5F, 0x04}));
    answer(sumAnswer(sum(part)));
    ASSERT_TRUE(expect({0x5F, 0x05, uint8_t(n >> 8), uint8_t(n)}));
    answer({0x5F, 0x07, 0x00});
    at += n;
  }
  EXPECT_EQ(call.get(), aErrNone);
  EXPECT_TRUE(end.quiet());
  EXPECT_EQ(display.bars, (std::vector<bool>{true, false}));
  ASSERT_EQ(display.fractions.size(), 3u);
  EXPECT_DOUBLE_EQ(display.fractions[0], 260.0 / 604.0);
  EXPECT_DOUBLE_EQ(display.fractions[1], 516.0 / 604.0);
  EXPECT_DOUBLE_EQ(display.fractions[2], 1.0);

  // A loader that names no block size gets nothing sent, instead of a loop
  // that never ends.
  EXPECT_EQ(loader.FirmwareTransfer(payload.data(), uint32_t(payload.size()), 0, display), aErrParam);
  EXPECT_TRUE(end.quiet());
}

// How the block's sum is asked for and judged.
struct SumCase {
  const char* name;
  bool validate;
  Bytes reply;  // the SUM answer (empty: none; not asked without validation)
  aErr result;
  bool mismatchLogged;
};

TEST_F(LoaderTest, BlockSumIsComparedWithTheBytesSent) {
  const Bytes image = pattern(30, 9);
  const Bytes payload = cat({0x10, 0x00, 0x00, 0x00}, image);
  const uint32_t s = sum(image);
  const SumCase cases[] = {
      {"the right sum", true, sumAnswer(s), aErrNone, false},
      {"another sum", true, sumAnswer(s + 1), aErrInvalidOption, true},
      {"the right sum with an error status", true, sumAnswer(s, 3), aErrInvalidOption, true},
      {"a SUM answer too short for a sum", true, {0x5F, 0x07, 0x00}, aErrInvalidOption, true},
      {"no SUM answer", true, {}, aErrPacket, false},
      {"no validation: no SUM", false, {}, aErrNone, false},
  };
  for (const SumCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(0);
    loader.init(&end.module, 0, c.validate, false);
    auto call = Async([&] { return loader.LoaderTransfer(payload.data(), uint32_t(payload.size())); });
    takeData(image);
    if (c.validate) {
      EXPECT_TRUE(expect({0x5F, 0x04}));
      if (!c.reply.empty()) answer(c.reply);
    }
    EXPECT_EQ(call.get(), c.result);
    EXPECT_TRUE(end.quiet(50));
    EXPECT_EQ(log.count("NETWORK: Unable to validate transfer"), c.mismatchLogged ? 1 : 0) << log.text();
  }
}

// A chunk answered with a count other than its own is sent again, at most
// DATA_SENDS times in all.
struct RepeatCase {
  const char* name;
  std::vector<int> counts;  // answers to the sends of the one chunk (-1: none)
  aErr result;
};

TEST_F(LoaderTest, ChunkWithAWrongCountIsSentAgainWithinABound) {
  const Bytes image = pattern(26, 1);
  std::vector<int> neverRight(UpdaterEntity::DATA_SENDS, 25);
  std::vector<int> rightAtLast(UpdaterEntity::DATA_SENDS - 1, 0);
  rightAtLast.push_back(26);
  const RepeatCase cases[] = {
      {"one short, then taken", {25, 26}, aErrNone},
      {"taken at the last allowed send", rightAtLast, aErrNone},
      {"never taken", neverRight, aErrPacket},
      {"unanswered", {-1}, aErrPacket},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(0);
    loader.init(&end.module, 0, false, false);
    uint32_t blocks = 0;
    auto call = Async([&] { return loader._block_transfer(image.data(), uint32_t(image.size()), blocks); });
    for (int count : c.counts) {
      ASSERT_TRUE(expect(cat({0x5F, 0x01}, image)));
      if (count >= 0) answer({0x5F, 0x01, uint8_t(count)});
    }
    EXPECT_EQ(call.get(), c.result);
    EXPECT_TRUE(end.quiet(100));  // no further send, no SUM
    EXPECT_EQ(blocks, c.result == aErrNone ? 1u : 0u);
    EXPECT_EQ(log.count("giving up"), c.counts == neverRight ? 1 : 0) << log.text();
  }
}

// A reply that comes after the host stopped waiting for it is not taken for
// the next step's: the replies to PREPARE, SUM and WRITE all start 5F 07,
// and a DATA reply with another chunk's count would have the next chunk sent
// twice. Before its next request the host sends an echo and waits for it
// (the loader answers in order, so the late reply comes first), then drops
// the stale reply. Next here: a PREPARE (block size 256) and one DATA.
struct LateCase {
  const char* name;
  std::function<aErr(Loader&)> missed;        // the step whose reply comes late
  std::vector<std::pair<Bytes, Bytes>> steps;  // its requests and their answers; the last goes unanswered
  aErr missedResult;
  Bytes late;         // the reply that comes late
  bool echoAnswered;  // the loader answers the echo (else the host goes on after SETTLE_WAIT_MS)
};

TEST_F(LoaderTest, LateReplyIsNotTakenForTheNextStep) {
  const Bytes ten = pattern(10, 4), chunk = pattern(26, 5);
  const Bytes block = cat({0x00, 0x00, 0x10, 0x00}, ten);
  const Bytes prepareRequest{0x5F, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00};
  const LateCase cases[] = {
      {"SUM", [&](Loader& l) { return l.LoaderTransfer(block.data(), uint32_t(block.size())); },
       {{cat({0x5F, 0x01}, ten), {0x5F, 0x01, 10}}, {{0x5F, 0x04}, {}}}, aErrPacket, sumAnswer(sum(ten)), true},
      {"WRITE", [](Loader& l) { return l.FirmwareWrite(10); }, {{{0x5F, 0x05, 0x00, 0x0A}, {}}}, aErrInvalidOption,
       {0x5F, 0x07, 0x00}, true},
      {"PREPARE", [&](Loader& l) {
         uint16_t size = 0;
         return l.TransferPrepare(block.data(), uint32_t(block.size()), 0, size);
       },
       {{prepareRequest, {}}}, aErrTimeout, {0x5F, 0x07, 0x00, 0x10, 0x00}, true},
      {"DATA", [&](Loader& l) {
         uint32_t blocks = 0;
         return l._block_transfer(ten.data(), uint32_t(ten.size()), blocks);
       },
       {{cat({0x5F, 0x01}, ten), {}}}, aErrPacket, {0x5F, 0x01, 10}, true},
      {"SUM, echo unanswered", [&](Loader& l) { return l.LoaderTransfer(block.data(), uint32_t(block.size())); },
       {{cat({0x5F, 0x01}, ten), {0x5F, 0x01, 10}}, {{0x5F, 0x04}, {}}}, aErrPacket, sumAnswer(sum(ten)), false},
  };
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.name);
    loader.init(&end.module, 0, true, false);
    auto missed = Async([&] { return c.missed(loader); });
    for (const auto& [request, reply] : c.steps) {
      ASSERT_TRUE(expect(request));
      if (!reply.empty()) answer(reply);
    }
    ASSERT_EQ(missed.get(), c.missedResult);

    uint16_t size = 0;
    uint32_t blocks = 0;
    const auto start = Clock::now();
    auto next = Async([&] {
      aErr err = loader.TransferPrepare(block.data(), uint32_t(block.size()), 0, size);
      return err != aErrNone ? err : loader._block_transfer(chunk.data(), uint32_t(chunk.size()), blocks);
    });
    // The echo: address 2, six data bytes, 17 and the host's own five.
    const Bytes echo = end.read(8);
    ASSERT_EQ(echo.size(), 8u);
    EXPECT_EQ(slice(echo, 0, 3), (Bytes{0x02, 0x06, 0x17})) << tstest::hex(echo);
    answer(c.late);
    if (c.echoAnswered) end.send(echo);
    ASSERT_TRUE(expect(prepareRequest, int(UpdaterEntity::SETTLE_WAIT_MS) + 2000));
    answer({0x5F, 0x07, 0x00, 0x01, 0x00});
    ASSERT_TRUE(expect(cat({0x5F, 0x01}, chunk)));
    answer({0x5F, 0x01, 26});
    ASSERT_TRUE(expect({0x5F, 0x04}));
    answer(sumAnswer(sum(chunk)));
    EXPECT_EQ(next.get(), aErrNone);
    EXPECT_EQ(size, 256) << "the PREPARE's own answer";
    EXPECT_EQ(blocks, 1u) << "the chunk went once";
    EXPECT_TRUE(end.quiet(100));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!c.echoAnswered) {
      EXPECT_GE(ms, int(UpdaterEntity::SETTLE_WAIT_MS) - 100);
    } else {
      EXPECT_LT(ms, int(UpdaterEntity::SETTLE_WAIT_MS));
    }
  }
}

// The byte-array path: one train of 24-byte chunks with one answer, then
// SUM and WRITE as usual. The module's has-UEI answer decides.
TEST_F(LoaderTest, ByteArrayPathWhenTheModuleOffersIt) {
  const Bytes image = pattern(50, 5);
  const Bytes payload = cat({0x00, 0x00, 0x40, 0x00}, image);
  const Bytes hasUEI{0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80};
  ProgressDisplay display;

  // Refused (21, unimplemented): DATA packets as before.
  auto no = Async([&] { return loader.CheckUEIDataSupport(); });
  ASSERT_TRUE(expect(hasUEI));
  answer({0x49, 0x01, 0x5F, 0x0A, 0x00, 21});
  EXPECT_EQ(no.get(), aErrUnimplemented);
  EXPECT_FALSE(loader.ueiData());

  auto yes = Async([&] { return loader.CheckUEIDataSupport(); });
  ASSERT_TRUE(expect(hasUEI));
  answer({0x49, 0x01, 0x5F, 0x0A, 0x00, 0x00});
  EXPECT_EQ(yes.get(), aErrNone);
  EXPECT_TRUE(loader.ueiData());

  auto call = Async([&] { return loader.FirmwareTransfer(payload.data(), uint32_t(payload.size()), 256, display); });
  EXPECT_TRUE(expect(cat(cat({0x5F, 0x8A, 0x20}, slice(image, 0, 24)), {0x80})));
  EXPECT_TRUE(expect(cat(cat({0x5F, 0x8A, 0x20}, slice(image, 24, 24)), {0x81})));
  EXPECT_TRUE(expect(cat(cat({0x5F, 0x8A, 0x20}, slice(image, 48, 2)), {0x02})));
  answer({0x5F, 0xCA, 0x00});
  EXPECT_TRUE(expect({0x5F, 0x04}));
  answer(sumAnswer(sum(image)));
  EXPECT_TRUE(expect({0x5F, 0x05, 0x00, 50}));
  answer({0x5F, 0x07, 0x00});
  EXPECT_EQ(call.get(), aErrNone);
  EXPECT_TRUE(end.quiet());

  // The module refusing the train (24: a packet missing) fails the block
  // before any SUM.
  auto refused = Async([&] { return loader.FirmwareTransfer(payload.data(), uint32_t(payload.size()), 256, display); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(end.read(i < 2 ? 30 : 8).size() > 0);
  answer({0x5F, 0xCA, 0x80, 24});
  EXPECT_EQ(refused.get(), aErrPacket);
  EXPECT_TRUE(end.quiet());
}

// A whole block of 65535 bytes, 2731 packets, is far more than the link's
// outbound queue holds: the sender waits for room, and every packet reaches
// the module in order.
TEST_F(LoaderTest, WholeLargestBlockReachesTheModuleAsOneTrain) {
  const Bytes image = pattern(65535, 11);
  auto check = Async([&] { return loader.CheckUEIDataSupport(); });
  ASSERT_TRUE(expect({0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80}));
  answer({0x49, 0x01, 0x5F, 0x0A, 0x00, 0x00});
  ASSERT_EQ(check.get(), aErrNone);

  uint32_t blocks = 0;
  auto call = Async([&] { return loader._block_transfer(image.data(), uint32_t(image.size()), blocks); });
  Bytes received;
  size_t packets = 0;
  bool inOrder = true;
  for (size_t at = 0; at < image.size(); at += 24, ++packets) {
    const size_t n = std::min<size_t>(24, image.size() - at);
    Bytes got = end.read(n + 6, 5000);
    ASSERT_EQ(got.size(), n + 6) << "packet " << packets;
    const bool last = at + n == image.size();
    const uint8_t sequence = uint8_t((packets % 128) | (last ? 0 : 0x80));
    if (got[0] != 0x02 || got[1] != n + 4 || got[2] != 0x5F || got[3] != 0x8A || got[4] != 0x20 ||
        got.back() != sequence)
      inOrder = false;
    received.insert(received.end(), got.begin() + 5, got.end() - 1);
  }
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(packets, 2731u);
  EXPECT_TRUE(received == image);
  answer({0x5F, 0xCA, 0x00});
  ASSERT_TRUE(expect({0x5F, 0x04}));
  answer(sumAnswer(sum(image)));
  EXPECT_EQ(call.get(), aErrNone);
  EXPECT_EQ(blocks, 1u);
  EXPECT_TRUE(end.quiet());
}

// A module played over loopback TCP. Unlike a serial line, whose hang-up
// reads as silence, its link drops when the module resets the connection
// and stops listening, as a module does when it reboots.
struct TcpEnd {
  testing::AssertionResult connect() {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0x7E57FFFF;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.port = listener.port();
    if (aErr err = module.connectFromSpec(spec)) return testing::AssertionFailure() << "connect: " << err;
    if ((peer = listener.accept()) < 0) return testing::AssertionFailure() << "no connection";
    return expect({0xAF, 0x01, 0x01});
  }
  testing::AssertionResult expect(const Bytes& bytes) {
    std::string got = tstest::peerRead(peer, bytes.size());
    if (got == std::string(bytes.begin(), bytes.end())) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected " << tstest::hex(bytes) << "got "
                                       << tstest::hex(Bytes(got.begin(), got.end()));
  }
  void drop() {
    listener.stop();
    listener.reset(peer);
  }
  tstest::Listener listener;
  Corvanex::Tessarion::Module module{2, false, 0};
  int peer = -1;
};

// After REBOOT the spinner turns while the link stays up: not at all when
// the send failed, once with no_reboot_wait, until the link drops, and no
// longer than the bound (whether the module restarted is told afterwards by
// the build it answers with).
struct RebootCase {
  const char* name;
  bool noWait;
  bool drop;         // the module drops the link once REBOOT came
  bool connected;    // the link runs when REBOOT is sent
  uint32_t boundMs;  // the wait bound
  aErr result;
  int minSpins, maxSpins;
  int minMs, maxMs;  // how long the call takes
  bool boundLogged;
};

TEST(LoaderReboot, WaitsForTheLinkToDropWithinBounds) {
  const RebootCase cases[] = {
      {"link drops at once", false, true, true, UpdaterEntity::REBOOT_WAIT_MS, aErrNone, 1, 2, 200, 1500, false},
      {"no_reboot_wait on a link that stays", true, false, true, UpdaterEntity::REBOOT_WAIT_MS, aErrNone, 1, 1, 200,
       1000, false},
      {"link that stays, bound reached", false, false, true, 700, aErrNone, 2, 4, 700, 2000, true},
      {"send fails: no wait", false, false, false, UpdaterEntity::REBOOT_WAIT_MS, aErrConnection, 0, 0, 0, 500,
       false},
  };
  for (const RebootCase& c : cases) {
    SCOPED_TRACE(c.name);
    TcpEnd end;
    ASSERT_TRUE(end.connect());
    if (!c.connected) end.module.disconnect();
    Loader loader;
    loader.init(&end.module, 0, true, c.noWait);
    loader.reboot_wait_ms = c.boundMs;
    ProgressDisplay display;
    LogCapture log(DEBUG_Network_FIRM);
    const auto start = Clock::now();
    auto call = Async([&] { return loader.LoaderReboot(display); });
    if (c.connected) {
      EXPECT_TRUE(end.expect(wire({0x5F, 0x06})));
    }
    if (c.drop) end.drop();
    EXPECT_EQ(call.get(), c.result);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    EXPECT_GE(display.spins, c.minSpins);
    EXPECT_LE(display.spins, c.maxSpins);
    EXPECT_EQ(display.stops, 1);
    EXPECT_EQ(display.labels.back(), "Verifying Update");
    EXPECT_EQ(log.count("ms after REBOOT."), c.boundLogged ? 1 : 0)
        << log.text();
    EXPECT_EQ(end.module.isConnected(), c.connected && !c.drop);
  }
}

// An unanswered LOAD means the module is restarting: the host reconnects
// (the link is made again: route release, route request) and waits for the
// answer once more.
TEST_F(LoaderTest, UnansweredLoadReconnectsAndWaitsOnceMore) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered after the reconnection" : "never answered");
    auto call = Async([&] { return loader.LoaderStart(); });
    ASSERT_TRUE(expect({0x5F, 0x02}));
    EXPECT_TRUE(end.expect({0xAF, 0x01, 0x00}, 3000));
    EXPECT_TRUE(end.expect({0xAF, 0x01, 0x01}, 3000));
    if (answered) answer({0x5F, 0x02});
    EXPECT_EQ(call.get(), answered ? aErrNone : aErrTimeout);
    EXPECT_TRUE(end.module.isConnected());
    EXPECT_TRUE(end.quiet(50));
  }
}

// A module that never comes back: five attempts from the stored specifier,
// five by the default serial number, the delay after each.
TEST_F(LoaderTest, ReconnectionGivesUpAfterTenAttempts) {
  LogCapture log(DEBUG_Network2);
  end.pty.closeMaster();
  const auto start = Clock::now();
  EXPECT_NE(loader._reconnect(20), aErrNone);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(ms, 10 * 20);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(log.count("NETWORK: Attempting to reconnect. Attempt: "), 5) << log.text();
  EXPECT_EQ(log.count("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: "), 5) << log.text();
  EXPECT_EQ(log.count("Attempt: 5 of 5"), 2);
  EXPECT_EQ(log.count("NETWORK: Couldn't reconnect to device delaying: 20 ms"), 10);
  EXPECT_EQ(log.count("NETWORK: Reconnected to device"), 0);
  EXPECT_FALSE(end.module.isConnected());
}

TEST_F(LoaderTest, ReconnectionToAModuleThatIsThereTakesOneAttempt) {
  LogCapture log(DEBUG_Network2);
  EXPECT_EQ(loader._reconnect(20), aErrNone);
  EXPECT_TRUE(end.expect({0xAF, 0x01, 0x00}));
  EXPECT_TRUE(end.expect({0xAF, 0x01, 0x01}));
  EXPECT_TRUE(end.module.isConnected());
  EXPECT_EQ(log.count("Attempt: "), 1) << log.text();
  EXPECT_EQ(log.count("NETWORK: Reconnected to device"), 1);
}

// Pooled packets follow the module's protocol features (system option 45).
struct PooledCase {
  const char* name;
  Bytes reply;  // the system entity's answer (empty: none)
  aErr result;
};

TEST_F(LoaderTest, PooledPacketsFollowTheProtocolFeatures) {
  const PooledCase cases[] = {
      {"feature bit 31", {0x03, 0x2D, 0x00, 0x80, 0x00, 0x00, 0x01}, aErrNone},
      {"without bit 31", {0x03, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x01}, aErrNone},
      {"option refused", {0x03, 0x2D, 0x80, 29}, aErrInvalidOption},
      {"unanswered", {}, aErrTimeout},
  };
  for (const PooledCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Async([&] { return loader.CheckPooledPacketsSupport(); });
    EXPECT_TRUE(expect({0x03, 0x6D, 0x20}));
    if (!c.reply.empty()) answer(c.reply);
    EXPECT_EQ(call.get(), c.result);
  }
  // With pooled packets on the steps still go out as before.
  auto init = Async([&] { return loader.LoaderInit(); });
  EXPECT_TRUE(expect({0x5F, 0x00}));
  answer({0x5F, 0x00, 0x10, 0x00, 0x00, 0x00});
  EXPECT_EQ(init.get(), aErrNone);
}

TEST(LoaderUnbound, StepsWithoutAModuleFail) {
  Loader loader;
  loader.init(nullptr, 0, true, false);
  ProgressDisplay display;
  uint16_t size = 0;
  const uint8_t block[8] = {};
  EXPECT_EQ(loader.LoaderInit(), aErrResource);
  EXPECT_EQ(loader.TransferPrepare(block, 8, 0, size), aErrResource);
  EXPECT_EQ(loader.CheckUEIDataSupport(), aErrResource);
  EXPECT_EQ(loader.CheckPooledPacketsSupport(), aErrResource);
  EXPECT_EQ(loader._reconnect(1), aErrResource);
  EXPECT_EQ(loader.LoaderReboot(display), aErrResource);
  EXPECT_EQ(display.spins, 0);
}

}  // namespace
