// updater -N and -U -t RECOVER as a user runs them: against isp-sim (an
// LPC17xx boot ROM with the chip's erase and programming times, bytes at
// the line rate) and sdp-sim (an i.MX RT1050 boot ROM) on pseudo-terminals,
// with update-server on loopback holding the recovery builds. What the
// updater prints, its exit status, what lands in flash or RAM, and what the
// server was asked.
//
// The i.MX live loader answers over USB, and these tests run without
// usb-sim: an i.MX run that gets that far spends its 15 connection attempts
// (15 s) and fails. Two tests go that far; the rest stop before it. The i.MX
// recoveries that finish, over USB and over a serial port, are in
// usb_recovery_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/aError.h"
#include "module/Module.h"
#include "module/SystemClass.h"
#include "recovery/IspSim.h"
#include "support/BirdFixture.h"
#include "support/Process.h"
#include "support/SimLauncher.h"
#include "support/TessarionSim.h"
#include "support/UpdateServerFixture.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::string;

namespace {

const std::string VERSION = "Updater (Version: 2.11.2 Apr 29 2025)\n";
constexpr uint32_t FLASH_SIZE = 512 * 1024;
constexpr uint32_t SERIAL = 0x40F5849A;
const std::string SN = "40F5849A";
// The chip's fingerprint, as isp-sim's N command answers it and as the
// update server's recovery table keys it.
const uint32_t FP[4] = {0x1A2B3C4D, 0x00000000, 0x5E6F7081, 0x92A3B4C5};
const std::string FP_ARG = "0x1A2B3C4D,0,0x5E6F7081,0x92A3B4C5";
const std::string FP_LINE = "[ 1A2B3C4D 00000000 5E6F7081 92A3B4C5 ]\n";
const std::string Q_FIX = "brief=true&fp=1A2B3C4D%2000000000%205E6F7081%2092A3B4C5&op=fix&";

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

uint32_t wordAt(const Bytes& b, size_t at) {
  uint32_t w = 0;
  for (int k = 3; k >= 0; --k) w = w << 8 | static_cast<uint8_t>(b[at + k]);
  return w;
}
void setWord(Bytes& b, size_t at, uint32_t w) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(w >> (8 * k));
}
uint32_t vectorSum(const Bytes& b) {
  uint32_t total = 0;
  for (int i = 0; i < 8; ++i) total += wordAt(b, 4 * i);
  return total;
}

