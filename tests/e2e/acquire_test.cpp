// -B, -J, -G and -L run as a user runs them, against update-server on
// loopback: the requests the updater sends, what it prints, its exit status,
// and what it leaves in the local store.
//
// Every run gets HOME and -i inside a temporary folder and -u pointing at the
// test's own server, so neither the real home nor any other host is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "server/base64.h"
#include "support/BirdFixture.h"
#include "support/Process.h"
#include "support/TerminalRun.h"
#include "support/UpdateServerFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string VERSION = "Updater (Version: 2.11.2 Apr 29 2025)\n";
const uint32_t SERIAL = 0x40F5849A;
const std::string SN = "40F5849A";
const std::string TOKEN = "eyJhbGciOiJFUzI1NiJ9.eyJmZWF0dXJlcyI6WyJzY29wZSJdfQ.c2lnbmF0dXJl";

// Queries as the server logs them.
const std::string Q_PING = "op=hi&rv=2&";
const std::string Q_QUERY = "op=qu&sn=" + SN + "&";
const std::string Q_BUILDS = "op=builds&sn=" + SN + "&";
const std::string Q_JWT = "json=false&op=ent_jwt&sn=" + SN + "&";
std::string qBird(const std::string& build, const std::string& fw) {
  return "bld=" + build + "&fw=" + fw + "&no_cal=false&op=bird&sn=" + SN + "&";
}

