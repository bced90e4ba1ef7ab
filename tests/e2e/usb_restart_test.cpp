// An update over USB (usb-sim) and what comes after it: the updater waits
// for the module to answer with its new firmware, so the next command finds
// it; an update stopped by SIGINT or SIGTERM releases the module and says
// where it left it; a host killed outright while it holds the module leaves
// it free for the next command; a module slow to come back turns a spinner
// and is named while it is awaited.
//
// Each test runs in a private network namespace: were the module not found
// on USB, the updater would look for it with the network module query.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "TestFirmware.h"
#include "common/aDefs.h"
#include "support/BirdFixture.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/TerminalRun.h"
#include "support/TextLines.h"
#include "support/UsbSim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string SN = "40F5849A";
const uint32_t MODEL = 19;
const std::string NO_SERVER = "http://127.0.0.1:9/cgi/u";
const std::string NOW_RUNS = "Module [40F5849A] now runs build 1300 (version 2.11.4)";

class UsbRestart : public testing::Test {
 protected:
  void SetUp() override {
    home = tmp.file("home");
    fs::create_directories(home);
    state = tmp.file("state");
    tstest::makeBird(tmp.file("fw.bird"), e2etest::testFirmwareArgs(SN, 1300, aDefs_GetModelName(MODEL)));
  }

  // The updater with `args`, as a shell word list.
  std::string updater(const std::string& args) const {
    return "'" + tstest::binPath("updater") + "' " + args + " -i '" + home + "' -u " + NO_SERVER;
  }

