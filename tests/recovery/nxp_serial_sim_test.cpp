// NXPSerialClass against isp-sim over a pseudo-terminal: identification,
// a whole erase/program/verify, the block protocol's line counts, the padded
// chunk and the faults it prevents, each fault flag with its error and a
// second run that succeeds, pacing, the chip's erase and programming times,
// a chip that stays synchronised until its reset line is pulled, and
// lpc21isp as an independent peer. Tests that do not depend on the chip's
// timing run the simulator with --fast.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "IspSim.h"
#include "platform/aStreamSerial.h"
#include "recovery/NXPSerial.h"
#include "support/Process.h"
#include "support/PtyPair.h"
#include "support/WaitUntil.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t FLASH_SIZE = 512 * 1024;
const std::string FAST = "--fast";
constexpr uint32_t RAM = NXPSerialClass::WRITE_ADDRESS;

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Connects and synchronises; the chip then echoes, as after a reset.
void open(NXPSerialClass& isp, const tstest::IspSim& sim) {
  ASSERT_TRUE(sim.ready());
  ASSERT_EQ(isp.Connect(sim.pty().c_str(), 115200), aErrNone);
  ASSERT_EQ(isp.Sync(), aErrNone);
}

// Unlock, prepare and erase everything, as a recovery starts.
aErr eraseAll(NXPSerialClass& isp) {
  aErr err = isp.Unlock();
  if (err == aErrNone) err = isp.Prepare(0, 29);
  if (err == aErrNone) err = isp.Erase(0, 29);
  return err;
}

// Programs an image in chunks of at most 4096 bytes.
aErr program(NXPSerialClass& isp, uint32_t address, const Bytes& image) {
  for (size_t o = 0; o < image.size(); o += 4096) {
    uint32_t c = static_cast<uint32_t>(std::min<size_t>(4096, image.size() - o));
    aErr err = isp.ProgramChunk(address + static_cast<uint32_t>(o), image.data() + o, c);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

// The chunk step as it was before padding: the chunk's own bytes to RAM,
// the sectors of its own bytes prepared, the rounded-up length copied.
aErr unpaddedChunk(NXPSerialClass& isp, uint32_t address, const Bytes& chunk) {
  uint32_t c = static_cast<uint32_t>(chunk.size());
  aErr err = isp.Write(RAM, c, chunk.data());
  if (err == aErrNone)
    err = isp.Prepare(NXPSerialClass::SectorFromAddress(address), NXPSerialClass::SectorFromAddress(address + c - 1));
  if (err == aErrNone) err = isp.CopyToFlash(address, RAM, NXPSerialClass::CopyLength(c));
  return err;
}

// Flash expected after writing blocks into erased flash.
Bytes expectedFlash(const std::vector<std::pair<uint32_t, Bytes>>& blocks) {
  Bytes f(FLASH_SIZE, 0xFF);
  for (const auto& [a, b] : blocks) std::copy(b.begin(), b.end(), f.begin() + a);
  return f;
}

TEST(NXPSerialSim, IdentifiesTheChip) {
  tstest::IspSim sim({FAST, "--serial-number", "0x01020304,0xA0B0C0D0,7,0xFFFFFFFF", "--part-id", "637615927",
                      "--boot-version", "5"});
  NXPSerialClass isp;
  open(isp, sim);
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  const uint32_t* id = isp.DeviceID();
  EXPECT_EQ(id[0], 0x01020304u);
  EXPECT_EQ(id[1], 0xA0B0C0D0u);
  EXPECT_EQ(id[2], 7u);
  EXPECT_EQ(id[3], 0xFFFFFFFFu);
  int64_t part = 0;
  ASSERT_EQ(isp.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, 637615927);
  uint8_t major = 0, minor = 0;
  ASSERT_EQ(isp.GetBootLoaderVersion(&major, &minor), aErrNone);
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 1);
  // The same answers with echo off, and a baud rate the chip refuses.
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  EXPECT_FALSE(isp.Echo());
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  EXPECT_EQ(isp.DeviceID()[1], 0xA0B0C0D0u);
  EXPECT_EQ(isp.SetBaudRate(115200), aErrNone);
  EXPECT_EQ(isp.SetBaudRate(12345), aErrParam);
  EXPECT_EQ(sim.events("command [B 12345 1] 17").size(), 1u);
}

// The chip's identity is given as --unique-id (hexadecimal words, 0x
// optional) or as --serial-number, its older spelling (decimal words, or
// hexadecimal after 0x); both make the chip answer N with the same words.
TEST(NXPSerialSim, UniqueIdAndItsOlderSpellingGiveTheSameIdentity) {
  const std::vector<std::string> spellings[] = {
      {"--unique-id", "1020304,a0b0c0d0,7,0xFFFFFFFF"},
      {"--unique-id", "0x01020304,0XA0B0C0D0,0x7,ffffffff"},
      {"--serial-number", "16909060,0xA0B0C0D0,7,4294967295"},
  };
  for (const auto& spelling : spellings) {
    std::vector<std::string> args{FAST};
    args.insert(args.end(), spelling.begin(), spelling.end());
    tstest::IspSim sim(args);
    NXPSerialClass isp;
    open(isp, sim);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone) << spelling[1];
    const uint32_t* id = isp.DeviceID();
    EXPECT_EQ(std::vector<uint32_t>(id, id + 4), (std::vector<uint32_t>{0x01020304u, 0xA0B0C0D0u, 7u, 0xFFFFFFFFu}))
        << spelling[1];
  }
}