class Acquire : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.path() + "/repo";
    home = tmp.path() + "/home";
    fs::create_directories(home);
    addBuild(1200, "2.1.0");
    addBuild(1201, "2.2.0");
    addBuild(1150, "2.10.0");
    tstest::writeFile(tstest::deviceFolder(repo, SERIAL) + "/token.jwt", TOKEN + "\n");
  }

  void addBuild(uint32_t build, const std::string& version) {
    tstest::BirdSpec spec;
    spec.build = build;
    spec.version = version;
    spec.firmware = std::string(200, static_cast<char>(build & 0xFF));
    tstest::addBuild(repo, SERIAL, spec);
  }

  std::vector<std::string> argv(const tstest::UpdateServer& server, std::vector<std::string> args) const {
    std::vector<std::string> a{tstest::binPath("updater")};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), {"-u", server.url(), "-i", home});
    return a;
  }

  tstest::RunOptions options() const {
    tstest::RunOptions o;
    o.env = {"HOME=" + home};
    o.cwd = tmp.path();
    o.timeout = 20s;
    return o;
  }

  tstest::RunResult run(const tstest::UpdateServer& server, std::vector<std::string> args) const {
    return tstest::run(argv(server, std::move(args)), options());
  }

  std::string storeDevice() const { return home + "/updater/" + SN; }
  std::string served(uint32_t build) const {
    return tstest::readFile(repo + "/" + SN + "/" + std::to_string(build) + ".bird");
  }
  std::string settings() const { return tstest::readFile(storeDevice() + "/.settings"); }
  // Names in the device's store folder, hidden ones included.
  std::vector<std::string> storeFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(storeDevice(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  tstest::TempDir tmp;
  std::string repo, home;
};

std::string tableLine(const std::string& a, const std::string& b) {
  char line[64];
  std::snprintf(line, sizeof line, "%-15.15s\t%-15.15s\n", a.c_str(), b.c_str());
  return line;
}

TEST_F(Acquire, ListBuildsShowsServerBuildsNewestVersionFirst) {
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-B", "-d", SN});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, VERSION + "Build List for device [40F5849A]:\n\n" + tableLine("Build", "Version") +
                       tableLine("1150", "2.10.0") + tableLine("1201", "2.2.0") + tableLine("1200", "2.1.0"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.queries(), (std::vector<std::string>{Q_PING, Q_BUILDS}));
}

TEST_F(Acquire, ListBuildsOfUnknownDeviceFails) {
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-B", "-d", "ABCD"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, VERSION + "No builds found for device [0000ABCD]\n");
  EXPECT_EQ(r.err, "Failed to retrieve builds for 0000ABCD\n");
}

TEST_F(Acquire, ServerDiagnosticsUnderTheServerCommMask) {
  tstest::UpdateServer server(repo, {"--fault", "status500", "--fault-op", "builds"});
  auto r = run(server, {"-X", "0x20", "-B", "-d", SN});
  EXPECT_EQ(r.status, 1);
  for (const std::string& line : std::vector<std::string>{"GET(" + server.url() + "?op=hi&rv=2&)\n", "rcv_data returns 3\n",
        "GetBuildList ==> [500] [error: internal server error\n]\n", "Failed to retrieve builds for 40F5849A\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n--- stderr:\n" << r.err;
  auto quiet = run(server, {"-B", "-d", SN});
  EXPECT_EQ(quiet.err, "Failed to retrieve builds for 40F5849A\n") << "nothing logged without the mask";
}

TEST_F(Acquire, JWTPrintsTheDeviceToken) {
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-J", "-d", "0x40f5849a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, VERSION + TOKEN + "\n");
  EXPECT_EQ(server.queries(), (std::vector<std::string>{Q_PING, Q_JWT}));
}

TEST_F(Acquire, JWTOfDeviceWithoutTokenFailsWithEmptyLine) {
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-J", "-d", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, VERSION + "\n");
  EXPECT_EQ(r.err, "Failed to retrieve jwt for 00000001\n");
}

TEST_F(Acquire, GetLatestDownloadsIntoTheStoreAndRecordsIt) {
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-G", "-d", SN});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, VERSION +
                       "Retrieving firmware for device with serial number 40F5849A\n"
                       "No build specified\n"
                       "Using Latest build\n"
                       "Retrieving build 1201\n"
                       "Validating build 1201 with server\n"
                       "Build 1201 is valid\n");
  EXPECT_EQ(r.err, "");
  // The latest build's version is sent as fw.
  EXPECT_EQ(server.queries(), (std::vector<std::string>{Q_PING, Q_QUERY, Q_BUILDS, qBird("1201", "2.2.0")}));
  EXPECT_EQ(storeFiles(), (std::vector<std::string>{".settings", "1201.bird"}));
  EXPECT_EQ(tstest::readFile(storeDevice() + "/1201.bird"), served(1201));
  std::string s = settings();
  EXPECT_NE(s.find("LATEST_DOWNLOAD=1201.bird\n"), std::string::npos) << s;
  EXPECT_TRUE(std::regex_search(
      s, std::regex("\nLAST_DOWNLOAD_DATE=(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n")))
      << s;
  EXPECT_NE(s.find("CREATED_TIME="), std::string::npos) << s;
}

TEST_F(Acquire, GetNamedBuildThenListLocal) {
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-G", "-b", "1200", "-d", SN, "-L"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, VERSION +
                       "Retrieving firmware for device with serial number 40F5849A\n"
                       "Retrieving firmware build 1200\n"
                       "Retrieving build 1200\n"
                       "Validating build 1200 with server\n"
                       "Build 1200 is valid\n"
                       "Build List for device [40F5849A]:\n\n" +
                       tableLine("Build", "Version") + tableLine("1200", "2.1.0"));
  EXPECT_EQ(server.queries(), (std::vector<std::string>{Q_PING, Q_QUERY, Q_BUILDS, qBird("1200", "2.2.0")}));
  EXPECT_EQ(tstest::readFile(storeDevice() + "/1200.bird"), served(1200));
  EXPECT_NE(settings().find("LATEST_DOWNLOAD=1200.bird\n"), std::string::npos);
}

TEST_F(Acquire, ListLocalShowsStoredBuildsAndFilesThatAreNotBuilds) {
  tstest::UpdateServer server(repo);
  ASSERT_EQ(run(server, {"-G", "-d", SN, "-b", "1150"}).status, 0);
  ASSERT_EQ(run(server, {"-G", "-d", SN, "-b", "1201"}).status, 0);
  // Files a user dropped in: not a BIRD file, and a file with another name.
  tstest::writeFile(storeDevice() + "/1300.bird", "this is not firmware");
  tstest::writeFile(storeDevice() + "/notes.txt", "hello");
  auto r = run(server, {"-L", "-d", SN});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, VERSION + "Build List for device [40F5849A]:\n\n" + tableLine("Build", "Version") +
                       tableLine("1150", "2.10.0") + tableLine("1201", "2.2.0") + tableLine("1300", "") +
                       tableLine("notes.txt", ""));
  EXPECT_EQ(server.queries().size(), 8u) << "-L asks the server nothing";
}

TEST_F(Acquire, ListLocalOfUnknownDeviceFindsNothing) {
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-L", "-d", "1234"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, VERSION + "No builds found for device [00001234]\n");
}