  // Runs the shell script under usb-sim with the module (build 1200) and
  // `extra` usb-sim options; the script finds the event log in $LOG.
  tstest::RunResult underUsbSim(const std::string& script, const std::vector<std::string>& extra = {},
                                bool terminal = false) const {
    std::vector<std::string> sim = {"--heartbeat-ms", "0", "--log", tmp.file("usb.log"), "--module",
                                    SN + ":19:build=1200:version=2.1.0:state=" + state};
    sim.insert(sim.end(), extra.begin(), extra.end());
    tstest::RunOptions opts;
    opts.env = {"HOME=" + home, "LOG=" + tmp.file("usb.log")};
    opts.cwd = tmp.path();
    opts.timeout = 200s;
    if (!terminal) return tstest::runUnderUsbSim(sim, {"/bin/sh", "-c", script}, opts);
    std::vector<std::string> argv = {tstest::binPath("usb-sim")};
    argv.insert(argv.end(), sim.begin(), sim.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
    opts.env.push_back("TMPDIR=" + tmp.path());
    return tstest::runOnTerminal(argv, opts);
  }

  std::string log() const { return tstest::readFile(tmp.file("usb.log")); }

  tstest::TempDir tmp;
  std::string home, state;
};

// The next command, run at once, lists the module with the build the
// update brought: the update returned only once the module answered again.
TEST_F(UsbRestart, NextCommandFindsTheModuleWithItsNewBuild) {
  TS_IN_PRIVATE_NETNS();
  tstest::RunResult r = underUsbSim(updater("-U -d " + SN + " -f fw.bird") + " && " + updater("-D"));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> out = tstest::lines(r.out);
  // ... Update time, the module's new build, then the listing's five lines.
  ASSERT_GE(out.size(), 7u) << r.out;
  EXPECT_TRUE(std::regex_match(out[out.size() - 7], std::regex(R"(Update time: [0-9]+\.[0-9]{4} sec)"))) << r.out;
  EXPECT_EQ(out[out.size() - 6], NOW_RUNS);
  char listed[160];
  std::snprintf(listed, sizeof listed, "    %s  02       02      %-12s %3u.%u.%u (%u)", SN.c_str(),
                aDefs_GetModelName(MODEL), 2u, 11u, 4u, 1300u);
  EXPECT_EQ(out.back(), listed) << r.out;
}

// A module that stays away for 12 s after each restart (into its loader,
// then into its firmware): the update waits for it, turning a spinner on a
// terminal, names what it awaits once the wait lasts, and succeeds.
TEST_F(UsbRestart, SlowRestartIsAwaitedWithASpinnerAndALine) {
  TS_IN_PRIVATE_NETNS();
  tstest::RunResult r = underUsbSim(updater("-U -d " + SN + " -f fw.bird"), {"--restart-ms", "12000"}, true);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const bool named = r.out.find("Waiting for module [40F5849A] to come back with its loader (up to 15 s)") !=
                         std::string::npos ||
                     r.out.find("Waiting for the module to answer after starting its loader") != std::string::npos ||
                     r.out.find("Waiting for module [40F5849A] to answer with its new firmware (up to 30 s)") !=
                         std::string::npos;
  EXPECT_TRUE(named) << r.out;
  EXPECT_TRUE(r.out.find("\r (Restarting) ") != std::string::npos ||
              r.out.find("\r (Starting Loader) ") != std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\r (Waiting for Restart) "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(NOW_RUNS), std::string::npos) << r.out;
}

// An update ended from outside in the middle of its firmware blocks (the
// module slow, its blocks small): with SIGINT or SIGTERM the updater says
// the module is left in its loader and releases it (the interface released,
// exit status 1); killed outright, it leaves the module claimed by a process
// that is gone. Either way the next listing finds the module free and the
// next update finishes it.
struct Ending {
  const char* name;
  int signal;
  int status;
  bool said;      // the updater's own line about where it left the module
  bool released;  // the interface was released by the updater itself
};
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class UsbInterrupted : public UsbRestart, public testing::WithParamInterface<Ending> {};

TEST_P(UsbInterrupted, NextCommandsFindTheModuleFreeAndFinishIt) {
  TS_IN_PRIVATE_NETNS();
  const Ending& e = GetParam();
  // The second firmware write: the update is in its firmware stage.
  const std::string script =
      updater("-U -d " + SN + " -f fw.bird") + " >first.out 2>first.err & pid=$!; n=0; " +
      "until grep -q 'loader write 0x00000400' \"$LOG\"; do n=$((n+1)); [ $n -gt 600 ] && exit 90; sleep 0.1; done; " +
      "kill -" + std::to_string(e.signal) + " $pid; wait $pid; echo \"first $?\"; echo -----; " +
      updater("-D") + "; echo -----; " + updater("-U -d " + SN + " -f fw.bird");
  tstest::RunResult r = underUsbSim(script, {"--slow-ms", "2", "--block-size", "1024"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> out = tstest::lines(r.out);
  ASSERT_FALSE(out.empty()) << r.out;
  EXPECT_EQ(out[0], "first " + std::to_string(e.status)) << r.out;
  const std::string firstErr = tstest::readFile(tmp.file("first.err"));
  if (e.said) {
    EXPECT_EQ(firstErr, "Update of [40F5849A] interrupted: the module is left in its loader; run the same update "
                        "again to finish it\n");
  }
  const std::string events = log();
  // The module was running its new loader when the update ended.
  EXPECT_NE(events.find("running the new loader"), std::string::npos);
  EXPECT_EQ(events.find("gone while holding it") == std::string::npos, e.released) << events.substr(0, 3000);
  // The listing finds the module free (no error in its line) and the update
  // that follows finishes it.
  char listed[160];
  std::snprintf(listed, sizeof listed, "    %s  02       02      %-12s", SN.c_str(), aDefs_GetModelName(MODEL));
  EXPECT_NE(r.out.find(listed), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Is someone else connected"), std::string::npos) << r.out;
  EXPECT_EQ(out.back(), NOW_RUNS) << r.out;
  EXPECT_EQ(tstest::stateValue(tstest::readFile(state), "build"), "1300");
}

INSTANTIATE_TEST_SUITE_P(Endings, UsbInterrupted,
                         testing::Values(Ending{"SIGINT", SIGINT, 1, true, true},
                                         Ending{"SIGTERM", SIGTERM, 1, true, true},
                                         Ending{"SIGKILL", SIGKILL, 128 + SIGKILL, false, false}),
                         [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
