/*
 * Tests the Base64 decoder and encoder through their C-style interface, where each call returns a
 * buffer from malloc that the caller frees and writes the result length through a pointer. A
 * parameterized table checks decoding, including the inputs that must be refused. Further tests
 * check padded encoding and a round trip over random data of every length up to 299. The last test
 * passes buffers that have no terminating zero, which shows that the functions honor the given
 * length.
 */
#include "server/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

struct DecodeCase {
  const char* text;
  bool ok;
  std::string bytes;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesTheBytesOrNull) {
  const DecodeCase& c = GetParam();
  // A value no case can produce, so a decoder that never wrote the length would fail the
  // comparison below.
  size_t n = 12345;
  unsigned char* out = base64_decode(c.text, std::strlen(c.text), &n);
  if (!c.ok) {
    EXPECT_EQ(out, nullptr);
    // Frees the buffer even though it is expected to be null: a wrong non-null result is still
    // released, and freeing null does nothing.
    std::free(out);
    return;
  }
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes);
  // Reading out[n] assumes the decoder allocates one byte past the data and zeroes it, so the
  // result can also be used as a C string.
  EXPECT_EQ(out[n], 0) << "a zero byte follows the decoded bytes";
  std::free(out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    ::testing::Values(DecodeCase{"TWE=", true, "\x4D\x61"}, DecodeCase{"TQ==", true, "\x4D"},
                      DecodeCase{"TWFu", true, "\x4D\x61\x6E"}, DecodeCase{"", true, ""},
                      DecodeCase{"TWFuTWE=", true, "ManMa"},
                      DecodeCase{"+/+/", true, std::string("\xFB\xFF\xBF", 3)},
                      // length not a multiple of 4
                      DecodeCase{"TWF", false, ""}, DecodeCase{"TWFuT", false, ""},
                      // characters outside the alphabet are refused, not decoded as data
                      DecodeCase{"TW!u", false, ""}, DecodeCase{"TWFu\r\n==", false, ""},
                      DecodeCase{"TW u", false, ""}, DecodeCase{"TWF\x80", false, ""},
                      // padding only at the end
                      DecodeCase{"T=Fu", false, ""}, DecodeCase{"TQ=A", false, ""},
                      DecodeCase{"====", false, ""}, DecodeCase{"TQ==TWFu", false, ""}));

TEST(Base64, EncodesWithPadding) {
  struct {
    std::string in;
    const char* out;
  } cases[] = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {std::string("\xFB\xFF\xBF", 3), "+/+/"}};
  for (const auto& c : cases) {
    size_t n = 99;
    // The length written through n is checked against the text length, so it must exclude the
    // terminating zero that EXPECT_STREQ relies on.
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), &n);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.out);
    EXPECT_EQ(n, std::strlen(c.out));
    std::free(text);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // A fixed seed makes every run use the same bytes, so a failing length can be reproduced.
  std::mt19937 rng(7);
  // Lengths 0 to 299 cover all three remainders modulo 3, and so every padding shape.
  for (size_t len = 0; len < 300; ++len) {
    std::string data(len, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    size_t textLen = 0, outLen = 0;
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(data.data()), len, &textLen);
    ASSERT_NE(text, nullptr);
    // Four characters per started group of three bytes: for len 4, (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(textLen, (len + 2) / 3 * 4);
    unsigned char* back = base64_decode(text, textLen, &outLen);
    ASSERT_NE(back, nullptr) << len;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), outLen), data) << len;
    std::free(text);
    std::free(back);
  }
}

}  // namespace

namespace {

// A std::string's text and short buffers through the one signature.
TEST(Base64, StringTextAndShortBuffers) {
  const std::string text = "TWFu";
  size_t n = 0;
  unsigned char* out = base64_decode(text.data(), text.size(), &n);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "Man");
  std::free(out);

  const char bytes[] = {'T', 'W', 'E', '='};
  size_t m = 0;
  // The array has no terminating zero, so only the passed length bounds the read.
  out = base64_decode(bytes, 4, &m);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(m, 2u);
  std::free(out);
  // With the same bytes cut to length 3, the text is no longer a multiple of 4 and decoding fails.
  EXPECT_EQ(base64_decode(bytes, 3, &m), nullptr);

  const std::string data = "Ma";
  size_t k = 0;
  char* encoded = base64_encode(reinterpret_cast<const unsigned char*>(data.data()), data.size(), &k);
  ASSERT_NE(encoded, nullptr);
  EXPECT_STREQ(encoded, "TWE=");
  EXPECT_EQ(k, 4u);
  std::free(encoded);
}

}  // namespace
