#pragma once
// Running code against simulated USB devices: usb-sim starts a command under
// umockdev's preload with the devices attached, and the real libusb and
// hidapi in that command see them as they would see real ones.
//
// A test of in-process code starts with TS_UNDER_USB_SIM(args): in the test
// process it runs the same test again under `usb-sim ARGS -- <test binary>`
// and reports the child's result; in the child (which finds the control
// port in its environment) the macro does nothing and the body runs. Each
// run gets its own temporary folder as TMPDIR, removed afterwards, so that
// nothing of the emulation is left behind whatever the outcome.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Process.h"

namespace tstest {

// True inside a command run by usb-sim.
bool insideUsbSim();

// Sends one control command to the usb-sim running this process and returns
// its answer line ("ok ..." or "error ..."); "" when there is no answer.
std::string usbSimControl(const std::string& command);

// Runs `usb-sim ARGS -- COMMAND` (TMPDIR a fresh temporary folder).
RunResult runUnderUsbSim(const std::vector<std::string>& usbSimArgs, const std::vector<std::string>& command,
                         const RunOptions& opts = {});

struct UsbSimOutcome {
  bool passed = false;
  std::string message;  // the child's output when it failed
};

// Runs the current test again under usb-sim with the arguments given.
UsbSimOutcome runCurrentTestUnderUsbSim(const std::vector<std::string>& usbSimArgs);

}  // namespace tstest

#define TS_UNDER_USB_SIM(...)                                                                   \
  do {                                                                                          \
    if (!::tstest::insideUsbSim()) {                                                            \
      ::tstest::UsbSimOutcome tsUsbOutcome = ::tstest::runCurrentTestUnderUsbSim({__VA_ARGS__}); \
      ASSERT_TRUE(tsUsbOutcome.passed) << tsUsbOutcome.message;                                 \
      return;                                                                                   \
    }                                                                                           \
  } while (0)
