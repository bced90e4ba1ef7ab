// The fleet playbook (docs/fleet/update-modules.yml) run as docs/fleet.md
// runs it: ansible-playbook against localhost (-c local) under usb-sim, so
// that every updater the playbook starts finds the simulated modules, with
// update-server holding the builds. Checked: the playbook's status, the
// report it writes, the builds the modules run afterwards and the downloads
// the server saw.
//
// An update looks for a module it does not find on USB with the network's
// multicast query, so each run is in a private network namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/BirdFixture.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/TextLines.h"
#include "support/UpdateServerFixture.h"
#include "support/UsbSim.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string ansiblePlaybook() {
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && access((dir + "/ansible-playbook").c_str(), X_OK) == 0) return dir + "/ansible-playbook";
  return "";
}

struct FleetCase {
  const char* name;
  json wanted;                      // wanted_build
  std::vector<std::string> devices;  // usb-sim's
  bool succeeds;                    // ansible-playbook's status is 0
  json report;                      // the host's report; "reason" texts checked by their start only
  std::vector<std::string> builds;  // SERIAL=BUILD the modules run afterwards
  std::vector<std::string> downloads;  // the devices whose build was downloaded
};

class FleetPlaybook : public testing::TestWithParam<FleetCase> {};

TEST_P(FleetPlaybook, UpdatesTheModulesBehindAndReports) {
  if (ansiblePlaybook().empty()) GTEST_SKIP() << "ansible-playbook is not installed (package ansible-core)";
  TS_IN_PRIVATE_NETNS();
  const FleetCase& c = GetParam();
  tstest::TempDir tmp;

  // Build 1201 for three devices; 2222BEEF has none on the server.
  const std::string repo = tmp.file("repo");
  for (const char* serial : {"40F5849A", "1234ABCD", "CAFE0019"}) {
    const bool thermo = std::string(serial) == "CAFE0019";
    tstest::makeBird(tstest::deviceFolder(repo, std::stoul(serial, nullptr, 16)) + "/1201.bird",
                     {"--loader", "0x10000000:pattern=2048,1", "--firmware", "0x10008000:pattern=16384,1201",
                      "--info", "1201", "1.5.2", serial, thermo ? "TessThermo-6" : "TessHub-Quad", "--marker",
                      "1201", "1.5.2"});
  }
  tstest::UpdateServer server(repo);

  std::vector<std::string> sim = {"--heartbeat-ms", "0"};
  for (std::string d : c.devices) {
    // A module's state file shows the build it runs when usb-sim ends.
    if (d.find(':') != std::string::npos) d += ":state=" + tmp.file("state-" + d.substr(0, 8));
    sim.push_back(d);
  }
  const json vars = {{"wanted_build", c.wanted},
                     {"updater", tstest::binPath("updater")},
                     {"updater_args", {"-u", server.url(), "-i", tmp.file("store")}},
                     {"report_file", tmp.file("report.json")},
                     {"ansible_python_interpreter", "/usr/bin/python3"}};
  tstest::writeFile(tmp.file("vars.json"), vars.dump());
  tstest::writeFile(tmp.file("ansible.cfg"), "[defaults]\nretry_files_enabled = False\n");
  const std::vector<std::string> playbook = {ansiblePlaybook(), "-i", "localhost,", "-c", "local", "-e",
                                             "@" + tmp.file("vars.json"),
                                             std::string(TS_SOURCE_DIR) + "/docs/fleet/update-modules.yml"};
  tstest::RunOptions opts;
  opts.env = {"HOME=" + tmp.path(), "ANSIBLE_CONFIG=" + tmp.file("ansible.cfg"), "ANSIBLE_NOCOLOR=1",
              "ANSIBLE_LOCAL_TEMP=" + tmp.file("ansible-local"), "ANSIBLE_REMOTE_TEMP=" + tmp.file("ansible-remote")};
  opts.cwd = tmp.path();
  opts.timeout = 180s;
  tstest::RunResult r = tstest::runUnderUsbSim(sim, playbook, opts);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  const std::string log = "--- ansible-playbook:\n" + r.out + r.err;
  if (c.succeeds)
    EXPECT_EQ(r.status, 0) << log;
  else
    EXPECT_EQ(r.status, 2) << log;  // a host failed

  json reports;
  ASSERT_NO_THROW(reports = json::parse(tstest::readFile(tmp.file("report.json")))) << log;
  ASSERT_TRUE(reports.contains("localhost")) << reports.dump(2);
  json report = reports["localhost"];
  // Reasons come from the updater's messages: only their start is fixed here.
  json expected = c.report;
  ASSERT_EQ(report["failed"].size(), expected["failed"].size()) << report.dump(2);
  for (size_t i = 0; i < report["failed"].size(); ++i) {
    const std::string reason = report["failed"][i].value("reason", "");
    const std::string start = expected["failed"][i]["reason"];
    EXPECT_EQ(reason.rfind(start, 0), 0u) << reason;
    report["failed"][i].erase("reason");
    expected["failed"][i].erase("reason");
  }
  for (json& u : report["unreadable"]) u = u["serial"];  // the whole -D entry: its serial is enough here
  // Modules come in the order the bus lists them.
  for (json* r : {&report, &expected})
    for (const char* list : {"updated", "failed", "up_to_date", "other_models", "unreadable"})
      std::sort((*r)[list].begin(), (*r)[list].end(), [](const json& a, const json& b) {
        return (a.is_object() ? a["serial"] : a) < (b.is_object() ? b["serial"] : b);
      });
  EXPECT_EQ(report, expected) << report.dump(2) << "\n" << log;

  for (const std::string& b : c.builds) {
    const std::string serial = b.substr(0, 8), build = b.substr(9);
    EXPECT_EQ(tstest::stateValue(tstest::readFile(tmp.file("state-" + serial)), "build"), build) << serial;
  }
  std::vector<std::string> downloaded;
  for (const std::string& q : server.queries())
    if (q.find("op=bird&") != std::string::npos) downloaded.push_back(q.substr(q.find("sn=") + 3, 8));
  std::sort(downloaded.begin(), downloaded.end());
  EXPECT_EQ(downloaded, c.downloads);
}

