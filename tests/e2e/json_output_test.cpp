// --json run as a script runs it: each command line is run twice, without
// and with --json. Without it the output must be the documented table, byte
// for byte; with it standard output must be one JSON document with the same
// facts, and standard error the other lines of the plain run (the ones before
// the table, then its errors), with the same exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_usage_texts.h"
#include "common/aDefs.h"
#include "support/Process.h"
#include "support/TerminalRun.h"
#include "support/UpdateServerFixture.h"
#include "support/UsbSim.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string VERSION = "Updater (Version: 2.11.2 Apr 29 2025)\n";
const std::string SEARCHING = "Searching for Tessarion devices\n";
const std::string SN = "40F5849A";
const uint32_t SERIAL = 0x40F5849A;
const std::string TOKEN = "eyJhbGciOiJFUzI1NiJ9.eyJmZWF0dXJlcyI6WyJzY29wZSJdfQ.c2lnbmF0dXJl";

std::string tableLine(const std::string& a, const std::string& b) {
  char line[64];
  std::snprintf(line, sizeof line, "%-15.15s\t%-15.15s\n", a.c_str(), b.c_str());
  return line;
}

json builds(const std::string& serial, const std::vector<std::pair<std::string, std::string>>& list) {
  json b = json::array();
  for (const auto& [build, version] : list) b.push_back({{"build", build}, {"version", version}});
  return {{"serial", serial}, {"builds", b}};
}

// One command line and what it must give, both ways.
struct JsonCase {
  const char* name;
  std::vector<std::string> args;  // without --json
  int status;
  std::string lead;   // information lines before the table (plain: stdout; --json: stderr)
  std::string table;  // the rest of the plain standard output
  json document;      // standard output with --json; null: nothing at all
  // Lines of the plain output whose order is fixed; the rest (modules, in
  // the order the bus enumerates them) and the document's devices are
  // compared in any order. 0: every line is in a fixed order.
  size_t fixedLines = 0;
};

// The text's lines, those after the first `fixed` sorted; all of them in order for 0.
std::vector<std::string> lines(const std::string& text, size_t fixed) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) out.push_back(text.substr(at, end - at));
  if (at < text.size()) out.push_back(text.substr(at));
  if (fixed > 0 && fixed < out.size()) std::sort(out.begin() + static_cast<long>(fixed), out.end());
  return out;
}

json sortedDevices(json doc) {
  if (doc.contains("devices"))
    std::sort(doc["devices"].begin(), doc["devices"].end(),
              [](const json& a, const json& b) { return a["serial"] < b["serial"]; });
  return doc;
}

// Checks one command line both ways; `run` runs it with extra arguments.
template <typename Run>
void checkBothWays(const JsonCase& c, Run run) {
  tstest::RunResult plain = run(c.args);
  std::vector<std::string> withJson = c.args;
  withJson.push_back("--json");
  tstest::RunResult scripted = run(withJson);
  ASSERT_FALSE(plain.timedOut);
  ASSERT_FALSE(scripted.timedOut);

  EXPECT_EQ(plain.status, c.status) << plain.err;
  if (c.fixedLines == 0)
    EXPECT_EQ(plain.out, c.lead + c.table);
  else
    EXPECT_EQ(lines(plain.out, c.fixedLines), lines(c.lead + c.table, c.fixedLines)) << plain.out;

  EXPECT_EQ(scripted.status, c.status) << scripted.err;
  EXPECT_EQ(scripted.err, c.lead + plain.err);
  if (c.document.is_null()) {
    EXPECT_EQ(scripted.out, "");
  } else {
    json doc;
    ASSERT_NO_THROW(doc = json::parse(scripted.out)) << scripted.out;
    EXPECT_EQ(sortedDevices(doc), sortedDevices(c.document)) << scripted.out;
  }
}

