// tessarion-sim on its own, spoken to byte by byte over raw sockets and the
// pseudo-terminal, so that its side of the wire protocol is checked
// independently of the library's link engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimConnection.h"
#include "support/Process.h"
#include "support/TessarionSim.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tstest::SimConnection;

namespace {

// A stream sample of channel 0 with its count, as the module sends it from
// address 2.
Bytes sample(std::uint32_t n) {
  // A sample is nine bytes: the address, 7 (the number of bytes after it), three header bytes and
  // n big-endian, so sample(1) ends 00 00 00 01. Tests rely on this fixed 9-byte length when they
  // read runs of samples and check where an answer lands among them.
  return {0x02, 0x07, 0x5D, 0x01, 0x40, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
          std::uint8_t(n)};
}

// The stream enable of channel 0 (value 0: off).
Bytes streamEnable(std::uint32_t value) {
  // The enable uses the same nine-byte layout, with the value big-endian in the last four bytes.
  // streamEnable(0x00010010) ends 00 01 00 10, which the state query later returns unchanged.
  return {0x02, 0x07, 0x5D, 0x81, 0x20, std::uint8_t(value >> 24), std::uint8_t(value >> 16),
          std::uint8_t(value >> 8), std::uint8_t(value)};
}
// Five-byte acknowledgement the sim gives to every stream enable, whether it turns streaming on or
// off.
const Bytes kStreamEnabled{0x02, 0x03, 0x5D, 0xC1, 0x00};

// One packet of a byte-array train of the system entity's name (option
// 32): the first three UEI bytes, the chunk and the sequence byte.
Bytes namePacket(std::uint8_t option, std::uint8_t index, const std::string& chunk, std::uint8_t sequenceByte) {
  // The second byte counts what follows it: three UEI bytes, the chunk and the sequence byte,
  // hence chunk size plus 4. A 24-byte chunk gives 28 and a 30-byte packet; an empty chunk gives 4
  // and a 6-byte packet.
  Bytes b{0x02, std::uint8_t(chunk.size() + 4), 0x03, option, index};
  for (char ch : chunk) b.push_back(static_cast<std::uint8_t>(ch));
  b.push_back(sequenceByte);
  return b;
}
// Replies use option 0x20 with index 0x00, and sets use option 0xA0 with index 0x20. In a train
// the sequence byte holds the packet number in its low seven bits, with 0x80 set on every packet
// but the last.
Bytes nameReply(const std::string& chunk, std::uint8_t sequenceByte) { return namePacket(0x20, 0x00, chunk, sequenceByte); }
Bytes nameSet(const std::string& chunk, std::uint8_t sequenceByte) { return namePacket(0xA0, 0x20, chunk, sequenceByte); }
// A get of the name carries no value after the option and index, hence length 3.
const Bytes kNameGet{0x02, 0x03, 0x03, 0x60, 0x20};
// Sent once after the last packet of a whole set train, never per packet.
const Bytes kNameSetDone{0x02, 0x03, 0x03, 0xE0, 0x00};

// Concatenates in order, so an expected train or run of samples can be compared with a single read
// of the summed length.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Sets only args and pty and leaves every other SimOptions field at its default. The
// pseudo-terminal test builds its own options because it also turns TCP off.
tstest::TessarionSim startSim(std::vector<std::string> args, bool pty = false) {
  tstest::SimOptions o;
  o.args = std::move(args);
  o.pty = pty;
  return tstest::TessarionSim(o);
}

}  // namespace

