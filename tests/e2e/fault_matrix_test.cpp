// The fault matrix (docs/fault-matrix.md), end to end with the real updater:
// the faults the update server, tessarion-sim and usb-sim inject, and those
// from outside (the updater killed in a download or a transfer, the module
// or the server gone mid-way, a full disk, a store the user may not write).
// Each row: the message, the exit status, the store and its settings left
// as they were (settings still read), and a second run that succeeds once
// the fault is gone. The isp-sim faults are rows of recovery_test.cpp
// (RecoveryFault), the loader faults a module rides out rows of
// update_test.cpp (UpdateFault).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ModuleBench.h"
#include "store/KeyValueStore.h"
#include "support/UpdateServerFixture.h"
#include "support/UsbSim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string SN = "40F5849A";
const uint32_t SERIAL = 0x40F5849A;
const std::string ROUTER = "D272031D";
const std::string SEEDED = "LATEST_DOWNLOAD=1200.bird\nLATEST_TRANSFER=1200.bird\n";

// Every file of a folder (hidden ones too) with its bytes.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& e : fs::directory_iterator(folder))
    files[e.path().filename().string()] = fs::is_regular_file(e.path()) ? tstest::readFile(e.path()) : "(folder)";
  return files;
}

class FaultMatrix : public e2etest::ModuleBench {
 protected:
  // A device folder as earlier runs left it: settings naming build 1200.
  void seedStore() {
    fs::create_directories(device(SN));
    tstest::writeFile(device(SN) + "/.settings", SEEDED);
    before = snapshot(device(SN));
  }

  // The store as it was, and its settings still read as settings.
  void expectStoreIntact() const {
    EXPECT_TRUE(snapshot(device(SN)) == before) << "the device folder changed";
    KeyValueStore settings((device(SN) + "/.settings").c_str());
    EXPECT_EQ(settings.GetString("LATEST_TRANSFER"), "1200.bird");
  }

  std::map<std::string, std::string> before;
};

// ------------------------------------------------------------ update server

// A download (-G) of a build already in the store, with one fault on the
// server's answer to the download request.
struct ServerFault {
  const char* name;
  std::vector<std::string> flags;  // update-server fault flags
  int status;
  std::string err;                 // exact standard error
};
void PrintTo(const ServerFault& c, std::ostream* os) { *os << c.name; }

class ServerFaults : public FaultMatrix, public testing::WithParamInterface<ServerFault> {};

TEST_P(ServerFaults, DownloadEndsAsTheFaultAllows) {
  const ServerFault& c = GetParam();
  const std::string repo = tmp.file("repo");
  tstest::BirdSpec spec;
  spec.build = 1201;
  spec.firmware = std::string(4000, '\x33');
  tstest::addBuild(repo, SERIAL, spec);
  seedStore();
  const std::string older = "an older copy of build 1201";
  tstest::writeFile(device(SN) + "/1201.bird", older);
  before = snapshot(device(SN));

  std::vector<std::string> flags = c.flags;
  flags.insert(flags.end(), {"--fault-op", "bird", "--fault-count", "1"});
  tstest::UpdateServer server(repo, flags);
  tstest::RunResult first = updater({"-G", "-d", SN, "-b", "1201"}, server.url());
  EXPECT_EQ(first.status, c.status) << first.err;
  EXPECT_EQ(first.err, c.err);
  if (c.status != 0) {
    expectStoreIntact();
    // The fault was for the first download request only.
    tstest::RunResult second = updater({"-G", "-d", SN, "-b", "1201"}, server.url());
    EXPECT_EQ(second.status, 0) << second.err;
  }
  EXPECT_EQ(tstest::readFile(device(SN) + "/1201.bird"), tstest::readFile(repo + "/" + SN + "/1201.bird"));
  EXPECT_EQ(KeyValueStore((device(SN) + "/.settings").c_str()).GetString("LATEST_DOWNLOAD"), "1201.bird");
}

const std::string DOWNLOAD_FAILED = "Download failed\nFailed to retrieve a valid BIRD file\n";

