// usb-sim as a program: its arguments, the command's exit status passed on,
// its environment (the emulation, the control port, TMPDIR kept), a stop by
// signal that ends the command too, and nothing left behind.
#include <libusb-1.0/libusb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/HID_SDPLoader.h"
#include "support/Process.h"
#include "support/UsbSim.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

tstest::RunResult usbSim(const std::vector<std::string>& args, const std::string& tmpdir) {
  std::vector<std::string> argv = {tstest::binPath("usb-sim")};
  argv.insert(argv.end(), args.begin(), args.end());
  tstest::RunOptions opts;
  opts.env = {"TMPDIR=" + tmpdir};
  return tstest::run(argv, opts);
}

bool emptyFolder(const std::string& path) { return fs::is_empty(path); }

}  // namespace

TEST(UsbSimProgram, RefusesBadArgumentsWithAMessage) {
  tstest::TempDir tmp;
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--module", "40F5849A:19"}, "usb-sim: no command to run (give it after --)\n"},
      {{"--", "true"}, "usb-sim: give at least one --module, --router, --imx or --imx-serial\n"},
      {{"--module", "40F5849A", "--", "true"}, "usb-sim: --module wants SERIAL:MODEL[:KEY=VALUE...], not \"40F5849A\"\n"},
      {{"--module", "40F5849A:300", "--", "true"},
       "usb-sim: --module wants SERIAL:MODEL[:KEY=VALUE...], not \"40F5849A:300\"\n"},
      {{"--module", "40F5849A:19:packet=4", "--", "true"},
       "usb-sim: --module wants SERIAL:MODEL[:KEY=VALUE...], not \"40F5849A:19:packet=4\": bad packet=4\n"},
      {{"--module", "40F5849A:19", "--module", "40f5849a:4", "--", "true"},
       "usb-sim: two devices with the serial string 40f5849a\n"},
      {{"--routed", "4:0000BEEF", "--module", "40F5849A:19", "--", "true"}, "usb-sim: --routed needs a --router before it\n"},
      {{"--router", "D272031D:4", "--routed", "2:0000BEEF", "--", "true"},
       "usb-sim: --routed: address taken by the router\n"},
      {{"--module", "40F5849A:19", "--busy", "0BADC0DE", "--", "true"},
       "usb-sim: no module with the serial string 0BADC0DE\n"},
  };
  for (const auto& c : cases) {
    tstest::RunResult r = usbSim(c.args, tmp.path());
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(emptyFolder(tmp.path()));
}

TEST(UsbSimProgram, PassesOnTheCommandsStatusAndLeavesNothingBehind) {
  tstest::TempDir tmp;
  const struct {
    std::string script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    tstest::RunResult r = usbSim({"--module", "40F5849A:19", "--", "/bin/sh", "-c", c.script}, tmp.path());
    EXPECT_EQ(r.status, c.status) << c.script << r.err;
  }
  tstest::RunResult missing = usbSim({"--module", "40F5849A:19", "--", "/no/such/program"}, tmp.path());
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.err.find("usb-sim: cannot run /no/such/program"), std::string::npos) << missing.err;
  EXPECT_TRUE(emptyFolder(tmp.path()));
}

// The command sees the emulated devices, the control port, its own TMPDIR
// and standard output; usb-sim's own lines go to its log.
TEST(UsbSimProgram, GivesTheCommandTheEmulationAndItsOwnOutput) {
  tstest::TempDir tmp;
  const std::string log = tmp.file("log");
  tstest::RunResult r = usbSim({"--log", log, "--module", "40F5849A:19", "--", "/bin/sh", "-c",
                                "echo \"$TMPDIR\"; test -n \"$USB_SIM_CONTROL_PORT\" && echo control; "
                                "cat /sys/bus/usb/devices/1-2/serial /sys/bus/usb/devices/1-2/idVendor"},
                               tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tmp.path() + "\ncontrol\n40F5849A\n3a7e\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(tstest::readFile(log).find("plugged 40F5849A at /dev/bus/usb/001/002"), std::string::npos);
}

// SIGTERM to usb-sim ends the command as well, and the testbed goes.
TEST(UsbSimProgram, AStopBySignalEndsTheCommand) {
  tstest::TempDir tmp;
  const std::string marker = tmp.file("started");
  tstest::RunOptions opts;
  opts.env = {"TMPDIR=" + tmp.path()};
  tstest::Background sim({tstest::binPath("usb-sim"), "--module", "40F5849A:19", "--", "/bin/sh", "-c",
                          "touch '" + marker + "'; exec sleep 60"},
                         opts);
  ASSERT_TRUE(tstest::WaitUntil([&] { return fs::exists(marker); }, 10s, 10ms));
  fs::remove(marker);
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(10s), 128 + SIGTERM);
  EXPECT_TRUE(emptyFolder(tmp.path()));
}