// Words that are not the format asked for, and both spellings at once, are
// refused at start with a line that names the option.
TEST(NXPSerialSim, RefusesAnIdentityItCannotRead) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--unique-id", "1,2,3"}, "--unique-id wants four hexadecimal words"},
      {{"--unique-id", "1,2,3,4,"}, "--unique-id wants four hexadecimal words"},
      {{"--unique-id", "1,2,3,G"}, "--unique-id wants four hexadecimal words"},
      {{"--unique-id", "1,2,3,123456789"}, "--unique-id wants four hexadecimal words"},
      {{"--serial-number", "1,2,3,A0"}, "--serial-number wants four words"},
      {{"--serial-number", "1,2,3,4294967296"}, "--serial-number wants four words"},
      {{"--unique-id", "1,2,3,4", "--serial-number", "1,2,3,4"}, "--serial-number"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{tstest::binPath("isp-sim"), FAST};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tstest::RunOptions opts;
    opts.timeout = std::chrono::milliseconds(10000);
    const tstest::RunResult r = tstest::run(argv, opts);
    EXPECT_FALSE(r.timedOut) << c.args[1];
    EXPECT_NE(r.status, 0) << c.args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[1] << ": " << r.err;
  }
}

TEST(NXPSerialSim, SectorRulesAnswerWithTheChipsCodes) {
  tstest::IspSim sim({FAST});
  NXPSerialClass isp;
  open(isp, sim);
  Bytes page(256, 0x00);
  ASSERT_EQ(isp.Write(RAM, 256, page.data()), aErrNone);
  EXPECT_EQ(isp.Prepare(0, 30), aErrParam);                    // INVALID_SECTOR
  EXPECT_EQ(isp.Erase(0, 0), aErrParam);                       // locked
  EXPECT_EQ(isp.CopyToFlash(0, RAM, 256), aErrParam);          // locked
  ASSERT_EQ(isp.Unlock(), aErrNone);
  EXPECT_EQ(isp.Erase(0, 0), aErrParam);                       // not prepared
  EXPECT_EQ(isp.CopyToFlash(0, RAM, 256), aErrParam);          // not prepared
  EXPECT_EQ(isp.Write(0x10000000, 4, page.data()), aErrParam);  // the boot ROM's own RAM
  EXPECT_EQ(sim.events("command [P 0 30] 7").size(), 1u);
  EXPECT_EQ(sim.events("command [E 0 0] 15").size(), 1u);
  EXPECT_EQ(sim.events("command [C 0 268439552 256] 15").size(), 1u);
  EXPECT_EQ(sim.events("command [E 0 0] 9").size(), 1u);
  EXPECT_EQ(sim.events("command [C 0 268439552 256] 9").size(), 1u);
  EXPECT_EQ(sim.events("command [W 268435456 4] 14").size(), 1u);
  // A prepare is used up by one copy.
  ASSERT_EQ(isp.Prepare(0, 0), aErrNone);
  ASSERT_EQ(isp.CopyToFlash(0, RAM, 256), aErrNone);
  EXPECT_EQ(isp.CopyToFlash(0x100, RAM, 256), aErrParam);
}

