// The acquisition operations of Updater called directly, against update-server
// on loopback, for what no command line reaches: the download by fingerprint,
// load_bird, the build-text check, and what the display is told and when.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/Updater.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "support/BirdFixture.h"
#include "support/Process.h"
#include "support/UpdateServerFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records everything the operations say, with the thread that said it.
class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  struct Spin {
    bool on;
    std::string label;
    std::chrono::steady_clock::time_point at;
  };
  void display_progress(bool) override { note(); }
  void update_progress(double, const char*) override { note(); }
  void update_spinner(bool on, const char* label) override {
    note();
    spins.push_back({on, label ? label : "", std::chrono::steady_clock::now()});
  }
  void info_message(const char* text) override {
    note();
    lines.push_back(std::string("I ") + text);
  }
  void error_message(const char* text) override {
    note();
    lines.push_back(std::string("E ") + text);
  }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  std::vector<std::string> lines;
  std::vector<Spin> spins;
  bool otherThread = false;

 private:
  void note() { otherThread |= std::this_thread::get_id() != owner; }
  std::thread::id owner = std::this_thread::get_id();
};

const uint32_t SERIAL = 0x40F5849A;

class AcquireOps : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.path() + "/repo";
    store = tmp.path() + "/store";
    fs::create_directories(store);
    for (auto [build, version] : {std::pair{1200u, "2.1.0"}, std::pair{1201u, "2.2.0"}}) {
      tstest::BirdSpec spec;
      spec.build = build;
      spec.version = version;
      tstest::addBuild(repo, SERIAL, spec);
    }
    tstest::writeFile(repo + "/recovery.txt",
                      "00000001 00000002 00000003 00000004 40F5849A 1200\n"
                      "0000000A 0000000B 0000000C 0000000D 40F5849A\n");
  }
  std::string device() const { return store + "/40F5849A"; }

  tstest::TempDir tmp;
  std::string repo, store;
  RecordingDisplay display;
};

TEST_F(AcquireOps, BuildTextAndSerialAreCheckedBeforeAnyRequest) {
  tstest::UpdateServer server(repo);
  Updater u(server.url().c_str(), store.c_str(), display);
  for (const char* text : {"abc", "12x", "-1", "4294967296"}) {
    display.lines.clear();
    EXPECT_EQ(u.Download_Firmware(SERIAL, text, false, false), 0u);
    EXPECT_EQ(display.lines, std::vector<std::string>{std::string("E Build number '") + text + "' must be an number"});
  }
  display.lines.clear();
  EXPECT_EQ(u.Download_Firmware(0, "", false, false), 0u);
  EXPECT_EQ(display.lines, std::vector<std::string>{"E Serial Number must be non-zero"});
  EXPECT_TRUE(server.queries().empty());
}

TEST_F(AcquireOps, StoreThatCannotBeOpenedIsReportedWithTheCaller) {
  tstest::UpdateServer server(repo);
  std::string file = tmp.file("plain");
  tstest::writeFile(file, "x");
  Updater u(server.url().c_str(), file.c_str(), display);
  EXPECT_EQ(u.Download_Firmware(SERIAL, "", false, false), 0u);
  EXPECT_TRUE(u.Get_BuildListLocal(SERIAL).empty());
  EXPECT_TRUE(u.Last_Request_Failed());
  EXPECT_EQ(display.lines,
            (std::vector<std::string>{
                "E Failed to Create UpdaterStore in: Download_Firmware - Exception: UpdaterStore: " + file +
                    " exists and is a file",
                "E Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: UpdaterStore: " + file +
                    " exists and is a file"}));
}

// The request runs on a worker; the calling thread alone draws the spinner,
// about every 100 ms, and clears it at the end.
TEST_F(AcquireOps, SpinnerTurnsOnTheCallingThreadWhileTheWorkerDownloads) {
  tstest::UpdateServer server(repo, {"--fault", "trickle", "--fault-op", "bird", "--trickle-ms", "50",
                                     "--trickle-bytes", "16"});
  Updater u(server.url().c_str(), store.c_str(), display);
  EXPECT_EQ(u.Download_Firmware(SERIAL, "1201", false, false), 1201u);
  EXPECT_FALSE(display.otherThread);
  // The body comes in about 15 pieces 50 ms apart, so the wait lasts at
  // least 700 ms: several frames whatever the machine's speed.
  ASSERT_GE(display.spins.size(), 6u);
  EXPECT_FALSE(display.spins.back().on);
  size_t turns = display.spins.size() - 1;
  for (size_t i = 0; i < turns; ++i) {
    EXPECT_TRUE(display.spins[i].on);
    EXPECT_EQ(display.spins[i].label, "Downloading");
  }
  // One frame per 100 ms of waiting, timed from the first frame to the
  // clearing call (the other requests of the download are not part of the
  // wait): never faster, and not much slower even on a loaded machine.
  for (size_t i = 1; i < turns; ++i) EXPECT_GE(display.spins[i].at - display.spins[i - 1].at, 100ms);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(display.spins.back().at - display.spins.front().at)
                .count();
  EXPECT_LE(static_cast<long long>(turns), ms / 100 + 1) << ms << " ms";
  EXPECT_GE(static_cast<long long>(turns), ms / 200) << ms << " ms";
}

