// updater -U over USB, end to end: the updater runs under usb-sim, which
// plugs in the module (tessarion-sim's module behind emulated USB
// endpoints). The module restarts as a real one does: LOAD and REBOOT pull
// it off the bus and plug it in again, and the updater finds it again by
// its serial string. Checked: what the updater prints and its exit status,
// the flash the module wrote (the BIRD file's firmware blocks) and what a
// listing afterwards, in the same usb-sim run, shows.
//
// Each test runs in a private network namespace: were the module not found
// on USB, the updater would look for it with the network module query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestFirmware.h"
#include "common/aDefs.h"
#include "support/BirdFixture.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/TextLines.h"
#include "support/UsbSim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tstest::lines;
using tstest::hexText;
using tstest::flashOf;
using tstest::stateValue;

const std::string SN = "40F5849A";
const uint32_t MODEL = 19;
const std::string NO_SERVER = "http://127.0.0.1:9/cgi/u";
// Between the commands of one usb-sim run.
const std::string SEPARATOR = "-----";

using e2etest::updateLines;

class UsbUpdate : public testing::Test {
 protected:
  void SetUp() override {
    home = tmp.file("home");
    fs::create_directories(home);
    state = tmp.file("state");
  }

  std::string makeFirmware(const std::string& path) {
    return tstest::makeBird(path, e2etest::testFirmwareArgs(SN, 1300, aDefs_GetModelName(MODEL)));
  }

  std::string image(const std::string& file, int block) {
    return e2etest::blockImage(file, block, tmp.file("block" + std::to_string(block)));
  }

  // Runs an update and then a listing in one usb-sim run (each with the
  // store and a server that is not there); their outputs are separated by
  // SEPARATOR lines. The module restarts after the update: the listing is
  // repeated (every 100 ms, 50 times at most) until it shows the module.
  tstest::RunResult underUsbSim(const std::vector<std::string>& devices, const std::vector<std::string>& update,
                                const std::vector<std::string>& listing) {
    auto command = [&](const std::vector<std::string>& args) {
      std::string c = "'" + tstest::binPath("updater") + "'";
      for (const std::string& a : args) c += " '" + a + "'";
      return c + " -i '" + home + "' -u " + NO_SERVER;
    };
    const std::string script = command(update) + "; echo " + SEPARATOR + "; n=0; while [ $n -lt 50 ]; do " +
                               "out=$(" + command(listing) + "); case \"$out\" in *" + SN +
                               "*) break;; esac; n=$((n+1)); sleep 0.1; done; echo \"$out\"; echo " + SEPARATOR;
    std::vector<std::string> sim = {"--heartbeat-ms", "0", "--restart-ms", "300"};
    sim.insert(sim.end(), devices.begin(), devices.end());
    tstest::RunOptions opts;
    opts.env = {"HOME=" + home};
    opts.cwd = tmp.path();
    opts.timeout = 150s;
    return tstest::runUnderUsbSim(sim, {"/bin/sh", "-c", script}, opts);
  }

  static std::vector<std::string> part(const std::string& out, size_t n) {
    std::vector<std::string> parts(1);
    for (const std::string& l : lines(out)) {
      if (l == SEPARATOR) parts.emplace_back();
      else parts.back() += l + "\n";
    }
    return n < parts.size() ? lines(parts[n]) : std::vector<std::string>{};
  }

  tstest::TempDir tmp;
  std::string home, state;
};

// Without the last two lines: the update time and the build the module runs
// once it answered again.
std::vector<std::string> allButTheEnd(std::vector<std::string> l) {
  for (int i = 0; i < 2 && !l.empty(); ++i) l.pop_back();
  return l;
}

const std::string NOW_RUNS = "Module [40F5849A] now runs build 1300 (version 2.11.4)";