// Control: a restart pulls the module off the bus and plugs it in again at
// the next address.
TEST(UsbSimProgram, ARestartPlugsTheModuleInAgainAtANewAddress) {
  TS_UNDER_USB_SIM("--module", "40F5849A:19");
  EXPECT_EQ(tstest::usbSimControl("status"), "ok 40F5849A=plugged");
  ASSERT_EQ(tstest::usbSimControl("restart 40F5849A 100"), "ok");
  EXPECT_TRUE(tstest::WaitUntil([] { return fs::exists("/sys/bus/usb/devices/1-3/serial"); }, 5s, 10ms));
  EXPECT_FALSE(fs::exists("/sys/bus/usb/devices/1-2"));
  EXPECT_EQ(tstest::usbSimControl("status"), "ok 40F5849A=plugged");
  EXPECT_EQ(tstest::usbSimControl("stall 0BADC0DE in"), "error no module 0BADC0DE");
  EXPECT_EQ(tstest::usbSimControl("fail 40F5849A sideways 1"), "error usage: fail SERIAL in|out COUNT");
  EXPECT_EQ(tstest::usbSimControl("frobnicate 40F5849A"), "error unknown command: frobnicate");
}

namespace {

// In a child process: a libusb context (with its hot-plug listener) made,
// "ready" written to `ready`, then the device list looked at until the
// module shows at `address`, for at most 10 s. Exit status 0 when it did.
[[noreturn]] void watchForAddress(int ready, uint8_t address) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) _exit(2);
  (void)!write(ready, "r", 1);
  close(ready);
  for (int look = 0; look < 1000; ++look) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    bool seen = false;
    for (ssize_t i = 0; i < n; ++i) seen = seen || libusb_get_device_address(list[i]) == address;
    if (list) libusb_free_device_list(list, 1);
    if (seen) _exit(0);
    usleep(10000);
  }
  _exit(1);
}

}  // namespace

// Every process hears of a device coming and going, as from a kernel: two
// processes made alike (their hot-plug listeners have the same descriptor
// number) both see the module again at its new address after a restart.
TEST(UsbSimProgram, EveryProcessHearsOfARestartedModule) {
  TS_UNDER_USB_SIM("--module", "40F5849A:19");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    if (child == 0) {
      close(ready[0]);
      watchForAddress(ready[1], 3);
    }
  }
  close(ready[1]);
  char got[2];
  size_t n = 0;
  for (ssize_t r; n < 2 && (r = read(ready[0], got + n, 2 - n)) > 0;) n += static_cast<size_t>(r);
  close(ready[0]);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(tstest::usbSimControl("restart 40F5849A 100"), "ok");
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process did not see the module come back";
  }
}

// The boot ROM's HID device takes the host's reports only at the lengths
// its report descriptor declares: a command of 17 bytes (report id and 16),
// data of up to 1025. Any other is refused (the write fails) and the ROM
// takes nothing of it: its commands are still read from their first byte.
TEST(UsbSimBootRom, TakesReportsOnlyOfTheDeclaredLengths) {
  TS_UNDER_USB_SIM("--imx");
  HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
  ASSERT_TRUE(hid.init()) << hid.lastError();
  std::vector<uint8_t> status = SDPLoader::_createStatusPacket();
  const struct {
    const char* name;
    std::vector<uint8_t> report;
  } refused[] = {
      {"a command of 16 bytes", std::vector<uint8_t>(status.begin(), status.end() - 1)},
      {"a command of 18 bytes", [&] {
         std::vector<uint8_t> r = status;
         r.push_back(0);
         return r;
       }()},
      {"data of 1026 bytes", std::vector<uint8_t>(1026, 2)},
      {"data without a byte", {2}},
      {"the security-mode report", {3, 0x56, 0x78, 0x78, 0x56}},
  };
  for (const auto& c : refused) EXPECT_EQ(hid.writeData(c.report), -1) << c.name;
  ASSERT_EQ(hid.writeData(status), long(status.size()));
  std::vector<uint8_t> answer;
  hid.readData(answer, 1000);
  uint32_t word = 0;
  EXPECT_TRUE(hid.getDataFromBuffer(answer, 0, word)) << answer.size() << " bytes";
  EXPECT_EQ(word, 0xF0F0F0F0u);
}
