// Every check that can be made on a BIRD file runs before a module is
// touched: updater -U with a file that could not be sent whole ends with
// "Failed to load bird file" and the cause on a line of its own, and the
// module never sees a connection. A store file beyond the size bound is not
// read at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ModuleBench.h"

namespace fs = std::filesystem;

namespace {

const std::string SN = "40F5849A";
const std::string VERSION = "Updater (Version: 2.11.2 Apr 29 2025)";
const std::string NOT_BIRD = "it is not a BIRD file (no \"bird\" signature and format version)";

class FileChecks : public e2etest::ModuleBench {
 public:
  // The test firmware for the module, `extra` birdtool arguments after its own.
  std::string makeFirmwareFor(const std::string& path, const std::vector<std::string>& extra = {}) const {
    return makeFirmware(path, SN, extra);
  }
};

struct FileCase {
  const char* name;
  std::function<void(FileChecks&, const std::string&)> make;  // writes the file at the path
  std::string cause;
};

std::vector<std::string> infoArgs() {
  return {"--info", "1300", "2.11.4", SN, aDefs_GetModelName(e2etest::BENCH_MODEL)};
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<FileCase>& fileCases() {
  static const std::vector<FileCase> cases = {
      // 4 count bytes, 609 of the loader block, 5009 of the first firmware
      // block: at 6000 bytes the container ends inside the second one.
      {"ContainerEndsInsideTheSecondFirmwareBlock",
       [](FileChecks& t, const std::string& p) { t.makeFirmwareFor(p, {"--container-size", "6000"}); },
       "its block container ends inside block 3 (the file is cut short or damaged)"},
      {"NoFirmwareBlock",
       [](FileChecks&, const std::string& p) {
         tstest::makeBird(p, plus({"--loader", "0x10000000:pattern=600,1"}, infoArgs()));
       },
       "it holds no firmware block"},
      {"NoBlocks", [](FileChecks&, const std::string& p) { tstest::makeBird(p, {}); }, "it holds no blocks"},
      {"FirmwareBlockTooShortForItsAddress",
       [](FileChecks&, const std::string& p) {
         tstest::makeBird(p, plus({"--loader", "0x10000000:pattern=600,1", "--raw", "1:hex=0102"}, infoArgs()));
       },
       "its firmware block (block 2) is too short to hold its load address"},
      {"WrongSignature",
       [](FileChecks& t, const std::string& p) { t.makeFirmwareFor(p, {"--signature", "BIRD"}); }, NOT_BIRD},
      {"FormatVersionWithAZeroByte",
       [](FileChecks& t, const std::string& p) { t.makeFirmwareFor(p, {"--format-version", "0x0100"}); }, NOT_BIRD},
      {"BeyondTheSizeBound",
       [](FileChecks& t, const std::string& p) {
         t.makeFirmwareFor(p);
         fs::resize_file(p, 64ull * 1024 * 1024 + 1);  // sparse: costs no disk
       },
       "it is 67108865 bytes, more than a BIRD file may have (67108864)"},
      {"Missing", [](FileChecks&, const std::string&) {}, "there is no such file"},
  };
  return cases;
}

}  // namespace

TEST_F(FileChecks, RefusedBeforeTheModuleIsTouched) {
  TS_IN_PRIVATE_NETNS();
  auto sim = startModule(SN);
  for (const FileCase& c : fileCases()) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".bird";
    c.make(*this, tmp.file(name));
    tstest::RunResult r = updater({"-U", "-d", SN, "-f", name});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, VERSION + "\nUpdating from Birdfile: " + name + "\n");
    EXPECT_EQ(r.err, "Failed to load bird file\n" + name + ": " + c.cause + "\n");
  }
  // The same check for a build in the store.
  fs::create_directories(device(SN));
  const std::string stored = device(SN) + "/1300.bird";
  makeFirmwareFor(stored, {"--container-size", "6000"});
  tstest::RunResult fromStore = updater({"-U", "-d", SN, "-b", "1300"});
  EXPECT_EQ(fromStore.status, 1);
  EXPECT_EQ(fromStore.err, "Failed to load bird file\n" + stored +
                               ": its block container ends inside block 3 (the file is cut short or damaged)\n");
  EXPECT_EQ(sim->count("connected tcp"), 0u) << sim->out();

  // The module was there to be reached all along.
  const std::string good = makeFirmwareFor(tmp.file("good.bird"));
  tstest::RunResult r = updater({"-U", "-d", SN, "-f", "good.bird"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectFlashed(SN, good);
}

// -L of a store holding a file beyond the size bound lists it with no
// version, without reading it: the program's peak memory stays far below
// the file's size.
TEST_F(FileChecks, ListingDoesNotReadAFileBeyondTheSizeBound) {
  fs::create_directories(device(SN));
  makeFirmwareFor(device(SN) + "/1301.bird");
  const std::string big = device(SN) + "/1300.bird";
  makeFirmwareFor(big);
  fs::resize_file(big, 64ull * 1024 * 1024 + 1);

  tstest::RunResult r = updater({"-L", "-d", SN});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(tstest::hasLine(r.out, "1301           \t2.11.4         ")) << r.out;
  EXPECT_TRUE(tstest::hasLine(r.out, "1300           \t               ")) << r.out;
  EXPECT_LT(r.maxRssKb, 32 * 1024) << "peak memory of the listing";
}
