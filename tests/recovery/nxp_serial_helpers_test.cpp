// The ISP client's class-level helpers as tables, its argument refusals, the
// line rate Connect picks, and its uuencoding checked against Python's.
#include <gtest/gtest.h>

#include <termios.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "recovery/NXPSerial.h"
#include "support/Process.h"
#include "support/PtyPair.h"

namespace {

// Sectors 0 to 15 are 4 KB and from 0x10000 they are 32 KB, so 0x78000 lands in 16 + 0x68000 /
// 0x8000 = 29; any address from 0x80000 up to 0xFFFFFFFF maps to 30, one past the last row of the
// map.
TEST(NXPSerialHelpers, SectorFromAddress) {
  struct Case {
    uint32_t address;
    int32_t sector;
  } cases[] = {
      {0x00000, 0},  {0x00FFF, 0},  {0x01000, 1},  {0x0FFFF, 15}, {0x10000, 16},     {0x17FFF, 16},
      {0x18000, 17}, {0x78000, 29}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30},
  };
  for (const Case& c : cases) EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
  // Every row of the map starts where the one before it ends.
  for (int s = 1; s < NXPSerialClass::SECTOR_COUNT; ++s)
    EXPECT_EQ(NXPSerialClass::NXP_LPC17XX_sectors[s].start,
              NXPSerialClass::NXP_LPC17XX_sectors[s - 1].start + NXPSerialClass::NXP_LPC17XX_sectors[s - 1].size);
  // The 30 rows together end exactly at 512 KB, so the map covers the whole flash with no gap.
  EXPECT_EQ(NXPSerialClass::NXP_LPC17XX_sectors[29].start + NXPSerialClass::NXP_LPC17XX_sectors[29].size, 0x80000u);
}

// A count is rounded up to the next allowed copy size of 256, 512, 1024 or 4096 bytes; above 4096
// it comes back unchanged, as 5000 shows.
TEST(NXPSerialHelpers, CopyLength) {
  struct Case {
    uint32_t count, length;
  } cases[] = {{1, 256}, {256, 256}, {257, 512}, {512, 512}, {513, 1024}, {1024, 1024}, {1025, 4096}, {4096, 4096},
               {5000, 5000}};
  for (const Case& c : cases) EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length) << c.count;
}