// An LPC17xx firmware image as a linker lays it out: a vector table (the
// initial stack pointer at the top of local RAM, then Thumb addresses of
// handlers inside the image) and code after it. With `checksum` word 7
// makes words 0-7 sum to zero, as the boot ROM wants; without, it is 0.
Bytes lpcImage(size_t n, unsigned seed, bool checksum = true) {
  Bytes b = randomBytes(n, seed);
  setWord(b, 0, 0x10008000);
  for (int i = 1; i < 7; ++i) setWord(b, 4 * i, 0x000000C1 + 2 * i);
  setWord(b, 28, 0);
  if (checksum) setWord(b, 28, 0u - vectorSum(b));
  return b;
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// One firmware or loader block of a BIRD file: its load address and image.
struct Block {
  uint32_t address;
  Bytes image;
};

Bytes flashOf(const tstest::IspSim& sim) {
  std::vector<uint8_t> f = sim.flash();
  return Bytes(f.begin(), f.end());
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.file("repo");
    home = tmp.file("home");
    fs::create_directories(repo);
    fs::create_directories(home);
  }

  // A BIRD file whose firmware blocks are `blocks` (images written to files
  // first), scrambled for FP unless clear, with `extra` birdtool options.
  std::string makeBird(const std::string& path, const std::vector<Block>& blocks, bool clear,
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args;
    for (const Block& b : blocks) {
      const std::string image = tmp.file("image" + std::to_string(images++));
      tstest::writeFile(image, b.image);
      args.insert(args.end(), {"--firmware", hex(b.address) + ":@" + image});
    }
    if (!clear) args.insert(args.end(), {"--scramble", hex(FP[0]), hex(FP[1]), hex(FP[2]), hex(FP[3])});
    args.insert(args.end(), extra.begin(), extra.end());
    return tstest::makeBird(path, args);
  }

  // A recovery build of SERIAL in the repository: its blocks and the end
  // marker (a block of 4 image bytes) last.
  void addRecoveryBuild(uint32_t build, const std::vector<Block>& blocks, std::vector<std::string> extra = {}) {
    std::vector<Block> all = blocks;
    all.push_back({0x00070000, Bytes(4, '\0')});
    extra.insert(extra.end(), {"--info", std::to_string(build), "2.1." + std::to_string(build % 100), SN, "TESTMODEL"});
    makeBird(tstest::deviceFolder(repo, SERIAL) + "/" + std::to_string(build) + ".bird", all, false, extra);
  }

  // The server's recovery table: FP belongs to SERIAL, to be recovered with `build`.
  void addRecoveryEntry(uint32_t build) {
    tstest::writeFile(repo + "/recovery.txt",
                      "1A2B3C4D 00000000 5E6F7081 92A3B4C5 " + SN + " " + std::to_string(build) + "\n");
  }

  tstest::RunResult run(const std::string& url, std::vector<std::string> args,
                        std::chrono::milliseconds timeout = 60s) const {
    tstest::RunOptions o = options();
    o.timeout = timeout;
    return tstest::run(command(url, args), o);
  }

  std::vector<std::string> command(const std::string& url, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{tstest::binPath("updater")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-u", url, "-i", home});
    return argv;
  }
  tstest::RunOptions options() const {
    tstest::RunOptions o;
    o.env = {"HOME=" + home};
    o.cwd = tmp.path();
    return o;
  }

  // Runs a recovery of `file` (-f) on a fresh isp-sim, which must be refused
  // before the chip is unlocked or erased, and without the server; what it
  // printed on standard error.
  std::string refusedRecovery(const std::string& file) {
    tstest::IspSim sim({"--serial-number", FP_ARG});
    if (!sim.ready()) {
      ADD_FAILURE() << "isp-sim did not start";
      return "";
    }
    tstest::UpdateServer server(repo);
    auto r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty(), "-f", file});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, VERSION + "Recovering from Birdfile: " + file + "\n");
    EXPECT_TRUE(sim.events("command [U").empty()) << sim.out();
    EXPECT_TRUE(flashOf(sim) == Bytes(FLASH_SIZE, '\xFF'));
    EXPECT_TRUE(server.queries().empty());
    return r.err;
  }

  // Entries of the storage directory (device folders).
  std::vector<std::string> storeEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home + "/updater", ec)) names.push_back(e.path().filename().string());
    return names;
  }

  tstest::TempDir tmp;
  std::string repo, home;
  int images = 0;
};

// The flash a recovery of `blocks` leaves: each image at its address, the
// rest erased.
Bytes flashWith(const std::vector<Block>& blocks) {
  Bytes flash(FLASH_SIZE, '\xFF');
  for (const Block& b : blocks) flash.replace(b.address, b.image.size(), b.image);
  return flash;
}

// The stdout lines of a recovery after the version line, the time line
// checked for its form and dropped.
std::string withoutTime(const std::string& out) {
  static const std::regex TIME("Update time: \\d+\\.\\d{4} sec\n");
  return std::regex_replace(out, TIME, "<time>\n");
}

// ----------------------------------------------------------------- LPC

