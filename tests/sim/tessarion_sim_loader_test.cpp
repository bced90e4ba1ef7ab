// tessarion-sim's loader (command 0x5F) spoken to over raw TCP, byte by
// byte: the block exchange and its flash, the byte-array path, LOAD and
// REBOOT restarts as a socket sees them, the faults, and the identity a
// marked image gives the module after a reboot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/SimConnection.h"
#include "store/BirdFile.h"
#include "support/BirdFixture.h"
#include "support/Process.h"
#include "support/TessarionSim.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tstest::SimConnection;

namespace {

// A request packet to the module at address 2, and its replies.
Bytes packet(const Bytes& data) {
  // Lays out a request as the module address (always 2 here), a byte holding the data length, then
  // the data. For example, `{0x5F, 0x02}` becomes `{0x02, 0x02, 0x5F, 0x02}`, which is why kLoad
  // is read back with `read(4)`. A payload longer than 255 bytes would lose the high bits of its
  // length byte.
  Bytes p(data.size() + 2);
  p[0] = 0x02;
  p[1] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), p.begin() + 2);
  return p;
}
// Most significant byte first: 0x20000000 gives `{0x20, 0x00, 0x00, 0x00}`, the form the INIT
// reply takes further down.
Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
// The same packet to (or from) another module address.
Bytes to(std::uint8_t address, Bytes p) {
  // Only the first byte changes, so any packet built here for address 2 can be sent to, or
  // expected from, the routed module at address 4.
  p[0] = address;
  return p;
}
// `a` is taken by value, so the caller's vector is left unchanged and the joined copy is returned.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// kSync is raw bytes rather than a `packet()`, and its answer is checked as these exact two bytes.
const Bytes kSync{0xAD, 0x00};
const Bytes kSyncAnswer{0x02, 0x00};
// Each loader request is command 0x5F followed by a sub-command byte. The sub-command is 0x00 for
// INIT, 0x02 for LOAD, 0x04 for SUM and 0x06 for REBOOT.
const Bytes kInit = packet({0x5F, 0x00});
const Bytes kLoad = packet({0x5F, 0x02});
const Bytes kSum = packet({0x5F, 0x04});
const Bytes kReboot = packet({0x5F, 0x06});
const Bytes kBuildQuery = packet({0x49, 0xFF});
const Bytes kVersionGet = packet({0x03, 0x47, 0x20});  // system entity, option 7
// The reply to kVersionGet is 0x03, 0x07, 0x00 followed by the four-byte word, nine bytes in all,
// so it is read with `read(9)`.
Bytes versionReply(std::uint32_t word) { return packet(cat({0x03, 0x07, 0x00}, be32(word))); }
// PREPARE is a nine-byte packet: sub-command 0x03, the flags byte, then the block address most
// significant byte first. Its reply (`prepared`) is seven bytes and carries the block size in two
// bytes.
Bytes prepare(std::uint8_t flags, std::uint32_t address) { return packet(cat({0x5F, 0x03, flags}, be32(address))); }
Bytes dataPacket(const Bytes& chunk) { return packet(cat({0x5F, 0x01}, chunk)); }
// The count goes out as two bytes, high byte first, so 8192 is sent as 0x20, 0x00. Counts above
// 65535 cannot be expressed.
Bytes write(std::size_t count) { return packet({0x5F, 0x05, std::uint8_t(count >> 8), std::uint8_t(count)}); }
// Every loader status reply is 0x5F, 0x07 and one code byte, five bytes in all. Code 0 is what
// each accepted WRITE gets in these tests.
Bytes status(std::uint8_t code) { return packet({0x5F, 0x07, code}); }
Bytes prepared(std::uint16_t blockSize) { return packet({0x5F, 0x07, 0x00, std::uint8_t(blockSize >> 8), std::uint8_t(blockSize)}); }
// The accepted count fits one byte, which is enough because `sendData` never sends more than 26
// bytes at once.
Bytes dataTaken(std::size_t n) { return packet({0x5F, 0x01, std::uint8_t(n)}); }
Bytes sumReply(std::uint32_t sum) { return packet(cat({0x5F, 0x07, 0x00}, be32(sum))); }
Bytes buildReply(std::uint32_t build) { return packet(cat({0x49, 0xFF}, be32(build))); }
// Adds the bytes into an unsigned 32-bit total that wraps on overflow. For example, `{1, 2, 255}`
// gives 258. The SUM replies in these tests are compared against this value.
std::uint32_t byteSum(const Bytes& b) {
  std::uint32_t s = 0;
  for (std::uint8_t x : b) s += x;
  return s;
}

