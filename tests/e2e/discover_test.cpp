// updater -D over the network, end to end: simulated modules found by the
// TCP module query, and modules on a routing module's bus. The query is
// multicast, so every test runs in a private network namespace; the
// simulators listen on the namespace's second veth address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/aDefs.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/TessarionSim.h"
#include "support/TextLines.h"

namespace {

using tstest::lines;

using tstest::NetNamespace;

const std::string VERSION = "Updater (Version: 2.11.2 Apr 29 2025)\n";
const std::string HEADING_IP =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]";
const std::string AT_VETH_B = " [10.77.0.2]";

tstest::RunResult runUpdater(const tstest::TempDir& tmp, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {tstest::binPath("updater")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-i", tmp.path()});
  tstest::RunOptions opts;
  opts.env = {"HOME=" + tmp.path()};
  opts.env.insert(opts.env.end(), env.begin(), env.end());
  opts.cwd = tmp.path();
  opts.timeout = std::chrono::milliseconds(30000);
  return tstest::run(argv, opts);
}

// One listing line, as the updater prints it for a network module.
struct Version {
  unsigned major, minor, patch;
};
std::string line(const char* serial, unsigned module, unsigned router, unsigned model, Version v, unsigned build) {
  char text[160];
  std::snprintf(text, sizeof text, "    %s  %02X       %02X      %-12s %3u.%u.%u (%u)", serial, module, router,
                aDefs_GetModelName(model), v.major, v.minor, v.patch, build);
  return text + AT_VETH_B;
}

// The router of the bus tests: address 2, so the scan skips 2; modules at
// 4 and 10, and one at 8 that acknowledges its bus address but never says
// its serial number.
tstest::TessarionSim router(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--serial",  "D272031D",         "--address", "2",
                                   "--model",   "4",                "--routed",  "4:0000BEEF:13:7:3.1.4",
                                   "--routed",  "10:0000CAFE:19:1201:1.5.2", "--routed", "8:0000D00D",
                                   "--routed-mute", "8"};
  args.insert(args.end(), extra.begin(), extra.end());
  return tstest::TessarionSim(tstest::announcingOptions(NetNamespace::VETH_B, args));
}

const std::vector<std::string> BUS_LINES = {
    line("0000BEEF", 0x04, 0x02, 13, {3, 1, 4}, 7),
    line("0000CAFE", 0x0A, 0x02, 19, {1, 5, 2}, 1201),
};

TEST(DiscoverNetwork, ListsEveryModuleThatAnswersTheQuery) {
  TS_IN_PRIVATE_NETNS();
  tstest::TessarionSim thermo(tstest::announcingOptions(
      NetNamespace::VETH_B, {"--serial", "40F5849A", "--model", "19", "--build", "1201", "--version", "1.5.2"}));
  tstest::TessarionSim hub(tstest::announcingOptions(
      NetNamespace::VETH_B,
      {"--serial", "1234ABCD", "--model", "4", "--address", "6", "--build", "980", "--version", "2.16.40"}));
  // Advertises a port nobody listens on: its connect fails, and its line
  // still shows, with a zero version and build.
  tstest::TessarionSim unreachable(tstest::announcingOptions(
      NetNamespace::VETH_B, {"--serial", "0BADC0DE", "--model", "13", "--announce-port", "9"}));
  for (auto* sim : {&thermo, &hub, &unreachable}) ASSERT_TRUE(sim->ready()) << sim->out();
  tstest::TempDir tmp;

  tstest::RunResult r = runUpdater(tmp, {"-D", "-t", "TCP"});

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0] + "\n", VERSION);
  EXPECT_EQ(out[1], "Searching for Tessarion devices");
  EXPECT_EQ(out[2], "Discovered Devices: (TCPIP)");
  EXPECT_EQ(out[3], HEADING_IP);
  // Modules are listed in the order their answers came.
  std::vector<std::string> modules(out.begin() + 4, out.end());
  std::sort(modules.begin(), modules.end());
  EXPECT_EQ(modules, (std::vector<std::string>{
                         line("0BADC0DE", 0x02, 0x02, 13, {0, 0, 0}, 0),
                         line("1234ABCD", 0x06, 0x06, 4, {2, 16, 40}, 980),
                         line("40F5849A", 0x02, 0x02, 19, {1, 5, 2}, 1201),
                     }));
  // Each was connected once, briefly, and left.
  for (auto* sim : {&thermo, &hub}) {
    EXPECT_EQ(sim->count("connected tcp"), 1u) << sim->out();
    EXPECT_TRUE(sim->waitForCount("disconnected tcp", 1, std::chrono::seconds(2))) << sim->out();
  }
}

// --json: the same modules as a document, each with its address; a module
// that could not be connected to shows its error there (the table shows a
// zero version instead).
TEST(DiscoverNetwork, JsonGivesEachModuleWithItsAddress) {
  TS_IN_PRIVATE_NETNS();
  tstest::TessarionSim thermo(tstest::announcingOptions(
      NetNamespace::VETH_B, {"--serial", "40F5849A", "--model", "19", "--build", "1201", "--version", "1.5.2"}));
  tstest::TessarionSim unreachable(tstest::announcingOptions(
      NetNamespace::VETH_B, {"--serial", "0BADC0DE", "--model", "13", "--announce-port", "9"}));
  for (auto* sim : {&thermo, &unreachable}) ASSERT_TRUE(sim->ready()) << sim->out();
  tstest::TempDir tmp;

  tstest::RunResult r = runUpdater(tmp, {"-D", "-t", "TCP", "--json"});

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, VERSION + "Searching for Tessarion devices\n");
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;
  EXPECT_EQ(doc["transport"], "TCPIP");
  EXPECT_EQ(doc["router_serial"], nullptr);
  ASSERT_EQ(doc["devices"].size(), 2u) << r.out;
  std::map<std::string, nlohmann::json> bySerial;
  for (const auto& d : doc["devices"]) bySerial[d["serial"]] = d;
  const nlohmann::json& good = bySerial["40F5849A"];
  EXPECT_EQ(good["link"], "TCPIP");
  EXPECT_EQ(good["ip"], NetNamespace::VETH_B);
  EXPECT_EQ(good["model_name"], aDefs_GetModelName(19));
  EXPECT_EQ(good["version"], "1.5.2");
  EXPECT_EQ(good["build"], 1201);
  EXPECT_EQ(good["error"], 0);
  const nlohmann::json& bad = bySerial["0BADC0DE"];
  EXPECT_EQ(bad["ip"], NetNamespace::VETH_B);
  EXPECT_EQ(bad["version"], "0.0.0");
  EXPECT_NE(bad["error"], 0);
  EXPECT_NE(bad["error_text"], "");
}