TEST_F(Acquire, UnlistedBuildIsRefusedUnlessOverridden) {
  // The server still serves 1200 but does not list it.
  tstest::UpdateServer server(repo, {"--fault", "missing-lines", "--fault-op", "builds"});
  auto r = run(server, {"-G", "-d", SN, "-b", "1200"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No valid build 1200\n");
  EXPECT_FALSE(fs::exists(storeDevice() + "/1200.bird"));

  auto o = run(server, {"-G", "-d", SN, "-b", "1200", "-OVERRIDE"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Override specified, skipping validation of build 1200\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("Validating"), std::string::npos);
  EXPECT_EQ(tstest::readFile(storeDevice() + "/1200.bird"), served(1200));
  auto q = server.queries();
  std::vector<std::string> overridden(q.end() - 3, q.end());
  EXPECT_EQ(overridden, (std::vector<std::string>{Q_PING, Q_QUERY, qBird("1200", "2.2.0")}))
      << "no build list with override";
}

TEST_F(Acquire, BuildTextThatIsNotANumberAsksForTheLatest) {
  // -b turns text with a non-digit into "0", and build 0 is the latest.
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-G", "-d", SN, "-b", "12x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Retrieving firmware build 0\nRetrieving build 1201\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(storeDevice() + "/1201.bird"));
}

TEST_F(Acquire, FailedDownloadThenSuccessfulRetry) {
  tstest::UpdateServer server(repo, {"--fault", "status500", "--fault-op", "bird", "--fault-count", "1"});
  auto first = run(server, {"-G", "-d", SN});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
  auto second = run(server, {"-G", "-d", SN});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(tstest::readFile(storeDevice() + "/1201.bird"), served(1201));
}

TEST_F(Acquire, GetNeedsASerialNumber) {
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-G"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "-G must specify a specific device via -d\n--help for usage information\n");
  EXPECT_TRUE(server.queries().empty());
}

// A download whose BIRD text is damaged is a failure that leaves nothing
// behind: no file (not even a hidden part), no settings record.
TEST_F(Acquire, DownloadThatIsNotABirdFileFailsAndLeavesNothing) {
  tstest::writeFile(repo + "/" + SN + "/1300.bird", "bird\x01\x01 but not a zlib stream");
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-G", "-d", SN, "-b", "1300"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Download failed: build 1300 is not a valid BIRD file\n"
            "Build 1300 as downloaded: its data does not unpack (zlib error -3)\n");
  EXPECT_EQ(storeFiles(), std::vector<std::string>{".settings"});
  EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
}

TEST_F(Acquire, DownloadThatIsNotBase64FailsAndLeavesNothing) {
  // Lines ending in CR LF: the list and the token still read (cut at the
  // CR), the Base64 line does not.
  tstest::UpdateServer server(repo, {"--fault", "crlf"});
  auto list = run(server, {"-B", "-d", SN});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(tableLine("1201", "2.2.0")), std::string::npos) << list.out;
  auto jwt = run(server, {"-J", "-d", SN});
  EXPECT_EQ(jwt.status, 0);
  EXPECT_EQ(jwt.out, VERSION + TOKEN + "\n");
  auto r = run(server, {"-G", "-d", SN});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Download failed: build 1201 did not arrive as Base64 text\n");
  EXPECT_EQ(storeFiles(), std::vector<std::string>{".settings"});
  EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
}

TEST_F(Acquire, DownloadThatCannotBeWrittenFailsAndRecordsNothing) {
  fs::create_directories(storeDevice() + "/1201.bird");  // a folder where the file must go
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-G", "-d", SN});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.rfind("Failed to write file with ", 0) == 0) << r.err;
  EXPECT_EQ(storeFiles(), (std::vector<std::string>{".settings", "1201.bird"}));
  EXPECT_TRUE(fs::is_directory(storeDevice() + "/1201.bird"));
  EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
}

// The file is in place but the settings cannot record it, so an update would
// not pick it: that is a failure too, and said so.
TEST_F(Acquire, DownloadThatCannotBeRecordedFails) {
  fs::create_directories(storeDevice() + "/.settings");  // a folder where the settings file must go
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-G", "-d", SN, "-b", "1200"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not record the download of build 1200 in " + storeDevice() + "/.settings\n");
  EXPECT_TRUE(fs::is_directory(storeDevice() + "/.settings"));
}