// Even zero bytes wait 1 ms, and a baud rate of 0 also yields 1 ms instead of dividing by zero.
TEST(NXPSerialHelpers, WaitTime) {
  struct Case {
    uint32_t count, baud, ms;
  } cases[] = {{14, 115200, 2}, {0, 115200, 1}, {4, 9600, 6}, {900, 115200, 71}, {100, 2400, 383}, {14, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(c.count, c.baud), c.ms) << c.count << "@" << c.baud;
}

// The code is read with an automatic base, so "0x13" is 19 like "19", which needs no line ending;
// 20 and above, negative numbers, text and a null line all give the unknown text.
TEST(NXPSerialHelpers, ErrorText) {
  struct Case {
    const char* line;
    const char* text;
  } cases[] = {
      {"0\r\n", "CMD_SUCCESS"},
      {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
      {"15\r\n", "CMD_LOCKED"},
      {"0x13\r\n", "CODE_READ_PROTECTION_ENABLED"},  // automatic base
      {"19", "CODE_READ_PROTECTION_ENABLED"},
      {"20\r\n", "Unknown error"},
      {"25\r\n", "Unknown error"},
      {"-1\r\n", "Unknown error"},
      {"OK\r\n", "Unknown error"},
      {nullptr, "Unknown error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << (c.line ? c.line : "null");
}

// 1000 bytes of 0xFF sum to 255000, beyond 16 bits, and 0x80 counts as 128, not -128, so 1 + 2 +
// 128 = 131.
TEST(NXPSerialHelpers, SumIsUnsignedAndWide) {
  std::vector<uint8_t> bytes(1000, 0xFF);
  EXPECT_EQ(NXPSerialClass::sum(bytes.data(), bytes.size()), 255000u);
  const uint8_t few[] = {1, 2, 0x80};
  EXPECT_EQ(NXPSerialClass::sum(few, 3), 131u);
  EXPECT_EQ(NXPSerialClass::sum(few, 0), 0u);
}

// The first character carries the byte count as 32 + n, so 3 bytes give '#' plus four characters
// (5) and 45 give 'M' plus 60 (61); zero bits encode as a backtick, not a space, and more than 45
// bytes are refused with 0.
TEST(NXPSerialHelpers, UuencodeKnownLines) {
  char line[64];
  const uint8_t cat[] = {0x43, 0x61, 0x74};
  EXPECT_EQ(NXPSerialClass::uuencode(line, cat, 3), 5u);
  EXPECT_STREQ(line, "#0V%T");
  const uint8_t zero[] = {0x00};
  NXPSerialClass::uuencode(line, zero, 1);
  EXPECT_STREQ(line, "!````");
  std::vector<uint8_t> full(45, 0xAB);
  EXPECT_EQ(NXPSerialClass::uuencode(line, full.data(), 45), 61u);
  EXPECT_EQ(line[0], 'M');
  std::vector<uint8_t> tooMany(46, 1);
  EXPECT_EQ(NXPSerialClass::uuencode(line, tooMany.data(), 46), 0u);
}

// A fixed seed keeps the random lines the same on every run.
TEST(NXPSerialHelpers, UudecodeRoundTripsAndRefuses) {
  std::mt19937 rng(7);
  for (size_t n = 1; n <= 45; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    char line[64];
    NXPSerialClass::uuencode(line, data.data(), n);
    std::vector<uint8_t> back(45, 0);
    ASSERT_EQ(NXPSerialClass::uudecode(back.data(), back.size(), line), n);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << n;
    // The line does not fit a smaller room, and a cut line is refused.
    EXPECT_EQ(NXPSerialClass::uudecode(back.data(), n - 1, line), 0u);
    // Dropping the last character leaves a line shorter than its count says.
    line[std::strlen(line) - 1] = '\0';
    EXPECT_EQ(NXPSerialClass::uudecode(back.data(), back.size(), line), 0u) << n;
  }
  uint8_t out[4];
  EXPECT_EQ(NXPSerialClass::uudecode(out, sizeof out, ""), 0u);
}

// Python's binascii.b2a_uu with backticks is the reference line by line.
TEST(NXPSerialHelpers, UuencodeMatchesPython) {
  std::mt19937 rng(1234);
  std::vector<std::vector<uint8_t>> inputs = {
      {0x00}, {0xFF}, {0x00, 0x00}, {0x43, 0x61, 0x74}, {0xFF, 0xFF, 0xFF, 0xFF}, std::vector<uint8_t>(45, 0x00),
      std::vector<uint8_t>(45, 0xFF)};
  for (size_t n : {2, 4, 5, 31, 44, 45}) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    inputs.push_back(v);
  }
  // Each input becomes one hexadecimal line on Python's standard input, in the same order the
  // answers are checked below.
  std::string hexLines;
  for (const auto& in : inputs) {
    for (uint8_t b : in) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      hexLines += h;
    }
    hexLines += "\n";
  }
  tstest::RunOptions opts;
  opts.input = hexLines;
  // Python ends each encoded line with a newline, which getline strips, while uuencode writes
  // none, so the strings compare directly.
  tstest::RunResult r = tstest::run(
      {"/usr/bin/python3", "-c",
       "import sys, binascii\n"
       "for l in sys.stdin.read().split():\n"
       "    sys.stdout.write(binascii.b2a_uu(bytes.fromhex(l), backtick=True).decode())\n"},
      opts);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream expected(r.out);
  for (const auto& in : inputs) {
    std::string want;
    ASSERT_TRUE(std::getline(expected, want));
    char line[64];
    NXPSerialClass::uuencode(line, in.data(), in.size());
    EXPECT_EQ(std::string(line), want) << in.size() << " bytes";
  }
}

// Refused here are a destination off a 256-byte boundary, a copy length other than 256, 512, 1024
// or 4096, a count of zero or not a multiple of 4, a start sector past its end, and a chunk of
// zero or over 4096 bytes.
TEST(NXPSerialHelpers, RefusesBadArgumentsBeforeSending) {
  NXPSerialClass isp;  // not connected: a refusal cannot come from the line
  uint8_t buf[8] = {};
  EXPECT_EQ(isp.CopyToFlash(0x180, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x100, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, buf), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, buf), aErrParam);
  EXPECT_EQ(isp.Read(0, 0, buf), aErrParam);
  EXPECT_EQ(isp.Read(0, 7, buf), aErrParam);
  EXPECT_EQ(isp.Prepare(3, 2), aErrParam);
  EXPECT_EQ(isp.Erase(5, 4), aErrParam);
  EXPECT_EQ(isp.ProgramChunk(0, buf, 0), aErrParam);
  EXPECT_EQ(isp.ProgramChunk(0, buf, 4097), aErrParam);
  // Commands on a closed line fail instead of waiting.
  EXPECT_NE(isp.Unlock(), aErrNone);
  EXPECT_NE(isp.Sync(), aErrNone);
}

// The rate asked for becomes one the line supports, and the slave's termios output speed follows
// it: 100000 becomes 115200, 0 becomes 2400, and 230401 falls back to 9600.
TEST(NXPSerialHelpers, ConnectPicksTheLineRate) {
  tstest::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  struct Case {
    uint32_t asked, rate;
    speed_t speed;
  } cases[] = {{115200, 115200, B115200}, {100000, 115200, B115200}, {0, 2400, B2400},
               {230400, 230400, B230400}, {230401, 9600, B9600},     {19200, 19200, B19200}};
  for (const Case& c : cases) {
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.slavePath().c_str(), c.asked), aErrNone);
    EXPECT_EQ(isp.BaudRate(), c.rate) << c.asked;
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.asked;
  }
  NXPSerialClass isp;
  // A path that cannot be opened gives aErrNotFound and leaves the client unconnected.
  EXPECT_EQ(isp.Connect("/nonexistent/ttyISP", 115200), aErrNotFound);
  EXPECT_FALSE(isp.Connected());
}