// Each case runs the binary directly, with no helper waiting for readiness. It must exit non-zero
// within 5 s and name the problem on stderr. 3073 is one byte past the 3072-byte limit, which is
// 128 packets of 24 bytes.
TEST(TessarionSimArgs, RefusesUnusableArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "give --tcp"},
      {{"--tcp", "127.0.0.1:0", "--address", "3"}, "must be even"},
      {{"--tcp", "127.0.0.1:notaport"}, "ADDRESS:PORT"},
      {{"--tcp", "127.0.0.1:0", "--serial", "XYZ"}, "hexadecimal"},
      {{"--tcp", "999.1.1.1:0"}, "not an IPv4 address"},
      {{"--tcp", "127.0.0.1:0", "--name", std::string(3073, 'n')}, "at most 3072 bytes"},
      {{"--tcp", "127.0.0.1:0", "--stream-ms", "-1"}, "--stream-ms"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{tstest::binPath("tessarion-sim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tstest::RunOptions opts;
    opts.timeout = 5000ms;
    tstest::RunResult r = tstest::run(argv, opts);
    // The case's message is printed on failure so the failing case can be told apart.
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// --address 4 makes every answer start with 0x04, and --build 16909060 is 0x01020304, which
// appears as the last four bytes of the build answer. Heartbeats are off so that no unprompted
// bytes mix into the reads.
TEST(TessarionSim, AnswersQueriesOverTcp) {
  auto sim = startSim({"--address", "4", "--model", "9", "--build", "16909060", "--heartbeat-ms", "0"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(c.ok());
  struct Case {
    const char* what;
    Bytes request;
    Bytes answer;
  } cases[] = {
      {"sync", {0xAD, 0x00}, {0x04, 0x00}},
      {"build", {0x04, 0x02, 0x49, 0xFF}, {0x04, 0x06, 0x49, 0xFF, 0x01, 0x02, 0x03, 0x04}},
      {"has UEI", {0x04, 0x06, 0x49, 0x01, 0x03, 0x48, 0x00, 0x40}, {0x04, 0x06, 0x49, 0x01, 0x03, 0x48, 0x00, 0x00}},
      {"no such UEI", {0x04, 0x06, 0x49, 0x01, 0x09, 0x41, 0x00, 0x40}, {0x04, 0x06, 0x49, 0x01, 0x09, 0x41, 0x00, 28}},
      {"class quantity", {0x04, 0x03, 0x49, 0x04, 0x03}, {0x04, 0x04, 0x49, 0x04, 0x03, 0x01}},
      {"subclass quantity", {0x04, 0x04, 0x49, 0x05, 0x03, 0x00}, {0x04, 0x05, 0x49, 0x05, 0x03, 0x00, 0x01}},
      {"entity group", {0x04, 0x04, 0x49, 0x06, 0x03, 0x00}, {0x04, 0x05, 0x49, 0x06, 0x03, 0x00, 0x00}},
      {"echo", {0x04, 0x04, 0x17, 0x01, 0x02, 0x03}, {0x04, 0x04, 0x17, 0x01, 0x02, 0x03}},
      {"model", {0x04, 0x03, 0x03, 0x48, 0x20}, {0x04, 0x04, 0x03, 0x08, 0x00, 0x09}},
      {"unknown UEI", {0x04, 0x03, 0x07, 0x45, 0x21}, {0x04, 0x04, 0x07, 0x05, 0x81, 21}},
  };
  // Exactly the expected length is read, so an over-long answer leaves bytes behind that make the
  // next case fail instead of going unnoticed.
  for (const Case& k : cases) {
    c.send(k.request);
    EXPECT_EQ(c.read(k.answer.size(), 2000ms), k.answer) << k.what;
  }
  // Garbage from the host is skipped; the next packet is understood.
  c.send({0x03, 0x00, 0xFF, 0xAD, 0x00});
  EXPECT_EQ(c.read(2, 2000ms), (Bytes{0x04, 0x00}));
  // Route requests are remembered; packets to other modules get no answer.
  c.send({0xAF, 0x01, 0x01, 0x06, 0x01, 0x17});
  // An ignored packet puts nothing on the wire, so the test waits on the sim's log count instead
  // of on a read.
  ASSERT_TRUE(sim.waitForCount("ignored", 1, 2000ms)) << sim.out();
  EXPECT_EQ(sim.count("route 1"), 1u);
  EXPECT_NE(sim.control("status").find("route=1"), std::string::npos);
}

TEST(TessarionSim, SendsHeartbeatsAndChecksTheirAnswers) {
  auto sim = startSim({"--heartbeat-ms", "50"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  // No heartbeat before the host has spoken.
  EXPECT_TRUE(c.read(1, 200ms).empty());
  // The sync answer comes first; with the default address it starts with 0x02.
  c.send({0xAD, 0x00});
  ASSERT_EQ(c.read(2, 2000ms), (Bytes{0x02, 0x00}));
  // A heartbeat is four bytes: the address, 0x02 for the two bytes that follow, 0x00 and a value
  // the host must answer.
  Bytes hb = c.read(4, 2000ms);
  ASSERT_EQ(hb.size(), 4u);
  EXPECT_EQ(hb[0], 0x02);
  EXPECT_EQ(hb[1], 0x02);
  EXPECT_EQ(hb[2], 0x00);
  // The right answer carries the heartbeat's last byte plus 2, wrapped to uint8_t, so a value of
  // 0xFF is answered with 0x01.
  c.send({0x02, 0x02, 0x00, static_cast<std::uint8_t>(hb[3] + 2)});
  EXPECT_TRUE(sim.waitForCount("heartbeat answer ok", 1, 2000ms)) << sim.out();
  hb = c.read(4, 2000ms);
  ASSERT_EQ(hb.size(), 4u);
  // Adding only 1 gives a wrong answer, which the sim logs as bad rather than as missed.
  c.send({0x02, 0x02, 0x00, static_cast<std::uint8_t>(hb[3] + 1)});
  EXPECT_TRUE(sim.waitForCount("heartbeat answer bad", 1, 2000ms)) << sim.out();
  // Left unanswered, heartbeats are counted as missed.
  EXPECT_TRUE(sim.waitForCount("heartbeat missed", 1, 2000ms)) << sim.out();
}

TEST(TessarionSim, FaultFlagsChangeTheAnswers) {
  {
    // The answer comes from 0x03, an odd address that --address itself refuses.
    auto sim = startSim({"--odd-address", "--heartbeat-ms", "0"});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send({0xAD, 0x00});
    EXPECT_EQ(c.read(2, 2000ms), (Bytes{0x03, 0x00}));
  }
  {
    auto sim = startSim({"--sync-mismatch", "--heartbeat-ms", "0"});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    // Of three syncs, only the second answer here carries a different address byte; the first and
    // third are normal.
    c.send({0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00});
    EXPECT_EQ(c.read(6, 2000ms), (Bytes{0x02, 0x00, 0x04, 0x00, 0x02, 0x00}));
  }
  {
    // Neither the sync nor the packet after it gets any reply within 300 ms.
    auto sim = startSim({"--silent"});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send({0xAD, 0x00, 0x02, 0x02, 0x17, 0x01});
    EXPECT_TRUE(c.read(1, 300ms).empty());
  }
  {
    auto sim = startSim({"--slow-ms", "300", "--heartbeat-ms", "0"});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    auto t0 = std::chrono::steady_clock::now();
    c.send({0xAD, 0x00});
    EXPECT_EQ(c.read(2, 3000ms), (Bytes{0x02, 0x00}));
    // The lower bound of 250 ms, not 300, leaves slack for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  }
  {
    auto sim = startSim({"--garbage-every", "2", "--heartbeat-ms", "0"});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    c.send({0xAD, 0x00, 0xAD, 0x00});
    // Three extra bytes arrive before the second answer. Reading 7 bytes checks both answers and
    // the bytes between them in their order.
    EXPECT_EQ(c.read(7, 2000ms), (Bytes{0x02, 0x00, 0x03, 0xFF, 0x41, 0x02, 0x00}));
  }
  {
    auto sim = startSim({"--drop-after", "2", "--heartbeat-ms", "0"});
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    // The first request is answered, the second closes the connection without a reply, and end()
    // then reports a state other than Open.
    c.send({0xAD, 0x00});
    EXPECT_EQ(c.read(2, 2000ms), (Bytes{0x02, 0x00}));
    c.send({0xAD, 0x00});
    EXPECT_TRUE(c.read(1, 2000ms).empty());
    EXPECT_NE(c.end(), SimConnection::End::Open);
  }
}

TEST(TessarionSim, ControlCommandsInjectFaultsAtRunTime) {
  auto sim = startSim({"--heartbeat-ms", "0"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  // Control commands act on the connected host, so the test waits for the sim to log the
  // connection before sending any.
  ASSERT_TRUE(sim.waitForCount("connected tcp", 1, 2000ms));
  EXPECT_EQ(sim.control("garbage 2"), "ok");
  // garbage 2 writes two bytes to the host at once, with no request from it.
  EXPECT_EQ(c.read(2, 2000ms), (Bytes{0x03, 0xFF}));
  EXPECT_EQ(sim.control("odd"), "ok");
  EXPECT_EQ(c.read(1, 2000ms), (Bytes{0x03}));
  EXPECT_EQ(sim.control("silence on"), "ok");
  c.send({0xAD, 0x00});
  // While silenced the sync is taken and dropped; once silence is off, the next sync is answered
  // normally.
  EXPECT_TRUE(c.read(1, 200ms).empty());
  EXPECT_EQ(sim.control("silence off"), "ok");
  c.send({0xAD, 0x00});
  EXPECT_EQ(c.read(2, 2000ms), (Bytes{0x02, 0x00}));
  // Unknown commands and bad arguments come back as error strings instead of ok; a negative slow
  // period is refused with the usage line.
  EXPECT_EQ(sim.control("frobnicate"), "error unknown command: frobnicate");
  EXPECT_EQ(sim.control("slow -5"), "error usage: slow MS");
  EXPECT_EQ(sim.control("drop"), "ok");
  // This read only waits for the close; its bytes are not checked.
  c.read(1, 2000ms);
  EXPECT_NE(c.end(), SimConnection::End::Open);
}

TEST(TessarionSim, RestartResetsTheConnectionAndStaysUnreachable) {
  auto sim = startSim({"--heartbeat-ms", "0"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  // The sync goes out after a route prefix, so a route is set before the restart and its reset can
  // be checked at the end.
  c.send({0xAF, 0x01, 0x01, 0xAD, 0x00});
  ASSERT_EQ(c.read(2, 2000ms), (Bytes{0x02, 0x00}));
  auto t0 = std::chrono::steady_clock::now();
  // t0 is taken before restart 600, and the later 550 ms bound leaves slack around the 600 ms the
  // port stays closed.
  EXPECT_EQ(sim.control("restart 600"), "ok");
  c.read(1, 2000ms);
  EXPECT_NE(c.end(), SimConnection::End::Open);
  // Unreachable while it reboots...
  EXPECT_FALSE(SimConnection::tcp("127.0.0.1", sim.tcpPort()).ok());
  // ...then it listens on the same port again, with its route forgotten.
  ASSERT_TRUE(sim.waitForCount("listening again", 1, 3000ms)) << sim.out();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
  SimConnection again = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(again.ok());
  again.send({0xAD, 0x00});
  EXPECT_EQ(again.read(2, 2000ms), (Bytes{0x02, 0x00}));
  // route=0 shows that the route set before the restart was not kept.
  EXPECT_NE(sim.control("status").find("route=0"), std::string::npos);
}

TEST(TessarionSim, AnswersOverAPseudoTerminal) {
  tstest::SimOptions o;
  o.tcp = false;
  o.pty = true;
  o.args = {"--heartbeat-ms", "0"};
  tstest::TessarionSim sim(o);
  ASSERT_TRUE(sim.ready()) << sim.out();
  // TCP is off, so the pseudo-terminal path the sim reports is the only link.
  SimConnection line = SimConnection::tty(sim.ptyPath());
  ASSERT_TRUE(line.ok());
  // A sync, then an echo request with two payload bytes: the answer is the sync reply followed by
  // the echo unchanged, 7 bytes in all.
  line.send({0xAD, 0x00, 0x02, 0x03, 0x17, 0xAA, 0x55});
  EXPECT_EQ(line.read(7, 2000ms), (Bytes{0x02, 0x00, 0x02, 0x03, 0x17, 0xAA, 0x55}));
  // A restart on a serial line: silent for the time given, then back.
  EXPECT_EQ(sim.control("restart 300"), "ok");
  line.send({0xAD, 0x00});
  // 150 ms is half the restart time, so the line must still be silent.
  EXPECT_TRUE(line.read(1, 150ms).empty());
  // A second "connected pty" entry in the log marks the sim back on the line after the restart.
  ASSERT_TRUE(sim.waitForCount("connected pty", 2, 2000ms)) << sim.out();
  line.send({0xAD, 0x00});
  EXPECT_EQ(line.read(2, 2000ms), (Bytes{0x02, 0x00})) << sim.out();
}

TEST(TessarionSimStreams, SamplesGoOutOnlyWhileAHostHasStreamingOn) {
  auto sim = startSim({"--heartbeat-ms", "0"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(c.ok());
  struct Case {
    const char* what;
    Bytes request;
    Bytes answer;
  } cases[] = {
      {"state, off", {0x02, 0x03, 0x5D, 0x41, 0x20}, {0x02, 0x07, 0x5D, 0x01, 0x00, 0, 0, 0, 0}},
      {"no such channel", {0x02, 0x07, 0x5D, 0x81, 0x21, 0, 0, 0, 1}, {0x02, 0x04, 0x5D, 0xC1, 0x81, 28}},
      {"no such option", {0x02, 0x07, 0x5D, 0x82, 0x20, 0, 0, 0, 1}, {0x02, 0x04, 0x5D, 0xC2, 0x80, 29}},
      {"short enable", {0x02, 0x04, 0x5D, 0x81, 0x20, 0x01}, {0x02, 0x04, 0x5D, 0xC1, 0x80, 14}},
  };
  // Error answers are six bytes ending in a code. "short enable" carries one value byte where four
  // are expected.
  for (const Case& k : cases) {
    c.send(k.request);
    EXPECT_EQ(c.read(k.answer.size(), 2000ms), k.answer) << k.what;
  }
  // The samples command is refused until a host has enabled streaming, and nothing is sent in the
  // meantime.
  EXPECT_EQ(sim.control("samples 2"), "error no host has enabled streaming");
  EXPECT_TRUE(c.read(1, 200ms).empty()) << "no sample before an enable";

  // A non-zero value turns streaming on, and the state query that follows returns the same four
  // value bytes, 00 01 00 10.
  c.send(streamEnable(0x00010010));
  EXPECT_EQ(c.read(kStreamEnabled.size(), 2000ms), kStreamEnabled);
  c.send({0x02, 0x03, 0x5D, 0x41, 0x20});
  EXPECT_EQ(c.read(9, 2000ms), (Bytes{0x02, 0x07, 0x5D, 0x01, 0x00, 0x00, 0x01, 0x00, 0x10}));
  // Without --stream-ms samples go out only when asked for, back to back.
  EXPECT_TRUE(c.read(1, 200ms).empty());
  // samples 3 sends three samples back to back, counted from 1: 3 × 9 = 27 bytes.
  EXPECT_EQ(sim.control("samples 3"), "ok");
  EXPECT_EQ(c.read(27, 2000ms), join({sample(1), sample(2), sample(3)}));
  // The status line counts the samples sent on the TCP link and shows the stream state.
  EXPECT_NE(sim.control("status").find("tcp.samples=3 stream=on"), std::string::npos) << sim.control("status");

  // Writing 0 turns streaming off. samples is then refused again, and a count of 0 is rejected
  // with the usage line.
  c.send(streamEnable(0));
  EXPECT_EQ(c.read(kStreamEnabled.size(), 2000ms), kStreamEnabled);
  EXPECT_EQ(sim.control("samples 1"), "error no host has enabled streaming");
  EXPECT_EQ(sim.control("samples 0"), "error usage: samples N");
  EXPECT_NE(sim.control("status").find("stream=off"), std::string::npos);
}

TEST(TessarionSimStreams, StreamFlagSendsSamplesAtItsPeriodUntilTheHostGoes) {
  // With --stream-ms 20 the sim sends a sample every 20 ms on its own, once a host has enabled
  // streaming.
  auto sim = startSim({"--heartbeat-ms", "0", "--stream-ms", "20"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  {
    SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.read(1, 200ms).empty()) << "no sample before an enable";
    c.send(streamEnable(1));
    EXPECT_EQ(c.read(kStreamEnabled.size(), 2000ms), kStreamEnabled);
    // t0 is taken after the enable answer; four samples span at least three periods, 3 × 20 = 60
    // ms.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read(36, 3000ms), join({sample(1), sample(2), sample(3), sample(4)}));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms) << "one sample per period";
    // A request in between is answered between whole samples.
    c.send({0x02, 0x02, 0x17, 0x66});
    // Reads up to 40 samples' worth for 600 ms. An echo spliced into a sample would sit at an
    // offset that is not a multiple of the 9-byte sample length.
    Bytes seen = c.read(9 * 40, 600ms);
    Bytes echo{0x02, 0x02, 0x17, 0x66};
    auto at = std::search(seen.begin(), seen.end(), echo.begin(), echo.end());
    ASSERT_NE(at, seen.end());
    EXPECT_EQ((at - seen.begin()) % 9, 0) << "the answer sits between samples";
    // The period changes at run time; 0 stops them.
    EXPECT_EQ(sim.control("stream 0"), "ok");
    // Drains samples already under way before checking that none follow.
    c.read(9 * 100, 100ms);
    EXPECT_TRUE(c.read(1, 200ms).empty());
    EXPECT_EQ(sim.control("stream 20"), "ok");
    // Setting a period again restarts samples without a new enable from the host.
    EXPECT_EQ(c.read(9, 2000ms).size(), 9u);
  }
  // A host that goes takes its streaming with it: the next one gets no
  // sample until it enables streaming itself.
  ASSERT_TRUE(sim.waitForCount("stream off", 1, 2000ms)) << sim.out();
  // The new host gets nothing within 200 ms, although the period is still 20 ms.
  SimConnection next = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next.read(1, 200ms).empty());
}

TEST(TessarionSimByteArrays, NameLongerThanAPacketIsAnsweredAsATrain) {
  // 58 bytes make a three-packet train of 24, 24 and 10 bytes. The first two sequence bytes have
  // 0x80 set and the last does not.
  const std::string name = "module-under-test-in-rack-seven-shelf-three-slot-twelve-ok";  // 58 bytes
  ASSERT_EQ(name.size(), 58u);
  auto sim = startSim({"--heartbeat-ms", "0", "--name", name});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(c.ok());
  const Bytes train = join({nameReply(name.substr(0, 24), 0x80), nameReply(name.substr(24, 24), 0x81),
                            nameReply(name.substr(48), 0x02)});
  // The whole train comes in one read of 30 + 30 + 16 = 76 bytes, and nothing follows its last
  // packet.
  c.send(kNameGet);
  EXPECT_EQ(c.read(train.size(), 2000ms), train);
  EXPECT_TRUE(c.read(1, 200ms).empty()) << "nothing after the last packet";

  // Sets of every length a train can have; each is answered once, after its
  // last packet, and the get returns it.
  const std::string x24(24, 'x'), y24(24, 'y');
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::string stored;
    Bytes reply;  // to the get that follows
  } cases[] = {
      {"empty", {nameSet("", 0x00)}, "", {0x02, 0x04, 0x03, 0x20, 0x00, 0x00}},
      {"one short", {nameSet("rack 7", 0x00)}, "rack 7", nameReply("rack 7", 0x00)},
      {"one full", {nameSet(x24, 0x00)}, x24, nameReply(x24, 0x00)},
      {"two full", {nameSet(x24, 0x80), nameSet(y24, 0x01)}, x24 + y24,
       join({nameReply(x24, 0x80), nameReply(y24, 0x01)})},
      {"three", {nameSet(x24, 0x80), nameSet(y24, 0x81), nameSet("zz", 0x02)}, x24 + y24 + "zz",
       join({nameReply(x24, 0x80), nameReply(y24, 0x81), nameReply("zz", 0x02)})},
  };
  for (const Case& k : cases) {
    // All packets but the last go out first, and the sim must stay quiet until the last one, whose
    // sequence byte lacks 0x80. For single-packet cases this loop sends nothing.
    for (std::size_t i = 0; i + 1 < k.packets.size(); ++i) c.send(k.packets[i]);
    EXPECT_TRUE(c.read(1, 150ms).empty()) << k.what << ": no answer before the last packet";
    c.send(k.packets.back());
    // Each train gets exactly one done answer, whatever its length.
    EXPECT_EQ(c.read(kNameSetDone.size(), 2000ms), kNameSetDone) << k.what;
    c.send(kNameGet);
    // The "empty" case's expected reply is written out byte by byte, but it equals nameReply("",
    // 0x00): six bytes with no chunk.
    EXPECT_EQ(c.read(k.reply.size(), 2000ms), k.reply) << k.what;
  }

  // The longest array a host can take: 128 packets.
  const std::string longest(3072, 'L');
  // 3072 bytes is 128 packets of 24: number 0 and numbers 1 to 126 carry 0x80, and the last is a
  // plain 127.
  c.send(nameSet(longest.substr(0, 24), 0x80));
  for (int i = 1; i < 127; ++i) c.send(nameSet(longest.substr(24 * i, 24), std::uint8_t(0x80 | i)));
  c.send(nameSet(longest.substr(24 * 127), 127));
  EXPECT_EQ(c.read(kNameSetDone.size(), 3000ms), kNameSetDone);
  c.send(kNameGet);
  // The reply train is 128 packets of 30 bytes, 3840 in all. Only the last packet is compared: it
  // must hold 24 'L' and the bare sequence byte 127.
  Bytes all = c.read(128 * 30, 3000ms);
  ASSERT_EQ(all.size(), 128u * 30u);
  EXPECT_EQ(Bytes(all.end() - 30, all.end()), nameReply(std::string(24, 'L'), 127));
}

TEST(TessarionSimByteArrays, BrokenSetTrainIsRefusedOnceAndChangesNothing) {
  auto sim = startSim({"--heartbeat-ms", "0", "--name", "kept"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection c = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(c.ok());
  const std::string a(24, 'a');
  // 129 full packets (the numbers wrap after 127) and a last one.
  std::vector<Bytes> tooLong;
  // i & 0x7F makes the 129th packet reuse number 0 and the closing packet is numbered 1. The
  // expected code differs from the 24 given for the sequence cases.
  for (int i = 0; i < 129; ++i) tooLong.push_back(nameSet(a, std::uint8_t(0x80 | (i & 0x7F))));
  tooLong.push_back(nameSet("b", 0x01));
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::uint8_t code;
  } cases[] = {
      {"missing packet", {nameSet(a, 0x80), nameSet(a, 0x82), nameSet("b", 0x03)}, 24},
      {"repeated packet", {nameSet(a, 0x80), nameSet(a, 0x81), nameSet(a, 0x81), nameSet("b", 0x03)}, 24},
      {"no first packet", {nameSet(a, 0x81), nameSet("b", 0x02)}, 24},
      {"longer than 128 packets", tooLong, 15},
  };
  for (const Case& k : cases) {
    // All packets of a case go out before reading. The refusal must come exactly once, as six
    // bytes with the case's code, and the stored name must still be "kept".
    for (const Bytes& p : k.packets) c.send(p);
    EXPECT_EQ(c.read(6, 2000ms), (Bytes{0x02, 0x04, 0x03, 0xE0, 0x80, k.code})) << k.what;
    EXPECT_TRUE(c.read(1, 150ms).empty()) << k.what << ": answered once";
    c.send(kNameGet);
    // nameReply("kept", 0x00) is 10 bytes: six of framing and four of name.
    EXPECT_EQ(c.read(10, 2000ms), nameReply("kept", 0x00)) << k.what;
  }
  // A get with a value is no byte-array get.
  c.send({0x02, 0x04, 0x03, 0x60, 0x20, 0x01});
  // The refusal comes in the reply shape with option 0x20, not in the set acknowledgement shape
  // with 0xE0.
  EXPECT_EQ(c.read(6, 2000ms), (Bytes{0x02, 0x04, 0x03, 0x20, 0x80, 27}));
}