TEST_F(Recovery, FingerprintOfAnLpcTouchesNeitherStoreNorServer) {
  tstest::IspSim sim({"--serial-number", FP_ARG});
  ASSERT_TRUE(sim.ready());
  tstest::UpdateServer server(repo);
  auto r = run(server.url(), {"-N", "-s", sim.pty()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, VERSION + FP_LINE);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(server.queries().empty());
  EXPECT_TRUE(storeEntries().empty());
  EXPECT_EQ(sim.events("command [N]").size(), 1u) << sim.out();
}

TEST_F(Recovery, LpcRecoveryProgramsTheUnscrambledBuildTheServerNames) {
  // 10000 bytes go as chunks of 4096, 4096 and 1808, each copied as 4096;
  // the chunk at address 0, with the vector table, goes last of all.
  const std::vector<Block> blocks = {{0x00000000, lpcImage(10000, 1)}, {0x00010000, randomBytes(5000, 2)}};
  addRecoveryBuild(1200, blocks);
  addRecoveryEntry(1200);
  tstest::IspSim sim({"--serial-number", FP_ARG});
  ASSERT_TRUE(sim.ready());
  tstest::UpdateServer server(repo);

  auto r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(withoutTime(r.out), VERSION +
                                    "Recovering firmware with build: 1200\n"
                                    "Downloading firmware build 1200\n"
                                    "Retrieving build 1200\n"
                                    "Validating build 1200 with server\n"
                                    "Build 1200 is valid\n"
                                    "Transferring firmware block 1 of 2, 10000 bytes\n"
                                    "Transferring firmware block 2 of 2, 5000 bytes\n"
                                    "Transferred 2 blocks, 15000 total bytes\n"
                                    "Rebooting Device\n"
                                    "<time>\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.queries(), (std::vector<std::string>{Q_FIX, "op=hi&rv=2&", "op=qu&sn=" + SN + "&",
                                                        "op=builds&sn=" + SN + "&",
                                                        "bld=1200&fw=2.1.0&no_cal=false&op=bird&sn=" + SN + "&"}));
  EXPECT_TRUE(flashOf(sim) == flashWith(blocks)) << "flash differs from the clear firmware";
  EXPECT_EQ(sim.events("command [U 23130] 0").size(), 1u);
  EXPECT_EQ(sim.events("command [E 0 29] 0").size(), 1u);
  const std::string ram = std::to_string(0x10001000);
  const std::vector<std::string> copies = sim.events("command [C ");
  ASSERT_EQ(copies.size(), 5u) << sim.out();
  for (uint32_t at : {0u, 4096u, 8192u})
    EXPECT_EQ(sim.events("command [C " + std::to_string(at) + " " + ram + " 4096] 0").size(), 1u) << sim.out();
  EXPECT_EQ(copies.back(), "command [C 0 " + ram + " 4096] 0") << sim.out();
  EXPECT_EQ(sim.events("go 0").size(), 1u) << sim.out();
  // The build is kept in the store like any download.
  EXPECT_TRUE(fs::exists(home + "/updater/" + SN + "/1200.bird"));
}

TEST_F(Recovery, BuildOptionReplacesTheServerBuildButNotItsSerial) {
  const std::vector<Block> old = {{0x00000000, lpcImage(3000, 3)}};
  const std::vector<Block> wanted = {{0x00000000, lpcImage(6000, 4)}};
  addRecoveryBuild(1200, old);
  addRecoveryBuild(1201, wanted);
  addRecoveryEntry(1200);
  tstest::IspSim sim({"--serial-number", FP_ARG});
  ASSERT_TRUE(sim.ready());
  tstest::UpdateServer server(repo);

  auto r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty(), "-b", "1201", "-d", "1234"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recovering firmware with build: 1201\n"), std::string::npos) << r.out;
  const std::vector<std::string> q = server.queries();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front(), Q_FIX);
  EXPECT_EQ(q.back(), "bld=1201&fw=2.1.1&no_cal=false&op=bird&sn=" + SN + "&");
  EXPECT_TRUE(flashOf(sim) == flashWith(wanted));
  EXPECT_TRUE(fs::exists(home + "/updater/" + SN + "/1201.bird"));
  EXPECT_FALSE(fs::exists(home + "/updater/00001234"));
}

TEST_F(Recovery, GenericBuildIsRefusedBeforeTheFlashIsTouched) {
  addRecoveryBuild(1200, {{0x00000000, lpcImage(2000, 5)}}, {"--serial-location", "0x100", "0x200"});
  addRecoveryEntry(1200);
  tstest::IspSim sim({"--serial-number", FP_ARG});
  ASSERT_TRUE(sim.ready());
  tstest::UpdateServer server(repo);

  auto r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Updater does not support offline recovery\n");
  EXPECT_TRUE(sim.events("command [U").empty()) << sim.out();
  EXPECT_TRUE(flashOf(sim) == Bytes(FLASH_SIZE, '\xFF'));
}