TEST(NXPSerialSim, ErasesProgramsAndVerifiesAnImage) {
  tstest::IspSim sim({FAST});
  NXPSerialClass isp;
  open(isp, sim);
  // Across the 4 KB / 32 KB sector boundary, with a short, odd-length tail.
  const Bytes image = randomBytes(0x10000 + 5003, 11);
  ASSERT_EQ(eraseAll(isp), aErrNone);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  ASSERT_EQ(program(isp, 0, image), aErrNone);

  Bytes back(image.size() + 1);  // read whole words
  ASSERT_EQ(isp.Read(0, static_cast<uint32_t>(back.size() / 4 * 4), back.data()), aErrNone);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
  ASSERT_EQ(isp.SetEcho(true), aErrNone);
  Bytes head(4096);
  ASSERT_EQ(isp.Read(0, 4096, head.data()), aErrNone);  // the block protocol with echo on
  EXPECT_TRUE(std::equal(head.begin(), head.end(), image.begin()));

  ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
  Bytes flash = sim.flash();
  ASSERT_EQ(flash.size(), FLASH_SIZE);
  EXPECT_TRUE(flash == expectedFlash({{0, image}}));
  ASSERT_TRUE(tstest::WaitUntil([&] { return !sim.events("go 0").empty(); }, std::chrono::seconds(5)));
}

TEST(NXPSerialSim, WriteSendsAChecksumEveryTwentyLines) {
  struct Case {
    uint32_t count;
    std::vector<std::string> checksums;
  } cases[] = {
      {900, {"checksum 1 OK lines 20 bytes 900"}},
      {904, {"checksum 1 OK lines 20 bytes 900", "checksum 2 OK lines 1 bytes 4"}},
      {4, {"checksum 1 OK lines 1 bytes 4"}},
  };
  for (bool echo : {true, false}) {
    for (const Case& c : cases) {
      tstest::IspSim sim({FAST});
      NXPSerialClass isp;
      open(isp, sim);
      if (!echo) {
        ASSERT_EQ(isp.SetEcho(false), aErrNone);
      }
      Bytes data = randomBytes(c.count, c.count);
      ASSERT_EQ(isp.Write(RAM, c.count, data.data()), aErrNone) << c.count;
      EXPECT_EQ(sim.events("checksum "), c.checksums) << c.count << " echo " << echo;
      Bytes back(c.count);
      ASSERT_EQ(isp.Read(RAM, c.count, back.data()), aErrNone);
      EXPECT_EQ(back, data);
    }
  }
}

