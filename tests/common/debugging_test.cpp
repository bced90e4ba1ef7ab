/*
 * Exercises the two global trace switches, an enable flag and a 32-bit mask of trace areas,
 * through aDebugging_Trace, the aTRACE macro, aDebugging_SetFromText and
 * aDebugging_ReadEnvironment. Output reaches stderr only when the enable flag is nonzero and the
 * traced area's bit is in the level mask. The fixture's TearDown zeroes both switches after every
 * test, so each test starts with tracing off. traceAll captures stderr around one trace in each of
 * three areas, so a mask can be checked by comparing the joined text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/aDebugging.h"

namespace {

// Restores both switches whatever the test did.
class DebuggingSwitches : public testing::Test {
 protected:
  // Both switches are process-wide globals shared by every test, so a mask left set here would
  // break the next test's check that tracing starts off.
  void TearDown() override {
    aTessarionDebuggingEnable = 0;
    aTessarionDebuggingLevel = 0;
  }
  // Traces the link, packets and USB areas in that order, so each expected string lists the
  // enabled areas' lines in that same order.
  static std::string traceAll() {
    testing::internal::CaptureStderr();
    aDebugging_Trace(aDEBUG_LINK, "link %d\n", 1);
    aDebugging_Trace(aDEBUG_PACKETS, "packet %s\n", "x");
    aDebugging_Trace(aDEBUG_USB, "usb\n");
    return testing::internal::GetCapturedStderr();
  }
};

}  // namespace

TEST_F(DebuggingSwitches, OffAtStartAndSilentWithoutEnable) {
  EXPECT_EQ(aTessarionDebuggingEnable.load(), 0);
  EXPECT_EQ(aTessarionDebuggingLevel.load(), 0u);
  // Every area bit is set while the enable flag stays 0, so the empty capture shows the enable
  // flag alone can silence all output.
  aTessarionDebuggingLevel = 0xFFFFFFFFu;  // every area, but the master switch is off
  EXPECT_FALSE(aDebugging_IsOn(aDEBUG_LINK));
  EXPECT_EQ(traceAll(), "");
}

TEST_F(DebuggingSwitches, OnlyAreasInTheMaskWrite) {
  aTessarionDebuggingEnable = 1;
  struct {
    uint32_t level;
    const char* out;
  } const cases[] = {
      {0, ""},
      {aDEBUG_LINK, "link 1\n"},
      {aDEBUG_PACKETS | aDEBUG_USB, "packet x\nusb\n"},
      {0x0180u, ""},  // bits with no area
      {0xFFFFFFFFu, "link 1\npacket x\nusb\n"},
  };
  // Only the level changes per case; the enable flag stays 1 from above, so each expected string
  // depends on the mask bits alone.
  for (const auto& c : cases) {
    aTessarionDebuggingLevel = c.level;
    EXPECT_EQ(traceAll(), c.out) << std::hex << c.level;
  }
}

TEST_F(DebuggingSwitches, MacroSkipsArgumentsWhenOff) {
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  // Nothing is enabled here, so aTRACE must test the switches before it evaluates its arguments;
  // evaluated staying 0 proves count() was never called.
  aTRACE(aDEBUG_SERVER, "%d\n", count());
  EXPECT_EQ(evaluated, 0);
  aTessarionDebuggingEnable = 1;
  aTessarionDebuggingLevel = aDEBUG_SERVER;
  testing::internal::CaptureStderr();
  // Now enabled, the argument is evaluated exactly once: count() returns 1, giving "server 1".
  aTRACE(aDEBUG_SERVER, "server %d\n", count());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "server 1\n");
  EXPECT_EQ(evaluated, 1);
}

// The text of a mask, as UPDATER_TRACE gives it: the switches follow a valid
// one, and anything else leaves them as they were.
TEST_F(DebuggingSwitches, MaskTextSetsBothSwitches) {
  struct {
    const char* text;
    aErr err;
    uint8_t enable;
    uint32_t level;
  } const cases[] = {
      {"0x0001", aErrNone, 1, aDEBUG_LINK},
      {"0X11", aErrNone, 1, aDEBUG_LINK | aDEBUG_DISCOVERY},
      {"1028", aErrNone, 1, aDEBUG_USB | aDEBUG_SERVER},
      {"4294967295", aErrNone, 1, 0xFFFFFFFFu},
      {"0", aErrNone, 0, 0},  // closes the trace
      {"0x0", aErrNone, 0, 0},
      {nullptr, aErrNone, 1, 0x0300u},  // unset: nothing changes
      {"", aErrParam, 1, 0x0300u},
      {"0x", aErrParam, 1, 0x0300u},
      {"link", aErrParam, 1, 0x0300u},
      {"0x1 ", aErrParam, 1, 0x0300u},
      {" 1", aErrParam, 1, 0x0300u},
      {"-1", aErrParam, 1, 0x0300u},
      {"+1", aErrParam, 1, 0x0300u},
      {"0x1g", aErrParam, 1, 0x0300u},
      {"0x100000000", aErrParam, 1, 0x0300u},  // wider than the mask
      {"99999999999999999999999", aErrParam, 1, 0x0300u},
  };
  // Both switches are set to enable 1 and level 0x0300 before each call, so any case expecting
  // those values proves the call left the switches untouched. A valid mask sets enable to 1 when
  // nonzero and to 0 when zero.
  for (const auto& c : cases) {
    aTessarionDebuggingEnable = 1;
    aTessarionDebuggingLevel = 0x0300u;
    // gtest cannot stream a null char pointer usefully, so null cases are labelled "(null)" in
    // failure messages.
    const char* shown = c.text ? c.text : "(null)";
    EXPECT_EQ(aDebugging_SetFromText(c.text), c.err) << shown;
    EXPECT_EQ(aTessarionDebuggingEnable.load(), c.enable) << shown;
    EXPECT_EQ(aTessarionDebuggingLevel.load(), c.level) << shown;
  }
}

TEST_F(DebuggingSwitches, EnvironmentOpensTheTraceOrSaysWhyNot) {
  // "0x0004" enables exactly one area, so only the server line is captured and the link line is
  // dropped.
  setenv(aDEBUGGING_ENVIRONMENT, "0x0004", 1);
  EXPECT_EQ(aDebugging_ReadEnvironment("prog"), aErrNone);
  testing::internal::CaptureStderr();
  aTRACE(aDEBUG_SERVER, "server up\n");
  aTRACE(aDEBUG_LINK, "link up\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "server up\n");

  // The switches are cleared before the bad value is read, so the later IsOn check shows that the
  // invalid text opened nothing.
  aTessarionDebuggingEnable = 0;
  aTessarionDebuggingLevel = 0;
  setenv(aDEBUGGING_ENVIRONMENT, "links\x1b[2J", 1);
  testing::internal::CaptureStderr();
  // Invalid text returns aErrParam and writes one line naming the program and the variable, with
  // the control byte shown escaped.
  EXPECT_EQ(aDebugging_ReadEnvironment("prog"), aErrParam);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: UPDATER_TRACE=\"links\\x1B[2J\" is not a mask of trace areas (such as 0x0011); the trace stays off\n");
  EXPECT_FALSE(aDebugging_IsOn(0xFFFFFFFFu));

  // An unset variable is not an error; it returns aErrNone and leaves tracing off.
  unsetenv(aDEBUGGING_ENVIRONMENT);
  EXPECT_EQ(aDebugging_ReadEnvironment("prog"), aErrNone);
  EXPECT_FALSE(aDebugging_IsOn(0xFFFFFFFFu));
}
