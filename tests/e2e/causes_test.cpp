// Failures that say why and what to do next, end to end: after the line a
// failure has always printed, the updater adds one line of its own on
// standard error naming the cause (the system's words, the device, the path)
// and the next step; the exit status is what it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <signal.h>
#include <string>
#include <vector>

#include "ModuleBench.h"
#include "support/UpdateServerFixture.h"
#include "support/UsbSim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string SN = "40F5849A";
const uint32_t SERIAL = 0x40F5849A;
const std::string NO_ANSWER = "no answer: Couldn't connect to server";
const std::string CHECK_SERVER = "check the address given with -u and that the server is running\n";

// ------------------------------------------------------------ without a module

// One run of the updater; `@` in the arguments and the expected standard
// error stands for the test's folder, `%` for the server's address.
struct CauseCase {
  const char* name;
  std::vector<std::string> args;  // before -i HOME -u URL
  bool serverUp;                  // an update server serving build 1201 (else nothing listens)
  int status;
  std::string err;  // exact standard error
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class Causes : public e2etest::ModuleBench, public testing::WithParamInterface<CauseCase> {
 protected:
  std::string fill(std::string text, const std::string& url) const {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, tmp.path());
    for (size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, url);
    return text;
  }
};

TEST_P(Causes, FailureSaysWhyAndWhatToDo) {
  const CauseCase& c = GetParam();
  const std::string repo = tmp.file("repo");
  tstest::BirdSpec spec;
  spec.build = 1201;
  tstest::addBuild(repo, SERIAL, spec);
  fs::create_directories(tmp.file("folder"));
  tstest::writeFile(tmp.file("plain"), "not a folder");
  std::unique_ptr<tstest::UpdateServer> server;
  if (c.serverUp) server = std::make_unique<tstest::UpdateServer>(repo);
  const std::string url = server ? server->url() : e2etest::NO_SERVER;

  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(fill(a, url));
  tstest::RunResult r = updater(args, url);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.err, fill(c.err, url));
}

const std::string STORE = "@/home/updater";