// A file given with -f needs no server; a firmware block of 4 image bytes
// ends the programming, and what follows it is not written.
TEST_F(Recovery, EndMarkerEndsTheProgrammingOfAGivenFile) {
  const Block first{0x00000000, lpcImage(700, 6)};
  const Block after{0x00040000, randomBytes(512, 7)};
  const std::string file =
      makeBird(tmp.file("offline.bird"), {first, {0x00030000, Bytes(4, '\x11')}, after}, false,
               {"--info", "1200", "2.1.0", SN, "TESTMODEL"});
  tstest::IspSim sim({"--serial-number", FP_ARG});
  ASSERT_TRUE(sim.ready());
  tstest::UpdateServer server(repo);

  auto r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty(), "-f", file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(withoutTime(r.out), VERSION + "Recovering from Birdfile: " + file +
                                    "\n"
                                    "Transferring firmware block 1 of 2, 700 bytes\n"
                                    "Transferred 2 blocks, 700 total bytes\n"
                                    "Rebooting Device\n"
                                    "<time>\n");
  EXPECT_TRUE(flashOf(sim) == flashWith({first}));
  EXPECT_TRUE(server.queries().empty());
}

// Each fault of the boot ROM ends the recovery with its message and status
// 1; the fault fires once, and the next run brings the chip back: at once
// where the chip still takes commands, after a reset where it fell silent
// or waits for the rest of a RAM write.
struct FaultCase {
  const char* name;
  std::vector<std::string> flags;
  std::string error;  // the last line on stderr
  bool reset;         // whether the chip must be reset before the next run
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RecoveryFault : public Recovery, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RecoveryFault, EndsWithItsMessageAndASecondRunSucceeds) {
  const FaultCase& c = GetParam();
  const std::vector<Block> blocks = {{0x00000000, lpcImage(9000, 8)}};
  addRecoveryBuild(1200, blocks);
  addRecoveryEntry(1200);
  std::vector<std::string> args{"--serial-number", FP_ARG};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  tstest::IspSim sim(args);
  ASSERT_TRUE(sim.ready());
  tstest::UpdateServer server(repo);

  auto first = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty()});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_EQ(first.err, c.error + "\n") << first.out;
  EXPECT_FALSE(sim.events("fault").empty()) << sim.out();

  if (c.reset) {
    ASSERT_TRUE(sim.reset(true)) << sim.out();
  }
  auto second = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty()});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(flashOf(sim) == flashWith(blocks));
}

// Commands are counted over the simulator's life: the fingerprint's N is 1,
// then U 2, P 3, E 4, A 5, and the first chunk's W 6, P 7, C 8 (the chunk
// at 4096: the one at 0 goes last).
const std::vector<FaultCase> kFaults = {
    {"UnlockRefused", {"--wrong-code-at", "2"}, "Recovery Error transfering data to device ==> [2, aErrParam]", false},
    {"EraseBusy", {"--wrong-code-at", "4"}, "Recovery Error transfering data to device ==> [2, aErrParam]", false},
    {"CopyRefused",
     {"--wrong-code-at", "8", "--wrong-code", "9"},
     "Recovery Error transfering data to device ==> [2, aErrParam]",
     false},
    {"SilentChip", {"--silent-at", "6"}, "Recovery Error transfering data to device ==> [18, aErrTimeout]", true},
    {"ChecksumsRefused",
     {"--resend-at", "1", "--resend-times", "3"},
     "Recovery Error transfering data to device ==> [18, aErrTimeout]",
     true},
};