// The process's address space in bytes, from /proc/self/status.
size_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kb = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kb;
      break;
    }
    status.ignore(4096, '\n');
  }
  return kb * 1024;
}

// Runs `body` in a child process and gives its exit status, or -1 when it
// did not end normally within the timeout (it is then killed).
int statusOfChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 4;
    try {
      code = body();
    } catch (...) {
      code = 3;  // an exception left the code under test
    }
    _exit(code);
  }
  if (pid < 0) return -1;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    close(pidfd);
  }
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// No room for the worker's stack: the thread cannot be created, and the
// download fails with its message instead of throwing out of the operation.
TEST_F(AcquireOps, AWorkerThatCannotStartFailsTheDownload) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own mappings do not live within an address-space limit";
#endif
  tstest::UpdateServer server(repo);
  const std::string url = server.url();
  const int status = statusOfChild(
      [&] {
        if (!UpdateServerRequest::ping(url.c_str())) return 5;  // the transport is set up before the limit
        // New threads ask for a stack larger than any that the process keeps
        // for reuse, and the limit leaves far less room than that.
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t{64} << 20) != 0 ||
            pthread_setattr_default_np(&attr) != 0)
          return 9;
        pthread_attr_destroy(&attr);
        const rlim_t limit = addressSpaceInUse() + (size_t{2} << 20);
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) return 6;
        Updater u(url.c_str(), store.c_str(), display);
        const uint32_t got = u.Download_Firmware(SERIAL, "1201", true, false);
        if (got != 0) return 7;
        return display.has("E Download failed") && display.has("E Failed to retrieve a valid BIRD file") ? 0 : 8;
      },
      20s);
  EXPECT_EQ(status, 0) << "3: an exception escaped; 5-9: see the child's steps";
  EXPECT_FALSE(fs::exists(device() + "/1201.bird"));
}

TEST_F(AcquireOps, DeviceFolderIsMadeBeforeTheQuery) {
  tstest::UpdateServer server(repo, {"--fault", "status500", "--fault-op", "qu"});
  Updater u(server.url().c_str(), store.c_str(), display);
  EXPECT_EQ(u.Download_Firmware(SERIAL, "", false, false), 0u);
  EXPECT_EQ(display.lines, std::vector<std::string>{"E No build information for device"});
  EXPECT_TRUE(fs::is_directory(device()));
  EXPECT_NE(tstest::readFile(device() + "/.settings").find("CREATED_TIME="), std::string::npos);
}

// /proc is a folder in which nobody, root included, can make one: the
// device's folder cannot be created and the download ends before the query.
TEST_F(AcquireOps, DeviceFolderThatCannotBeMadeEndsTheDownload) {
  tstest::UpdateServer server(repo);
  Updater u(server.url().c_str(), "/proc", display);
  EXPECT_EQ(u.Download_Firmware(SERIAL, "", false, false), 0u);
  EXPECT_EQ(display.lines,
            (std::vector<std::string>{"E Could not create directory for storing BIRD file",
                                      "E Could not create directory /proc/40F5849A error 12 (No such file or "
                                      "directory): make the store writable for this user, or name another folder "
                                      "with -i"}));
  EXPECT_EQ(server.queries(), std::vector<std::string>{"op=hi&rv=2&"});
}