INSTANTIATE_TEST_SUITE_P(
    Matrix, ServerFaults,
    testing::Values(ServerFault{"Status500", {"--fault", "status500"}, 1, DOWNLOAD_FAILED},
                    ServerFault{"EmptyBody", {"--fault", "empty"}, 1, DOWNLOAD_FAILED},
                    ServerFault{"NotOk", {"--fault", "not-ok"}, 1, DOWNLOAD_FAILED},
                    ServerFault{"MissingLines", {"--fault", "missing-lines"}, 1, "Failed to retrieve a valid BIRD file\n"},
                    ServerFault{"CrLf", {"--fault", "crlf"}, 1, "Download failed: build 1201 did not arrive as Base64 text\n"},
                    // The answer that never comes: held for a second, then 503.
                    ServerFault{"Never", {"--fault", "never", "--hold-seconds", "1"}, 1, DOWNLOAD_FAILED},
                    ServerFault{"Trickle", {"--fault", "trickle", "--trickle-ms", "2", "--trickle-bytes", "256"}, 0, ""}),
    [](const testing::TestParamInfo<ServerFault>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ tessarion-sim

// An update (-U -f) over TCP with one fault of the module. A fault given as
// a control command is injected once `waitFor` appears among the module's
// events; the fault is cleared with `clear` (a control command), or, when
// that is empty, by starting the module again without it.
struct ModuleFault {
  const char* name;
  std::vector<std::string> flags;  // tessarion-sim flags
  std::string waitFor;             // event before the control command
  std::string control;             // control command that injects the fault
  int status;                      // -1: 0, or 1 with UPDATE_FAILED (the link may not recover in time)
  std::string err;                 // text standard error holds ("" with status 0: nothing to hold)
  std::string clear;
};
void PrintTo(const ModuleFault& c, std::ostream* os) { *os << c.name; }

class ModuleFaults : public FaultMatrix, public testing::WithParamInterface<ModuleFault> {};

const std::string CONNECT_FAILED = "Failed to connect to module [40F5849A]\nConnecting to module [40F5849A] failed [";
const std::string UPDATE_FAILED = "Update of [40F5849A] failed [";
const std::string FIRMWARE_WRITE = "loader write 0x00000000";


TEST_P(ModuleFaults, UpdateEndsAsTheFaultAllows) {
  TS_IN_PRIVATE_NETNS();
  const ModuleFault& c = GetParam();
  seedStore();
  const std::string file = makeFirmware(tmp.file("fw.bird"), SN);
  auto sim = startModule(SN, c.flags);

  tstest::Background first(argv({"-U", "-d", SN, "-f", "fw.bird"}), options());
  if (!c.control.empty()) {
    ASSERT_TRUE(sim->waitForCount(c.waitFor, 1, 60s)) << sim->out();
    EXPECT_EQ(sim->control(c.control).rfind("ok", 0), 0u);
  }
  const int status = first.wait(120s);
  const std::string err = c.status == -1 && status == 1 ? UPDATE_FAILED : c.err;
  EXPECT_EQ(status, c.status == -1 && status == 1 ? 1 : std::max(c.status, 0))
      << first.out() << first.err() << sim->out();
  if (!err.empty()) {
    EXPECT_NE(first.err().find(err), std::string::npos) << first.err();
  }
  if (status == 0) {
    expectFlashed(SN, file);
    return;
  }
  expectStoreIntact();

  if (c.clear.empty()) {
    sim.reset();
    sim = startModule(SN);
  } else {
    EXPECT_EQ(sim->control(c.clear).rfind("ok", 0), 0u);
  }
  tstest::RunResult second = updater({"-U", "-d", SN, "-f", "fw.bird"});
  EXPECT_EQ(second.status, 0) << second.out << second.err << sim->out();
  expectFlashed(SN, file);
  EXPECT_EQ(KeyValueStore((device(SN) + "/.settings").c_str()).GetString("LATEST_TRANSFER"), "fw.bird");
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ModuleFaults,
    testing::Values(
        ModuleFault{"Silent", {"--silent"}, "", "", 1, CONNECT_FAILED + "11, aErrNotReady]", "silence off"},
        ModuleFault{"OddAddressInSyncAnswers", {"--odd-address"}, "", "", 1, CONNECT_FAILED, "odd-address off"},
        ModuleFault{"QueryAnsweredWithAnotherPort", {"--announce-port", "9"}, "", "", 1,
                    CONNECT_FAILED + "25, aErrConnection]", ""},
        // The garbage throws the link out of step: a reply goes missing
        // (aErrPacket), or a request finds the link synchronising again
        // (aErrConnection), whichever the timing gives.
        ModuleFault{"GarbageBeforeEveryFifthAnswer", {"--garbage-every", "5"}, "", "", 1, UPDATE_FAILED,
                    "garbage-every 0"},
        ModuleFault{"LoaderBlockSumWrong", {"--bad-sum", "once"}, "", "", 1,
                    UPDATE_FAILED + "29, aErrInvalidOption]", "bad-sum off"},
        ModuleFault{"FirmwarePrepareUnanswered", {"--mute-prepare", "2"}, "", "", 1,
                    UPDATE_FAILED + "18, aErrTimeout]", "mute-prepare 0"},
        ModuleFault{"SyncAnswersFromTwoAddresses", {"--sync-mismatch"}, "", "", 0, "", ""},
        ModuleFault{"SlowBytes", {"--slow-ms", "3"}, "", "", 0, "", ""},
        ModuleFault{"ConnectionDroppedAfter300Packets", {"--drop-after", "300"}, "", "", 0, "", ""},
        ModuleFault{"ConnectionDroppedInAFirmwareBlock", {}, FIRMWARE_WRITE, "drop", 0, "", ""},
        // The update rides it out, or (seen under load: the sums the loader
        // gives no longer match on any retry) ends with its message, and the
        // next run finishes it.
        ModuleFault{"GarbageInAFirmwareBlock", {}, FIRMWARE_WRITE, "garbage 10", -1, "", ""},
        ModuleFault{"OddByteInAFirmwareBlock", {}, FIRMWARE_WRITE, "odd", 0, "", ""},
        ModuleFault{"ShortQueryAnswer", {"--announce-short"}, "", "", 0, "", ""}),
    [](const testing::TestParamInfo<ModuleFault>& info) { return std::string(info.param.name); });

// A module behind a router that acknowledges its bus address and answers
// nothing: the scan of the router's bus finds no module and the routed
// update fails; with the module answering, it succeeds.
TEST_F(FaultMatrix, RoutedModuleThatAnswersNothing) {
  TS_IN_PRIVATE_NETNS();
  seedStore();
  makeFirmware(tmp.file("fw.bird"), SN);
  const std::vector<std::string> routerArgs = {"--serial", ROUTER, "--address", "2", "--model", "4", "--routed",
                                               "6:" + SN + ":" + std::to_string(e2etest::BENCH_MODEL) + ":1200:2.1.0"};
  auto withMute = routerArgs;
  withMute.insert(withMute.end(), {"--routed-mute", "6"});
  {
    tstest::TessarionSim router(tstest::announcingOptions(tstest::NetNamespace::VETH_B, withMute));
    ASSERT_TRUE(router.ready()) << router.out();
    tstest::RunResult first = updater({"-U", "-d", SN, "-r", ROUTER, "-f", "fw.bird"});
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_EQ(first.err, "Unable to find modules on Network\n");
    expectStoreIntact();
  }
  tstest::TessarionSim router(tstest::announcingOptions(tstest::NetNamespace::VETH_B, routerArgs));
  ASSERT_TRUE(router.ready()) << router.out();
  tstest::RunResult second = updater({"-U", "-d", SN, "-r", ROUTER, "-f", "fw.bird"});
  EXPECT_EQ(second.status, 0) << second.out << second.err << router.out();
  EXPECT_EQ(KeyValueStore((device(SN) + "/.settings").c_str()).GetString("LATEST_TRANSFER"), "fw.bird");
}

// ------------------------------------------------------------ usb-sim

// A module on USB that another process holds (its interface claimed), or
// whose device node may not be opened: the update fails with its message;
// with the module free, it succeeds.
TEST_F(FaultMatrix, UsbModuleBusyOrDenied) {
  TS_IN_PRIVATE_NETNS();
  seedStore();
  makeFirmware(tmp.file("fw.bird"), SN);
  auto underUsbSim = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"--heartbeat-ms", "0", "--restart-ms", "300", "--module",
                                     SN + ":19:build=1200:version=2.1.0"};
    args.insert(args.end(), flags.begin(), flags.end());
    return tstest::runUnderUsbSim(args, argv({"-U", "-d", SN, "-f", "fw.bird"}), options());
  };
  // A module the user may not open cannot be told by its serial number: the
  // device is named, with how to be let in.
  const std::string DENIED = "Failed to connect to module [40F5849A]\nUSB module 3A7E:0013 at /dev/bus/usb/001/002 may "
                             "not be opened by this user (permission denied): install the udev rules";
  for (const auto& [flag, text] : {std::pair<std::string, std::string>{"--busy", CONNECT_FAILED},
                                   {"--denied", DENIED}}) {
    SCOPED_TRACE(flag);
    tstest::RunResult first = underUsbSim({flag, SN});
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_NE(first.err.find(text), std::string::npos) << first.err;
    expectStoreIntact();
  }
  tstest::RunResult second = underUsbSim({});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(KeyValueStore((device(SN) + "/.settings").c_str()).GetString("LATEST_TRANSFER"), "fw.bird");
}

