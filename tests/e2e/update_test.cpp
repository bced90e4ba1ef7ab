// updater -U end to end against tessarion-sim over TCP: the module is found
// by the TCP module query (multicast), so every test runs in a private
// network namespace, with the simulator on the namespace's second veth
// address. Checked: what the updater prints and its exit status, what it
// records in the store, the flash image the simulator wrote (the BIRD file's
// firmware blocks, serial number written in) and the version the module
// reports afterwards.
#include <gtest/gtest.h>

#include <csignal>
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
#include "support/TessarionSim.h"
#include "support/TextLines.h"
#include "support/UpdateServerFixture.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tstest::NetNamespace;

namespace {

using tstest::lines;
using tstest::hasLine;
using tstest::hexText;
using tstest::flashOf;
using tstest::stateValue;

const std::string SN = "40F5849A";
const uint32_t SERIAL = 0x40F5849A;
const uint32_t MODEL = 19;
const std::string NO_SERVER = "http://127.0.0.1:9/cgi/u";

class Update : public testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() + "/home";
    fs::create_directories(home);
    state = tmp.file("state");
  }

  // The module on the namespace's network, answering the module query,
  // running build 1200.
  void startModule(const std::vector<std::string>& extra = {}) {
    tstest::SimOptions o = tstest::announcingOptions(
        NetNamespace::VETH_B, {"--serial", SN, "--model", std::to_string(MODEL), "--build", "1200", "--version",
                               "2.1.0", "--restart-ms", "300", "--state-file", state});
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    sim = std::make_unique<tstest::TessarionSim>(o);
    ASSERT_TRUE(sim->ready()) << sim->out();
  }

  // A firmware file for the module: one loader block and two firmware
  // blocks (apart, so they stay two flash ranges), the build marked in the
  // image, made for `serial` (00000000: a generic build).
  std::string makeFirmware(const std::string& path, const std::string& serial = SN, uint32_t build = 1300,
                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = e2etest::testFirmwareArgs(serial, build, aDefs_GetModelName(MODEL));
    args.insert(args.end(), extra.begin(), extra.end());
    return tstest::makeBird(path, args);
  }

  // The image of firmware block `block` (in file order from 1), with the
  // module's serial number written in when the file has a place for it.
  std::string image(const std::string& file, int block, bool serialPlace) {
    return e2etest::blockImage(file, block, tmp.file("block" + std::to_string(block)), serialPlace ? SN : "");
  }

  // The module runs `build` (marked in its image), and its flash holds
  // exactly the firmware blocks of the file.
  void expectFlashed(const std::string& file, bool serialPlace = false, const std::string& build = "1300") {
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
          std::string text = tstest::readFile(state);
          return stateValue(text, "build") == build && stateValue(text, "running") == "firmware";
        },
        5s, 20ms))
        << tstest::readFile(state).substr(0, 200);
    std::map<uint32_t, std::string> flash = flashOf(tstest::readFile(state));
    const std::map<uint32_t, std::string> expected = {{0x0, hexText(image(file, 2, serialPlace))},
                                                      {0x8000, hexText(image(file, 3, serialPlace))}};
    EXPECT_TRUE(flash == expected) << "flash ranges " << flash.size() << ", at 0: " << flash[0].size() / 2
                                   << " bytes, at 0x8000: " << flash[0x8000].size() / 2 << " bytes";
  }

  tstest::RunOptions options() const {
    tstest::RunOptions opts;
    opts.env = {"HOME=" + home};
    opts.cwd = tmp.path();
    opts.timeout = 120s;
    return opts;
  }

  std::vector<std::string> argv(std::vector<std::string> args, const std::string& url) const {
    std::vector<std::string> a = {tstest::binPath("updater")};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), {"-i", home, "-u", url});
    return a;
  }

  tstest::RunResult updater(std::vector<std::string> args, const std::string& url = NO_SERVER) const {
    return tstest::run(argv(std::move(args), url), options());
  }

  // The device's settings file in the store.
  std::string settings() const { return tstest::readFile(home + "/updater/" + SN + "/.settings"); }

  tstest::TempDir tmp;
  std::string home, state;
  std::unique_ptr<tstest::TessarionSim> sim;
};

using e2etest::updateLines;