TEST_F(AcquireOps, DownloadByFingerprintUsesTheRecoveryTable) {
  tstest::UpdateServer server(repo);
  Updater u(server.url().c_str(), store.c_str(), display);
  Fingerprint fp;
  fp.words[0] = 1, fp.words[1] = 2, fp.words[2] = 3, fp.words[3] = 4;
  EXPECT_EQ(u.Download_Firmware(fp, "", false), 1200u);  // the table's build
  EXPECT_TRUE(fs::exists(device() + "/1200.bird"));
  EXPECT_EQ(u.Download_Firmware(fp, "1201", true), 1201u);  // a given build wins
  Fingerprint other;
  other.words[0] = 0xA, other.words[1] = 0xB, other.words[2] = 0xC, other.words[3] = 0xD;
  EXPECT_EQ(u.Download_Firmware(other, "", false), 1201u);  // no build in the table: the latest
  EXPECT_EQ(server.queries().front(), "brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");

  Fingerprint unknown;
  display.lines.clear();
  EXPECT_EQ(u.Download_Firmware(unknown, "", false), 0u);
  EXPECT_EQ(display.lines,
            std::vector<std::string>{"E Failed to retrieve recovery information from Corvanex update server"});
}

TEST_F(AcquireOps, LoadBirdFromPathIgnoresSerialAndStore) {
  tstest::UpdateServer server(repo);
  Updater u(server.url().c_str(), store.c_str(), display);
  std::string path = repo + "/40F5849A/1200.bird";
  BirdFile bird = u.load_bird("Updating", path, 0x1234, 99, false);
  EXPECT_EQ(bird.GetBuild(), 1200u);
  EXPECT_EQ(display.lines, std::vector<std::string>{"I Updating from Birdfile: " + path});
  EXPECT_TRUE(server.queries().empty());
  EXPECT_THROW(u.load_bird("Updating", tmp.file("missing.bird"), 0, 0, false), std::runtime_error);
}

TEST_F(AcquireOps, LoadBirdFromStoreDownloadsOnlyWhenAllowed) {
  tstest::UpdateServer server(repo);
  Updater u(server.url().c_str(), store.c_str(), display);
  try {
    u.load_bird("Updating", "", SERIAL, 1201, false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error reading birdfile");
  }
  EXPECT_TRUE(server.queries().empty());

  display.lines.clear();
  BirdFile bird = u.load_bird("Updating", "", SERIAL, 1201, true);
  EXPECT_EQ(bird.GetVersion(), "2.2.0");
  EXPECT_EQ(display.lines, (std::vector<std::string>{"I Updating firmware with build: 1201",
                                                     "I Downloading firmware build 1201", "I Retrieving build 1201",
                                                     "I Validating build 1201 with server", "I Build 1201 is valid"}));
  // Now in the store: read without asking the server.
  size_t asked = server.queries().size();
  EXPECT_EQ(u.load_bird("Updating", "", SERIAL, 1201, false).GetBuild(), 1201u);
  EXPECT_EQ(server.queries().size(), asked);
  // A build the server does not have: the second read's error reaches the caller.
  EXPECT_THROW(u.load_bird("Updating", "", SERIAL, 4242, true), std::runtime_error);
}

// An update, a recovery and a live loader put a file through one
// preparation: the same checks, each use asking for the blocks it sends,
// and the cause said the same way: after "Failed to load bird file", or for
// the live loader kept to follow the fingerprint's own line.
TEST_F(AcquireOps, PreparationChecksEachFileForItsUse) {
  tstest::UpdateServer server(repo);
  Updater u(server.url().c_str(), store.c_str(), display);
  const std::vector<std::string> info = {"--info", "1200", "2.1.0", "40F5849A", "TESTMODEL"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), info.begin(), info.end());
    return args;
  };
  const std::string cut = "its block container ends inside block 1 (the file is cut short or damaged)";
  const std::string shortLoader = "its loader block (block 1) is too short to hold its load address";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string update, recovery, liveLoader;  // the cause for each use; empty: accepted
  } cases[] = {
      {"no blocks", {}, "it holds no blocks", "it holds no blocks", "it holds no blocks"},
      {"loader only", with({"--loader", "0x20000000:pattern=300"}), "it holds no firmware block", "", ""},
      {"firmware only", with({"--firmware", "0x0:pattern=300"}), "", "", "it holds no loader block"},
      {"both", with({"--loader", "0x20000000:pattern=300", "--firmware", "0x0:pattern=300"}), "", "", ""},
      {"cut short",
       with({"--loader", "0x20000000:pattern=300", "--firmware", "0x0:pattern=300", "--container-size", "100"}), cut,
       cut, cut},
      {"a loader block without its address", with({"--raw", "0:hex=0102", "--firmware", "0x0:pattern=300"}),
       shortLoader, shortLoader, shortLoader},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tstest::makeBird(tmp.file("prepare" + std::to_string(number++) + ".bird"), c.args);
    for (auto [use, label, cause] : {std::tuple{BirdUse::Update, "Updating", c.update},
                                     std::tuple{BirdUse::Recovery, "Recovering", c.recovery},
                                     std::tuple{BirdUse::LiveLoader, "", c.liveLoader}}) {
      SCOPED_TRACE(label);
      display.lines.clear();
      BirdFile bird;
      EXPECT_EQ(u.prepare_bird(use, path, SERIAL, 0, bird), cause.empty());
      std::vector<std::string> lines;
      if (use != BirdUse::LiveLoader) {
        lines.push_back(std::string("I ") + label + " from Birdfile: " + path);
        if (!cause.empty()) lines.insert(lines.end(), {"E Failed to load bird file", "E " + path + ": " + cause});
      }
      EXPECT_EQ(display.lines, lines);
      EXPECT_EQ(u.Take_Cause(), use == BirdUse::LiveLoader && !cause.empty() ? path + ": " + cause : "");
    }
  }
  EXPECT_TRUE(server.queries().empty());
}