class JsonServer : public testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.path() + "/repo";
    home = tmp.path() + "/home";
    fs::create_directories(home);
    for (auto [build, version] : {std::pair{1200u, "2.1.0"}, {1201u, "2.2.0"}, {1150u, "2.10.0"}}) {
      tstest::BirdSpec spec;
      spec.build = build;
      spec.version = version;
      tstest::addBuild(repo, SERIAL, spec);
    }
    tstest::writeFile(tstest::deviceFolder(repo, SERIAL) + "/token.jwt", TOKEN + "\n");
    // The local store holds two of them and a file a user dropped in.
    const std::string device = home + "/updater/" + SN;
    fs::create_directories(device);
    for (const char* build : {"1150", "1201"})
      fs::copy_file(repo + "/" + SN + "/" + build + ".bird", device + "/" + build + ".bird");
    tstest::writeFile(device + "/notes.txt", "hello");
  }

  tstest::RunResult run(const tstest::UpdateServer& server, const std::vector<std::string>& args, bool terminal = false) {
    std::vector<std::string> a{tstest::binPath("updater")};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), {"-u", server.url(), "-i", home});
    tstest::RunOptions o;
    o.env = {"HOME=" + home};
    o.cwd = tmp.path();
    o.timeout = 20s;
    return terminal ? tstest::runOnTerminal(a, o) : tstest::run(a, o);
  }

  tstest::TempDir tmp;
  std::string repo, home;
};

TEST_F(JsonServer, ListingsBothWays) {
  const std::string heading = "Build List for device [40F5849A]:\n\n" + tableLine("Build", "Version");
  const std::vector<JsonCase> cases = {
      {"server builds", {"-B", "-d", SN}, 0, VERSION,
       heading + tableLine("1150", "2.10.0") + tableLine("1201", "2.2.0") + tableLine("1200", "2.1.0"),
       builds(SN, {{"1150", "2.10.0"}, {"1201", "2.2.0"}, {"1200", "2.1.0"}})},
      // A failed request still gives its document (empty), with status 1.
      {"server builds of an unknown device", {"-B", "-d", "ABCD"}, 1, VERSION,
       "No builds found for device [0000ABCD]\n", builds("0000ABCD", {})},
      {"local builds", {"-L", "-d", SN}, 0, VERSION,
       heading + tableLine("1150", "2.10.0") + tableLine("1201", "2.2.0") + tableLine("notes.txt", ""),
       builds(SN, {{"1150", "2.10.0"}, {"1201", "2.2.0"}, {"notes.txt", ""}})},
      {"local builds of an unknown device", {"-L", "-d", "1234"}, 0, VERSION,
       "No builds found for device [00001234]\n", builds("00001234", {})},
      // Commands without a document leave standard output empty.
      {"token", {"-J", "-d", SN}, 0, VERSION + TOKEN + "\n", "", nullptr},
  };
  tstest::UpdateServer server(repo);
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    checkBothWays(c, [&](const std::vector<std::string>& args) { return run(server, args); });
  }
}

