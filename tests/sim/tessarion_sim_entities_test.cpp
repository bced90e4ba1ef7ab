// tessarion-sim's system and I2C entities, the modules behind a routing
// module, and its answer to the TCP module query, spoken to packet by
// packet over raw sockets, independently of the library's link engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/SimConnection.h"
#include "support/NetNamespace.h"
#include "support/TessarionSim.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tstest::SimConnection;

namespace {

// System entity (command 3) requests and replies, index 0, from module m.
Bytes get(std::uint8_t m, std::uint8_t option) { return {m, 3, 0x03, std::uint8_t(0x40 | option), 0x20}; }
// Byte 1 counts the bytes that follow it: entity 3, option with the set flag 0x80, the index byte
// 0x20, and the value.
Bytes set8(std::uint8_t m, std::uint8_t option, std::uint8_t v) {
  return {m, 4, 0x03, std::uint8_t(0x80 | option), 0x20, v};
}
Bytes set32(std::uint8_t m, std::uint8_t option, std::uint32_t v) {
  // The 32-bit value goes most significant byte first, so 0x01020304 becomes 01 02 03 04, and the
  // length byte is 7.
  return {m, 7, 0x03, std::uint8_t(0x80 | option), 0x20, std::uint8_t(v >> 24), std::uint8_t(v >> 16),
          std::uint8_t(v >> 8), std::uint8_t(v)};
}
// Has the same bytes as a set but no value. The tests send options that are calls (10, 11, 24, 36,
// 37) this way.
Bytes call(std::uint8_t m, std::uint8_t option) { return {m, 3, 0x03, std::uint8_t(0x80 | option), 0x20}; }
// This is the module's answer, with index byte 0x00. The caller passes the option byte as it comes
// back: the bare option after a get, or 0xC0 | option after a set, as in 0xC2 for option 2.
Bytes value8(std::uint8_t m, std::uint8_t optionByte, std::uint8_t v) { return {m, 4, 0x03, optionByte, 0x00, v}; }
Bytes value32(std::uint8_t m, std::uint8_t optionByte, std::uint32_t v) {
  return {m, 7, 0x03, optionByte, 0x00, std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
          std::uint8_t(v)};
}
// A finished call comes back as 0xC0 | option with no value.
Bytes called(std::uint8_t m, std::uint8_t option) { return {m, 3, 0x03, std::uint8_t(0xC0 | option), 0x00}; }
// Setting 0x80 in the index byte marks the refusal, and the last byte is the code. For example,
// refused(4, 0x05, 0, 29) is {4, 4, 0x03, 0x05, 0x80, 29}.
Bytes refused(std::uint8_t m, std::uint8_t optionByte, std::uint8_t index, std::uint8_t code) {
  return {m, 4, 0x03, optionByte, std::uint8_t(0x80 | index), code};
}
// The information query "has UEI" and its answer.
Bytes hasUEI(std::uint8_t m, std::uint8_t command, std::uint8_t option, std::uint8_t flags) {
  // The fields are entity 0x49 and query 0x01, then the entity class, the option, index 0, and the
  // flags (0x40 get, 0x80 set or call, 0x00 either). The answer keeps these seven bytes and
  // replaces the flags with a code, where 0 means present.
  return {m, 6, 0x49, 0x01, command, option, 0x00, flags};
}

// One packet of a byte-array train of system option `optionByte`.
Bytes arrayPacket(std::uint8_t m, std::uint8_t optionByte, std::uint8_t index, const Bytes& chunk,
                  std::uint8_t sequence) {
  // The length byte covers the entity, option, index and sequence bytes plus the chunk, hence size
  // + 4. In these tests a sequence byte with 0x80 set means more packets follow, and the last one
  // has it clear, as in 0x80, 0x81, 0x02.
  Bytes b{m, std::uint8_t(chunk.size() + 4), 0x03, optionByte, index};
  for (std::uint8_t byte : chunk) b.push_back(byte);  // (an insert here trips GCC 12's bounds warning)
  b.push_back(sequence);
  return b;
}

// 32-bit words as a little-endian host lays them out.
Bytes words(std::initializer_list<std::uint32_t> ws) {
  // Least significant byte first, so words({1, 500}) gives 01 00 00 00 F4 01 00 00.
  Bytes b;
  for (std::uint32_t w : ws)
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(w >> (8 * i)));
  return b;
}

Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
  // The caller must keep at + n within `b`.
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

tstest::TessarionSim startSim(std::vector<std::string> args) {
  tstest::SimOptions o;
  o.args = std::move(args);
  // The heartbeat option goes after the caller's arguments, so every simulator started here runs
  // with --heartbeat-ms 0.
  o.args.insert(o.args.end(), {"--heartbeat-ms", "0"});
  return tstest::TessarionSim(o);
}

