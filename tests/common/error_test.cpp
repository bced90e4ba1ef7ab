/*
 * Checks that aError_GetErrorText and aError_GetErrorDescription map each error code to its
 * enumerator name and its description, and that any number past the last code falls back to the
 * aErrUnknown texts. The second test also ties both functions to the ERROR_TEXT and
 * ERROR_DESCRIPTION tables.
 */
#include <gtest/gtest.h>

#include "common/aError.h"

TEST(ErrorText, KnownAndOutOfRangeCodes) {
  EXPECT_STREQ(aError_GetErrorText(aErrNone), "aErrNone");
  EXPECT_STREQ(aError_GetErrorText(aErrTimeout), "aErrTimeout");
  EXPECT_STREQ(aError_GetErrorText(aErrUnknown), "aErrUnknown");
  // 35 is one past aErrUnknown (34 in the table below), the first number with no code of its own.
  EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(35)), "aErrUnknown");
  EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(0xFFFFFFFFu)), "aErrUnknown");
  EXPECT_STREQ(aError_GetErrorDescription(aErrShortCommand), "Tessarion command to short");
  EXPECT_STREQ(aError_GetErrorDescription(aErrUnknown), "Unknown error");
  EXPECT_STREQ(aError_GetErrorDescription(static_cast<aErr>(1000)), "Unknown error");
}

TEST(ErrorText, EveryCodeAndPlainNumbers) {
  // The enumerator names are the texts; a code kept as a number reads alike.
  struct {
    uint32_t code;
    const char* text;
    const char* description;
  } const cases[] = {
      {0, "aErrNone", "Success, no error"},
      {4, "aErrFileNameLength", "File name too long"},
      {11, "aErrNotReady", "Not ready, no bytes available"},
      {23, "aErrCancel", "Cancellation occurred, or did not complete"},
      {33, "aErrStreamStale", "Stream value is stale"},
      {34, "aErrUnknown", "Unknown error"},
      {35, "aErrUnknown", "Unknown error"},
      {0x80000000u, "aErrUnknown", "Unknown error"},
      {0xFFFFFFFFu, "aErrUnknown", "Unknown error"},
  };
  for (const auto& c : cases) {
    // A UEI reply's error byte or any other number is taken as a code.
    const aErr code = static_cast<aErr>(c.code);
    EXPECT_STREQ(aError_GetErrorText(code), c.text) << c.code;
    EXPECT_STREQ(aError_GetErrorDescription(code), c.description) << c.code;
  }
  // The bound is inclusive, so aErrUnknown's own entry is checked too.
  for (uint32_t code = 0; code <= aErrUnknown; ++code) {
    // EXPECT_EQ compares pointers here, not text, so each function must return the table's own
    // entry.
    EXPECT_EQ(aError_GetErrorText(static_cast<aErr>(code)), ERROR_TEXT[code]);
    EXPECT_EQ(aError_GetErrorDescription(static_cast<aErr>(code)), ERROR_DESCRIPTION[code]);
  }
  EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(35)), "aErrUnknown");
  EXPECT_STREQ(aError_GetErrorText(aErrParam), "aErrParam");
}