// Whatever is wrong with what arrives (not a BIRD file at all, or one whose
// container ends inside its second firmware block), the good copy already
// in the store stays as it was.
TEST_F(Acquire, FailedDownloadKeepsAnEarlierGoodCopy) {
  tstest::UpdateServer good(repo);
  ASSERT_EQ(run(good, {"-G", "-d", SN, "-b", "1201"}).status, 0);
  const std::string copy = tstest::readFile(storeDevice() + "/1201.bird");
  const std::string served = repo + "/" + SN + "/1201.bird";
  struct Case {
    std::function<void()> make;
    const char* cause;
  };
  const Case cases[] = {
      {[&] { tstest::writeFile(served, "garbage"); },
       "it is not a BIRD file (no \"bird\" signature and format version)"},
      {[&] {
         tstest::makeBird(served, {"--loader", "0x10000000:fill=40", "--firmware", "0:pattern=300", "--firmware",
                                   "0x8000:pattern=300", "--info", "1201", "2.2.0", SN, "TESTMODEL",
                                   "--container-size", "400"});
       },
       "its block container ends inside block 3 (the file is cut short or damaged)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    c.make();
    auto r = run(good, {"-G", "-d", SN, "-b", "1201"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Download failed: build 1201 is not a valid BIRD file\nBuild 1201 as downloaded: " +
                         std::string(c.cause) + "\n");
    EXPECT_EQ(tstest::readFile(storeDevice() + "/1201.bird"), copy);
    EXPECT_EQ(storeFiles(), (std::vector<std::string>{".settings", "1201.bird"}));
  }
}

// Answers in shapes other than update-server's own, as another server may
// give them: no final line end; blank lines between the fields and extra
// lines after them; CR LF line ends, blanks around the build number and more
// than "ok" on the first line. Each still downloads, lists and fetches.
TEST_F(Acquire, AnswerShapesOtherServersMayGive) {
  const std::string file = served(1201);
  size_t n = 0;
  char* text = base64_encode(reinterpret_cast<const unsigned char*>(file.data()), file.size(), &n);
  ASSERT_NE(text, nullptr);
  const std::string bird(text, n);
  std::free(text);
  using Bodies = std::map<std::string, std::string>;
  const std::pair<const char*, Bodies> shapes[] = {
      {"no final line end",
       {{"hi", "ok"},
        {"qu", "ok\n1201\n2.2.0"},
        {"builds", "ok\n1200;2.1.0\n1201;2.2.0"},
        {"bird", "ok\n" + bird},
        {"ent_jwt", "ok\n" + TOKEN}}},
      {"blank and extra lines",
       {{"hi", "\nok\n\n"},
        {"qu", "ok\n\n1201\n\n2.2.0\n\nextra\n"},
        {"builds", "\nok\n\n1200;2.1.0\n\n1201;2.2.0\n\n"},
        {"bird", "ok\n\n" + bird + "\n\nextra\n"},
        {"ent_jwt", "ok\n\n" + TOKEN + "\n\nextra\n"}}},
      {"CR LF, blanks, words after ok",
       {{"hi", "okay\r\n"},
        {"qu", "ok fine\r\n 1201 \r\n2.2.0\r\n"},
        {"builds", "ok\r\n1200;2.1.0\r\n1201;2.2.0\r\n"},
        {"bird", "ok\r\n" + bird + "\n"},
        {"ent_jwt", "ok\r\n" + TOKEN + "\r\n"}}},
  };
  for (const auto& [name, bodies] : shapes) {
    SCOPED_TRACE(name);
    fs::remove_all(storeDevice());
    tstest::TempDir answers;
    tstest::UpdateServer server(repo, tstest::fixedAnswers(answers.path(), bodies));
    auto g = run(server, {"-G", "-d", SN});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_NE(g.out.find("Retrieving build 1201\nValidating build 1201 with server\nBuild 1201 is valid\n"),
              std::string::npos)
        << g.out;
    EXPECT_EQ(tstest::readFile(storeDevice() + "/1201.bird"), file);
    EXPECT_NE(settings().find("LATEST_DOWNLOAD=1201.bird\n"), std::string::npos);
    EXPECT_EQ(server.queries().back(), qBird("1201", "2.2.0"));
    auto b = run(server, {"-B", "-d", SN});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, VERSION + "Build List for device [40F5849A]:\n\n" + tableLine("Build", "Version") +
                         tableLine("1201", "2.2.0") + tableLine("1200", "2.1.0"));
    auto j = run(server, {"-J", "-d", SN});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out, VERSION + TOKEN + "\n");
  }
}