INSTANTIATE_TEST_SUITE_P(
    Fleet, FleetPlaybook,
    testing::Values(
        // One module behind, one current, one held by another process, one
        // whose build the server does not have: the host fails and says why.
        FleetCase{"OneBuildForAll",
                  1201,
                  {"--module", "40F5849A:4:build=1200:version=1.4.0", "--module", "1234ABCD:4:build=1201:version=1.5.2",
                   "--module", "2222BEEF:4:build=1000:version=1.0.0", "--module", "0BADC0DE:13", "--busy", "0BADC0DE"},
                  false,
                  {{"wanted_build", 1201},
                   {"updated", json::array({json{{"serial", "40F5849A"}, {"from", 1200}, {"to", 1201}}})},
                   {"failed", json::array({json{{"serial", "2222BEEF"}, {"from", 1000}, {"to", 1201},
                                                {"reason", "updater ended with status 1"}}})},
                   {"up_to_date", json::array({"1234ABCD"})},
                   {"other_models", json::array()},
                   {"unreadable", json::array({"0BADC0DE"})}},
                  {"40F5849A=1201", "1234ABCD=1201", "2222BEEF=1000"},
                  {"40F5849A"}},
        // A build per model: the hub and the thermometer are both behind,
        // the switch's model is not named and it is left alone.
        FleetCase{"ABuildPerModel",
                  {{"TessHub-Quad", 1201}, {"TessThermo-6", 1201}},
                  {"--module", "40F5849A:4:build=1200:version=1.4.0", "--module", "CAFE0019:19:build=900:version=1.2.0",
                   "--module", "5EED0013:13:build=10:version=0.1.0"},
                  true,
                  {{"wanted_build", {{"TessHub-Quad", 1201}, {"TessThermo-6", 1201}}},
                   {"updated", json::array({json{{"serial", "40F5849A"}, {"from", 1200}, {"to", 1201}},
                                            json{{"serial", "CAFE0019"}, {"from", 900}, {"to", 1201}}})},
                   {"failed", json::array()},
                   {"up_to_date", json::array()},
                   {"other_models", json::array({"5EED0013"})},
                   {"unreadable", json::array()}},
                  {"40F5849A=1201", "CAFE0019=1201", "5EED0013=10"},
                  {"40F5849A", "CAFE0019"}}),
    [](const testing::TestParamInfo<FleetCase>& info) { return std::string(info.param.name); });

}  // namespace
