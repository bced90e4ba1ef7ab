// Several updater processes at once: two updates of two modules both
// succeed; of two updates of one module the second ends at once with an
// "in use" line and the first is left alone; a recovery finds its serial
// port in use the same way; two downloads of one build into one store both
// succeed and leave one whole file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ModuleBench.h"
#include "app/UpdaterLock.h"
#include "support/PtyPair.h"
#include "support/UpdateServerFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string SN_A = "40F5849A";
const std::string SN_B = "2181F0EE";

class Concurrency : public e2etest::ModuleBench {};

// Every line but the last (the update time).
// Without the last two lines: the update time and the build the module runs
// once it answered again.
std::vector<std::string> allButTheEnd(const std::string& out) {
  std::vector<std::string> l = tstest::lines(out);
  for (int i = 0; i < 2 && !l.empty(); ++i) l.pop_back();
  return l;
}

}  // namespace

TEST_F(Concurrency, TwoModulesUpdatedAtOnceBothSucceed) {
  TS_IN_PRIVATE_NETNS();
  auto simA = startModule(SN_A);
  auto simB = startModule(SN_B);
  const std::string fileA = makeFirmware(tmp.file("a.bird"), SN_A);
  const std::string fileB = makeFirmware(tmp.file("b.bird"), SN_B);

  tstest::Background a(argv({"-U", "-d", SN_A, "-f", "a.bird"}), options());
  tstest::Background b(argv({"-U", "-d", SN_B, "-f", "b.bird"}), options());
  const int statusA = a.wait(120s), statusB = b.wait(120s);

  EXPECT_EQ(statusA, 0) << a.out() << a.err() << simA->out();
  EXPECT_EQ(statusB, 0) << b.out() << b.err() << simB->out();
  EXPECT_EQ(a.err() + b.err(), "");
  expectFlashed(SN_A, fileA);
  expectFlashed(SN_B, fileB);
}

// The second update starts while the first holds the module: it ends at
// once, before it reaches the module, and the first goes on to the end.
TEST_F(Concurrency, SecondUpdateOfOneModuleEndsAtOnceAsInUse) {
  TS_IN_PRIVATE_NETNS();
  auto sim = startModule(SN_A);
  const std::string file = makeFirmware(tmp.file("fw.bird"), SN_A);

  tstest::Background first(argv({"-U", "-d", SN_A, "-f", "fw.bird"}), options());
  ASSERT_TRUE(sim->waitForCount("connected tcp", 1, 60s)) << sim->out();
  const auto started = std::chrono::steady_clock::now();
  tstest::RunResult second = updater({"-U", "-d", SN_A, "-f", "fw.bird"});
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Module [" + SN_A + "] is in use by another updater process\n");
  EXPECT_EQ(second.out, "Updater (Version: 2.11.2 Apr 29 2025)\n");
  EXPECT_LT(took, 10s) << "the refusal waits for nothing";
  EXPECT_EQ(first.wait(120s), 0) << first.out() << first.err() << sim->out();
  EXPECT_EQ(first.err(), "");
  EXPECT_EQ(allButTheEnd(first.out()), e2etest::updateLines("Updating from Birdfile: fw.bird"));
  expectFlashed(SN_A, file);
  EXPECT_NE(tstest::readFile(device(SN_A) + "/.settings").find("LATEST_TRANSFER=fw.bird\n"), std::string::npos);

  // Released with the first run: the module can be updated again.
  tstest::RunResult third = updater({"-U", "-d", SN_A, "-f", "fw.bird"});
  EXPECT_EQ(third.status, 0) << third.out << third.err;
}

// A recovery or fingerprint on a serial port that another process holds
// ends at once with an "in use" line and sends nothing on the port.
TEST_F(Concurrency, SerialPortInUseEndsRecoveryAtOnce) {
  tstest::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string runtime = tmp.file("run");
  fs::create_directories(runtime);
  // This process stands for the other updater: it takes the port's lock in
  // the runtime folder the updater run below is given.
  const char* saved = getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  UpdaterLock holder;
  const bool held = holder.LockPort(pty.slavePath());
  if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(held);
  ASSERT_TRUE(fs::exists(runtime + "/corvanex-updater-port" + [&] {
    std::string p = fs::canonical(pty.slavePath()).string();
    for (char& ch : p)
      if (ch == '/') ch = '-';
    return p;
  }() + ".lock"));

  tstest::RunOptions opts = options();
  opts.env.push_back("XDG_RUNTIME_DIR=" + runtime);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-N", "-s", pty.slavePath()},
        std::vector<std::string>{"-U", "-t", "RECOVER", "-s", pty.slavePath()}}) {
    tstest::RunResult r = tstest::run(argv(args), opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Serial port " + pty.slavePath() + " is in use by another updater process\n");
  }
  EXPECT_EQ(pty.receive(1, 200), "") << "nothing was sent on the port";
}

// Two downloads of one build into one store, started together, round after
// round: each succeeds and the stored file is always the whole build.
TEST_F(Concurrency, TwoDownloadsOfOneBuildBothSucceed) {
  const std::string repo = tmp.file("repo");
  tstest::BirdSpec spec;
  spec.build = 1300;
  spec.firmware = std::string(512 * 1024, '\x5A');
  for (size_t i = 0; i < spec.firmware.size(); i += 7) spec.firmware[i] = char(i >> 3);
  tstest::addBuild(repo, 0x40F5849A, spec);
  const std::string served = tstest::readFile(repo + "/40F5849A/1300.bird");
  tstest::UpdateServer server(repo);

  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    tstest::Background a(argv({"-G", "-d", SN_A, "-b", "1300"}, server.url()), options());
    tstest::Background b(argv({"-G", "-d", SN_A, "-b", "1300"}, server.url()), options());
    const int statusA = a.wait(60s), statusB = b.wait(60s);
    ASSERT_EQ(statusA, 0) << a.err();
    ASSERT_EQ(statusB, 0) << b.err();
    ASSERT_EQ(tstest::readFile(device(SN_A) + "/1300.bird"), served);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(device(SN_A))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings", "1300.bird"}));
  EXPECT_NE(tstest::readFile(device(SN_A) + "/.settings").find("LATEST_DOWNLOAD=1300.bird\n"), std::string::npos);
}