// ------------------------------------------------------------ from outside

// Small blocks: when the second write is seen, seven more blocks (each
// prepared, sent, summed and written) are still to come, far more than the
// moment it takes to do something to the updater or the module.
const std::vector<std::string> SMALL_BLOCKS = {"--block-size", "1024"};
const std::string SECOND_WRITE = "loader write 0x00000400";

// kill -9 of the updater in the middle of the firmware: nothing recorded;
// the next run finishes the update (the module waits in its loader).
TEST_F(FaultMatrix, UpdaterKilledInTheFirmwareTransfer) {
  TS_IN_PRIVATE_NETNS();
  seedStore();
  const std::string file = makeFirmware(tmp.file("fw.bird"), SN);
  auto sim = startModule(SN, SMALL_BLOCKS);
  tstest::Background first(argv({"-U", "-d", SN, "-f", "fw.bird"}), options());
  ASSERT_TRUE(sim->waitForCount(SECOND_WRITE, 1, 60s)) << sim->out();
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait(10s), 128 + SIGKILL);
  expectStoreIntact();
  tstest::RunResult second = updater({"-U", "-d", SN, "-f", "fw.bird"});
  EXPECT_EQ(second.status, 0) << second.out << second.err << sim->out();
  expectFlashed(SN, file);
}