// A refused command line prints no document; its lines all go to standard
// error, in the order the plain run prints them over both streams.
TEST_F(JsonServer, RefusedCommandLinePrintsNoDocument) {
  tstest::UpdateServer server(repo);
  auto r = run(server, {"-B", "-d", "zz", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Invalid serial number obtained from argument [zz]\n" + VERSION +
                       "(Copyright (c) 2025 Corvanex. All rights reserved.)\n" + cli_usage::HEADER);
  r = run(server, {"-B", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, VERSION + "Error must supply a serial number for the List Builds command\n" + cli_usage::HEADER);
}

// On a terminal the download's spinner would be drawn on standard output;
// with --json it goes with the other lines to standard error (here not a
// terminal, so it is not drawn at all), and standard output holds only the
// document of the -L that follows.
TEST_F(JsonServer, ProgressStaysOffStandardOutput) {
  tstest::UpdateServer server(repo, {"--fault", "trickle", "--fault-op", "bird", "--trickle-ms", "60",
                                     "--trickle-bytes", "16"});
  auto r = run(server, {"-G", "-d", SN, "-b", "1200", "-L", "--json"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Downloading"), std::string::npos) << r.out;
  json doc;
  // The terminal is raw, so the text arrives as written.
  ASSERT_NO_THROW(doc = json::parse(r.out)) << r.out;
  EXPECT_EQ(doc, builds(SN, {{"1150", "2.10.0"}, {"1201", "2.2.0"}, {"1200", "2.1.0"}, {"notes.txt", ""}}));
  EXPECT_EQ(r.err.rfind(VERSION + "Retrieving firmware for device with serial number 40F5849A\n", 0), 0u) << r.err;
}

// -D over USB: usb-sim attaches the modules for the real libusb.
struct Version {
  unsigned major, minor, patch;
};

std::string usbLine(const char* serial, unsigned module, unsigned router, unsigned model, Version v, unsigned build) {
  char text[160];
  std::snprintf(text, sizeof text, "    %s  %02X       %02X      %-12s %3u.%u.%u (%u)\n", serial, module, router,
                aDefs_GetModelName(model), v.major, v.minor, v.patch, build);
  return text;
}

json usbDevice(const char* serial, unsigned module, unsigned model, const char* version, unsigned build,
               unsigned error, const char* errorText) {
  return {{"serial", serial}, {"link", "USB"},   {"ip", nullptr},       {"module", module},
          {"router", module}, {"model", model},  {"model_name", aDefs_GetModelName(model)},
          {"version", version}, {"build", build}, {"error", error},     {"error_text", errorText}};
}

TEST(JsonUsbDiscover, ListingsBothWays) {
  const std::string heading = "Discovered Devices: (USB)\n"
                              "    Device    Module   Router  Model          Firmware Version (Build)\n";
  struct UsbCase {
    JsonCase c;
    std::vector<std::string> devices;
  };
  const std::vector<UsbCase> cases = {
      {{"modules, one held by another process", {"-D", "-t", "USB"}, 0, VERSION + SEARCHING,
        heading + "    0BADC0DE  [Error (25): Is someone else connected to this device?]\n" +
            usbLine("40F5849A", 2, 2, 19, {1, 5, 2}, 1201),
        {{"transport", "USB"},
         {"router_serial", nullptr},
         {"devices",
          {usbDevice("0BADC0DE", 0, 13, "0.0.0", 0, 25, "aErrConnection"),
           usbDevice("40F5849A", 2, 19, "1.5.2", 1201, 0, "")}}},
        4},
       {"--module", "0BADC0DE:13", "--busy", "0BADC0DE", "--module", "40F5849A:19:build=1201:version=1.5.2"}},
      {{"modules behind a router", {"-D", "-r", "D272031D", "-t", "USB"}, 0,
        VERSION + "Searching for Tessarion Network devices connected to D272031D\n",
        heading + usbLine("0000BEEF", 4, 2, 13, {3, 1, 4}, 7),
        {{"transport", "USB"},
         {"router_serial", "D272031D"},
         {"devices",
          {{{"serial", "0000BEEF"}, {"link", "USB"}, {"ip", nullptr}, {"module", 4}, {"router", 2},
            {"model", 13}, {"model_name", aDefs_GetModelName(13)}, {"version", "3.1.4"}, {"build", 7},
            {"error", 0}, {"error_text", ""}}}}},
        4},
       {"--router", "D272031D:4", "--routed", "4:0000BEEF:13:7:3.1.4"}},
  };
  for (const UsbCase& u : cases) {
    SCOPED_TRACE(u.c.name);
    tstest::TempDir tmp;
    checkBothWays(u.c, [&](const std::vector<std::string>& args) {
      std::vector<std::string> command = {tstest::binPath("updater")};
      command.insert(command.end(), args.begin(), args.end());
      command.insert(command.end(), {"-i", tmp.path()});
      std::vector<std::string> sim = {"--heartbeat-ms", "0"};
      sim.insert(sim.end(), u.devices.begin(), u.devices.end());
      tstest::RunOptions opts;
      opts.env = {"HOME=" + tmp.path()};
      opts.cwd = tmp.path();
      opts.timeout = 60s;
      return tstest::runUnderUsbSim(sim, command, opts);
    });
  }
}

}  // namespace