// A chip that answers each thing the host sends with the next answer of its
// script, and keeps what it was sent. Past its answers the line has ended.
struct ScriptedChip {
  std::vector<std::string> answers;
  size_t nextAnswer = 0;
  std::string line;  // what the chip has sent and the host not yet read
  std::string sent;
  // With nothing left to read, the host sees the end of the stream rather than waiting.
  static aErr get(uint8_t* byte, void* ref) {
    auto* chip = static_cast<ScriptedChip*>(ref);
    if (chip->line.empty()) return aErrEOF;
    *byte = static_cast<uint8_t>(chip->line.front());
    chip->line.erase(0, 1);
    return aErrNone;
  }
  static aErr write(const uint8_t* bytes, uint64_t count, void* ref) {
    auto* chip = static_cast<ScriptedChip*>(ref);
    chip->sent.append(reinterpret_cast<const char*>(bytes), count);
    // Each write call releases at most one answer, so a command sent in several writes would use
    // up several answers.
    if (chip->nextAnswer < chip->answers.size()) chip->line += chip->answers[chip->nextAnswer++];
    return aErrNone;
  }
  // A single byte goes through write too, so it also releases an answer.
  static aErr put(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }
};

TEST(NXPSerialHelpers, AttachTalksOverTheGivenStream) {
  ScriptedChip chip;
  // One answer holds everything: the echoed command, code 0, then four words, one in hexadecimal
  // and one the largest 32-bit value in decimal.
  chip.answers = {"N\r\n0\r\n1\r\n0x22\r\n3\r\n4294967295\r\n"};  // the echo, the code, four words
  NXPSerialClass isp;
  // A null stream is refused and does not count as a connection.
  EXPECT_EQ(isp.Attach(nullptr, 115200), aErrParam);
  EXPECT_FALSE(isp.Connected());
  ASSERT_EQ(isp.Attach(aStream_Create(ScriptedChip::get, ScriptedChip::put, ScriptedChip::write, nullptr, &chip),
                       57600),
            aErrNone);
  EXPECT_TRUE(isp.Connected());
  // Attach keeps the rate it was given, since no line is opened to set it.
  EXPECT_EQ(isp.BaudRate(), 57600u);
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  // The command went out exactly once, with its line ending.
  EXPECT_EQ(chip.sent, "N\r\n");
  const uint32_t expected[4] = {1, 0x22, 3, 0xFFFFFFFF};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(isp.DeviceID()[i], expected[i]) << i;
  // The script has ended: the next command fails instead of waiting.
  EXPECT_NE(isp.Unlock(), aErrNone);
  EXPECT_EQ(isp.Disconnect(), aErrNone);
  EXPECT_FALSE(isp.Connected());
}

}  // namespace