// The module (its simulator) killed in the middle of the firmware: the
// update fails with its message within its bounds; a module that is back
// is updated by the next run.
TEST_F(FaultMatrix, ModuleGoneInTheFirmwareTransfer) {
  TS_IN_PRIVATE_NETNS();
  seedStore();
  const std::string file = makeFirmware(tmp.file("fw.bird"), SN);
  auto sim = startModule(SN, SMALL_BLOCKS);
  tstest::Background first(argv({"-U", "-d", SN, "-f", "fw.bird"}), options());
  ASSERT_TRUE(sim->waitForCount(SECOND_WRITE, 1, 60s)) << sim->out();
  sim->process().signal(SIGKILL);
  EXPECT_EQ(first.wait(120s), 1) << first.out() << first.err();
  EXPECT_NE(first.err().find(UPDATE_FAILED), std::string::npos) << first.err();
  expectStoreIntact();
  sim.reset();
  sim = startModule(SN);
  tstest::RunResult second = updater({"-U", "-d", SN, "-f", "fw.bird"});
  EXPECT_EQ(second.status, 0) << second.out << second.err << sim->out();
  expectFlashed(SN, file);
}

// A download that lasts (the answer trickles in), ended by kill -9 of the
// updater or by the server stopping: no file of the build, nothing
// recorded, settings still read; the next run downloads it whole and
// leaves no temporary file behind.
TEST_F(FaultMatrix, DownloadEndedByAKillOrAStoppedServer) {
  const std::string repo = tmp.file("repo");
  tstest::BirdSpec spec;
  spec.build = 1201;
  spec.firmware = std::string(8000, '\x44');
  tstest::addBuild(repo, SERIAL, spec);
  seedStore();
  const std::vector<std::string> slow = {"--fault", "trickle", "--trickle-ms", "50", "--trickle-bytes", "16",
                                         "--fault-op", "bird"};
  const std::string birdQuery = "op=bird";
  auto birdAsked = [&](const tstest::UpdateServer& server) {
    return tstest::WaitUntil(
        [&] {
          for (const std::string& q : server.queries())
            if (q.find(birdQuery) != std::string::npos) return true;
          return false;
        },
        20s, 10ms);
  };
  {
    tstest::UpdateServer server(repo, slow);
    tstest::Background killed(argv({"-G", "-d", SN, "-b", "1201"}, server.url()), options());
    ASSERT_TRUE(birdAsked(server));
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(10s), 128 + SIGKILL);
    expectStoreIntact();
  }
  {
    auto server = std::make_unique<tstest::UpdateServer>(repo, slow);
    tstest::Background orphaned(argv({"-G", "-d", SN, "-b", "1201"}, server->url()), options());
    ASSERT_TRUE(birdAsked(*server));
    server.reset();  // stops it mid-answer
    EXPECT_EQ(orphaned.wait(30s), 1);
    EXPECT_EQ(orphaned.err(), DOWNLOAD_FAILED);
    expectStoreIntact();
  }
  tstest::UpdateServer server(repo);
  tstest::RunResult second = updater({"-G", "-d", SN, "-b", "1201"}, server.url());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(tstest::readFile(device(SN) + "/1201.bird"), tstest::readFile(repo + "/" + SN + "/1201.bird"));
  const auto after = snapshot(device(SN));
  for (const auto& [name, bytes] : after) EXPECT_NE(name.rfind(".tmp.", 0), 0u) << name << " left behind";
}