// Everything but the last two lines: the update time and the build the
// module runs once it answered again.
std::vector<std::string> allButTheEnd(const std::string& text) {
  std::vector<std::string> l = lines(text);
  for (int i = 0; i < 2 && !l.empty(); ++i) l.pop_back();
  return l;
}

// How a successful update of the test file ends.
const std::string THE_END = R"(\nUpdate time: [0-9]+\.[0-9]{4} sec\nModule \[40F5849A\] now runs build 1300 \(version 2\.11\.4\)\n$)";

TEST_F(Update, FromAPathRecordedAsGivenAndShownByDiscovery) {
  TS_IN_PRIVATE_NETNS();
  startModule();
  fs::create_directories(tmp.file("fw"));
  const std::string file = makeFirmware(tmp.file("fw/x.bird"));

  tstest::RunResult r = updater({"-U", "-d", SN, "-f", "fw/../fw/x.bird"});

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err << sim->out();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(allButTheEnd(r.out), updateLines("Updating from Birdfile: fw/../fw/x.bird"));
  EXPECT_TRUE(std::regex_search(r.out, std::regex(THE_END))) << r.out;
  expectFlashed(file);
  // The device had no folder in the store: one was made for the record,
  // which holds the path exactly as it was written.
  const std::string record = settings();
  EXPECT_TRUE(hasLine(record, "LATEST_TRANSFER=fw/../fw/x.bird")) << record;
  EXPECT_TRUE(std::regex_search(record, std::regex(R"(\nLAST_TRANSFER_DATE=\w{3} \w{3} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n)")))
      << record;
  EXPECT_FALSE(fs::exists(tmp.file(".settings")));

  tstest::RunResult listed = updater({"-D", "-t", "TCP"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("    40F5849A  02       02      " + std::string(aDefs_GetModelName(MODEL))), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("  2.11.4 (1300) [10.77.0.2]"), std::string::npos) << listed.out;
}

// The build chosen without -b or -f: the server's latest only when it is in
// the store already, else the latest download; nothing at all is no update.
struct ChoiceCase {
  const char* name;
  uint32_t stored;                // build in the store (0: none)
  bool recorded;                  // the settings name it as the latest download
  int status;
  std::vector<std::string> lines; // the lines after the version line that must come first
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class UpdateChoice : public Update, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(UpdateChoice, PicksTheBuild) {
  TS_IN_PRIVATE_NETNS();
  const ChoiceCase& c = GetParam();
  startModule();
  const std::string repo = tmp.file("repo");
  tstest::BirdSpec latest;
  latest.build = 1301;
  tstest::addBuild(repo, SERIAL, latest);
  tstest::UpdateServer server(repo);
  const std::string device = home + "/updater/" + SN;
  if (c.stored) {
    fs::create_directories(device);
    makeFirmware(device + "/" + std::to_string(c.stored) + ".bird", SN, c.stored);
    if (c.recorded) tstest::writeFile(device + "/.settings", "LATEST_DOWNLOAD=" + std::to_string(c.stored) + ".bird\n");
  }

  tstest::RunResult r = updater({"-U", "-d", SN}, server.url());

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_GE(out.size(), c.lines.size() + 1) << r.out;
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.begin() + 1 + long(c.lines.size())), c.lines) << r.out;
  if (c.status == 0) {
    expectFlashed(device + "/" + std::to_string(c.stored) + ".bird", false, std::to_string(c.stored));
    EXPECT_TRUE(hasLine(settings(), "LATEST_TRANSFER=" + std::to_string(c.stored) + ".bird")) << settings();
  } else {
    EXPECT_EQ(r.err, "Could not find valid build for this device.\nNo build of [40F5849A] in the store (" + device +
                         "): download one with updater -G -d 40F5849A, or give a BIRD file with -f\n");
    EXPECT_EQ(sim->count("connected tcp"), 0u) << sim->out();
  }
}

const std::string NEW_FIRMWARE = "New firmware is available.  Updater will proceed if valid firmware is found locally.";