// A whole block as one byte-array set of option 10: 24 bytes a packet, the
// sequence byte last (0x80 while more follow, numbers wrapping after 127).
std::vector<Bytes> ueiTrain(const Bytes& bytes) {
  // Each packet carries a payload of 3 header bytes, up to 24 data bytes and the sequence byte, so
  // a full packet is 30 bytes on the wire.
  std::vector<Bytes> train;
  std::size_t at = 0;
  // A do-while loop, so even an empty input yields one packet, holding only the header and
  // sequence byte 0.
  do {
    const std::size_t n = std::min<std::size_t>(24, bytes.size() - at);
    Bytes d{0x5F, 0x8A, 0x20};
    d.insert(d.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    // Takes the packet index modulo 128 and sets the high bit if data is still left. For 5000
    // bytes there are 209 packets (208 × 24 = 4992, leaving 8 for the last). The 129th packet's
    // number wraps to 0, and the last packet carries 208 & 0x7F = 80 with the high bit clear.
    d.push_back(std::uint8_t((at < bytes.size() ? 0x80 : 0) | (train.size() & 0x7F)));
    train.push_back(packet(d));
  } while (at < bytes.size());
  return train;
}
// The single reply that closes a completed train; the byte-array test expects it once for 209
// packets.
const Bytes kUeiDone = packet({0x5F, 0xCA, 0x00});

// Byte i is seed + 7i + i/256, truncated to 8 bits; seed 3 starts 3, 10, 17. Different seeds give
// different contents, so a block written to the wrong address shows up in the state file.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

// Sends the bytes as DATA packets of 26 (the last shorter), each answered
// with its count.
void sendData(SimConnection& c, const Bytes& bytes, std::uint8_t module = 2) {
  // Steps through in 26-byte strides, so 64 bytes go as 26, 26 and 12. An empty input sends
  // nothing.
  for (std::size_t at = 0; at < bytes.size(); at += 26) {
    Bytes chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 26)));
    c.send(to(module, dataPacket(chunk)));
    // In a void helper, ASSERT_EQ only returns from `sendData`. Callers therefore wrap it in
    // ASSERT_NO_FATAL_FAILURE so that a failure stops the test.
    ASSERT_EQ(c.read(5), to(module, dataTaken(chunk.size()))) << "at " << at;
  }
}

// A firmware block as the updater sends it: PREPARE, then per block size
// DATA, SUM and WRITE.
void sendFirmwareBlock(SimConnection& c, std::uint8_t flags, std::uint32_t address, const Bytes& image,
                       std::uint16_t blockSize, std::uint8_t module = 2) {
  // The PREPARE reply must carry `blockSize`, so the caller has to pass the block size the
  // simulator was started with. Without `--block-size`, the tests expect 4096.
  c.send(to(module, prepare(flags, address)));
  ASSERT_EQ(c.read(7), to(module, prepared(blockSize)));
  // Each part is summed on its own, because the expected SUM covers only the bytes since that part
  // began. With 100 bytes and a block size of 64, the parts are 64 and 36 bytes, and the second is
  // written at address + 64.
  for (std::size_t at = 0; at < image.size(); at += blockSize) {
    Bytes part(image.begin() + static_cast<std::ptrdiff_t>(at),
               image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + blockSize)));
    ASSERT_NO_FATAL_FAILURE(sendData(c, part, module));
    c.send(to(module, kSum));
    ASSERT_EQ(c.read(9), to(module, sumReply(byteSum(part))));
    c.send(to(module, write(part.size())));
    ASSERT_EQ(c.read(5), to(module, status(0)));
  }
}

// The state file the simulator writes on request.
struct State {
  std::map<std::string, std::string> identity;              // serial, build, version, running
  // Each region name maps start addresses to the bytes stored there. `std::map` keeps the ranges
  // in address order, which makes whole-map comparisons possible.
  std::map<std::string, std::map<std::uint32_t, Bytes>> regions;  // flash, loader-held, loader-started
};

// Each line starts with a key. The three region keys are followed by a hex address, a decimal
// length and the bytes as hex. Any other key is an identity field whose first following token is
// its value.
State readState(const std::string& path) {
  State s;
  std::istringstream in(tstest::readFile(path));
  std::string key, line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    l >> key;
    if (key == "flash" || key == "loader-held" || key == "loader-started") {
      std::string address, hex;
      std::size_t length = 0;
      l >> address >> length >> hex;
      Bytes bytes;
      // Reads hex two digits at a time; an odd trailing digit is ignored. `std::stoul` throws on a
      // non-hex pair, which fails the test.
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
      // Catches a truncated or padded hex string. The message shows only the first 60 characters
      // of the line, because data lines can be very long.
      EXPECT_EQ(bytes.size(), length) << line.substr(0, 60);
      // The address is parsed as hex. A second line for the same region and address replaces the
      // earlier bytes.
      s.regions[key][std::uint32_t(std::stoul(address, nullptr, 16))] = bytes;
    } else {
      // Only one token is kept, so any further words on an identity line are dropped.
      l >> s.identity[key];
    }
  }
  return s;
}

// Heartbeats are turned off (0 ms) and a module restart takes 300 ms. The caller's arguments come
// after these defaults.
tstest::TessarionSim startSim(std::vector<std::string> args) {
  tstest::SimOptions o;
  o.args = {"--heartbeat-ms", "0", "--restart-ms", "300"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return tstest::TessarionSim(o);
}

// Connects once the simulator is back from a restart ("listening again").
bool waitBack(const tstest::TessarionSim& sim, std::size_t times) {
  // The count is cumulative over the simulator's life. A test that restarts twice must wait for 2,
  // not for 1 again, which is why the marked-image test passes 2.
  return sim.waitForCount("listening again", times, 3000ms);
}

}  // namespace