// The store on a small file system that the download does not fit: the
// download fails with its message and the store keeps what it had; with
// room made, the next run succeeds. Needs root (mount).
TEST_F(FaultMatrix, FullDiskUnderTheStore) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the store needs root";
  const std::string repo = tmp.file("repo");
  tstest::BirdSpec spec;
  spec.build = 1201;
  spec.firmware = std::string(300 * 1024, '\x55');
  for (size_t i = 0; i < spec.firmware.size(); i += 3) spec.firmware[i] = char(i * 7);  // little to compress
  tstest::addBuild(repo, SERIAL, spec);
  const std::string small = tmp.file("small");
  fs::create_directories(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  home = small;
  seedStore();

  tstest::UpdateServer server(repo);
  tstest::RunResult first = updater({"-G", "-d", SN, "-b", "1201"}, server.url());
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_EQ(first.err, "Failed to write file with 6\nBuild 1201 could not be written into " + device(SN) +
                           " [6, aErrIO]\n");
  expectStoreIntact();

  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0) << strerror(errno);
  tstest::RunResult second = updater({"-G", "-d", SN, "-b", "1201"}, server.url());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(tstest::readFile(device(SN) + "/1201.bird"), tstest::readFile(repo + "/" + SN + "/1201.bird"));
}

// A store the user may not write (the updater run as the user nobody, the
// store belonging to root): the download fails with its message, the store
// keeps what it had; once the store is the user's, the next run succeeds.
TEST_F(FaultMatrix, StoreTheUserMayNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "running the updater as another user needs root";
  const std::string repo = tmp.file("repo");
  tstest::BirdSpec spec;
  spec.build = 1201;
  tstest::addBuild(repo, SERIAL, spec);
  seedStore();
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  tstest::UpdateServer server(repo);
  auto asNobody = [&] {
    std::vector<std::string> a = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    const std::vector<std::string> u = argv({"-G", "-d", SN, "-b", "1201"}, server.url());
    a.insert(a.end(), u.begin(), u.end());
    return tstest::run(a, options());
  };

  tstest::RunResult first = asNobody();
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_EQ(first.err, "Failed to write file with 3\nBuild 1201 could not be written into " + device(SN) +
                           " [3, aErrNotFound]\n");
  expectStoreIntact();

  for (const auto& e : fs::recursive_directory_iterator(home + "/updater"))
    ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown((home + "/updater").c_str(), 65534, 65534), 0);
  tstest::RunResult second = asNobody();
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(tstest::readFile(device(SN) + "/1201.bird"), tstest::readFile(repo + "/" + SN + "/1201.bird"));
}

}  // namespace