INSTANTIATE_TEST_SUITE_P(
    Update, UpdateChoice,
    testing::Values(ChoiceCase{"LatestDownload", 1300, true, 0,
                               {NEW_FIRMWARE, "Updating with the Latest Download", "Updating firmware with build: 1300"}},
                    ChoiceCase{"ServersLatestAlreadyStored", 1301, false, 0, {"Updating firmware with build: 1301"}},
                    ChoiceCase{"NothingToUpdateTo", 0, false, 1, {NEW_FIRMWARE}}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// A file made for another unit is refused before anything is read from the
// module; -OVERRIDE sends it anyway.
TEST_F(Update, FileForAnotherUnitNeedsOverride) {
  TS_IN_PRIVATE_NETNS();
  startModule();
  const std::string file = makeFirmware(tmp.file("other.bird"), "0BADC0DE");

  tstest::RunResult refused = updater({"-U", "-d", SN, "-f", "other.bird"});
  ASSERT_FALSE(refused.timedOut);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Birdfile failed validation\nother.bird is made for the unit [0BADC0DE], not for [40F5849A]: "
                         "use a build made for this unit\n");
  EXPECT_EQ(sim->count("system get"), 0u) << sim->out();
  EXPECT_EQ(sim->count("loader"), 0u) << sim->out();

  tstest::RunResult sent = updater({"-U", "-d", SN, "-f", "other.bird", "-OVERRIDE"});
  ASSERT_FALSE(sent.timedOut);
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  // Nothing the validation reads (serial number, model) was asked; the
  // version was, once the module was back with its new firmware.
  EXPECT_EQ(sim->count("system get 9"), 0u) << sim->out();
  EXPECT_EQ(sim->count("model query"), 0u) << sim->out();
  EXPECT_GE(sim->count("system get 7"), 1u) << sim->out();
  expectFlashed(file);
}

// A generic build gets the unit's serial number written into its image
// (the serial word little-endian, the USB descriptor string's digits).
TEST_F(Update, GenericImageGetsTheSerialNumber) {
  TS_IN_PRIVATE_NETNS();
  startModule();
  const std::string file = makeFirmware(tmp.file("generic.bird"), "00000000", 1300,
                                        {"--serial-location", "0x100", "0x8010"});
  tstest::RunResult r = updater({"-U", "-d", SN, "-f", "generic.bird"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectFlashed(file, true);
  std::map<uint32_t, std::string> flash = flashOf(tstest::readFile(state));
  EXPECT_EQ(flash[0x0].substr(0x100 * 2, 8), "9A84F540");
  std::string digits;  // the low bytes of the descriptor's eight characters
  for (size_t i = 0; i < 8; ++i) digits += char(std::stoi(flash[0x8000].substr((0x10 + 2 * i) * 2, 2), nullptr, 16));
  EXPECT_EQ(digits, SN);
}

// Behind a routing module: the module's bus address is found by a scan of
// the router's bus; a serial number that does not answer there ends the
// update before anything is sent.
TEST_F(Update, ThroughARouterFindsTheAddressByScan) {
  TS_IN_PRIVATE_NETNS();
  tstest::TessarionSim router(tstest::announcingOptions(
      NetNamespace::VETH_B, {"--serial", "D272031D", "--address", "2", "--model", "4", "--routed",
                             "6:" + SN + ":" + std::to_string(MODEL) + ":1200:2.1.0", "--routed", "8:0000CAFE"}));
  ASSERT_TRUE(router.ready()) << router.out();
  makeFirmware(tmp.file("fw.bird"));

  tstest::RunResult missing = updater({"-U", "-d", "0BADC0DE", "-r", "D272031D", "-f", "fw.bird", "-OVERRIDE"});
  ASSERT_FALSE(missing.timedOut);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Module address required for indirect firmware update, could not find serial number [0x0BADC0DE] on "
            "network\n");
  EXPECT_EQ(router.count("loader"), 0u) << router.out();

  tstest::RunResult r = updater({"-U", "-d", SN, "-r", "D272031D", "-f", "fw.bird"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err << router.out();
  EXPECT_EQ(allButTheEnd(r.out), updateLines("Updating from Birdfile: fw.bird"));

  tstest::RunResult listed = updater({"-D", "-r", "D272031D", "-t", "TCP"});
  EXPECT_NE(listed.out.find("    " + SN + "  06       02      "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  2.11.4 (1300) [10.77.0.2]"), std::string::npos) << listed.out;
}

// How the update ends with each of the module's loader faults: those the
// update rides out (a PREPARE of a loader block or a LOAD left unanswered, a
// chunk or a block that fails and is sent again, a link dropped in the
// firmware stage) and those that end it with its message and status 1 (a
// reboot that never comes: the module still runs its old firmware), the
// module left where another run can finish it.
struct FaultCase {
  const char* name;
  std::vector<std::string> flags;     // tessarion-sim flags
  std::string afterLoad;              // control command once the new loader runs
  int status;
  std::vector<std::string> outLines;  // lines stdout must hold
  std::vector<std::string> errTexts;  // texts stderr must hold
  std::string simEvent;               // an event line the module must print
  bool flashed;                       // the module runs the new build afterwards
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class UpdateFault : public Update, public testing::WithParamInterface<FaultCase> {};

TEST_P(UpdateFault, EndsAsTheFaultAllows) {
  TS_IN_PRIVATE_NETNS();
  const FaultCase& c = GetParam();
  startModule(c.flags);
  const std::string file = makeFirmware(tmp.file("fw.bird"));

  tstest::Background run(argv({"-U", "-d", SN, "-f", "fw.bird"}, NO_SERVER), options());
  if (!c.afterLoad.empty()) {
    ASSERT_TRUE(sim->waitForCount("running the new loader", 1, 30s)) << sim->out();
    EXPECT_EQ(sim->control(c.afterLoad).rfind("ok", 0), 0u);
  }
  const int status = run.wait(120s);
  const std::string out = run.out(), err = run.err();

  EXPECT_EQ(status, c.status) << out << err << sim->out();
  for (const std::string& l : c.outLines) EXPECT_TRUE(hasLine(out, l)) << l << "\n" << out;
  for (const std::string& t : c.errTexts) EXPECT_NE(err.find(t), std::string::npos) << t << "\n" << err;
  EXPECT_GE(sim->count(c.simEvent), 1u) << sim->out();
  if (c.status == 0) {
    EXPECT_TRUE(std::regex_search(out, std::regex(THE_END))) << out;
  } else {
    // A failed step names its code; a module that ignored REBOOT is named by
    // the build it still runs.
    EXPECT_TRUE(err.find("Update of [40F5849A] failed [") != std::string::npos ||
                err.find("did not restart into its new firmware") != std::string::npos)
        << err;
    EXPECT_EQ(settings().find("LATEST_TRANSFER"), std::string::npos) << settings();
  }
  if (c.flashed) expectFlashed(file);
}

const std::string VALIDATE = "NETWORK: Unable to validate transfer";

INSTANTIATE_TEST_SUITE_P(
    Update, UpdateFault,
    testing::Values(
        FaultCase{"LoaderPrepareUnanswered", {"--mute-prepare", "1"}, "", 0, {}, {}, "fault prepare 0x10000000", true},
        FaultCase{"LoadUnanswered", {"--load-reply", "none"}, "", 0, {}, {}, "load 1 loader blocks, reply none", true},
        FaultCase{"LoadAnsweredAfterTheRestart", {"--load-reply", "after"}, "", 0, {}, {},
                  "load 1 loader blocks, reply after", true},
        FaultCase{"ChunkCountOneShort", {"--bad-data-count", "40"}, "", 0, {}, {}, "fault data count 26", true},
        FaultCase{"BlockFailsTwiceThenPasses", {}, "bad-sum 2", 0,
                  {"Transferring firmware block 1 of 2, 5004 bytes", "  Retry 1", "  Retry 2"}, {VALIDATE},
                  "fault sum", true},
        FaultCase{"LinkDroppedInTheFirmwareStage", {"--drop-in-firmware", "5"}, "", 0, {"  Retry 1"},
                  {"NETWORK: Failed to transfer firmware"}, "fault drop in the firmware stage", true},
        FaultCase{"RebootIgnored", {"--reboot-stays"}, "", 1, {},
                  {"Module [" + SN + "] still runs build 1200 (version 2.1.0), not build 1300 of the file: it did "
                   "not restart into its new firmware; run the update again"},
                  "fault reboot ignored", false},
        FaultCase{"LoaderSumWrong", {"--bad-sum", "once"}, "", 1, {}, {VALIDATE, "[29, aErrInvalidOption]"},
                  "fault sum", false},
        FaultCase{"SumAlwaysWrong", {}, "bad-sum always", 1, {"  Retry 4"}, {VALIDATE, "[29, aErrInvalidOption]"},
                  "fault sum", false},
        FaultCase{"FirmwarePrepareUnanswered", {"--mute-prepare", "2"}, "", 1, {}, {"[18, aErrTimeout]"},
                  "fault prepare 0x00000000", false}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// One loader answer that comes late (1500 ms, after the updater's 1000 ms
// wait), at each step: the update goes on with each answer paired with its
// own request (the late one is dropped), and either writes the file's
// blocks exactly or ends with a clear error before writing anything. A
// late INIT or firmware PREPARE ends the update; the late answers to a
// loader block's PREPARE and to LOAD are not needed; a late DATA, SUM or
// WRITE fails its block, which is sent again.
struct LateCase {
  const char* name;
  const char* late;  // --late-reply STEP:N (the loader block takes 24 DATA and the first SUM)
  int status;
  bool retried;      // "  Retry 1" is shown
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class UpdateLate : public Update, public testing::WithParamInterface<LateCase> {};

TEST_P(UpdateLate, PairsEveryAnswerWithItsOwnRequest) {
  TS_IN_PRIVATE_NETNS();
  const LateCase& c = GetParam();
  startModule({"--late-reply", c.late});
  const std::string file = makeFirmware(tmp.file("fw.bird"));

  tstest::RunResult r = updater({"-U", "-d", SN, "-f", "fw.bird"});

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, c.status) << r.out << r.err << sim->out();
  const std::string step = std::string(c.late).substr(0, std::string(c.late).find(':'));
  EXPECT_EQ(sim->count("fault late reply " + step + " 1500 ms"), 1u) << sim->out();
  EXPECT_EQ(hasLine(r.out, "  Retry 1"), c.retried) << r.out;
  // A mispaired answer would have the loader refuse a write, or a block
  // sent twice: neither happens.
  EXPECT_EQ(sim->count("loader write refused"), 0u) << sim->out();
  EXPECT_EQ(sim->count("loader data refused"), 0u) << sim->out();
  if (c.status == 0) {
    EXPECT_EQ(r.err.find("Unable to validate"), std::string::npos) << r.err;
    expectFlashed(file);
  } else {
    EXPECT_NE(r.err.find("Update of [40F5849A] failed [18, aErrTimeout]; run the update again"), std::string::npos)
        << r.err;
    EXPECT_EQ(sim->count("loader write"), 0u) << sim->out();
  }
}

INSTANTIATE_TEST_SUITE_P(Update, UpdateLate,
                         testing::Values(LateCase{"Init", "init", 1, false},
                                         LateCase{"LoaderPrepare", "prepare:1", 0, false},
                                         LateCase{"FirmwarePrepare", "prepare:2", 1, false},
                                         LateCase{"Data", "data:30", 0, true}, LateCase{"Sum", "sum:2", 0, true},
                                         LateCase{"Write", "write:1", 0, true}, LateCase{"Load", "load", 0, false}),
                         [](const testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// The byte-array path and pooled packets, when the module offers them and
// -m allows them (the default); with -m 0 the blocks go as DATA packets.
struct PathCase {
  const char* name;
  std::vector<std::string> args;
  bool trains;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class UpdatePath : public Update, public testing::WithParamInterface<PathCase> {};

TEST_P(UpdatePath, SendsBlocksTheWayAllowed) {
  TS_IN_PRIVATE_NETNS();
  const PathCase& c = GetParam();
  startModule({"--uei-data", "--pooled-packets", "--block-size", "65535"});
  const std::string file = makeFirmware(tmp.file("fw.bird"));
  std::vector<std::string> args = {"-U", "-d", SN, "-f", "fw.bird"};
  args.insert(args.end(), c.args.begin(), c.args.end());

  tstest::RunResult r = updater(args);

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err << sim->out();
  EXPECT_EQ(allButTheEnd(r.out), updateLines("Updating from Birdfile: fw.bird"));
  expectFlashed(file);
  // Whole blocks as one train each (the second carries the image id too);
  // the loader block always goes as DATA packets: 600 bytes, 24 packets.
  EXPECT_EQ(sim->count("loader uei 5000 bytes"), c.trains ? 1u : 0u) << sim->out();
  EXPECT_EQ(sim->count("loader uei 3038 bytes"), c.trains ? 1u : 0u) << sim->out();
  EXPECT_EQ(sim->count("loader data"), c.trains ? 24u : 24u + 193u + 117u) << sim->out();
}

INSTANTIATE_TEST_SUITE_P(Update, UpdatePath,
                         testing::Values(PathCase{"ByteArraysByDefault", {}, true},
                                         PathCase{"ByteArraysWithM1", {"-m", "1"}, true},
                                         PathCase{"DataPacketsWithM0", {"-m", "0"}, false}),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// A firmware block of the largest size a loader can name (65,535 bytes, the
// image identity record included) goes as one train of 2,731 packets over
// TCP, and the module's flash gets it whole.
TEST_F(Update, LargestBlockGoesAsOneTrainAndArrivesWhole) {
  TS_IN_PRIVATE_NETNS();
  startModule({"--uei-data", "--pooled-packets", "--block-size", "65535"});
  const std::string file = tstest::makeBird(
      tmp.file("big.bird"), {"--loader", "0x10000000:pattern=600,1", "--firmware", "0x0:pattern=65497,7", "--info",
                             "1300", "2.11.4", SN, aDefs_GetModelName(MODEL), "--marker", "1300", "2.11.4"});

  tstest::RunResult r = updater({"-U", "-d", SN, "-f", "big.bird"});

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err << sim->out();
  EXPECT_TRUE(hasLine(r.out, "Transferred 1 blocks, 65539 total bytes")) << r.out;
  EXPECT_EQ(sim->count("loader uei 65535 bytes"), 1u) << sim->out();
  ASSERT_TRUE(tstest::WaitUntil(
      [&] { return stateValue(tstest::readFile(state), "running") == "firmware"; }, 5s, 20ms));
  std::map<uint32_t, std::string> flash = flashOf(tstest::readFile(state));
  const std::string whole = image(file, 2, false);
  EXPECT_EQ(whole.size(), 65535u);
  EXPECT_TRUE(flash == (std::map<uint32_t, std::string>{{0x0, hexText(whole)}}))
      << "flash ranges: " << flash.size() << ", at 0x0: " << flash[0x0].size() / 2 << " bytes";
}

// An update that ended part way (a block the loader kept refusing, or the
// updater killed in the middle of the firmware) leaves the module in its
// loader, and a second run brings it to the build.
struct InterruptCase {
  const char* name;
  bool kill;  // kill -9 the updater; else every SUM is wrong in the first run
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class UpdateAgain : public Update, public testing::WithParamInterface<InterruptCase> {};

TEST_P(UpdateAgain, SecondRunFinishesAnInterruptedOne) {
  TS_IN_PRIVATE_NETNS();
  const InterruptCase& c = GetParam();
  // Small blocks and slow answers, so that the firmware stage lasts well
  // beyond the moment the updater is killed.
  startModule({"--block-size", "1024", "--slow-ms", c.kill ? "2" : "0"});
  const std::string file = makeFirmware(tmp.file("fw.bird"));

  tstest::Background first(argv({"-U", "-d", SN, "-f", "fw.bird"}, NO_SERVER), options());
  if (c.kill) {
    ASSERT_TRUE(sim->waitForCount("loader write 0x00000400", 1, 60s)) << sim->out();
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(5s), 128 + SIGKILL);
  } else {
    ASSERT_TRUE(sim->waitForCount("running the new loader", 1, 30s)) << sim->out();
    EXPECT_EQ(sim->control("bad-sum always").rfind("ok", 0), 0u);
    EXPECT_EQ(first.wait(60s), 1) << first.out() << first.err();
    EXPECT_EQ(sim->control("bad-sum off").rfind("ok", 0), 0u);
  }
  EXPECT_EQ(sim->count("reboot into flash"), 0u) << sim->out();
  ASSERT_TRUE(sim->control("state " + state).rfind("ok", 0) == 0);
  EXPECT_EQ(stateValue(tstest::readFile(state), "running"), "loader");

  tstest::RunResult second = updater({"-U", "-d", SN, "-f", "fw.bird"});
  ASSERT_FALSE(second.timedOut);
  EXPECT_EQ(second.status, 0) << second.out << second.err << sim->out();
  EXPECT_EQ(allButTheEnd(second.out), updateLines("Updating from Birdfile: fw.bird"));
  expectFlashed(file);
}

INSTANTIATE_TEST_SUITE_P(Update, UpdateAgain,
                         testing::Values(InterruptCase{"AfterABlockKeptFailing", false},
                                         InterruptCase{"AfterKill9", true}),
                         [](const testing::TestParamInfo<InterruptCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
