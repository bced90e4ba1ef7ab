// updater -N and -U -t RECOVER for an i.MX RT1050 end to end, its boot ROM
// reached over USB (-s USB: a HID device of usb-sim, which hidapi talks to)
// or over its serial port (a pseudo-terminal of usb-sim): the live loader it
// jumps to appears as USB module ACCFABBE (libusb talks to it), and the
// firmware goes through that loader. update-server on loopback holds the
// default recovery image and the unit's recovery build.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/BirdFixture.h"
#include "support/Process.h"
#include "support/TextLines.h"
#include "support/UpdateServerFixture.h"
#include "support/UsbSim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tstest::lines;
using tstest::hexText;
using tstest::flashOf;

const std::string VERSION = "Updater (Version: 2.11.2 Apr 29 2025)\n";
const std::string SN = "40F5849A";
const uint32_t SERIAL = 0x40F5849A;
// The live loader's unique identifier, parts 0 to 3, and the fingerprint
// the updater makes of it (word 3 - i holds part i).
const std::string UNIQUE_ID_ARG = "0A1B2C3D,4E5F6071,11223344,55667788";
const std::string FP_LINE = "[ 55667788 11223344 4E5F6071 0A1B2C3D ]";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

// Where the boot ROM is: usb-sim's option for it and the -s port the
// updater is given ("ROM" stands for the pseudo-terminal's link).
struct RomPort {
  const char* name;
  const char* option;
  const char* port;
};

class UsbRecovery : public testing::TestWithParam<RomPort> {
 protected:
  void SetUp() override {
    repo = tmp.file("repo");
    home = tmp.file("home");
    fs::create_directories(repo);
    fs::create_directories(home);
    // The default recovery image: a live loader at 0x20000000 that covers
    // the default entry 0x20000400.
    tstest::writeFile(tmp.file("loader.bin"), randomBytes(3000, 11));
    tstest::makeBird(tstest::deviceFolder(repo, 0xACCFABBE) + "/1300.bird",
                     {"--loader", "0x20000000:@" + tmp.file("loader.bin"), "--firmware", "0x60000000:pattern=64",
                      "--info", "1300", "1.0.0", "ACCFABBE", "LIVELOADER"});
  }

  // Runs the updater with `args` and "-s" the boot ROM's port.
  tstest::RunResult run(const tstest::UpdateServer& server, const std::vector<std::string>& args) {
    const RomPort& rom = GetParam();
    const std::string port = std::string(rom.port) == "ROM" ? tmp.file("rom") : rom.port;
    std::vector<std::string> command = {tstest::binPath("updater")};
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.end(), {"-s", port, "-u", server.url(), "-i", home});
    std::vector<std::string> sim = {"--heartbeat-ms", "0", "--restart-ms", "300", "--imx-unique-id", UNIQUE_ID_ARG,
                                    "--imx-loader-state", tmp.file("loader.state"), "--log", tmp.file("usb.log"),
                                    rom.option};
    if (std::string(rom.option) == "--imx-serial") sim.push_back(port);
    tstest::RunOptions opts;
    opts.env = {"HOME=" + home};
    opts.cwd = tmp.path();
    opts.timeout = 120s;
    return tstest::runUnderUsbSim(sim, command, opts);
  }

  tstest::TempDir tmp;
  std::string repo, home;
};