TEST(TessarionSimLoader, BlockExchangeWritesFlashAndRebootResetsTheLink) {
  tstest::TempDir dir;
  // The INIT reply echoes the load base as four bytes, most significant first, and a block size of
  // 64 forces the 100-byte image into two blocks.
  auto sim = startSim({"--load-base", "0x20000000", "--block-size", "64"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(c.ok());
  c.send(kInit);
  EXPECT_EQ(c.read(8), packet({0x5F, 0x00, 0x20, 0x00, 0x00, 0x00}));
  // 100 bytes in blocks of 64: DATA 26, 26, 12 and then 26, 10, each block
  // summed and written where the last one ended.
  const Bytes image = pattern(100, 3);
  // The flags value 2 is passed through unchanged in PREPARE. The image lands in two blocks, at
  // 0x100 (64 bytes) and 0x140 (36 bytes).
  ASSERT_NO_FATAL_FAILURE(sendFirmwareBlock(c, 2, 0x100, image, 64));
  EXPECT_EQ(sim.count("loader data 26"), 3u);
  // 0x140 = 0x100 + 64, so the second block is written straight after the first. The test also
  // fixes where its write line falls in the output relative to the first block's.
  EXPECT_EQ(sim.lineOf("loader write 0x00000140 36"), sim.lineOf("loader write 0x00000100 64") + 4);
  // The `state PATH` control command makes the simulator write the state file that `readState`
  // parses, and answers "ok".
  ASSERT_EQ(sim.control("state " + dir.file("s")), "ok");
  State s = readState(dir.file("s"));
  EXPECT_EQ(s.regions["flash"], (std::map<std::uint32_t, Bytes>{{0x100, image}}));
  EXPECT_EQ(s.identity["running"], "firmware");

  // REBOOT has no reply: the module resets the link and is away a while.
  c.send(kReboot);
  // After REBOOT the link is reset with no bytes sent first. While the module is away, a new TCP
  // connection is refused.
  EXPECT_EQ(c.awaitEnd(), SimConnection::End::Reset);
  EXPECT_TRUE(c.read(1, 10ms).empty());
  EXPECT_FALSE(SimConnection::tcp("127.0.0.1", sim.tcpPort()).ok());
  ASSERT_TRUE(waitBack(sim, 1)) << sim.out();
  SimConnection again = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  again.send(kBuildQuery);
  // An image without an identity record leaves the module as it was.
  EXPECT_EQ(again.read(8), buildReply(1000));
  EXPECT_EQ(sim.count("running firmware without an image id"), 1u) << sim.out();
}

TEST(TessarionSimLoader, BadRequestsGetErrorStatusesAndChangeNothing) {
  tstest::TempDir dir;
  auto sim = startSim({"--uei-data"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  const Bytes ten = pattern(10, 1);
  // A 60-byte block becomes three packets (24, 24 and 12 bytes), so dropping `train[1]` leaves a
  // gap in the sequence.
  const std::vector<Bytes> train = ueiTrain(pattern(60, 2));
  struct Step {
    Bytes request;
    Bytes reply;  // none for a packet inside a train
  };
  // All cases run one after another on the same connection and module. Order matters: "WRITE after
  // a refused one" sends no PREPARE and relies on what the case before it left. A step with an
  // empty reply sends without reading. After each case, 50 ms of silence confirms that no extra
  // reply arrived.
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"DATA before PREPARE", {{dataPacket(ten), dataTaken(0)}}},
      {"SUM before PREPARE", {{kSum, packet({0x5F, 0x07, 7, 0, 0, 0, 0})}}},
      {"WRITE before PREPARE", {{write(10), status(7)}}},
      {"short PREPARE", {{packet({0x5F, 0x03, 0x00, 0x01}), packet({0x5F, 0x07, 27, 0, 0})}}},
      {"short WRITE", {{packet({0x5F, 0x05, 0x00}), status(27)}}},
      {"WRITE of another count", {{prepare(0, 0), prepared(4096)}, {dataPacket(ten), dataTaken(10)}, {write(11), status(14)}}},
      {"WRITE after a refused one", {{write(10), status(14)}}},
      {"WRITE of nothing", {{prepare(0, 0), prepared(4096)}, {write(0), status(14)}}},
      {"WRITE past the address space",
       {{prepare(0, 0xFFFFFFF8), prepared(4096)}, {dataPacket(ten), dataTaken(10)}, {write(10), status(13)}}},
      {"train with a missing packet",
       {{prepare(0, 0), prepared(4096)}, {train[0], {}}, {train[2], packet({0x5F, 0xCA, 0x80, 24})}}},
      {"train of another option", {{packet({0x5F, 0x8B, 0x20, 0x01, 0x00}), packet({0x5F, 0xCB, 0x80, 29})}}},
      {"unknown sub-command", {{packet({0x5F, 0x09}), {}}}},
  };
  for (const Case& k : cases) {
    for (const Step& step : k.steps) {
      c.send(step.request);
      if (!step.reply.empty()) {
        EXPECT_EQ(c.read(step.reply.size()), step.reply) << k.what;
      }
    }
    EXPECT_TRUE(c.read(1, 50ms).empty()) << k.what << ": nothing more";
  }
  // A block may not outgrow 64 KiB: the DATA that would is not taken.
  c.send(prepare(0, 0));
  // This PREPARE opens a fresh block, so the 64 KiB limit is counted from zero here.
  ASSERT_EQ(c.read(7), prepared(4096));
  // Sends 65530 bytes, as 2520 packets of 26 and a final packet of 10. Seven more bytes would make
  // 65537, one past the limit, so they are refused with a count of 0. Six more make exactly 65536
  // and are taken.
  ASSERT_NO_FATAL_FAILURE(sendData(c, Bytes(65536 - 6, 0x11)));
  c.send(dataPacket(Bytes(7, 0x22)));
  EXPECT_EQ(c.read(5), dataTaken(0));
  c.send(dataPacket(Bytes(6, 0x22)));
  EXPECT_EQ(c.read(5), dataTaken(6));

  // Nothing reached the flash, and the module still answers.
  ASSERT_EQ(sim.control("state " + dir.file("s")), "ok");
  // No case in the list reached the flash. Even the 64 KiB block was never written.
  EXPECT_TRUE(readState(dir.file("s")).regions["flash"].empty());
  c.send(kSync);
  EXPECT_EQ(c.read(2), kSyncAnswer);
  EXPECT_TRUE(sim.process().running());
}

TEST(TessarionSimLoader, ByteArrayPathTakesAWholeBlockInOneTrain) {
  tstest::TempDir dir;
  // An information query (0x49, 0x01) about option 10 of command 0x5F. Its last reply byte is 28
  // when byte-array data is not offered and 0x00 when it is.
  const Bytes hasDataUEI = packet({0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80});
  {
    // Not offered unless asked for: the information query says so, and the
    // UEI is refused.
    auto plain = startSim({});
    // This simulator runs without `--uei-data`, so both the query and the first train packet get
    // their refusal answers.
    SimConnection c = SimConnection::tcp("127.0.0.1", plain.tcpPort());
    c.send(hasDataUEI);
    EXPECT_EQ(c.read(8), packet({0x49, 0x01, 0x5F, 0x0A, 0x00, 28}));
    c.send(ueiTrain(Bytes(5, 1))[0]);
    EXPECT_EQ(c.read(6), packet({0x5F, 0xCA, 0x80, 21}));
  }
  auto sim = startSim({"--uei-data", "--block-size", "8192"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  c.send(hasDataUEI);
  EXPECT_EQ(c.read(8), packet({0x49, 0x01, 0x5F, 0x0A, 0x00, 0x00}));
  // 5000 bytes: 209 packets, so the sequence numbers wrap; one reply.
  const Bytes block = pattern(5000, 9);
  // PREPARE with flags 1 at 0x8000, on a simulator whose block size (8192) is large enough for the
  // whole 5000-byte block.
  c.send(prepare(1, 0x8000));
  ASSERT_EQ(c.read(7), prepared(8192));
  const std::vector<Bytes> train = ueiTrain(block);
  // 5000 bytes at 24 per packet round up to 209 packets.
  ASSERT_EQ(train.size(), 209u);
  Bytes all;
  for (const Bytes& p : train) all = cat(all, p);
  // The whole train goes out in one send, so the simulator must split the packets apart from a
  // single stream. It answers once, after the last packet.
  c.send(all);
  EXPECT_EQ(c.read(kUeiDone.size()), kUeiDone);
  EXPECT_TRUE(c.read(1, 150ms).empty()) << "one reply to the train";
  c.send(kSum);
  // SUM and WRITE then cover the entire 5000-byte block, exactly as if it had arrived as DATA
  // packets.
  EXPECT_EQ(c.read(9), sumReply(byteSum(block)));
  c.send(write(block.size()));
  EXPECT_EQ(c.read(5), status(0));
  ASSERT_EQ(sim.control("state " + dir.file("s")), "ok");
  EXPECT_EQ(readState(dir.file("s")).regions["flash"], (std::map<std::uint32_t, Bytes>{{0x8000, block}}));
}

TEST(TessarionSimLoader, LoadRestartsIntoTheLoaderAnsweringBeforeAfterOrNever) {
  struct Case {
    const char* mode;
    bool replyBefore;
    bool replyAfter;
  } cases[] = {{"before", true, false}, {"after", false, true}, {"none", false, false}};
  // Each mode starts its own simulator with `--state-file`, so the state is written by the
  // simulator itself and no control command is needed.
  const Bytes loaderCode = pattern(30, 5);
  for (const Case& k : cases) {
    tstest::TempDir dir;
    auto sim = startSim({"--load-reply", k.mode, "--state-file", dir.file("s")});
    ASSERT_TRUE(sim.ready()) << sim.out();
    {
      SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
      c.send(kInit);
      // The INIT reply is read only to clear it from the stream; its contents are not checked.
      c.read(8);
      c.send(prepare(0, 0x10000000));
      ASSERT_EQ(c.read(7), prepared(4096)) << k.mode;
      ASSERT_NO_FATAL_FAILURE(sendData(c, loaderCode));
      c.send(kSum);
      ASSERT_EQ(c.read(9), sumReply(byteSum(loaderCode)));
      c.send(kLoad);
      // The loader code is summed but never written. LOAD takes the place of WRITE. Only in
      // "before" mode does the LOAD echo arrive before the reset; otherwise no bytes are expected.
      EXPECT_EQ(c.read(4), k.replyBefore ? kLoad : Bytes{}) << k.mode;
      EXPECT_EQ(c.awaitEnd(), SimConnection::End::Reset) << k.mode;
    }
    ASSERT_TRUE(waitBack(sim, 1)) << sim.out();
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send(kSync);
    // In "after" mode, the LOAD echo comes on the new connection right after the sync answer, so
    // six bytes are read instead of two.
    EXPECT_EQ(c.read(k.replyAfter ? 6 : 2), k.replyAfter ? cat(kSyncAnswer, kLoad) : kSyncAnswer) << k.mode;
    EXPECT_TRUE(c.read(1, 150ms).empty()) << k.mode;
    // The loader code was held, never written, and now runs.
    State s = readState(dir.file("s"));
    // The module now runs the loader, and the 30 bytes are recorded as started at 0x10000000, not
    // as flash.
    EXPECT_EQ(s.identity["running"], "loader") << k.mode;
    EXPECT_EQ(s.regions["loader-started"], (std::map<std::uint32_t, Bytes>{{0x10000000, loaderCode}})) << k.mode;
    EXPECT_TRUE(s.regions["flash"].empty()) << k.mode;
  }
}

TEST(TessarionSimLoader, RestartIsAResetOrAnOrderlyCloseThatKeepsListening) {
  // Close style ends the link with an orderly close and keeps the listening socket open during the
  // restart, unlike reset style.
  auto sim = startSim({"--restart-style", "close"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  {
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send(kReboot);
    EXPECT_EQ(c.awaitEnd(), SimConnection::End::Orderly);
  }
  // Still listening: a host connects at once, but is answered only once the
  // module is back.
  SimConnection early = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  // The connection is accepted while the module is away, but the sync stays unanswered until
  // "accepting again" appears.
  ASSERT_TRUE(early.ok());
  early.send(kSync);
  EXPECT_TRUE(early.read(2, 100ms).empty());
  ASSERT_TRUE(sim.waitForCount("accepting again", 1, 3000ms)) << sim.out();
  EXPECT_EQ(early.read(2), kSyncAnswer);

  // The style is switched at run time. The REBOOT is then sent on the `early` connection, which by
  // now is answered normally.
  EXPECT_EQ(sim.control("restart-style reset"), "ok");
  early.send(kReboot);
  EXPECT_EQ(early.awaitEnd(), SimConnection::End::Reset);
  EXPECT_FALSE(SimConnection::tcp("127.0.0.1", sim.tcpPort()).ok());
  ASSERT_TRUE(waitBack(sim, 1)) << sim.out();
  // "fin" is rejected with the usage text; the start-up argument check refuses it in the same way.
  EXPECT_EQ(sim.control("restart-style fin"), "error usage: restart-style reset|close");
}

TEST(TessarionSimLoader, FaultFlagsFireAsToldAndPrintAnEvent) {
  const Bytes a = pattern(26, 1), b = pattern(26, 2);
  {
    // With `--bad-data-count 2`, the second DATA is answered with one less than it carried, and
    // its bytes are not kept.
    auto sim = startSim({"--bad-data-count", "2"});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send(prepare(0, 0));
    c.read(7);
    c.send(dataPacket(a));
    EXPECT_EQ(c.read(5), dataTaken(26));
    c.send(dataPacket(b));
    // The host resends the same 26 bytes. Only that one packet is affected, so the resend gets the
    // full count.
    EXPECT_EQ(c.read(5), dataTaken(25)) << "the second DATA";
    c.send(dataPacket(b));
    EXPECT_EQ(c.read(5), dataTaken(26)) << "once";
    c.send(kSum);
    // The SUM covers `a` and the single accepted copy of `b`, which shows that the refused chunk
    // left nothing behind.
    EXPECT_EQ(c.read(9), sumReply(byteSum(a) + byteSum(b))) << "the refused chunk is not counted";
    EXPECT_EQ(sim.count("fault data count 26 answered 25"), 1u);
  }
  struct SumCase {
    const char* mode;
    std::size_t wrong;  // of the four SUMs below
  } sums[] = {{"once", 1}, {"2", 2}, {"always", 4}};
  // Each mode sets how many of the first SUMs come back one too high: one for "once", two for "2",
  // all four for "always". The data does not change between SUMs.
  for (const SumCase& k : sums) {
    auto sim = startSim({"--bad-sum", k.mode});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send(prepare(0, 0));
    c.read(7);
    c.send(dataPacket(a));
    c.read(5);
    for (std::size_t i = 0; i < 4; ++i) {
      c.send(kSum);
      EXPECT_EQ(c.read(9), sumReply(byteSum(a) + (i < k.wrong ? 1 : 0))) << k.mode << " SUM " << i;
    }
    EXPECT_EQ(sim.count("fault sum"), k.wrong) << k.mode;
  }
  {
    // `--mute-prepare 2` silences only the second PREPARE. The first and third are answered as
    // usual.
    auto sim = startSim({"--mute-prepare", "2"});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send(prepare(0, 0));
    EXPECT_EQ(c.read(7), prepared(4096));
    c.send(prepare(0, 0x40));
    EXPECT_TRUE(c.read(1, 300ms).empty()) << "the second PREPARE is not answered";
    // ...but it was taken: the block goes to its address.
    c.send(dataPacket(a));
    // The silent PREPARE still opened a block at 0x40, and the WRITE here succeeds without a SUM
    // before it.
    EXPECT_EQ(c.read(5), dataTaken(26));
    c.send(write(26));
    EXPECT_EQ(c.read(5), status(0));
    EXPECT_EQ(sim.count("loader write 0x00000040 26"), 1u);
    c.send(prepare(0, 0x80));
    EXPECT_EQ(c.read(7), prepared(4096));
    EXPECT_EQ(sim.count("fault prepare 0x00000040 unanswered"), 1u);
  }
  {
    // The drop comes only in the firmware stage, once the new loader runs.
    auto sim = startSim({"--drop-in-firmware", "2"});
    {
      // The first stage loads a loader with LOAD. Without `--load-reply`, the echo comes before
      // the link goes down, and the test then waits for the module to come back.
      SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
      c.send(prepare(0, 0x10000000));
      c.read(7);
      ASSERT_NO_FATAL_FAILURE(sendData(c, pattern(60, 3)));
      c.send(kLoad);
      EXPECT_EQ(c.read(4), kLoad);
    }
    ASSERT_TRUE(waitBack(sim, 1)) << sim.out();
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send(prepare(0, 0));
    c.read(7);
    c.send(dataPacket(a));
    // After the restart, the first DATA in the firmware stage is answered normally. The second one
    // makes the module reset the link, matching the count of 2.
    EXPECT_EQ(c.read(5), dataTaken(26));
    c.send(dataPacket(b));
    EXPECT_EQ(c.awaitEnd(), SimConnection::End::Reset);
    EXPECT_EQ(sim.count("fault drop in the firmware stage"), 1u);
    // A drop, not a restart: the module takes the next host at once.
    SimConnection next = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    // No `waitBack` here: after a drop, the module accepts the next connection straight away.
    ASSERT_TRUE(next.ok());
    next.send(kSync);
    EXPECT_EQ(next.read(2), kSyncAnswer);
  }
  {
    auto sim = startSim({"--reboot-stays"});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    // REBOOT and the build query go out back to back. The module ignores REBOOT, so the query is
    // answered on the same link and no restart line is printed.
    c.send(kReboot);
    c.send(kBuildQuery);
    EXPECT_EQ(c.read(8), buildReply(1000)) << "the old firmware answers on the same link";
    EXPECT_EQ(sim.count("fault reboot ignored"), 1u);
    EXPECT_EQ(sim.count("restart"), 0u);
  }
}

// The flash takes an LPC17xx's times: once the loader runs, PREPARE erases
// the prepared sector (100 ms) before it answers; WRITE erases the sectors
// it reaches first (one erase, 100 ms, however many) and programs (1 ms per
// 256 bytes). Meanwhile nothing is answered: a sync sent behind a WRITE
// comes back after the WRITE's answer. --instant-flash takes no time.
TEST(TessarionSimLoader, FlashTakesItsEraseAndProgrammingTimes) {
  // The same sequence runs twice. Timing and erase lines are checked only in the datasheet mode.
  for (bool instant : {false, true}) {
    SCOPED_TRACE(instant ? "instant" : "datasheet");
    auto sim = startSim(instant ? std::vector<std::string>{"--instant-flash", "--block-size", "8192"}
                                : std::vector<std::string>{"--block-size", "8192"});
    ASSERT_TRUE(sim.ready()) << sim.out();
    {
      // A loader is loaded first, because the flash takes time only once the loader runs.
      SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
      c.send(prepare(0, 0x10000000));
      ASSERT_EQ(c.read(7), prepared(8192));
      ASSERT_NO_FATAL_FAILURE(sendData(c, pattern(40, 1)));
      c.send(kLoad);
      EXPECT_EQ(c.read(4), kLoad);
    }
    ASSERT_TRUE(waitBack(sim, 1)) << sim.out();
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    auto start = std::chrono::steady_clock::now();
    // PREPARE at 0x3800 falls in the sector starting at 0x3000, so it is erased before the reply,
    // and the reply takes at least 100 ms.
    c.send(prepare(0, 0x3800));
    ASSERT_EQ(c.read(7), prepared(8192));
    const auto prepareTook = std::chrono::steady_clock::now() - start;
    // 8192 bytes from 0x3800: sector 3 (0x3000) is erased, 4 and 5 are not.
    const Bytes block = pattern(8192, 2);
    ASSERT_NO_FATAL_FAILURE(sendData(c, block));
    start = std::chrono::steady_clock::now();
    // WRITE and the sync go out in one send. The sync's answer must not overtake the WRITE's, so
    // both come back in order: 5 + 2 = 7 bytes.
    c.send(cat(write(block.size()), kSync));
    EXPECT_EQ(c.read(7), cat(status(0), kSyncAnswer)) << "in order";
    const auto writeTook = std::chrono::steady_clock::now() - start;
    if (instant) {
      EXPECT_EQ(sim.count("loader erase"), 0u) << sim.out();
    } else {
      EXPECT_GE(prepareTook, 100ms);
      // 0x3800 + 8192 = 0x5800, so the block reaches the sectors at 0x4000 and 0x5000. That is one
      // 100 ms erase for both, plus 8192 / 256 = 32 ms of programming, 132 ms in all.
      EXPECT_GE(writeTook, 132ms) << "an erase of two sectors and 32 blocks of 256 bytes";
      EXPECT_EQ(sim.count("loader erase 1 sectors from 0x00003000 100 ms"), 1u) << sim.out();
      EXPECT_EQ(sim.count("loader erase 2 sectors from 0x00004000 100 ms"), 1u) << sim.out();
    }
  }
}

// A late answer: the Nth request of a step is answered 1500 ms late, after
// the host's 1000 ms wait; the requests behind it are answered in turn.
TEST(TessarionSimLoader, LateReplyComesAfterTheHostsWaitAndTheRestInOrder) {
  // `sum:2` delays only the second SUM, by 1500 ms. Instant flash keeps erase and programming time
  // out of the measurement.
  auto sim = startSim({"--instant-flash", "--late-reply", "sum:2"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  const Bytes a = pattern(26, 3);
  c.send(prepare(0, 0));
  ASSERT_EQ(c.read(7), prepared(4096));
  ASSERT_NO_FATAL_FAILURE(sendData(c, a));
  c.send(kSum);
  EXPECT_EQ(c.read(9), sumReply(byteSum(a))) << "the first SUM in time";
  const auto start = std::chrono::steady_clock::now();
  c.send(kSum);
  c.send(prepare(0, 0x40));
  // The PREPARE sent behind the late SUM is held back as well, so nothing arrives within the first
  // second.
  EXPECT_TRUE(c.read(1, 1000ms).empty()) << "nothing within the host's wait";
  // Both replies arrive together, 9 + 7 = 16 bytes, SUM first.
  EXPECT_EQ(c.read(16, 2000ms), cat(sumReply(byteSum(a)), prepared(4096)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(sim.count("fault late reply sum 1500 ms"), 1u) << sim.out();
  // Once: the next SUM is in time again.
  c.send(kSum);
  // The later PREPARE at 0x40 opened a new, empty block, so this SUM answers 0. It must arrive
  // within 500 ms.
  EXPECT_EQ(c.read(9, 500ms), sumReply(0));
}

TEST(TessarionSimLoader, FaultsAreSwitchedByControlCommandsAtRunTime) {
  auto sim = startSim({});
  ASSERT_TRUE(sim.ready()) << sim.out();
  // Each successful command stays in effect for the rest of the test, and the checks below depend
  // on that. The two late-reply commands cancel each other, since "late-reply off" follows
  // "write:3".
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"bad-sum once", "ok"},          {"bad-sum sometimes", "error usage: bad-sum off|once|always|N"},
      {"bad-data-count 1", "ok"},      {"bad-data-count -1", "error usage: bad-data-count N"},
      {"mute-prepare 0", "ok"},        {"mute-prepare x", "error usage: mute-prepare N"},
      {"drop-in-firmware 0", "ok"},    {"drop-in-firmware", "error usage: drop-in-firmware N"},
      {"reboot-stays on", "ok"},       {"reboot-stays maybe", "error usage: reboot-stays on|off"},
      {"load-reply none", "ok"},       {"load-reply later", "error usage: load-reply before|after|none"},
      {"late-reply write:3", "ok"},    {"late-reply write:0", "error usage: late-reply STEP[:N]|off"},
      {"late-reply off", "ok"},        {"late-reply reboot", "error usage: late-reply STEP[:N]|off"},
      {"state", "error usage: state PATH"},
  };
  for (const Case& k : cases) EXPECT_EQ(sim.control(k.command), k.answer) << k.command;
  // `rfind(..., 0) == 0` checks that the answer starts with "error cannot write".
  EXPECT_EQ(sim.control("state /nonexistent-folder/s").rfind("error cannot write", 0), 0u);
  // The faults switched on above take effect.
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  c.send(prepare(0, 0));
  c.read(7);
  const Bytes a = pattern(20, 4);
  c.send(dataPacket(a));
  // `bad-data-count 1` makes the first DATA come back one short (19), and the resend gets the full
  // 20.
  EXPECT_EQ(c.read(5), dataTaken(19));
  c.send(dataPacket(a));
  EXPECT_EQ(c.read(5), dataTaken(20));
  c.send(kSum);
  // `bad-sum once` adds one to this first SUM.
  EXPECT_EQ(c.read(9), sumReply(byteSum(a) + 1));
  c.send(kReboot);
  // `reboot-stays on` makes the module ignore this REBOOT; the test waits up to 2 s for the event
  // line.
  EXPECT_TRUE(sim.waitForCount("fault reboot ignored", 1, 2000ms)) << sim.out();
}

TEST(TessarionSimLoader, RebootRunsTheBuildAndVersionOfAMarkedImage) {
  tstest::TempDir dir;
  // `--build 1000` fixes the starting build, so the identity can be checked before and after each
  // image.
  auto sim = startSim({"--build", "1000", "--block-size", "128", "--state-file", dir.file("s")});
  ASSERT_TRUE(sim.ready()) << sim.out();
  // A record that cannot be read leaves the identity as it was.
  std::string bad = "TS-IMAGE-ID build=1300 version=2.11";
  {
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    // The record text plus a terminating zero byte is written as a firmware image at 0. After the
    // reboot, the module reports its image id as unreadable and keeps build 1000.
    ASSERT_NO_FATAL_FAILURE(sendFirmwareBlock(c, 0, 0x0, cat(Bytes(bad.begin(), bad.end()), {0}), 128));
    c.send(kReboot);
    EXPECT_EQ(c.awaitEnd(), SimConnection::End::Reset);
  }
  ASSERT_TRUE(waitBack(sim, 1)) << sim.out();
  EXPECT_EQ(sim.count("running firmware without a readable image id"), 1u) << sim.out();
  EXPECT_EQ(readState(dir.file("s")).identity["build"], "1000");

  // The file holds a loader block, two firmware blocks, an info record and a marker carrying build
  // 1300 and version 2.11.4.
  const std::string bird = tstest::makeBird(
      dir.file("1300.bird"), {"--loader", "0x10000000:pattern=64", "--firmware", "0x0:pattern=300:1", "--firmware",
                              "0x1000:pattern=100,7", "--info", "1300", "2.11.4", "00000000", "MODEL", "--marker",
                              "1300", "2.11.4"});
  BirdFile file(bird);
  const auto blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(blocks.size(), 2u);
  std::map<std::uint32_t, Bytes> expected;
  {
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    for (const BirdBlock& b : blocks) {
      // The first four bytes of each block's data are not sent; the image is the rest of the
      // block.
      const Bytes image(b.data + 4, b.data + b.length);
      ASSERT_NO_FATAL_FAILURE(sendFirmwareBlock(c, b.flags, b.address, image, 128));
      expected[b.address] = image;
    }
    c.send(kReboot);
    EXPECT_EQ(c.awaitEnd(), SimConnection::End::Reset);
  }
  // This is the simulator's second restart, so the cumulative count to wait for is 2.
  ASSERT_TRUE(waitBack(sim, 2)) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  c.send(kBuildQuery);
  EXPECT_EQ(c.read(8), buildReply(1300));
  c.send(kVersionGet);
  // Only the label "2.11.4" ties this word to a version; the test checks the reply bytes exactly
  // as the simulator sends them.
  EXPECT_EQ(c.read(9), versionReply(0x2B000004)) << "2.11.4";
  State s = readState(dir.file("s"));
  EXPECT_EQ(s.identity["build"], "1300");
  EXPECT_EQ(s.identity["version"], "2.11.4");
  EXPECT_EQ(s.identity["serial"], "1234ABCD");
  // The first image (bad record) lay at 0 and was overwritten by the first block.
  EXPECT_EQ(s.regions["flash"], expected);
}

TEST(TessarionSimLoader, ModuleBehindARouterLoadsAndRebootsAloneOverTheRoutersLink) {
  tstest::TempDir dir;
  // `--routed` places a module at address 4 behind the simulator's own module at 2, both on the
  // same TCP link.
  auto sim = startSim({"--routed", "4:0000BEEF"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  const std::string bird = tstest::makeBird(dir.file("1400.bird"), {"--firmware", "0x0:pattern=200", "--marker",
                                                                    "1400", "3.0.1"});
  BirdFile file(bird);
  const BirdBlock fw = file.FindBlocks(BirdFile::BLOCK_FIRMWARE).at(0);
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  c.send(to(4, prepare(0, 0x10000000)));
  ASSERT_EQ(c.read(7), to(4, prepared(4096)));
  ASSERT_NO_FATAL_FAILURE(sendData(c, pattern(40, 1), 4));
  // LOAD is echoed, and the TCP link survives the module's restart, so there is no `waitBack`
  // before the firmware block goes to address 4.
  c.send(to(4, kLoad));
  EXPECT_EQ(c.read(4), to(4, kLoad));
  ASSERT_NO_FATAL_FAILURE(sendFirmwareBlock(c, fw.flags, fw.address, Bytes(fw.data + 4, fw.data + fw.length), 4096, 4));
  // REBOOT to address 4 gets no reply and does not close the link, so the next query can follow at
  // once.
  c.send(to(4, kReboot));
  // The link is the router's: it stays, and the module behind answers as
  // its new firmware; the router is as it was.
  c.send(to(4, kBuildQuery));
  EXPECT_EQ(c.read(8), to(4, buildReply(1400)));
  c.send(to(4, kVersionGet));
  EXPECT_EQ(c.read(9), to(4, versionReply(0x2F030001))) << "3.0.1";
  // The query to address 2 still reports build 1000, so the router itself kept its identity.
  c.send(kBuildQuery);
  EXPECT_EQ(c.read(8), buildReply(1000));
  EXPECT_EQ(sim.count("restart"), 0u);
  // No "restart" line shows that the simulator never restarted. The two "reboot 4" lines expected
  // are the routed module's own restarts.
  EXPECT_EQ(sim.count("reboot 4"), 2u) << sim.out();
}

TEST(TessarionSimLoader, PooledPacketsAreAProtocolFeatureOfTheSystemEntity) {
  // The reply repeats the option as 0x2D (45), followed by the feature word, most significant byte
  // first.
  const Bytes featuresGet = packet({0x03, 0x6D, 0x20});  // option 45
  struct Case {
    std::vector<std::string> args;
    std::uint32_t features;
  } cases[] = {{{}, 0}, {{"--pooled-packets"}, 0x80000000u}};
  for (const Case& k : cases) {
    auto sim = startSim(k.args);
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send(featuresGet);
    // Without `--pooled-packets` the feature word is 0; with it, only the top bit is set.
    EXPECT_EQ(c.read(9), packet(cat({0x03, 0x2D, 0x00}, be32(k.features))));
  }
}

TEST(TessarionSimLoader, FlashKeepsWritesThatTouchOrOverlapAsOneRange) {
  tstest::TempDir dir;
  auto sim = startSim({});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  // Each write on its own PREPARE; later bytes win where writes overlap.
  const struct {
    std::uint32_t address;
    Bytes bytes;
  } writes[] = {
      {0x30, Bytes(8, 0xC3)},   // alone
      {0x10, Bytes(8, 0xA1)},   // alone, below it
      {0x18, Bytes(24, 0xB2)},  // bridges 0x10..0x18 and 0x30..0x38 into one range
      {0x08, Bytes(12, 0xD4)},  // overlaps the start of that range from below
      {0x100, Bytes(4, 0xE5)},  // apart
  };
  for (const auto& w : writes) {
    c.send(prepare(0, w.address));
    ASSERT_EQ(c.read(7), prepared(4096));
    ASSERT_NO_FATAL_FAILURE(sendData(c, w.bytes));
    c.send(write(w.bytes.size()));
    ASSERT_EQ(c.read(5), status(0));
  }
  ASSERT_EQ(sim.control("state " + dir.file("s")), "ok");
  // Worked through in order: 0x18–0x30 joins 0x10–0x18 and 0x30–0x38 into 0x10–0x38. The write at
  // 0x08–0x14 then overwrites 0x10–0x14 with 0xD4, leaving 0xA1 only at 0x14–0x18. That gives 12 +
  // 4 + 24 + 8 = 48 bytes from 0x08, while 0x100 stays a separate range.
  Bytes low = cat(cat(cat(Bytes(12, 0xD4), Bytes(4, 0xA1)), Bytes(24, 0xB2)), Bytes(8, 0xC3));
  EXPECT_EQ(readState(dir.file("s")).regions["flash"],
            (std::map<std::uint32_t, Bytes>{{0x08, low}, {0x100, Bytes(4, 0xE5)}}));
}

TEST(TessarionSimLoader, RefusesUnusableLoaderArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--block-size", "0"}, "--block-size"},
      {{"--block-size", "65536"}, "--block-size"},
      {{"--load-base", "0x100000000"}, "--load-base"},
      {{"--load-reply", "later"}, "--load-reply"},
      {{"--restart-style", "fin"}, "--restart-style"},
      {{"--bad-sum", "sometimes"}, "wants off, once, always or a count"},
      {{"--mute-prepare", "-1"}, "--mute-prepare"},
      {{"--late-reply", "later"}, "wants STEP[:N]"},
      {{"--late-reply", "data:x"}, "wants STEP[:N]"},
  };
  for (const Case& k : cases) {
    // Runs the binary directly on a free TCP port. No `TessarionSim` is used, because these
    // arguments must stop it before it becomes ready.
    std::vector<std::string> argv{tstest::binPath("tessarion-sim"), "--tcp", "127.0.0.1:0"};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    tstest::RunOptions opts;
    opts.timeout = 5000ms;
    // The 5 s timeout makes a simulator that accepts bad arguments and keeps running fail the test
    // instead of hanging.
    tstest::RunResult r = tstest::run(argv, opts);
    // Each case needs both a nonzero exit status and standard error naming the rejected argument
    // or its expected form.
    EXPECT_NE(r.status, 0) << k.says;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }
}
