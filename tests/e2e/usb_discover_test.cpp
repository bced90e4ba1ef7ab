// updater -D over USB, end to end: the updater runs under usb-sim with
// simulated modules attached, and its real libusb finds them. The listing is
// compared with the documented table; a module that another process holds
// shows its error instead of a version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "common/aDefs.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/TextLines.h"
#include "support/UsbSim.h"

namespace {

using tstest::lines;

const std::string VERSION = "Updater (Version: 2.11.2 Apr 29 2025)";
const std::string HEADING = "    Device    Module   Router  Model          Firmware Version (Build)";

struct Version {
  unsigned major, minor, patch;
};

// One listing line as the updater prints it for a USB module.
std::string line(const char* serial, unsigned module, unsigned model, Version v, unsigned build) {
  char text[160];
  std::snprintf(text, sizeof text, "    %s  %02X       %02X      %-12s %3u.%u.%u (%u)", serial, module, module,
                aDefs_GetModelName(model), v.major, v.minor, v.patch, build);
  return text;
}

tstest::RunResult discover(const tstest::TempDir& tmp, const std::vector<std::string>& devices,
                           const std::vector<std::string>& args) {
  std::vector<std::string> command = {tstest::binPath("updater")};
  command.insert(command.end(), args.begin(), args.end());
  command.insert(command.end(), {"-i", tmp.path()});
  std::vector<std::string> sim = {"--heartbeat-ms", "0"};
  sim.insert(sim.end(), devices.begin(), devices.end());
  tstest::RunOptions opts;
  opts.env = {"HOME=" + tmp.path()};
  opts.cwd = tmp.path();
  opts.timeout = std::chrono::milliseconds(60000);
  return tstest::runUnderUsbSim(sim, command, opts);
}

const std::vector<std::string> THREE_MODULES = {
    "--module", "40F5849A:19:build=1201:version=1.5.2",
    "--module", "1234ABCD:4:address=6:build=980:version=2.16.40",
    "--module", "0BADC0DE:13", "--busy", "0BADC0DE",
    // Not modules, or not openable: never listed (one that may not be opened
    // is named on standard error).
    "--module", "0000F00D:7:product=8007", "--module", "ABCDEF1:5", "--module", "DE01DE01:19", "--denied", "DE01DE01"};

std::vector<std::string> sortedModules(const std::vector<std::string>& out, size_t first) {
  std::vector<std::string> modules(out.begin() + static_cast<long>(std::min(first, out.size())), out.end());
  std::sort(modules.begin(), modules.end());
  return modules;
}

TEST(UsbDiscover, ListsTheModulesWithTheirVersionsAndAHeldOneWithItsError) {
  tstest::TempDir tmp;
  tstest::RunResult r = discover(tmp, THREE_MODULES, {"-D", "-t", "USB"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(USB module 3A7E:0013 at /dev/bus/usb/001/0\d\d may not be opened by )"
                                                 R"(this user \(permission denied\): install the udev rules )"
                                                 R"(70-tessarion\.rules \(see man updater, FILES\), run udevadm )"
                                                 R"(control --reload and udevadm trigger, and join the plugdev group\n)")))
      << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0], VERSION);
  EXPECT_EQ(out[1], "Searching for Tessarion devices");
  EXPECT_EQ(out[2], "Discovered Devices: (USB)");
  EXPECT_EQ(out[3], HEADING);
  EXPECT_EQ(sortedModules(out, 4),
            (std::vector<std::string>{"    0BADC0DE  [Error (25): Is someone else connected to this device?]",
                                      line("1234ABCD", 0x06, 4, {2, 16, 40}, 980),
                                      line("40F5849A", 0x02, 19, {1, 5, 2}, 1201)}))
      << r.out;
}

TEST(UsbDiscover, NoModuleAttached) {
  tstest::TempDir tmp;
  tstest::RunResult r = discover(tmp, {"--module", "DE01DE01:19", "--denied", "DE01DE01"}, {"-D", "-t", "USB"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, VERSION + "\nSearching for Tessarion devices\nDiscovered Devices: (USB)\n    No devices found.\n");
}

// Without -t, USB is searched first; modules found there are the listing.
// (Were none found, the network would be searched by multicast: hence the
// private namespace.)
TEST(UsbDiscover, WithoutATransportListsTheUsbModules) {
  TS_IN_PRIVATE_NETNS();
  tstest::TempDir tmp;
  tstest::RunResult r = discover(tmp, {"--module", "40F5849A:19:build=1201:version=1.5.2"}, {"-D"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{VERSION, "Searching for Tessarion devices",
                                                     "Discovered Devices: (USB)", HEADING,
                                                     line("40F5849A", 0x02, 19, {1, 5, 2}, 1201)}))
      << r.out;
}

// The modules on a USB router's bus.
TEST(UsbDiscover, ListsTheModulesBehindAUsbRouter) {
  tstest::TempDir tmp;
  tstest::RunResult r =
      discover(tmp, {"--router", "D272031D:4", "--routed", "4:0000BEEF:13:7:3.1.4", "--routed", "10:0000CAFE:19:1201:1.5.2"},
               {"-D", "-r", "D272031D", "-t", "USB"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  char beef[160], cafe[160];
  std::snprintf(beef, sizeof beef, "    0000BEEF  04       02      %-12s %3u.%u.%u (%u)", aDefs_GetModelName(13), 3u,
                1u, 4u, 7u);
  std::snprintf(cafe, sizeof cafe, "    0000CAFE  0A       02      %-12s %3u.%u.%u (%u)", aDefs_GetModelName(19), 1u,
                5u, 2u, 1201u);
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{VERSION,
                                                     "Searching for Tessarion Network devices connected to D272031D",
                                                     "Discovered Devices: (USB)", HEADING, beef, cafe}))
      << r.out;
}

}  // namespace