// Each case writes the same blocks twice into a fresh chip: once with the
// unpadded chunk step, which goes wrong as `fault` says, and once with
// ProgramChunk, after which the flash holds exactly the blocks.
TEST(NXPSerialSim, PaddedChunksPreventStaleBytesUnpreparedSectorsAndOddLengths) {
  struct Case {
    const char* fault;
    std::vector<std::pair<uint32_t, Bytes>> blocks;
    aErr unpaddedError;  // aErrNone: the steps pass but the flash is wrong
  } cases[] = {
      // A first chunk leaves zeros in RAM; a 600-byte block is copied with
      // 1024 bytes, and the block after it at the next 256-byte boundary
      // can no longer be written over those stale zeros.
      {"stale RAM spoils the next block",
       {{0x0000, Bytes(4096, 0x00)}, {0x1000, Bytes(600, 0x5A)}, {0x1300, Bytes(256, 0xA5)}},
       aErrNone},
      // 0x700 bytes at 0xF800 lie in sector 15, but the 4096-byte copy
      // reaches into sector 16, which was not prepared.
      {"the copy runs into an unprepared sector", {{0xF800, randomBytes(0x700, 3)}}, aErrParam},
      // Ten bytes are not a whole number of words.
      {"a length that is not a multiple of 4", {{0x2000, randomBytes(10, 4)}}, aErrParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const Bytes want = expectedFlash(c.blocks);
    {
      tstest::IspSim sim({FAST});
      NXPSerialClass isp;
      open(isp, sim);
      ASSERT_EQ(eraseAll(isp), aErrNone);
      aErr err = aErrNone;
      for (const auto& [a, b] : c.blocks) {
        if (err == aErrNone) err = unpaddedChunk(isp, a, b);
      }
      EXPECT_EQ(err, c.unpaddedError);
      EXPECT_FALSE(sim.flash() == want);
    }
    {
      tstest::IspSim sim({FAST});
      NXPSerialClass isp;
      open(isp, sim);
      ASSERT_EQ(eraseAll(isp), aErrNone);
      for (const auto& [a, b] : c.blocks) ASSERT_EQ(program(isp, a, b), aErrNone);
      EXPECT_TRUE(sim.flash() == want);
    }
  }
}

// Every fault flag ends a recovery-like run with its error; a second run on
// the same chip, after the host has reset it, succeeds.
TEST(NXPSerialSim, FaultFlagsGiveTheirErrorAndASecondRunSucceeds) {
  const Bytes image = randomBytes(6000, 21);
  // Commands of a run: 1 U, 2 P, 3 E, 4 W, 5 P, 6 C, 7 W ... ; checksums:
  // the first chunk has 92 lines, so five checksums.
  struct Case {
    std::vector<std::string> flags;
    aErr error;
    const char* event;
  } cases[] = {
      {{"--resend-at", "2", "--resend-times", "3"}, aErrTimeout, "fault resend checksum 4"},
      {{"--silent-at", "3"}, aErrTimeout, "fault silent at command 3 [E 0 29]"},
      {{"--silent-at", "4"}, aErrTimeout, "fault silent at command 4 [W 268439552 4096]"},
      {{"--wrong-code-at", "6", "--wrong-code", "9"}, aErrParam, "fault code 9 for command 6 [C 0 268439552 4096]"},
      {{"--wrong-code-at", "1"}, aErrParam, "fault code 11 for command 1 [U 23130]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    std::vector<std::string> flags{FAST};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    tstest::IspSim sim(flags);
    for (int run = 0; run < 2; ++run) {
      // A silent chip, or one left part-way through a RAM write, answers
      // again only after a reset.
      if (run == 1) {
        ASSERT_TRUE(sim.reset(true)) << sim.out();
      }
      NXPSerialClass isp;
      open(isp, sim);
      aErr err = eraseAll(isp);
      if (err == aErrNone) err = program(isp, 0, image);
      if (run == 0) {
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(sim.events(c.event).size(), 1u);
      } else {
        EXPECT_EQ(err, aErrNone);
        EXPECT_TRUE(sim.flash() == expectedFlash({{0, image}}));
      }
    }
  }
}

TEST(NXPSerialSim, OneRefusedChecksumIsSentAgain) {
  tstest::IspSim sim({FAST, "--resend-at", "1"});
  NXPSerialClass isp;
  open(isp, sim);
  Bytes data = randomBytes(904, 5);
  ASSERT_EQ(isp.Write(RAM, 904, data.data()), aErrNone);
  EXPECT_EQ(sim.events("checksum "),
            (std::vector<std::string>{"checksum 1 RESEND lines 20 bytes 900", "checksum 2 OK lines 20 bytes 900",
                                      "checksum 3 OK lines 1 bytes 4"}));
  // In a read the chip sends the refused checksum wrong; the client asks again.
  tstest::IspSim wrongSum({FAST, "--resend-at", "1"});
  NXPSerialClass reader;
  open(reader, wrongSum);
  Bytes back(904);
  ASSERT_EQ(reader.Read(0, 904, back.data()), aErrNone);
  EXPECT_EQ(back, Bytes(904, 0xFF));
  EXPECT_EQ(wrongSum.events("fault wrong checksum 1").size(), 1u);
  tstest::IspSim alwaysWrong({FAST, "--resend-at", "1", "--resend-times", "3"});
  NXPSerialClass failing;
  open(failing, alwaysWrong);
  EXPECT_EQ(failing.Read(0, 904, back.data()), aErrTimeout);
}

TEST(NXPSerialSim, ASilentPortFailsWithinItsBound) {
  tstest::IspSim sim({FAST, "--silent-at", "1"});
  NXPSerialClass isp;
  open(isp, sim);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(isp.GetDeviceID(), aErrTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Nothing answers the handshake on a line with no chip at all.
  tstest::PtyPair nobody;
  NXPSerialClass lost;
  ASSERT_EQ(lost.Connect(nobody.slavePath().c_str(), 115200), aErrNone);
  start = std::chrono::steady_clock::now();
  EXPECT_NE(lost.Sync(), aErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(NXPSerialSim, PacingMovesBytesAtTheLineRate) {
  // 4096 bytes go as 92 lines of up to 63 characters, about 5,800 bytes on
  // the line: half a second at 115200 baud.
  tstest::IspSim sim({"--pace"});
  NXPSerialClass isp;
  open(isp, sim);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  Bytes data = randomBytes(4096, 9);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(isp.Write(RAM, 4096, data.data()), aErrNone);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
}

// The chip answers an erase or a copy only once its flash work is done
// (about 105 ms a sector, a little over 1 ms a 256-byte page); the client
// waits for that, however many sectors the erase takes.
TEST(NXPSerialSim, EraseAndCopyAreAwaitedForAsLongAsTheChipTakes) {
  tstest::IspSim sim;  // the chip's own times, bytes at the line rate
  NXPSerialClass isp;
  open(isp, sim);
  ASSERT_EQ(isp.Unlock(), aErrNone);
  ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(isp.Erase(0, 29), aErrNone);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30 * 105));
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  const Bytes image = randomBytes(3 * 4096 + 300, 31);
  EXPECT_EQ(program(isp, 0x10000, image), aErrNone);
  EXPECT_TRUE(sim.flash() == expectedFlash({{0x10000, image}}));
  EXPECT_EQ(sim.events("command [E 0 29] 0").size(), 1u) << sim.out();
  EXPECT_EQ(sim.events("command [C ").size(), 4u) << sim.out();
}

// Writes bytes straight to the chip, as an interrupted run leaves them, and
// waits until `answer` has come back.
void leaveOnLine(const tstest::IspSim& sim, const std::string& bytes, const std::string& answer) {
  aStreamRef port = nullptr;
  ASSERT_EQ(aStream_CreateSerial(sim.pty().c_str(), 6, 0, 0, 0, &port), aErrNone);
  EXPECT_EQ(aStream_Write(port, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), aErrNone);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find(answer) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    uint8_t b = 0;
    if (aStream_Read(port, &b, 1) == aErrNone) got += static_cast<char>(b);
    else aStream_Wait(port, 100);
  }
  aStream_Destroy(&port);
  EXPECT_NE(got.find(answer), std::string::npos) << "got [" << got << "]";
}

// A chip stays synchronised between runs, in whatever state the last run
// left it; the next run's Sync finds it without a reset, and the echo is on
// again afterwards, as the client assumes.
TEST(NXPSerialSim, SyncFindsAChipAnEarlierRunLeft) {
  struct Case {
    const char* state;
    std::function<void(const tstest::IspSim&)> leave;
  } cases[] = {
      {"synchronised, echo on",
       [](const tstest::IspSim& sim) {
         NXPSerialClass isp;
         open(isp, sim);
       }},
      {"synchronised, echo off",
       [](const tstest::IspSim& sim) {
         NXPSerialClass isp;
         open(isp, sim);
         ASSERT_EQ(isp.SetEcho(false), aErrNone);
       }},
      {"a command line cut short",
       [](const tstest::IspSim& sim) {
         {
           NXPSerialClass isp;
           open(isp, sim);
         }
         leaveOnLine(sim, "E 0", "E 0");
       }},
      {"the handshake cut after its first answer",
       [](const tstest::IspSim& sim) { leaveOnLine(sim, "?", "Synchronized\r\n"); }},
      {"the handshake cut before the crystal",
       [](const tstest::IspSim& sim) { leaveOnLine(sim, "?Synchronized\r\n", "OK\r\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    tstest::IspSim sim({FAST});
    ASSERT_TRUE(sim.ready());
    c.leave(sim);
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(sim.pty().c_str(), 115200), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone) << sim.out();
    EXPECT_TRUE(isp.Echo());
    ASSERT_EQ(isp.GetDeviceID(), aErrNone) << sim.out();
    EXPECT_EQ(std::vector<uint32_t>(isp.DeviceID(), isp.DeviceID() + 4),
              (std::vector<uint32_t>{0x1A2B3C4D, 0x00C0FFEE, 0x5EED0123, 0x89ABCDEF}));
    EXPECT_EQ(isp.SetEcho(false), aErrNone) << sim.out();
    EXPECT_EQ(isp.GetDeviceID(), aErrNone) << sim.out();
    EXPECT_TRUE(sim.events("reset").empty());
  }
}

// A '?' after the handshake is no handshake: the chip takes it as the start
// of a command line. Its reset line brings the handshake back: with the ISP
// entry pin held low always, on a power cycle only while sector 0 holds no
// valid code (words 0-7 summing to zero).
TEST(NXPSerialSim, TheChipStaysSynchronisedUntilItIsReset) {
  tstest::IspSim sim({FAST});
  {
    NXPSerialClass isp;
    open(isp, sim);
  }
  leaveOnLine(sim, "?\r\n", "?\r\n1\r\n");  // its echo, then INVALID_COMMAND
  EXPECT_EQ(sim.events("synchronized crystal").size(), 1u);
  EXPECT_EQ(sim.events("command [?] 1").size(), 1u) << sim.out();

  ASSERT_TRUE(sim.reset(false));
  EXPECT_EQ(sim.events("reset: no valid user code, boot ROM handshake").size(), 1u) << sim.out();
  NXPSerialClass isp;
  open(isp, sim);
  // A vector table: stack top, reset handler, five more handlers, and the
  // word that makes the eight sum to zero.
  Bytes image = randomBytes(256, 41);
  const uint32_t words[7] = {0x10008000, 0x000000C1, 0xC3, 0xC5, 0xC7, 0xC9, 0xCB};
  uint32_t total = 0;
  for (int i = 0; i < 7; ++i) total += words[i];
  for (int i = 0; i < 8; ++i) {
    const uint32_t w = i < 7 ? words[i] : 0u - total;
    for (int k = 0; k < 4; ++k) image[4 * i + k] = static_cast<uint8_t>(w >> (8 * k));
  }
  ASSERT_EQ(eraseAll(isp), aErrNone);
  ASSERT_EQ(program(isp, 0, image), aErrNone);
  isp.Disconnect();

  ASSERT_TRUE(sim.reset(false));
  EXPECT_EQ(sim.events("reset: valid user code, it runs").size(), 1u) << sim.out();
  NXPSerialClass running;
  ASSERT_EQ(running.Connect(sim.pty().c_str(), 115200), aErrNone);
  EXPECT_NE(running.Sync(), aErrNone);
  running.Disconnect();

  ASSERT_TRUE(sim.reset(true));
  NXPSerialClass again;
  open(again, sim);
  EXPECT_EQ(sim.events("synchronized crystal").size(), 3u) << sim.out();
}

// lpc21isp, an independent ISP host from Debian, programs the simulator; it
// patches the vector checksum word at 0x1C, so that word is left out.
TEST(NXPSerialSim, Lpc21ispProgramsTheSimulator) {
  const char* tool = "/usr/bin/lpc21isp";
  if (access(tool, X_OK) != 0) GTEST_SKIP() << "lpc21isp is not installed (Debian package lpc21isp)";
  tstest::IspSim sim;
  ASSERT_TRUE(sim.ready());
  tstest::TempDir dir;
  const Bytes image = randomBytes(0x10000 + 777, 17);
  tstest::writeFile(dir.file("image.bin"), std::string(image.begin(), image.end()));
  tstest::RunOptions opts;
  opts.timeout = std::chrono::seconds(120);
  tstest::RunResult r =
      tstest::run({tool, "-bin", "-donotstart", dir.file("image.bin"), sim.pty(), "115200", "14746"}, opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Bytes flash = sim.flash();
  ASSERT_EQ(flash.size(), FLASH_SIZE);
  auto differs = [&](size_t i) { return flash[i] != image[i] && (i < 0x1C || i >= 0x20); };
  size_t bad = 0;
  for (size_t i = 0; i < image.size(); ++i) bad += differs(i) ? 1 : 0;
  EXPECT_EQ(bad, 0u);
  // The words of the vector table sum to zero once patched.
  uint32_t total = 0;
  for (int i = 0; i < 8; ++i)
    total += static_cast<uint32_t>(flash[i * 4]) | static_cast<uint32_t>(flash[i * 4 + 1]) << 8 |
             static_cast<uint32_t>(flash[i * 4 + 2]) << 16 | static_cast<uint32_t>(flash[i * 4 + 3]) << 24;
  EXPECT_EQ(total, 0u);
}

}  // namespace