INSTANTIATE_TEST_SUITE_P(
    Table, Causes,
    testing::Values(
        CauseCase{"ServerRefusesTheConnection_B", {"-B", "-d", SN}, false, 1,
                  "Server request failed for %\nThe update server did not serve the request (" + NO_ANSWER + "): " +
                      CHECK_SERVER},
        CauseCase{"ServerRefusesTheConnection_G", {"-G", "-d", SN}, false, 1,
                  "Server request failed for %\nThe update server did not serve the request (" + NO_ANSWER + "): " +
                      CHECK_SERVER},
        CauseCase{"NoBuildInTheStoreAndNoServer", {"-U", "-d", SN}, false, 1,
                  "Could not find valid build for this device.\nNo build of [40F5849A] in the store (" + STORE +
                      "/40F5849A), and the update server at % could not be asked (" + NO_ANSWER +
                      "): download one with -G when the server can be reached, or give a BIRD file with -f\n"},
        CauseCase{"NoBuildInTheStoreServerUp", {"-U", "-d", SN}, true, 1,
                  "Could not find valid build for this device.\nNo build of [40F5849A] in the store (" + STORE +
                      "/40F5849A): download one with updater -G -d 40F5849A, or give a BIRD file with -f\n"},
        CauseCase{"NoSuchSerialPort_N", {"-N", "-s", "@/ttyNONE"}, false, 1,
                  "Got no response from chip\nSerial port @/ttyNONE does not exist (No such file or directory): "
                  "check its name; ls /dev/serial/by-id/ lists the serial ports attached\n"},
        CauseCase{"NoSuchSerialPort_Recover", {"-U", "-t", "RECOVER", "-s", "@/ttyNONE"}, false, 1,
                  "Could not get Device Identifier\nSerial port @/ttyNONE does not exist (No such file or "
                  "directory): check its name; ls /dev/serial/by-id/ lists the serial ports attached\n"},
        CauseCase{"SerialPortThatIsAFolder", {"-N", "-s", "@/folder"}, false, 1,
                  "Got no response from chip\nSerial port @/folder cannot be opened (Is a directory): name a "
                  "serial device\n"},
        CauseCase{"SerialPortThatIsNoTerminal", {"-N", "-s", "@/plain"}, false, 1,
                  "Got no response from chip\nSerial port @/plain cannot be opened (Inappropriate ioctl for "
                  "device): name a serial device\n"}),
    [](const testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

// A store folder that cannot be made (below a file): the folder and the
// system's words.
TEST_F(Causes, StoreFolderThatCannotBeMade) {
  tstest::writeFile(tmp.file("plain"), "not a folder");
  tstest::RunResult r = tstest::run({tstest::binPath("updater"), "-L", "-d", SN, "-i", tmp.file("plain")}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not find updater directory at " + tmp.file("plain") +
                       "/updater\nThe store folder " + tmp.file("plain") +
                       "/updater cannot be made (Not a directory): name a folder this user may write with -i DIR\n");
}

// What a user without the rights meets: a serial port of the dialout group,
// a store folder of another user. Run as the user nobody (needs root), or
// as the user running the test when that is not root.
TEST_F(Causes, WithoutTheRightsToThePortOrTheStore) {
  const std::string port = tmp.file("ttyS9");
  const std::string store = tmp.file("store");
  tstest::writeFile(port, "");
  fs::create_directories(store);
  ASSERT_EQ(chmod(port.c_str(), 0), 0);
  ASSERT_EQ(chmod(store.c_str(), 0555), 0);
  std::vector<std::string> as;
  if (geteuid() == 0) {
    // nobody must reach the folder to meet the files' own modes.
    fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
    as = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> a = as;
    a.push_back(tstest::binPath("updater"));
    a.insert(a.end(), args.begin(), args.end());
    return tstest::run(a, options());
  };
  // A store the user may write, for the run that needs one.
  const std::string own = tmp.file("own");
  fs::create_directories(own);
  fs::permissions(own, fs::perms::all);
  tstest::RunResult serial = run({"-N", "-s", port, "-i", own, "-u", e2etest::NO_SERVER});
  EXPECT_EQ(serial.status, 1);
  EXPECT_EQ(serial.err, "Got no response from chip\nSerial port " + port +
                            " may not be opened by this user (Permission denied): join the dialout group (sudo "
                            "adduser $USER dialout), then log in again\n");

  tstest::RunResult folder = run({"-L", "-d", SN, "-i", store});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "Could not find updater directory at " + store + "/updater\nThe store folder " + store +
                            "/updater cannot be made (Permission denied): name a folder this user may write with -i "
                            "DIR\n");
}

// ------------------------------------------------------------ with a module

class ModuleCauses : public e2etest::ModuleBench {
 protected:
  // An update with `file` of the module 40F5849A (model 19, on USB) under
  // usb-sim with `flags`.
  tstest::RunResult updateOnUsb(const std::string& file, const std::vector<std::string>& flags = {}) const {
    std::vector<std::string> args = {"--heartbeat-ms", "0", "--module", SN + ":19:build=1200:version=2.1.0"};
    args.insert(args.end(), flags.begin(), flags.end());
    return tstest::runUnderUsbSim(args, argv({"-U", "-d", SN, "-f", file}), options());
  }
};

// A file made for another model: the documented line names the module's
// model, the cause line both.
TEST_F(ModuleCauses, FileForAnotherModelSaysWhichModels) {
  TS_IN_PRIVATE_NETNS();
  tstest::makeBird(tmp.file("hub.bird"), e2etest::testFirmwareArgs(SN, 1300, "TessHub-Quad"));
  tstest::RunResult r = updateOnUsb("hub.bird");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string name = aDefs_GetModelName(19);
  EXPECT_EQ(r.err, "Connected device model and Bird file model do not match [" + name +
                       "] (0)\nBirdfile failed validation\nModule [40F5849A] is a " + name +
                       " (model 19); the file is made for the model TessHub-Quad\n");
}

// A module whose answers come with garbage before some of them: a question
// left unanswered is said to be one (a time-out), not a model that does not
// match, even where the documented line names the model "Unknown".
TEST_F(ModuleCauses, ModuleThatDoesNotAnswerIsNotCalledAnotherModel) {
  TS_IN_PRIVATE_NETNS();
  makeFirmware(tmp.file("fw.bird"), SN);
  // Which question goes unanswered depends on where the garbage falls, and
  // on a busy host the connection itself may fail first: runs are repeated
  // (8 at most) until one gets as far as the checks of the file. The answer
  // is missed either by its time-out or because the garbage put the link
  // out of step while the question waited.
  const std::regex cause(
      R"((Connected device model and Bird file model do not match \[Unknown\] \((18|25)\)\n)"
      R"(Birdfile failed validation\nModule \[40F5849A\] did not tell its model|)"
      R"(Birdfile failed validation\nModule \[40F5849A\] did not tell its serial number))"
      R"( \[(18, aErrTimeout|25, aErrConnection)\]: its link is disturbed or it restarted; run the update again\n)");
  bool checked = false;
  for (int run = 0; run < 8 && !checked; ++run) {
    tstest::RunResult r = updateOnUsb("fw.bird", {"--garbage-every", "3"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (r.err.find("Birdfile failed validation") == std::string::npos) continue;
    checked = true;
    EXPECT_TRUE(std::regex_match(r.err, cause)) << r.err;
  }
  EXPECT_TRUE(checked) << "no run got as far as the checks of the file";
}

// The module does not come back after its update (its simulator gone while
// it restarts into the new firmware): once the bound is over, the update
// says so and fails; the transfer itself is recorded.
TEST_F(ModuleCauses, ModuleThatDoesNotComeBackFailsTheUpdate) {
  TS_IN_PRIVATE_NETNS();
  makeFirmware(tmp.file("fw.bird"), SN);
  // Away for 5 s after each restart: time to end it before it is back.
  auto sim = std::make_unique<tstest::TessarionSim>(tstest::announcingOptions(
      tstest::NetNamespace::VETH_B, {"--serial", SN, "--model", std::to_string(e2etest::BENCH_MODEL), "--build",
                                     "1200", "--version", "2.1.0", "--restart-ms", "5000"}));
  ASSERT_TRUE(sim->ready()) << sim->out();
  const auto started = std::chrono::steady_clock::now();
  tstest::Background run(argv({"-U", "-d", SN, "-f", "fw.bird"}), options());
  ASSERT_TRUE(sim->waitForCount("reboot into flash", 1, 90s)) << sim->out();
  sim->process().signal(SIGKILL);
  EXPECT_EQ(run.wait(120s), 1) << run.out() << run.err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(run.err(), "Module [40F5849A] did not answer within 30 s after its update: run updater -D to see "
                       "whether it came back, and run the update again if it did not\n");
  // The wait names what it awaits once it has lasted 10 s.
  EXPECT_TRUE(std::regex_search(run.out(), std::regex(R"(\nUpdate time: [0-9.]+ sec\n)"
                                                      R"(Waiting for module \[40F5849A\] to answer with its new )"
                                                      R"(firmware \(up to 30 s\)\n$)")))
      << run.out();
  EXPECT_NE(tstest::readFile(device(SN) + "/.settings").find("LATEST_TRANSFER=fw.bird\n"), std::string::npos);
}

}  // namespace