// Server text with escape sequences (a token that would clear the screen
// and set the window title, a version that would colour the terminal)
// reaches the terminal with its control characters written out.
TEST_F(Acquire, ServerTextIsPrintedHarmless) {
  tstest::TempDir answers;
  tstest::UpdateServer server(
      repo, tstest::fixedAnswers(answers.path(), {{"ent_jwt", "ok\naa\x1b[2J.bb\x1b]0;owned\x07.cc\n"},
                                                  {"builds", "ok\n1300;\x1b[31m2.1.0\n"}}));
  auto j = run(server, {"-J", "-d", SN});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out, VERSION + "aa\\x1B[2J.bb\\x1B]0;owned\\x07.cc\n");
  auto b = run(server, {"-B", "-d", SN});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("1300           \t\\x1B[31m2.1.0     \n"), std::string::npos) << b.out;
  EXPECT_EQ(j.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(b.out.find('\x1b'), std::string::npos);
}

// Every fault flag against every command that talks to the server.
struct FaultCase {
  const char* name;
  std::vector<std::string> serverArgs;
  std::vector<std::string> args;
  int status;
  std::string err;   // exact standard error; "@" stands for the server URL
  bool downloaded;   // a build file is in the store afterwards
};

// Names the case in a failure message.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class AcquireFaults : public Acquire, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AcquireFaults, ClearErrorAndExitStatus) {
  const FaultCase& c = GetParam();
  tstest::UpdateServer server(repo, c.serverArgs);
  auto r = run(server, c.args);
  std::string err = c.err;
  if (auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, server.url());
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.err, err);
  bool hasBuild = false;
  for (const auto& n : storeFiles()) hasBuild |= n.size() > 5 && n.substr(n.size() - 5) == ".bird";
  EXPECT_EQ(hasBuild, c.downloaded);
  if (!c.downloaded && fs::exists(storeDevice() + "/.settings")) {
    EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos);
  }
}

const std::vector<std::string> B{"-B", "-d", SN}, J{"-J", "-d", SN}, G{"-G", "-d", SN};
// The ping's failure, and why, by what the server answered.
std::string pingFailed(const std::string& why) {
  return "Server request failed for @\nThe update server did not serve the request (" + why +
         "): check the address given with -u and that the server is running\n";
}
const std::string STATUS_500 = pingFailed("it answered with HTTP status 500");
const std::string NOT_OK = pingFailed("its answer was not \"ok\"");
const std::string NO_BIRD = "Download failed\nFailed to retrieve a valid BIRD file\n";