INSTANTIATE_TEST_SUITE_P(Lpc, RecoveryFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The chip stays synchronised between runs: a second -N, a recovery after
// -N, and a recovery of a chip whose firmware was cut short all find it
// without a reset. A recovery ends by starting the new firmware, whose
// vector table the updater completed (word 7), so a power cycle starts it
// too; recovering it again takes the chip back into its boot ROM with the
// ISP pin.
TEST_F(Recovery, LpcRunsOneAfterAnotherWithoutAReset) {
  const Bytes image = lpcImage(6000, 12, false);
  addRecoveryBuild(1200, {{0x00000000, image}});
  addRecoveryEntry(1200);
  tstest::IspSim sim({"--serial-number", FP_ARG});
  ASSERT_TRUE(sim.ready());
  tstest::UpdateServer server(repo);

  for (int i = 0; i < 2; ++i) {
    auto r = run(server.url(), {"-N", "-s", sim.pty()});
    EXPECT_EQ(r.status, 0) << i << r.err << sim.out();
    EXPECT_EQ(r.out, VERSION + FP_LINE) << i;
    EXPECT_EQ(r.err, "") << i;
  }
  auto r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty()});
  EXPECT_EQ(r.status, 0) << r.out << r.err << sim.out();
  EXPECT_EQ(r.err, "");
  Bytes completed = image;
  setWord(completed, 28, 0u - vectorSum(image));
  EXPECT_TRUE(flashOf(sim) == flashWith({{0, completed}}));
  EXPECT_EQ(vectorSum(flashOf(sim)), 0u);
  EXPECT_TRUE(sim.events("reset").empty());

  ASSERT_TRUE(sim.reset(false));
  EXPECT_EQ(sim.events("reset: valid user code, it runs").size(), 1u) << sim.out();
  ASSERT_TRUE(sim.reset(true));
  r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty()});
  EXPECT_EQ(r.status, 0) << r.out << r.err << sim.out();
  EXPECT_EQ(sim.events("go 0").size(), 2u) << sim.out();
  EXPECT_TRUE(flashOf(sim) == flashWith({{0, completed}}));
}

// A recovery killed half-way leaves the chunk with the vector table
// unwritten: sector 0 is erased, so after a power cycle the chip stays in
// its boot ROM, and the next run finishes the recovery.
TEST_F(Recovery, LpcRecoveryCutShortLeavesSectorZeroErased) {
  const Bytes image = lpcImage(8 * 4096, 13);
  addRecoveryBuild(1200, {{0x00000000, image}});
  addRecoveryEntry(1200);
  tstest::IspSim sim({"--serial-number", FP_ARG});
  ASSERT_TRUE(sim.ready());
  tstest::UpdateServer server(repo);

  tstest::Background cut(command(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty()}), options());
  ASSERT_TRUE(tstest::WaitUntil([&] { return sim.events("command [C ").size() >= 4; }, 60s)) << sim.out();
  cut.signal(SIGKILL);
  EXPECT_EQ(cut.wait(10s), 128 + SIGKILL);
  const Bytes flash = flashOf(sim);
  EXPECT_EQ(flash.substr(0, 0x1000), Bytes(0x1000, '\xFF')) << "sector 0 holds something";
  EXPECT_EQ(flash.substr(0x1000, 3 * 4096), image.substr(0x1000, 3 * 4096)) << "the first chunks are not written";

  ASSERT_TRUE(sim.reset(false));
  EXPECT_EQ(sim.events("reset: no valid user code, boot ROM handshake").size(), 1u) << sim.out();
  auto r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.pty()});
  EXPECT_EQ(r.status, 0) << r.out << r.err << sim.out();
  EXPECT_TRUE(flashOf(sim) == flashWith({{0, image}}));
}