// UPDATER_TRACE opens the module library's trace: its lines go to standard
// error, so the document on standard output stays whole. A value that is no
// mask is named in one line and the run goes on untraced.
TEST(DiscoverNetwork, TraceSwitchWritesLibraryTraceToStandardError) {
  TS_IN_PRIVATE_NETNS();
  tstest::TessarionSim thermo(tstest::announcingOptions(
      NetNamespace::VETH_B, {"--serial", "40F5849A", "--model", "19", "--build", "1201", "--version", "1.5.2"}));
  ASSERT_TRUE(thermo.ready()) << thermo.out();
  tstest::TempDir tmp;
  const std::string untraced = VERSION + "Searching for Tessarion devices\n";

  tstest::RunResult r = runUpdater(tmp, {"-D", "-t", "TCP", "--json"}, {"UPDATER_TRACE=0x0011"});

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;
  ASSERT_EQ(doc["devices"].size(), 1u) << r.out;
  EXPECT_EQ(doc["devices"][0]["serial"], "40F5849A");
  EXPECT_EQ(doc["devices"][0]["build"], 1201);
  EXPECT_EQ(r.err.rfind(untraced, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\ndiscovery: TCPIP module 40F5849A answered "), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\nlink [0-9]+: started\n"))) << r.err;

  tstest::RunResult bad = runUpdater(tmp, {"-D", "-t", "TCP", "--json"}, {"UPDATER_TRACE=links"});

  ASSERT_FALSE(bad.timedOut);
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_EQ(bad.err,
            "updater: UPDATER_TRACE=\"links\" is not a mask of trace areas (such as 0x0011); the trace stays off\n" +
                untraced);
  ASSERT_NO_THROW(doc = nlohmann::json::parse(bad.out)) << bad.out;
  EXPECT_EQ(doc["devices"].size(), 1u) << bad.out;
}

TEST(DiscoverNetwork, NoModuleOnTheNetwork) {
  TS_IN_PRIVATE_NETNS();
  tstest::TempDir tmp;
  tstest::RunResult r = runUpdater(tmp, {"-D", "-t", "TCP"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, VERSION + "Searching for Tessarion devices\nDiscovered Devices: (TCPIP)\n    No devices found.\n");
}

TEST(DiscoverRouterBus, ListsTheModulesBehindTheRouter) {
  TS_IN_PRIVATE_NETNS();
  auto hub = router();
  ASSERT_TRUE(hub.ready()) << hub.out();
  tstest::TempDir tmp;

  tstest::RunResult r = runUpdater(tmp, {"-D", "-r", "D272031D", "-t", "TCP"});

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected = {VERSION.substr(0, VERSION.size() - 1),
                                       "Searching for Tessarion Network devices connected to D272031D",
                                       "Discovered Devices: (TCPIP)", HEADING_IP};
  expected.insert(expected.end(), BUS_LINES.begin(), BUS_LINES.end());
  EXPECT_EQ(lines(r.out), expected) << r.out;
  // The router was routed to this host for the scan and released after it;
  // its own address was never probed; every other even address was.
  std::string events = hub.out();
  EXPECT_EQ(hub.count("route-to-me 1"), 1u) << events;
  EXPECT_EQ(hub.count("route-to-me 0"), 1u) << events;
  EXPECT_EQ(hub.count("i2c write 0x02"), 0u) << events;
  EXPECT_EQ(hub.count("i2c write 0x"), 125u) << events;
}

TEST(DiscoverRouterBus, TypeFoundFirstListsUnderUnknown) {
  TS_IN_PRIVATE_NETNS();
  auto hub = router();
  ASSERT_TRUE(hub.ready()) << hub.out();
  tstest::TempDir tmp;

  tstest::RunResult r = runUpdater(tmp, {"-D", "-r", "D272031D"});

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected = {VERSION.substr(0, VERSION.size() - 1),
                                       "Searching for Tessarion Network devices connected to D272031D",
                                       "Discovered Devices: (Unknown)", HEADING_IP};
  expected.insert(expected.end(), BUS_LINES.begin(), BUS_LINES.end());
  EXPECT_EQ(lines(r.out), expected) << r.out;
}

TEST(DiscoverRouterBus, RouterNotFoundListsNothing) {
  TS_IN_PRIVATE_NETNS();
  tstest::TessarionSim other(tstest::announcingOptions(NetNamespace::VETH_B, {"--serial", "40F5849A"}));
  ASSERT_TRUE(other.ready()) << other.out();
  tstest::TempDir tmp;
  tstest::RunResult r = runUpdater(tmp, {"-D", "-r", "D272031D", "-t", "TCP"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, VERSION + "Searching for Tessarion Network devices connected to D272031D\n"
                             "Discovered Devices: (TCPIP)\n    No devices found.\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