constexpr std::uint8_t M = 4;  // the module address the system tests give

}  // namespace

TEST(TessarionSimSystem, EveryOptionAnswersWithItsTypeAndLength) {
  auto sim = startSim({"--address", "4", "--serial", "A0B0C0D", "--model", "13", "--build", "16909060", "--version",
                       "3.1.4"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection host = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(host.ok());
  struct Case {
    int option;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {1, get(M, 1), value8(M, 1, 4)},
      {2, get(M, 2), value8(M, 2, 4)},  // a module on its own names itself
      {2, set8(M, 2, 6), value8(M, 0xC2, 6)},
      {2, get(M, 2), value8(M, 2, 6)},
      {16, get(M, 16), value8(M, 16, 6)},
      {3, get(M, 3), value8(M, 3, 10)},
      {3, set8(M, 3, 25), value8(M, 0xC3, 25)},
      {3, get(M, 3), value8(M, 3, 25)},
      {4, get(M, 4), value8(M, 4, 0)},
      {4, set8(M, 4, 5), value8(M, 0xC4, 1)},
      {4, get(M, 4), value8(M, 4, 1)},
      {6, set8(M, 6, 1), value8(M, 0xC6, 1)},
      {6, get(M, 6), value8(M, 6, 1)},
      {7, get(M, 7), value32(M, 7, 0x2F030104)},
      {8, get(M, 8), value8(M, 8, 13)},
      {9, get(M, 9), value32(M, 9, 0x0A0B0C0D)},
      {10, call(M, 10), called(M, 10)},
      {12, get(M, 12), value32(M, 12, 5000000)},
      {13, get(M, 13), value8(M, 13, 0)},
      {14, get(M, 14), value8(M, 14, 4)},
      {15, set8(M, 15, 2), value8(M, 0xCF, 2)},
      {15, get(M, 15), value8(M, 15, 2)},
      {20, set8(M, 20, 1), value8(M, 0xD4, 1)},
      {20, set8(M, 20, 0), value8(M, 0xD4, 0)},
      {21, get(M, 21), value32(M, 21, 180000)},
      {23, get(M, 23), value32(M, 23, 41200000)},
      {24, call(M, 24), called(M, 24)},
      {25, get(M, 25), value32(M, 25, 12000000)},
      {26, get(M, 26), value32(M, 26, 95000)},
      {27, get(M, 27), value32(M, 27, 36500000)},
      {28, get(M, 28), value32(M, 28, 22800000)},
      {29, get(M, 29), value8(M, 29, 1)},
      {30, set8(M, 30, 2), value8(M, 0xDE, 2)},
      {30, get(M, 30), value8(M, 30, 2)},
      {33, get(M, 33), value32(M, 33, 15000000)},
      {34, get(M, 34), value32(M, 34, 20000000)},
      {34, set32(M, 34, 0x01020304), value32(M, 0xE2, 0x01020304)},
      {34, get(M, 34), value32(M, 34, 0x01020304)},
      {35, get(M, 35), value32(M, 35, 0)},
      {38, set8(M, 38, 1), value8(M, 0xE6, 1)},
      {38, get(M, 38), value8(M, 38, 1)},
      {40, get(M, 40), value32(M, 40, 2)},
      {41, get(M, 41), value32(M, 41, 0)},
      {42, get(M, 42), value8(M, 42, 255)},
      {42, set8(M, 42, 128), value8(M, 0xEA, 128)},
      {43, get(M, 43), value32(M, 43, 16909060)},
      {45, get(M, 45), value32(M, 45, 0)},
      // A factory reset brings the settings back.
      {36, call(M, 36), called(M, 36)},
      {2, get(M, 2), value8(M, 2, 4)},
      {4, get(M, 4), value8(M, 4, 0)},
      {34, get(M, 34), value32(M, 34, 20000000)},
      {42, set8(M, 42, 7), value8(M, 0xEA, 7)},
      {37, call(M, 37), called(M, 37)},
      {42, get(M, 42), value8(M, 42, 255)},
  };
  // The cases run in order and later gets read what earlier sets stored, so reordering them
  // changes the expected replies. Option 4 stores any non-zero value as 1, and option 9 shows the
  // serial "A0B0C0D" read as 0x0A0B0C0D.
  for (const Case& c : cases) EXPECT_EQ(host.ask(c.request), c.reply) << "option " << c.option;
  // Setting option 20 to 1 and then to 0 each leave one log line.
  EXPECT_EQ(sim.count("route-to-me 1"), 1u);
  EXPECT_EQ(sim.count("route-to-me 0"), 1u);

  // Uptime: milliseconds since the module started, rising.
  Bytes first = host.ask(get(M, 22));
  ASSERT_EQ(first.size(), 9u);
  EXPECT_EQ(slice(first, 0, 5), (Bytes{M, 7, 0x03, 22, 0x00}));
  // The value is read big-endian from bytes 5 to 8. The first byte is widened to 32 bits before
  // the 24-bit shift.
  auto uptime = [](const Bytes& r) { return std::uint32_t(r[5]) << 24 | r[6] << 16 | r[7] << 8 | r[8]; };
  // Polls every 10 ms for up to 2 s until a later uptime exceeds the first one.
  EXPECT_TRUE(tstest::WaitUntil([&] { return uptime(host.ask(get(M, 22))) > uptime(first); }, 2000ms, 10ms));
}

TEST(TessarionSimSystem, RefusesWhatTheModuleDoesNotHave) {
  auto sim = startSim({"--address", "4"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection host = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(host.ok());
  struct Case {
    const char* what;
    Bytes request;
    // In these refusals, code 29 marks an option that is missing or used in a way it does not
    // support. Refusals of a wrong index or a wrong value size carry the other codes listed.
    Bytes reply;
  } cases[] = {
      {"another index", {M, 3, 0x03, 0x49, 0x21}, refused(M, 0x09, 1, 28)},
      {"set at another index", {M, 4, 0x03, 0x82, 0x22, 6}, refused(M, 0xC2, 2, 28)},
      {"no option 5", get(M, 5), refused(M, 0x05, 0, 29)},
      {"no option 63", set8(M, 63, 1), refused(M, 0xFF, 0, 29)},
      {"get of a set-only option", get(M, 20), refused(M, 0x14, 0, 29)},
      {"set of a get-only option", set32(M, 9, 1), refused(M, 0xC9, 0, 29)},
      {"call of a get-only option", call(M, 1), refused(M, 0xC1, 0, 29)},
      {"get of a call", get(M, 10), refused(M, 0x0A, 0, 29)},
      {"neither get nor set", {M, 3, 0x03, 0x09, 0x20}, refused(M, 0xC9, 0, 29)},
      {"both get and set", {M, 3, 0x03, 0xC9, 0x20}, refused(M, 0x09, 0, 29)},
      {"get with a value", {M, 4, 0x03, 0x49, 0x20, 0x00}, refused(M, 0x09, 0, 14)},
      {"uint8 set with two bytes", {M, 5, 0x03, 0x82, 0x20, 0x00, 0x06}, refused(M, 0xC2, 0, 14)},
      {"uint32 set with one byte", set8(M, 34, 1), refused(M, 0xE2, 0, 14)},
      {"call with a value", set8(M, 10, 1), refused(M, 0xCA, 0, 14)},
      {"odd router address", set8(M, 2, 7), refused(M, 0xC2, 0, 13)},
      {"route to me 2", set8(M, 20, 2), refused(M, 0xD4, 0, 13)},
      {"unknown entity", {M, 3, 0x07, 0x45, 0x20}, {M, 4, 0x07, 0x05, 0x80, 21}},
  };
  for (const Case& c : cases) EXPECT_EQ(host.ask(c.request), c.reply) << c.what;
  // Nothing refused was stored.
  EXPECT_EQ(host.ask(get(M, 2)), value8(M, 2, 4));
  EXPECT_NE(sim.control("status").find("route-to-me=0"), std::string::npos);
}

// What "has UEI" reports must be what the entity does: for every option
// code, a get or a set is refused as an invalid option exactly when the
// module says it has no such UEI.
TEST(TessarionSimSystem, HasUEIAgreesWithWhatTheEntityAnswers) {
  auto sim = startSim({"--address", "4"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection host = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(host.ok());
  int present = 0;
  for (std::uint8_t option = 0; option < 64; ++option) {
    for (std::uint8_t flag : {0x40, 0x80}) {
      // Only the call of option 11 is skipped. Its get is still checked, since that get is
      // harmless.
      if (flag == 0x80 && option == 11) continue;  // the reset call reboots the module; tested below
      Bytes info = host.ask(hasUEI(M, 0x03, option, flag));
      ASSERT_EQ(info.size(), 8u) << int(option);
      // Byte 7 of the answer is the code, where 0 means the module has this UEI.
      const bool has = info[7] == 0;
      present += has;
      // The UEI itself, without a value: where the option exists a get
      // answers and a set is refused for its size (a call is done); where
      // it does not, both are refused as an invalid option.
      Bytes reply = host.ask({M, 3, 0x03, std::uint8_t(flag | option), 0x20});
      ASSERT_GE(reply.size(), 5u) << int(option);
      // 0x80 in the index byte marks a refusal, and a refusal is six bytes long with the code
      // last.
      const bool invalid = (reply[4] & 0x80) && reply.size() == 6 && reply[5] == 29;
      EXPECT_EQ(has, !invalid) << "option " << int(option) << " flag " << int(flag);
      if (!has) {
        EXPECT_EQ(info[7], 29) << int(option);
      }
    }
  }
  // Counts how many of the 64 options times two flags are present: 34 gets plus 16 sets and calls,
  // with the reset call left out.
  EXPECT_EQ(present, 50);  // 34 gets, 16 sets and calls (the reset call apart)
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t code;
  } cases[] = {
      {"reset is a call", hasUEI(M, 0x03, 11, 0x80), 0},
      {"either operation", hasUEI(M, 0x03, 20, 0x00), 0},
      {"flag in the option byte", hasUEI(M, 0x03, 0x48, 0x00), 0},
      {"get and set at once", hasUEI(M, 0x03, 9, 0xC0), 2},
      {"another index", {M, 6, 0x49, 0x01, 0x03, 0x09, 0x01, 0x40}, 28},
      {"stream enable", hasUEI(M, 0x5D, 1, 0x80), 0},
      {"I2C has no UEI options", hasUEI(M, 0x08, 1, 0x40), 29},
      {"no such entity", hasUEI(M, 0x09, 1, 0x40), 28},
  };
  for (const Case& c : cases) {
    Bytes info = host.ask(c.request);
    ASSERT_EQ(info.size(), 8u) << c.what;
    // The answer repeats the request's first seven bytes and differs only in the code.
    EXPECT_EQ(slice(info, 0, 7), slice(c.request, 0, 7)) << c.what;
    EXPECT_EQ(info[7], c.code) << c.what;
  }
  // Entity counts name the three classes the module has.
  for (std::uint8_t cls : {0x03, 0x08, 0x5D, 0x09})
    EXPECT_EQ(host.ask({M, 3, 0x49, 0x04, cls}), (Bytes{M, 4, 0x49, 0x04, cls, std::uint8_t(cls != 0x09)}));
}

TEST(TessarionSimSystem, ResetCallRebootsTheModuleAfterItsAnswer) {
  // With --restart-ms 200 the module is away briefly after a reset, so "listening again" appears
  // well within the 3 s wait.
  auto sim = startSim({"--address", "4", "--restart-ms", "200"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  {
    SimConnection host = SimConnection::tcp("127.0.0.1", sim.tcpPort());
    ASSERT_TRUE(host.ok());
    // Setting route-to-me before the reset lets the status check at the end show that the reboot
    // cleared it.
    EXPECT_EQ(host.ask(set8(M, 20, 1)), value8(M, 0xD4, 1));
    EXPECT_EQ(host.ask(call(M, 11)), called(M, 11));
    // After the reset's answer nothing more arrives for 2 s, and the simulator has ended the
    // connection.
    EXPECT_TRUE(host.packet(2000ms).empty());
    // The inner block closes this connection before the test waits for the module to return.
    EXPECT_NE(host.end(), SimConnection::End::Open);
  }
  ASSERT_TRUE(sim.waitForCount("listening again", 1, 3000ms)) << sim.out();
  SimConnection again = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(again.ok());
  // The sync packet {0xAD, 0x00} is answered with the module's address and 0x00, which shows the
  // rebooted module answers again.
  EXPECT_EQ(again.ask({0xAD, 0x00}), (Bytes{M, 0x00}));
  EXPECT_NE(sim.control("status").find("route-to-me=0"), std::string::npos);
}

TEST(TessarionSimSystem, PowerBehaviourTableIsAByteArrayBothWays) {
  auto sim = startSim({"--address", "4"});
  ASSERT_TRUE(sim.ready()) << sim.out();
  SimConnection host = SimConnection::tcp("127.0.0.1", sim.tcpPort());
  ASSERT_TRUE(host.ok());
  // Option 31 is the table: 0x5F is a get of it, 0x9F a set, and 0xDF the reply that confirms it
  // was stored.
  const Bytes getTable{M, 3, 0x03, 0x5F, 0x20};
  const Bytes stored{M, 3, 0x03, 0xDF, 0x00};
  // The table a module starts with: four words, one packet.
  EXPECT_EQ(host.ask(getTable), arrayPacket(M, 0x1F, 0x00, words({1, 500, 0, 0}), 0x00));

  // Sixteen words, the most it holds: three packets each way.
  Bytes table;
  for (std::uint32_t i = 0; i < 16; ++i) {
    Bytes w = words({0x11110000u + i});
    table.insert(table.end(), w.begin(), w.end());
  }
  // Sixteen words are 64 bytes, sent as 24, 24 and 16 bytes with sequence numbers 0x80, 0x81 and
  // 0x02.
  host.send(arrayPacket(M, 0x9F, 0x20, slice(table, 0, 24), 0x80));
  host.send(arrayPacket(M, 0x9F, 0x20, slice(table, 24, 24), 0x81));
  // Waits 150 ms to show the first two packets get no reply.
  EXPECT_TRUE(host.packet(150ms).empty()) << "answered once, after the last packet";
  // The reply comes only after the packet that ends the train.
  EXPECT_EQ(host.ask(arrayPacket(M, 0x9F, 0x20, slice(table, 48, 16), 0x02)), stored);
  host.send(getTable);
  EXPECT_EQ(host.packet(), arrayPacket(M, 0x1F, 0x00, slice(table, 0, 24), 0x80));
  EXPECT_EQ(host.packet(), arrayPacket(M, 0x1F, 0x00, slice(table, 24, 24), 0x81));
  EXPECT_EQ(host.packet(), arrayPacket(M, 0x1F, 0x00, slice(table, 48, 16), 0x02));

  // Sets it refuses leave the table as it was.
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::uint8_t code;
  } cases[] = {
      {"not whole words", {arrayPacket(M, 0x9F, 0x20, Bytes(6, 1), 0x00)}, 14},
      {"seventeen words",
       {arrayPacket(M, 0x9F, 0x20, Bytes(24, 2), 0x80), arrayPacket(M, 0x9F, 0x20, Bytes(24, 2), 0x81),
        arrayPacket(M, 0x9F, 0x20, Bytes(20, 2), 0x02)},
       15},
      {"missing packet",
       {arrayPacket(M, 0x9F, 0x20, Bytes(24, 3), 0x80), arrayPacket(M, 0x9F, 0x20, Bytes(4, 3), 0x02)}, 24},
  };
  // After each refused set, only the first packet of the table read back is compared. The other
  // two are drained so they cannot be taken as the next test's reply.
  for (const Case& c : cases) {
    for (const Bytes& p : c.packets) host.send(p);
    EXPECT_EQ(host.packet(), refused(M, 0xDF, 0, c.code)) << c.what;
    host.send(getTable);
    EXPECT_EQ(host.packet(), arrayPacket(M, 0x1F, 0x00, slice(table, 0, 24), 0x80)) << c.what;
    host.packet();
    host.packet();
  }
  EXPECT_EQ(host.ask({M, 4, 0x03, 0x5F, 0x20, 0x00}), refused(M, 0x1F, 0, 27)) << "a get with a value";

  // A factory reset brings back the first table and the name of the flag.
  EXPECT_EQ(host.ask(arrayPacket(M, 0xA0, 0x20, {'x'}, 0x00)), (Bytes{M, 3, 0x03, 0xE0, 0x00}));
  EXPECT_EQ(host.ask(call(M, 37)), called(M, 37));
  EXPECT_EQ(host.ask(getTable), arrayPacket(M, 0x1F, 0x00, words({1, 500, 0, 0}), 0x00));
  const std::string name = "tessarion-sim";
  // After call 37, option 32 reads back "tessarion-sim" as a one-packet byte array.
  EXPECT_EQ(host.ask({M, 3, 0x03, 0x60, 0x20}), arrayPacket(M, 0x20, 0x00, Bytes(name.begin(), name.end()), 0x00));
}

// A router at address 4 with modules behind it at 2 and 8, and a mute one
// at 10 that acknowledges its bus address but answers nothing.
class TessarionSimRouted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ready()) << sim_.out();
    ASSERT_TRUE(host_.ok());
  }
  // Routed entries give address:serial, optionally followed by model, build and version. The
  // entries for 8 and 10 give only a serial, and 10 is mute. sim_ is declared before host_ and is
  // therefore built first, which host_ needs because it connects to sim_.tcpPort().
  tstest::TessarionSim sim_ = startSim({"--address", "4", "--serial", "0000A001", "--routed",
                                        "2:0000BEEF:13:7:3.1.4", "--routed", "8:CAFE", "--routed", "10:D00D",
                                        "--routed-mute", "10"});
  SimConnection host_ = SimConnection::tcp("127.0.0.1", sim_.tcpPort());
};

TEST_F(TessarionSimRouted, RoutedModulesAnswerFromTheirOwnAddressesWithTheirOwnIdentity) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {"sync: the router", {0xAD, 0x00}, {4, 0x00}},
      {"router serial", get(4, 9), value32(4, 9, 0xA001)},
      {"router names itself", get(4, 2), value8(4, 2, 4)},
      {"serial", get(2, 9), value32(2, 9, 0xBEEF)},
      {"module", get(2, 1), value8(2, 1, 2)},
      {"router", get(2, 2), value8(2, 2, 4)},
      {"model", get(2, 8), value8(2, 8, 13)},
      {"version", get(2, 7), value32(2, 7, 0x2F030104)},
      {"build", {2, 2, 0x49, 0xFF}, {2, 6, 0x49, 0xFF, 0, 0, 0, 7}},
      {"echo", {2, 3, 0x17, 0x55, 0xAA}, {2, 3, 0x17, 0x55, 0xAA}},
      {"defaults: serial", get(8, 9), value32(8, 9, 0xCAFE)},
      {"defaults: model", get(8, 8), value8(8, 8, 4)},
      {"defaults: version 1.4.2", get(8, 7), value32(8, 7, 0x14000002)},
      {"defaults: router", get(8, 2), value8(8, 2, 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(host_.ask(c.request), c.reply) << c.what;
  EXPECT_EQ(sim_.count("route-to-me"), 0u) << "routing works without routeToMe";
  // A routed module's reset reboots it alone; the router's connection stays.
  EXPECT_EQ(host_.ask(call(2, 11)), called(2, 11));
  // After the routed module's reset, the same connection still gets its answer immediately.
  EXPECT_EQ(sim_.count("reboot 2"), 1u) << sim_.out();
  EXPECT_EQ(host_.ask(get(2, 9)), value32(2, 9, 0xBEEF));

  // routeToMe is recorded, and dropped with the host that asked for it.
  EXPECT_EQ(host_.ask(set8(4, 20, 1)), value8(4, 0xD4, 1));
  EXPECT_EQ(sim_.count("route-to-me 1"), 1u);
  EXPECT_NE(sim_.control("status").find("route-to-me=1"), std::string::npos);
  EXPECT_EQ(host_.ask(get(2, 9)), value32(2, 9, 0xBEEF));
  // A newer connection takes the module over, as from a host that vanished.
  SimConnection next = SimConnection::tcp("127.0.0.1", sim_.tcpPort());
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(sim_.waitForCount("route-to-me dropped", 1, 2000ms)) << sim_.out();
}

TEST_F(TessarionSimRouted, MuteModuleAndEmptyAddressesAnswerNothing) {
  host_.send(get(10, 9));
  // Nothing sits at address 12, so nothing can answer it.
  host_.send({12, 3, 0x03, 0x49, 0x20});
  // Answered in order: had either of the first two been answered, its reply
  // would come first.
  EXPECT_EQ(host_.ask(get(4, 9)), value32(4, 9, 0xA001));
  EXPECT_EQ(sim_.count("mute "), 1u) << sim_.out();
  // The log names the ignored address in hexadecimal: 0c is 12.
  EXPECT_EQ(sim_.count("ignored 0c"), 1u) << sim_.out();
}

TEST_F(TessarionSimRouted, I2CBusAcknowledgesOnlyWhereAModuleSits) {
  // The length byte counts the five header bytes after it plus the data. The fields are entity 8,
  // index, bus address, data length and speed (3 unless given).
  auto write = [](std::uint8_t from, std::uint8_t index, std::uint8_t address, Bytes data, std::uint8_t speed = 3) {
    Bytes b{from, std::uint8_t(data.size() + 5), 0x08, index, address, std::uint8_t(data.size()), speed};
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  // Setting the low address bit marks a read. The answer carries the address with that bit, as in
  // 9 for module 8, followed by the bytes read.
  auto read = [](std::uint8_t from, std::uint8_t address, std::uint8_t length) {
    return Bytes{from, 5, 0x08, 0x00, std::uint8_t(address | 1), length, 3};
  };
  // A reply with no data: status 0x00 means acknowledged, and 0x83 is what an empty address gets
  // in these cases.
  auto status = [](std::uint8_t from, std::uint8_t index, std::uint8_t address, std::uint8_t s) {
    return Bytes{from, 5, 0x08, index, address, 0x00, s};
  };
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {"probe of a module", write(4, 0, 2, {0, 0}), status(4, 0, 2, 0x00)},
      {"probe of the mute module", write(4, 0, 10, {0, 0}), status(4, 0, 10, 0x00)},
      {"probe of an empty address", write(4, 0, 6, {0, 0}), status(4, 0, 6, 0x83)},
      {"probe of the router's own address", write(4, 0, 4, {0, 0}), status(4, 0, 4, 0x83)},
      {"read from a module", read(4, 8, 3), {4, 8, 0x08, 0x00, 9, 3, 0x00, 0, 0, 0}},
      {"read from an empty address", read(4, 12, 3), status(4, 0, 13, 0x83)},
      {"pull-up on", {4, 4, 0x08, 0x00, 0x01, 0x01}, status(4, 0, 1, 0x00)},
      {"pull-up 2", {4, 4, 0x08, 0x00, 0x01, 0x02}, status(4, 0, 1, 0x8D)},
      {"another index", write(4, 1, 2, {0, 0}), status(4, 1, 2, 0x9C)},
      {"read of 24 bytes", read(4, 2, 24), status(4, 0, 3, 0x8E)},
      {"write of 23 bytes", write(4, 0, 2, Bytes(23, 0)), status(4, 0, 2, 0x00)},
      {"length and data disagree", {4, 6, 0x08, 0x00, 0x02, 0x02, 0x03, 0x00}, status(4, 0, 2, 0x8E)},
      {"speed 4", write(4, 0, 2, {0, 0}, 4), status(4, 0, 2, 0x8D)},
      {"too short for length and speed", {4, 4, 0x08, 0x00, 0x02, 0x02}, status(4, 0, 2, 0x9B)},
      // A module with nothing behind it finds every address empty.
      {"bus of a routed module", write(2, 0, 8, {0, 0}), status(2, 0, 8, 0x83)},
  };
  for (const Case& c : cases) EXPECT_EQ(host_.ask(c.request), c.reply) << c.what;
}

namespace {

// A host's side of the module query: a socket that takes answers on port
// 9889, and queries sent from one of the namespace's addresses.
class QueryHost {
 public:
  QueryHost() {
    // The answer socket listens on port 9889 at any local address. ok_ records only whether bind
    // succeeded.
    answers_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(answers_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9889);
    ok_ = bind(answers_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~QueryHost() { close(answers_); }
  bool ok() const { return ok_; }

  // Sends a query datagram to 232.2.2.2:9888 from the interface `from`.
  void query(const char* from, Bytes datagram = queryBytes()) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &src.sin_addr, sizeof src.sin_addr), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(9888);
    inet_pton(AF_INET, "232.2.2.2", &group.sin_addr);
    EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(datagram.size()));
    close(fd);
  }
  // A valid query is 16 bytes whose first byte is 1. The first test changes that byte to make a
  // malformed query.
  static Bytes queryBytes() {
    Bytes q(16, 0);
    q[0] = 1;
    return q;
  }
  // The next answer, or nothing within the time-out; `sender` is where it
  // came from, the address a host takes for the module's.
  Bytes answer(std::chrono::milliseconds timeout, std::string* sender = nullptr) {
    pollfd p{answers_, POLLIN, 0};
    // Returns empty on time-out or poll failure. An empty result also stands for a failed receive,
    // where n is not positive.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::uint8_t buf[64];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(answers_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    if (sender) *sender = text;
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }

 private:
  int answers_ = -1;
  bool ok_ = false;
};

// Serial number of an answer (bytes 4 to 7, little-endian).
std::uint32_t serialOf(const Bytes& a) { return a[4] | a[5] << 8 | a[6] << 16 | std::uint32_t(a[7]) << 24; }

// The answer a module gives: address, TCP port, serial, and model unless short.
Bytes expectedAnswer(std::uint8_t address, std::uint16_t port, std::uint32_t serial, std::uint8_t model,
                     bool shortForm) {
  // Writes the address at byte 1, the port little-endian at bytes 2 and 3, the serial
  // little-endian at bytes 4 to 7 and the model at byte 12. Port 7777 (0x1E61), for example, gives
  // a[2] = 0x61 and a[3] = 0x1E. The short form keeps only the first 12 bytes, so it has no model.
  Bytes a(16, 0);
  a[1] = address;
  a[2] = std::uint8_t(port);
  a[3] = std::uint8_t(port >> 8);
  for (int i = 0; i < 4; ++i) a[4 + i] = std::uint8_t(serial >> (8 * i));
  a[12] = model;
  if (shortForm) a.resize(12);
  return a;
}

std::uint16_t announcedTcpPort(const tstest::TessarionSim& sim) {
  const std::string out = sim.out(), key = "tcp port ";
  auto at = out.find(key);
  // Reads the number after the first "tcp port " in the output, with stoi stopping at the first
  // non-digit. It returns 0 when the key is absent, which is how the test below detects that no
  // port was announced.
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(out.substr(at + key.size())));
}

}  // namespace

TEST(TessarionSimAnnounce, ModulesSharingThePortEachAnswerTheQuery) {
  TS_IN_PRIVATE_NETNS();
  using tstest::NetNamespace;
  // All three modules announce on VETH_B. The two started without --address answer with address 2.
  tstest::TessarionSim plain(
      tstest::announcingOptions(NetNamespace::VETH_B, {"--serial", "A1", "--address", "4", "--model", "13"}));
  tstest::TessarionSim shortOne(
      tstest::announcingOptions(NetNamespace::VETH_B, {"--serial", "B2", "--announce-short"}));
  tstest::TessarionSim otherPort(
      tstest::announcingOptions(NetNamespace::VETH_B, {"--serial", "C3", "--announce-port", "7777", "--model", "20"}));
  // Each module must be ready and must have printed a non-zero TCP port.
  for (auto* sim : {&plain, &shortOne, &otherPort}) ASSERT_TRUE(sim->ready() && announcedTcpPort(*sim)) << sim->out();
  QueryHost host;
  ASSERT_TRUE(host.ok());

  // A malformed query and one from a module's own address come first; had
  // either been answered, those answers would come before the three below.
  Bytes malformed = QueryHost::queryBytes();
  malformed[0] = 2;
  host.query(NetNamespace::VETH_A, malformed);
  // Sent from the modules' own address, so every module ignores it.
  host.query(NetNamespace::VETH_B);
  host.query(NetNamespace::VETH_A);
  // Answers are keyed by serial because the order across the three modules is not fixed.
  std::map<std::uint32_t, Bytes> answers;
  for (int i = 0; i < 3; ++i) {
    std::string sender;
    Bytes a = host.answer(3000ms, &sender);
    ASSERT_GE(a.size(), 8u) << "answer " << i;
    EXPECT_EQ(sender, NetNamespace::VETH_B) << "from the module's own interface";
    answers[serialOf(a)] = a;
  }
  EXPECT_EQ(answers[0xA1], expectedAnswer(4, announcedTcpPort(plain), 0xA1, 13, false));
  EXPECT_EQ(answers[0xB2], expectedAnswer(2, announcedTcpPort(shortOne), 0xB2, 0, true));
  EXPECT_EQ(answers[0xC3], expectedAnswer(2, 7777, 0xC3, 20, false));
  // Nothing more arrives within 200 ms, so each module answered the valid query exactly once.
  EXPECT_TRUE(host.answer(200ms).empty()) << "one answer each";
  for (auto* sim : {&plain, &shortOne, &otherPort}) {
    // Each module logs one answered, one ignored and one refused query.
    EXPECT_EQ(sim->count("query answered 10.77.0.1"), 1u) << sim->out();
    EXPECT_EQ(sim->count("query ignored 10.77.0.2"), 1u) << sim->out();
    EXPECT_EQ(sim->count("query refused 16 bytes from 10.77.0.1"), 1u) << sim->out();
  }

  // The port advertised is where the module listens.
  SimConnection module = SimConnection::tcp(NetNamespace::VETH_B, announcedTcpPort(plain));
  ASSERT_TRUE(module.ok());
  EXPECT_EQ(module.ask({0xAD, 0x00}), (Bytes{4, 0x00}));
}

TEST(TessarionSimAnnounce, RebootingModuleAnswersNobody) {
  TS_IN_PRIVATE_NETNS();
  using tstest::NetNamespace;
  // With --restart-ms 60000, the "restart" control keeps the module rebooting for the rest of the
  // test.
  tstest::TessarionSim sim(tstest::announcingOptions(NetNamespace::VETH_B, {"--restart-ms", "60000"}));
  ASSERT_TRUE(sim.ready()) << sim.out();
  QueryHost host;
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(sim.control("restart"), "ok");
  host.query(NetNamespace::VETH_A);
  // The module still sees the query but logs it as unanswered.
  ASSERT_TRUE(sim.waitForCount("query unanswered 10.77.0.1", 1, 2000ms)) << sim.out();
  EXPECT_TRUE(host.answer(100ms).empty());
}

TEST(TessarionSimArgs, RefusesUnusableRoutingAndAnnouncing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--routed", "5:BEEF"}, "the address must be even"},
      {{"--routed", "4"}, "ADDR:SERIAL"},
      {{"--routed", "4:XYZ"}, "hexadecimal"},
      {{"--routed", "4:1:2:3:4.5.6:7"}, "ADDR:SERIAL"},
      {{"--routed", "4:1:256"}, "ADDR:SERIAL"},
      {{"--routed", "4:1:2:3:1.2"}, "ADDR:SERIAL"},
      {{"--routed", "2:BEEF"}, "address 2 is taken"},
      {{"--routed", "4:BEEF", "--routed", "4:CAFE"}, "address 4 is taken"},
      {{"--routed-mute", "6"}, "no routed module at address 6"},
      {{"--version", "1.2"}, "MAJ.MIN.PATCH"},
      {{"--version", "1.2.256"}, "MAJ.MIN.PATCH"},
      {{"--announce", "not-an-address"}, "IPv4 interface address"},
  };
  // Each case adds its arguments to a working TCP setup. It must exit non-zero within 5 s and name
  // the problem on stderr.
  for (const Case& c : cases) {
    std::vector<std::string> argv{tstest::binPath("tessarion-sim"), "--tcp", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tstest::RunOptions opts;
    opts.timeout = 5000ms;
    tstest::RunResult r = tstest::run(argv, opts);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // --announce is refused when the module has a pseudo-terminal but no --tcp.
  tstest::RunResult r = tstest::run({tstest::binPath("tessarion-sim"), "--pty", "--announce", "10.0.0.1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("--announce needs --tcp"), std::string::npos) << r.err;
}