// What the chip could not start is refused before it is unlocked or erased,
// with a line that says why.
TEST_F(Recovery, LpcRecoveryRefusesAnImageTheChipCouldNotStart) {
  const std::vector<std::string> info = {"--info", "1200", "2.1.0", SN, "TESTMODEL"};
  const Bytes image = lpcImage(3000, 14);
  Bytes badStack = image;
  setWord(badStack, 0, 0x10010000);
  Bytes armReset = image;
  setWord(armReset, 4, 0x000000C0);
  const std::string notForIt =
      "The recovery image is not for this chip [ 1A2B3C4D 00000000 5E6F7081 92A3B4C5 ]: unscrambled with its "
      "fingerprint, the block at address 0 holds no vector table (stack pointer 0x";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // birdtool arguments past the images
    std::vector<Block> blocks;
    bool clear;
    std::string error;  // stderr, up to its end
  } cases[] = {
      {"only an end marker", info, {{0x70000, Bytes(4, '\0')}}, false, "The recovery file holds no firmware to write\n"},
      {"only loader blocks",
       {"--loader", "0x10000000:pattern=512", "--info", "1200", "2.1.0", SN, "TESTMODEL"},
       {},
       false,
       "The recovery file holds no firmware to write\n"},
      {"nothing at address 0",
       info,
       {{0x10000, image}, {0x70000, Bytes(4, '\0')}},
       false,
       "The recovery file holds no vector table at address 0 to start the chip\n"},
      {"not scrambled for the chip", info, {{0, image}, {0x70000, Bytes(4, '\0')}}, true, notForIt},
      {"a stack outside RAM", info, {{0, badStack}, {0x70000, Bytes(4, '\0')}}, false,
       notForIt + "10010000, reset vector 0x" + "000000C3)\n"},
      {"a reset vector without the Thumb bit", info, {{0, armReset}, {0x70000, Bytes(4, '\0')}}, false,
       notForIt + "10008000, reset vector 0x000000C0)\n"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file =
        makeBird(tmp.file("refused" + std::to_string(number++) + ".bird"), c.blocks, c.clear, c.args);
    const std::string err = refusedRecovery(file);
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

// A file that could not be written whole is refused before the chip is
// unlocked or erased, with the cause after the documented line, as an update
// says it.
TEST_F(Recovery, LpcRecoveryRefusesABadFileWithItsCause) {
  const Block image{0x00000000, lpcImage(3000, 15)};
  struct Case {
    const char* name;
    bool made;                      // whether there is a file
    std::vector<std::string> args;  // birdtool arguments past the images
    std::vector<Block> blocks;
    std::string cause;
  } cases[] = {
      {"no such file", false, {}, {}, "there is no such file"},
      {"not a BIRD file", true, {"--signature", "BIRD"}, {image},
       "it is not a BIRD file (no \"bird\" signature and format version)"},
      {"cut short", true, {"--container-size", "2000"}, {image},
       "its block container ends inside block 1 (the file is cut short or damaged)"},
      {"no blocks", true, {}, {}, "it holds no blocks"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = tmp.file("bad" + std::to_string(number++) + ".bird");
    if (c.made) makeBird(file, c.blocks, false, c.args);
    EXPECT_EQ(refusedRecovery(file), "Failed to load bird file\n" + file + ": " + c.cause + "\n");
  }
}

// ----------------------------------------------------------------- i.MX

// sdp-sim on a pseudo-terminal, saving the images written into a folder.
class SdpSim {
 public:
  explicit SdpSim(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--dump-dir", dir_.path()});
    launcher_ = tstest::SimLauncher("sdp-sim", args);
    path_ = launcher_.where("pty");
  }
  ~SdpSim() {
    // sdp-sim ends the live loader it started; one left behind is ended here.
    const pid_t loader = liveLoaderPid();
    launcher_.stop();
    if (loader > 0 && kill(loader, 0) == 0) kill(loader, SIGKILL);
  }

  const std::string& path() const { return path_; }
  std::string out() const { return launcher_.out(); }
  // Waits for an output line that is `line`, or that begins with it when
  // `prefix` is set.
  bool saw(const std::string& line, std::chrono::milliseconds bound = 2s, bool prefix = false) const {
    return launcher_.process().waitForOutput(prefix ? "\n" + line : line + "\n", bound);
  }
  // The image written at `address`, or "" when none was.
  std::string image(uint32_t address) const {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", address);
    return access(dir_.file(name).c_str(), F_OK) == 0 ? tstest::readFile(dir_.file(name)) : "";
  }
  // The value of the first output line that begins with `key`.
  std::string value(const std::string& key) const {
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "";
  }
  pid_t liveLoaderPid() const {
    const std::string pid = value("on-jump pid ");
    return pid.empty() ? -1 : pid_t(std::stol(pid));
  }

 private:
  tstest::TempDir dir_;
  tstest::SimLauncher launcher_;
  std::string path_;
};

// The live loader's unique identifier, parts 0 to 3.
const uint32_t UNIQUE_ID[4] = {0x0A1B2C3D, 0x4E5F6071, 0x11223344, 0x55667788};
const std::string UNIQUE_ID_ARG = "0A1B2C3D,4E5F6071,11223344,55667788";

TEST_F(Recovery, ImxFingerprintWithAFileNeedsASerialNumber) {
  SdpSim sim({"--live-loader"});
  ASSERT_FALSE(sim.path().empty());
  const std::string file = tstest::makeBird(tmp.file("live.bird"), {"--loader", "0x20000000:pattern=2048"});
  tstest::UpdateServer server(repo);
  auto r = run(server.url(), {"-N", "-s", sim.path(), "-f", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, VERSION);
  EXPECT_EQ(r.err,
            "Add serial number or remove the bird filename to use a default recovery image.\n"
            "Got no response from chip\n");
  EXPECT_EQ(sim.out().find("write "), std::string::npos) << sim.out();
  EXPECT_TRUE(server.queries().empty());
}

// The loader blocks land at their addresses, the chip jumps to the file's
// entry, and the live loader starts there and answers its identifier as the
// updater asks for it. The updater itself would reach it over USB, which is
// not here.
TEST_F(Recovery, ImxRecoveryWritesTheLiveLoaderAndStartsItAtTheEntry) {
  const Bytes low = randomBytes(2500, 9), high = randomBytes(1000, 10);
  tstest::writeFile(tmp.file("low.bin"), low);
  tstest::writeFile(tmp.file("high.bin"), high);
  const std::string file = tstest::makeBird(
      tmp.file("live.bird"), {"--loader", "0x20000000:@" + tmp.file("low.bin"), "--loader",
                              "0x20200000:@" + tmp.file("high.bin"), "--loader-entry", "0x20000000", "--firmware",
                              "0x60000000:pattern=256"});
  SdpSim sim({"--live-loader", "--unique-id", UNIQUE_ID_ARG});
  ASSERT_FALSE(sim.path().empty());
  tstest::UpdateServer server(repo);

  auto r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.path(), "-d", "1234ABCD", "-f", file}, 40s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, VERSION);
  EXPECT_EQ(r.err, "Could not get Device Identifier\n");
  EXPECT_TRUE(sim.image(0x20000000) == low);
  EXPECT_TRUE(sim.image(0x20200000) == high);
  EXPECT_TRUE(sim.saw("jump 0x20000000")) << sim.out();
  EXPECT_EQ(sim.out().find("write 0x00000000"), std::string::npos) << sim.out();
  EXPECT_TRUE(server.queries().empty());

  // The live loader: serial ACCFABBE, the identifier through system option 39.
  ASSERT_TRUE(sim.saw("module serial ACCFABBE ", 5s, true)) << sim.out();
  const std::string port = sim.value("tcp port ");
  ASSERT_FALSE(port.empty()) << sim.out();
  linkSpec spec{};
  spec.type = TCPIP;
  spec.ipAddress = tstest::TessarionSim::loopback();
  spec.port = uint16_t(std::stoul(port));
  Corvanex::Tessarion::Module loader(0, 0);
  ASSERT_EQ(loader.connectFromSpec(spec), aErrNone);
  Corvanex::Tessarion::SystemClass system;
  system.init(&loader, 0);
  for (uint8_t i = 0; i < 4; ++i) {
    uint32_t part = 0;
    EXPECT_EQ(system.getUEI32(39, i, &part), aErrNone);
    EXPECT_EQ(part, UNIQUE_ID[i]) << int(i);
  }
  uint32_t part = 0;
  EXPECT_EQ(system.getUEI32(39, 4, &part), aErrRange);
  EXPECT_EQ(system.getUEI32(39, &part), aErrSize) << "a get without the part is refused";
}

// A file given for an i.MX recovery is its live loader too: one that could
// not be sent whole (a loader block too short for its address included) is
// refused before the boot ROM is asked anything, with the cause after the
// documented line.
TEST_F(Recovery, ImxRecoveryRefusesABadFileBeforeTheBootRomIsAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cause;
  } cases[] = {
      {"a loader block too short for its address",
       {"--loader", "0x20000000:pattern=2048", "--raw", "0:hex=0102", "--firmware", "0x60000000:pattern=256"},
       "its loader block (block 2) is too short to hold its load address"},
      {"no loader block", {"--firmware", "0x60000000:pattern=256"}, "it holds no loader block"},
      {"not a BIRD file",
       {"--loader", "0x20000000:pattern=2048", "--firmware", "0x60000000:pattern=256", "--format-version", "0x0100"},
       "it is not a BIRD file (no \"bird\" signature and format version)"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tstest::makeBird(tmp.file("live" + std::to_string(number++) + ".bird"), c.args);
    SdpSim sim({"--live-loader"});
    ASSERT_FALSE(sim.path().empty());
    tstest::UpdateServer server(repo);
    auto r = run(server.url(), {"-U", "-t", "RECOVER", "-s", sim.path(), "-d", "1234ABCD", "-f", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, VERSION);
    EXPECT_EQ(r.err, "Could not get Device Identifier\n" + file + ": " + c.cause + "\n");
    EXPECT_EQ(sim.out().find("status"), std::string::npos) << sim.out();
    EXPECT_EQ(sim.out().find("write "), std::string::npos) << sim.out();
    EXPECT_EQ(sim.out().find("jump"), std::string::npos) << sim.out();
    EXPECT_TRUE(server.queries().empty());
  }
}

// -N on an i.MX takes the live loader from the store folder of ACCFABBE when
// there is one: its latest download, put through the same checks as a file
// given. What is wrong with it follows the documented line; the boot ROM is
// not asked anything.
TEST_F(Recovery, ImxFingerprintSaysWhatIsWrongWithTheStoredLiveLoader) {
  const std::string folder = home + "/updater/ACCFABBE";
  struct Case {
    const char* name;
    std::string settings;
    std::string err;
  } cases[] = {
      {"no latest download", "",
       "The store folder " + folder + " names no downloaded build to start as the live loader: download one with "
       "updater -G -d ACCFABBE\nGot no response from chip\n"},
      {"a latest download without a loader block", "LATEST_DOWNLOAD=1300.bird\n",
       "Got no response from chip\n" + folder + "/1300.bird: it holds no loader block\n"},
  };
  fs::create_directories(folder);
  tstest::makeBird(folder + "/1300.bird", {"--firmware", "0x60000000:pattern=256"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tstest::writeFile(folder + "/.settings", c.settings);
    SdpSim sim({"--live-loader"});
    ASSERT_FALSE(sim.path().empty());
    tstest::UpdateServer server(repo);
    auto r = run(server.url(), {"-N", "-s", sim.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, VERSION);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(sim.out().find("status"), std::string::npos) << sim.out();
    EXPECT_TRUE(server.queries().empty());
  }
}

// -N on an i.MX that the store has no folder for: the default recovery image
// (serial ACCFABBE, latest build) is downloaded first with the display
// muted, into a folder made for it, and started at the default entry.
TEST_F(Recovery, ImxFingerprintDownloadsTheDefaultRecoveryImageQuietly) {
  const Bytes loader = randomBytes(3000, 11);
  tstest::writeFile(tmp.file("loader.bin"), loader);
  tstest::makeBird(tstest::deviceFolder(repo, 0xACCFABBE) + "/1300.bird",
                   {"--loader", "0x20000000:@" + tmp.file("loader.bin"), "--firmware", "0x60000000:pattern=64",
                    "--info", "1300", "1.0.0", "ACCFABBE", "LIVELOADER"});
  SdpSim sim({"--live-loader"});
  ASSERT_FALSE(sim.path().empty());
  tstest::UpdateServer server(repo);

  auto r = run(server.url(), {"-N", "-s", sim.path()}, 40s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, VERSION) << "the download says nothing";
  EXPECT_EQ(r.err, "Got no response from chip\n");
  const std::vector<std::string> q = server.queries();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), "bld=1300&fw=1.0.0&no_cal=false&op=bird&sn=ACCFABBE&");
  EXPECT_TRUE(fs::exists(home + "/updater/ACCFABBE/1300.bird"));
  EXPECT_NE(tstest::readFile(home + "/updater/ACCFABBE/.settings").find("LATEST_DOWNLOAD=1300.bird\n"),
            std::string::npos);
  EXPECT_TRUE(sim.image(0x20000000) == loader);
  EXPECT_TRUE(sim.saw("jump 0x20000400")) << sim.out();
}

}  // namespace
