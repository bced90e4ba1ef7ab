/*
 * Reads one number at the start of a text: optional blanks and sign are passed over as the flags
 * allow, the base is chosen or its "0x" prefix taken, then digits build a 64-bit magnitude. On
 * overflow the magnitude sticks at UINT64_MAX while the remaining digits are still consumed.
 * aTextNumber_AsUnsigned then turns the result into the C library's unsigned value.
 */
#include "common/aTextNumber.h"

#include <cctype>

namespace {

int sDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool sIsDigit(char c, int base) {
  const int d = sDigit(c);
  return d >= 0 && d < base;
}

bool sHexPrefix(const char* p) { return p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && sIsDigit(p[2], 16); }

}  // namespace

aTextNumber aTextNumber_Read(const char* text, int base, unsigned flags) {
  aTextNumber number;
  if (text == nullptr || base < 0 || base == 1 || base > 16) return number;
  const char* p = text;
  if (flags & aTEXTNUMBER_SPACE)
    while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if ((*p == '+' && (flags & aTEXTNUMBER_PLUS)) || (*p == '-' && (flags & aTEXTNUMBER_MINUS))) {
    negative = *p == '-';
    ++p;
  }
  if (base == 0) {
    if (sHexPrefix(p)) {
      base = 16;
      p += 2;
    } else {
      // A lone "0" reads as octal zero, and "0x" without a hex digit after it stays base 8 and
      // takes only the "0".
      base = p[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && (flags & aTEXTNUMBER_HEX_PREFIX) && sHexPrefix(p)) {
    p += 2;
  }
  const char* digits = p;
  uint64_t value = 0;
  bool overflow = false;
  const uint64_t b = static_cast<uint64_t>(base);
  for (; sIsDigit(*p, base); ++p) {
    const uint64_t d = static_cast<uint64_t>(sDigit(*p));
    if (overflow) continue;
    // Tests value * b + d > UINT64_MAX without overflowing. In base 10 with value
    // 1844674407370955161 and d 6, (UINT64_MAX - 6) / 10 is 1844674407370955160, below value, so
    // the number overflows.
    if (value > (UINT64_MAX - d) / b) {
      overflow = true;
      value = UINT64_MAX;
    } else {
      value = value * b + d;
    }
  }
  // Blanks and a sign with no digit after them still give used 0.
  if (p == digits) return number;
  number.magnitude = value;
  number.negative = negative;
  number.overflow = overflow;
  number.used = static_cast<size_t>(p - text);
  return number;
}

uint64_t aTextNumber_AsUnsigned(const aTextNumber& number) {
  if (number.overflow) return UINT64_MAX;
  // 0 - magnitude wraps modulo 2^64, so "-1" gives UINT64_MAX.
  return number.negative ? 0 - number.magnitude : number.magnitude;
}