// A generic image (with a serial-location block) is made the unit's for an
// update, refused for a recovery, and sent as it is as a live loader.
TEST_F(AcquireOps, GenericImageIsMadeTheUnitsOrRefused) {
  tstest::UpdateServer server(repo);
  Updater u(server.url().c_str(), store.c_str(), display);
  const std::string path =
      tstest::makeBird(tmp.file("generic.bird"), {"--loader", "0x20000000:pattern=300", "--firmware", "0x0:fill=512,0",
                                                  "--info", "1200", "2.1.0", "00000000", "TESTMODEL",
                                                  "--serial-location", "0x100", "0"});
  const auto serialWord = [](const BirdFile& bird) {
    const uint8_t* image = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).at(0).data + 4;
    return uint32_t(image[0x100]) | uint32_t(image[0x101]) << 8 | uint32_t(image[0x102]) << 16 |
           uint32_t(image[0x103]) << 24;
  };
  BirdFile update;
  ASSERT_TRUE(u.prepare_bird(BirdUse::Update, path, SERIAL, 0, update));
  EXPECT_EQ(serialWord(update), SERIAL);

  display.lines.clear();
  BirdFile recovery;
  EXPECT_FALSE(u.prepare_bird(BirdUse::Recovery, path, SERIAL, 0, recovery));
  EXPECT_EQ(display.lines, (std::vector<std::string>{"I Recovering from Birdfile: " + path,
                                                     "E Updater does not support offline recovery"}));

  display.lines.clear();
  BirdFile liveLoader;
  ASSERT_TRUE(u.prepare_bird(BirdUse::LiveLoader, path, SERIAL, 0, liveLoader));
  EXPECT_EQ(serialWord(liveLoader), 0u);
  EXPECT_TRUE(display.lines.empty());
}

TEST_F(AcquireOps, LocalListGivesEmptyVersionForFilesThatDoNotLoad) {
  tstest::UpdateServer server(repo);
  Updater u(server.url().c_str(), store.c_str(), display);
  ASSERT_EQ(u.Download_Firmware(SERIAL, "1200", false, false), 1200u);
  // Starts like a BIRD file, does not load.
  tstest::writeFile(device() + "/1500.bird", std::string("bird\x01\x01garbage", 13));
  auto builds = u.Get_BuildListLocal(SERIAL);
  EXPECT_FALSE(u.Last_Request_Failed());
  EXPECT_EQ(builds, (std::map<std::string, std::string>{{"1200", "2.1.0"}, {"1500", ""}}));
}

TEST_F(AcquireOps, ServerListAndTokenFailuresAreFlagged) {
  tstest::UpdateServer server(repo);
  Updater u(server.url().c_str(), store.c_str(), display);
  EXPECT_EQ(u.Get_BuildList(SERIAL).size(), 2u);
  EXPECT_FALSE(u.Last_Request_Failed());
  EXPECT_TRUE(u.Get_JWT(SERIAL).empty());  // no token file
  EXPECT_TRUE(u.Last_Request_Failed());
  EXPECT_TRUE(u.Get_BuildList(0x1).empty());
  EXPECT_TRUE(u.Last_Request_Failed());
  EXPECT_EQ(display.lines, (std::vector<std::string>{"E Failed to retrieve jwt for 40F5849A",
                                                     "E Failed to retrieve builds for 00000001"}));
}

}  // namespace