TEST_F(UsbUpdate, UpdatesAModuleOnTheBusAndFindsItAgainAfterEachRestart) {
  TS_IN_PRIVATE_NETNS();
  const std::string file = makeFirmware(tmp.file("fw.bird"));
  tstest::RunResult r =
      underUsbSim({"--module", SN + ":19:build=1200:version=2.1.0:state=" + state},
                  {"-U", "-d", SN, "-f", "fw.bird"}, {"-D", "-t", "USB"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> update = part(r.out, 0);
  EXPECT_EQ(allButTheEnd(update), updateLines("Updating from Birdfile: fw.bird")) << r.out;
  ASSERT_GE(update.size(), 2u);
  EXPECT_TRUE(std::regex_match(update[update.size() - 2], std::regex(R"(Update time: [0-9]+\.[0-9]{4} sec)"))) << r.out;
  EXPECT_EQ(update.back(), NOW_RUNS);
  // The module runs the new build, its flash holds the file's blocks...
  const std::string text = tstest::readFile(state);
  EXPECT_EQ(stateValue(text, "build"), "1300") << text.substr(0, 200);
  EXPECT_EQ(stateValue(text, "running"), "firmware");
  const std::map<uint32_t, std::string> expected = {{0x0, hexText(image(file, 2))},
                                                    {0x8000, hexText(image(file, 3))}};
  EXPECT_TRUE(flashOf(text) == expected);
  // ... and shows it on the bus once back.
  char listed[160];
  std::snprintf(listed, sizeof listed, "    %s  02       02      %-12s %3u.%u.%u (%u)", SN.c_str(),
                aDefs_GetModelName(MODEL), 2u, 11u, 4u, 1300u);
  const std::vector<std::string> discovery = part(r.out, 1);
  ASSERT_EQ(discovery.size(), 5u) << r.out;
  EXPECT_EQ(discovery[4], listed);
}

// Transfers the device ends part-way (whole packets of 8 bytes, then a
// time-out), in both directions, through the whole update: nothing is lost
// or sent twice, and the module ends up with the file's blocks.
TEST_F(UsbUpdate, SurvivesTransfersEndedPartWay) {
  TS_IN_PRIVATE_NETNS();
  const std::string file = makeFirmware(tmp.file("fw.bird"));
  tstest::RunResult r = underUsbSim({"--partial-in", "30", "--partial-out", "30", "--log", tmp.file("usb.log"),
                                     "--module", SN + ":19:build=1200:version=2.1.0:packet=8:state=" + state},
                                    {"-U", "-d", SN, "-f", "fw.bird"}, {"-D", "-t", "USB"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string text = tstest::readFile(state);
  EXPECT_EQ(stateValue(text, "build"), "1300") << text.substr(0, 200);
  EXPECT_EQ(stateValue(text, "running"), "firmware");
  const std::map<uint32_t, std::string> expected = {{0x0, hexText(image(file, 2))},
                                                    {0x8000, hexText(image(file, 3))}};
  EXPECT_TRUE(flashOf(text) == expected);
  const std::string log = tstest::readFile(tmp.file("usb.log"));
  EXPECT_NE(log.find("fault IN transfer ended after 8 of 1024 bytes"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("fault OUT transfer ended after 0 of "), std::string::npos) << log.substr(0, 2000);
}

TEST_F(UsbUpdate, UpdatesAModuleBehindAUsbRouter) {
  TS_IN_PRIVATE_NETNS();
  makeFirmware(tmp.file("fw.bird"));
  tstest::RunResult r = underUsbSim({"--router", "D272031D:4", "--routed", "6:" + SN + ":19:1200:2.1.0", "--routed",
                                     "8:0000CAFE"},
                                    {"-U", "-d", SN, "-r", "D272031D", "-f", "fw.bird"},
                                    {"-D", "-r", "D272031D", "-t", "USB"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(allButTheEnd(part(r.out, 0)), updateLines("Updating from Birdfile: fw.bird")) << r.out << r.err;
  EXPECT_EQ(part(r.out, 0).back(), NOW_RUNS) << r.out;
  char listed[160];
  std::snprintf(listed, sizeof listed, "    %s  06       02      %-12s %3u.%u.%u (%u)", SN.c_str(),
                aDefs_GetModelName(MODEL), 2u, 11u, 4u, 1300u);
  const std::vector<std::string> bus = part(r.out, 1);
  EXPECT_NE(std::find(bus.begin(), bus.end(), std::string(listed)), bus.end()) << r.out;
}

}  // namespace
