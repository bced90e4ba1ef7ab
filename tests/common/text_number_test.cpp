// The number scanner that every reader of numbers in text goes through.
#include "common/aTextNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr unsigned SP = aTEXTNUMBER_SPACE, PL = aTEXTNUMBER_PLUS, MI = aTEXTNUMBER_MINUS,
                   HX = aTEXTNUMBER_HEX_PREFIX;

struct ScanCase {
  const char* text;
  int base;
  unsigned flags;
  uint64_t magnitude;
  bool negative;
  bool overflow;
  size_t used;
};

TEST(TextNumber, ReadsWhatTheFlagsAllowAndStopsAtTheFirstOtherCharacter) {
  const ScanCase cases[] = {
      {"1200", 10, 0, 1200, false, false, 4},
      {"1200.bird", 10, 0, 1200, false, false, 4},
      {"", 10, 0, 0, false, false, 0},
      {"x1", 10, 0, 0, false, false, 0},
      // blanks and signs only when allowed
      {" 7", 10, 0, 0, false, false, 0},
      {" \t7", 10, SP, 7, false, false, 3},
      {"+7", 10, 0, 0, false, false, 0},
      {"+7", 10, PL, 7, false, false, 2},
      {"-7", 10, PL, 0, false, false, 0},
      {"-7", 10, MI, 7, true, false, 2},
      {"-", 10, MI, 0, false, false, 0},  // a sign alone is no number
      // hexadecimal: either case, the prefix only when allowed and followed by a digit
      {"ffA0", 16, 0, 0xFFA0, false, false, 4},
      {"0x1F", 16, 0, 0, false, false, 1},
      {"0x1F", 16, HX, 0x1F, false, false, 4},
      {"0xg", 16, HX, 0, false, false, 1},
      {"0x1F", 10, HX, 0, false, false, 1},  // no prefix outside base 16
      // base 0 chooses by prefix as the C library does
      {"0x10", 0, 0, 16, false, false, 4},
      {"010", 0, 0, 8, false, false, 3},
      {"019", 0, 0, 1, false, false, 2},
      {"10", 0, 0, 10, false, false, 2},
      // 64 bits at most; the digits are still taken
      {"18446744073709551615", 10, 0, UINT64_MAX, false, false, 20},
      {"18446744073709551616", 10, 0, UINT64_MAX, false, true, 20},
      {"99999999999999999999999x", 10, 0, UINT64_MAX, false, true, 23},
      // a base the scanner does not read
      {"1", 1, 0, 0, false, false, 0},
      {"1", 17, 0, 0, false, false, 0},
  };
  for (const ScanCase& c : cases) {
    const aTextNumber n = aTextNumber_Read(c.text, c.base, c.flags);
    EXPECT_EQ(n.magnitude, c.magnitude) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(n.negative, c.negative) << '"' << c.text << '"';
    EXPECT_EQ(n.overflow, c.overflow) << '"' << c.text << '"';
    EXPECT_EQ(n.used, c.used) << '"' << c.text << "\" base " << c.base;
  }
  EXPECT_EQ(aTextNumber_Read(nullptr, 10, SP).used, 0u);
}

TEST(TextNumber, UnsignedValueIsTheCLibrarys) {
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"42", 42},
      {"-1", UINT64_MAX},  // negated modulo 2^64
      {"-0", 0},
      {"-18446744073709551615", 1},
      {"18446744073709551616", UINT64_MAX},
      {"-18446744073709551616", UINT64_MAX},  // an overflow wins over the sign
  };
  for (const auto& c : cases)
    EXPECT_EQ(aTextNumber_AsUnsigned(aTextNumber_Read(c.text, 10, MI)), c.value) << c.text;
}

// With every flag on, the scanner reads what strtoull reads, in every base
// the program uses: the same value and the same end.
TEST(TextNumber, WithAllFlagsItMatchesStrtoull) {
  const char* texts[] = {"", " ", "0", "12", " +12x", "-12", "\t-0x1f", "0x", "0xz", "0X7G", "077", "089", "+-1",
                         "- 1", "ff", "FFFFFFFFFFFFFFFF", "10000000000000000", "18446744073709551615",
                         "18446744073709551616", "-18446744073709551615", " 1200.bird", "\n42"};
  for (int base : {0, 10, 16}) {
    for (const char* text : texts) {
      char* end = nullptr;
      const unsigned long long expected = std::strtoull(text, &end, base);
      const aTextNumber n = aTextNumber_Read(text, base, SP | PL | MI | HX);
      EXPECT_EQ(aTextNumber_AsUnsigned(n), expected) << '"' << text << "\" base " << base;
      EXPECT_EQ(n.used, static_cast<size_t>(end - text)) << '"' << text << "\" base " << base;
    }
  }
}

}  // namespace