INSTANTIATE_TEST_SUITE_P(
    Table, AcquireFaults,
    ::testing::Values(
        FaultCase{"status500_B", {"--fault", "status500"}, B, 1, STATUS_500, false},
        FaultCase{"status500_J", {"--fault", "status500"}, J, 1, STATUS_500, false},
        FaultCase{"status500_G", {"--fault", "status500"}, G, 1, STATUS_500, false},
        FaultCase{"empty_B", {"--fault", "empty"}, B, 1, NOT_OK, false},
        FaultCase{"empty_G", {"--fault", "empty"}, G, 1, NOT_OK, false},
        FaultCase{"notok_J", {"--fault", "not-ok"}, J, 1, NOT_OK, false},
        FaultCase{"notok_G", {"--fault", "not-ok"}, G, 1, NOT_OK, false},
        // Faults past the ping, one request at a time.
        FaultCase{"status500_builds_B", {"--fault", "status500", "--fault-op", "builds"}, B, 1,
                  "Failed to retrieve builds for 40F5849A\n", false},
        FaultCase{"notok_jwt_J", {"--fault", "not-ok", "--fault-op", "ent_jwt"}, J, 1,
                  "Failed to retrieve jwt for 40F5849A\n", false},
        FaultCase{"missing_jwt_J", {"--fault", "missing-lines", "--fault-op", "ent_jwt"}, J, 1,
                  "Failed to retrieve jwt for 40F5849A\n", false},
        FaultCase{"missing_builds_B", {"--fault", "missing-lines", "--fault-op", "builds"}, B, 0, "", false},
        FaultCase{"status500_query_G", {"--fault", "status500", "--fault-op", "qu"}, G, 1,
                  "No build information for device\n", false},
        FaultCase{"missing_query_G", {"--fault", "missing-lines", "--fault-op", "qu"}, G, 1,
                  "No build information for device\n", false},
        FaultCase{"empty_builds_G", {"--fault", "empty", "--fault-op", "builds"}, G, 1, "No valid build 1201\n", false},
        FaultCase{"status500_bird_G", {"--fault", "status500", "--fault-op", "bird"}, G, 1, NO_BIRD, false},
        FaultCase{"empty_bird_G", {"--fault", "empty", "--fault-op", "bird"}, G, 1, NO_BIRD, false},
        FaultCase{"notok_bird_G", {"--fault", "not-ok", "--fault-op", "bird"}, G, 1, NO_BIRD, false},
        FaultCase{"missing_bird_G", {"--fault", "missing-lines", "--fault-op", "bird"}, G, 1,
                  "Failed to retrieve a valid BIRD file\n", false},
        FaultCase{"trickle_G", {"--fault", "trickle", "--trickle-ms", "5", "--trickle-bytes", "64"}, G, 0, "", true},
        FaultCase{"trickle_B", {"--fault", "trickle", "--trickle-ms", "5", "--trickle-bytes", "4"}, B, 0, "", false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(Acquire, NoServerAtAllFailsQuickly) {
  std::vector<std::string> a{tstest::binPath("updater"), "-G", "-d", SN, "-u", "http://127.0.0.1:1/cgi/u", "-i", home};
  auto r = tstest::run(a, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Server request failed for http://127.0.0.1:1/cgi/u\nThe update server did not serve the request "
                   "(no answer: Couldn't connect to server): check the address given with -u and that the server "
                   "is running\n");
}

// The spinner turns on a terminal while the build arrives, frame after frame
// in order, and its line is cleared at the end; off a terminal nothing of it
// is written.
TEST_F(Acquire, SpinnerTurnsOnATerminalWhileDownloading) {
  // 17 pieces 60 ms apart: the download takes at least a second, so the
  // eight frames come round at least once, however fast the machine. Only
  // the first download is slowed.
  tstest::UpdateServer server(repo, {"--fault", "trickle", "--fault-op", "bird", "--fault-count", "1",
                                     "--trickle-ms", "60", "--trickle-bytes", "24"});
  auto r = tstest::runOnTerminal(argv(server, {"-G", "-d", SN}), options());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string frames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
  const std::string head = "\r (Downloading) ", tail = "      \r";
  std::vector<std::string> drawn;
  size_t last = std::string::npos;
  for (size_t at = r.out.find(head); at != std::string::npos; at = r.out.find(head, at + 1)) {
    size_t end = r.out.find(tail, at + head.size());
    ASSERT_NE(end, std::string::npos);
    drawn.push_back(r.out.substr(at + head.size(), end - at - head.size()));
    last = end + tail.size();
  }
  ASSERT_GE(drawn.size(), 9u) << r.out;
  for (size_t i = 0; i < drawn.size(); ++i) EXPECT_EQ(drawn[i], frames[i % 8]) << "draw " << i;
  // Then the line is cleared, after the last frame.
  const std::string cleared = "\r" + std::string(88, ' ') + "\r";
  EXPECT_EQ(r.out.find(cleared), last) << r.out;
  EXPECT_EQ(tstest::readFile(storeDevice() + "/1201.bird"), served(1201));

  // Off a terminal: not even the first frame, which is drawn before any wait.
  auto plain = run(server, {"-G", "-d", SN});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("Downloading"), std::string::npos);
  EXPECT_EQ(plain.err.find("Downloading"), std::string::npos);
}

// A server that accepts the request and never answers: the program ends with
// a failure once the transfer has been silent for its stall time (60 s).
TEST_F(Acquire, ServerThatNeverAnswersDoesNotHangTheProgram) {
  tstest::UpdateServer server(repo, {"--fault", "never", "--fault-op", "bird"});
  auto o = options();
  o.timeout = 90s;
  auto start = std::chrono::steady_clock::now();
  auto r = tstest::run(argv(server, {"-G", "-d", SN}), o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, NO_BIRD);
  EXPECT_GE(took, 59s);
  EXPECT_LT(took, 75s);
  EXPECT_EQ(storeFiles(), std::vector<std::string>{".settings"});
}

}  // namespace