TEST_P(UsbRecovery, FingerprintThroughTheBootRomAndTheLiveLoader) {
  tstest::UpdateServer server(repo);
  tstest::RunResult r = run(server, {"-N"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, VERSION + FP_LINE + "\n") << r.err;
  const std::string log = tstest::readFile(tmp.file("usb.log"));
  // The image went in through HID, the chip jumped to the default entry,
  // the live loader came up on USB, was asked for its identifier and reset.
  EXPECT_NE(log.find("rom: written 0x20000000 3000"), std::string::npos) << log;
  EXPECT_NE(log.find("rom: jump to 0x20000400"), std::string::npos) << log;
  EXPECT_NE(log.find("plugged ACCFABBE at /dev/bus/usb/"), std::string::npos) << log;
  EXPECT_NE(log.find("unique id 3"), std::string::npos) << log;
  EXPECT_NE(log.find("restart 300"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(home + "/updater/ACCFABBE/1300.bird"));
}

TEST_P(UsbRecovery, RecoversTheUnitsBuildThroughTheLiveLoader) {
  // The server knows the chip: it is SN's, to be recovered with build 1400.
  tstest::writeFile(repo + "/recovery.txt", "55667788 11223344 4E5F6071 0A1B2C3D " + SN + " 1400\n");
  const std::string low = randomBytes(5000, 21), high = randomBytes(3000, 22);
  tstest::writeFile(tmp.file("low.bin"), low);
  tstest::writeFile(tmp.file("high.bin"), high);
  tstest::makeBird(tstest::deviceFolder(repo, SERIAL) + "/1400.bird",
                   {"--firmware", "0x60000000:@" + tmp.file("low.bin"), "--firmware",
                    "0x60010000:@" + tmp.file("high.bin"), "--info", "1400", "2.1.0", SN, "LIVELOADER"});
  tstest::UpdateServer server(repo);

  tstest::RunResult r = run(server, {"-U", "-t", "RECOVER"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::regex_replace(r.out, std::regex(R"(Update time: [0-9]+\.[0-9]{4} sec\n$)"), "<time>\n"),
            VERSION +
                "Recovering firmware with build: 1400\n"
                "Downloading firmware build 1400\n"
                "Retrieving build 1400\n"
                "Validating build 1400 with server\n"
                "Build 1400 is valid\n"
                "Transferring firmware block 1 of 2, 5004 bytes\n"
                "Transferring firmware block 2 of 2, 3004 bytes\n"
                "Transferred 2 blocks, 8008 total bytes\n"
                "<time>\n");
  // The live loader wrote the unit's firmware blocks into flash.
  const std::map<uint32_t, std::string> expected = {{0x60000000, hexText(low)}, {0x60010000, hexText(high)}};
  EXPECT_TRUE(flashOf(tstest::readFile(tmp.file("loader.state"))) == expected)
      << tstest::readFile(tmp.file("loader.state")).substr(0, 300);
  EXPECT_TRUE(fs::exists(home + "/updater/" + SN + "/1400.bird"));
}

// A recovery build with nothing for the live loader to write is refused
// before the live loader is asked to write anything: a recovery that wrote
// nothing is no success.
TEST_P(UsbRecovery, BuildWithoutFirmwareIsRefused) {
  tstest::writeFile(repo + "/recovery.txt", "55667788 11223344 4E5F6071 0A1B2C3D " + SN + " 1400\n");
  tstest::makeBird(tstest::deviceFolder(repo, SERIAL) + "/1400.bird",
                   {"--loader", "0x20000000:pattern=512", "--info", "1400", "2.1.0", SN, "LIVELOADER"});
  tstest::UpdateServer server(repo);

  tstest::RunResult r = run(server, {"-U", "-t", "RECOVER"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "The recovery file holds no firmware to write\n");
  EXPECT_EQ(r.out, VERSION +
                       "Recovering firmware with build: 1400\n"
                       "Downloading firmware build 1400\n"
                       "Retrieving build 1400\n"
                       "Validating build 1400 with server\n"
                       "Build 1400 is valid\n");
  const std::string log = tstest::readFile(tmp.file("usb.log"));
  EXPECT_NE(log.find("plugged ACCFABBE at /dev/bus/usb/"), std::string::npos) << log;
  EXPECT_TRUE(flashOf(tstest::readFile(tmp.file("loader.state"))).empty())
      << tstest::readFile(tmp.file("loader.state")).substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(Imx, UsbRecovery,
                         testing::Values(RomPort{"Usb", "--imx", "USB"}, RomPort{"Serial", "--imx-serial", "ROM"}),
                         [](const testing::TestParamInfo<RomPort>& info) { return std::string(info.param.name); });

}  // namespace
