#pragma once
// Reading a number at the start of a text: the one scanner behind every
// number the program takes from the command line, settings files, update
// server answers and stored file names.
//
// The scanner only reads. What may stand around the digits is chosen with
// the flags; whether the whole text must be the number, what an overflow or a
// "-" gives and how wide the result is are the caller's rule, kept in a named
// function beside the caller.
#include <cstddef>
#include <cstdint>

enum : unsigned {
  aTEXTNUMBER_SPACE = 0x1,       // leading white space is passed over
  aTEXTNUMBER_PLUS = 0x2,        // a "+" may stand before the digits
  aTEXTNUMBER_MINUS = 0x4,       // a "-" may stand before the digits
  aTEXTNUMBER_HEX_PREFIX = 0x8,  // in base 16, "0x" or "0X" may stand before the digits
};

struct aTextNumber {
  uint64_t magnitude = 0;  // the digits' value; UINT64_MAX after an overflow
  bool negative = false;   // a "-" was taken
  bool overflow = false;   // the digits did not fit in 64 bits
  size_t used = 0;         // characters taken (blanks, sign, prefix, digits); 0 when there was no digit
};

// Reads the digits of `base` (2 to 16; 0 chooses as the C library does: 16
// after "0x", 8 after a leading "0", else 10) at the start of `text`. A
// prefix is taken only when a digit follows it. A null text, a bad base or
// no digit gives used == 0 and magnitude 0.
aTextNumber aTextNumber_Read(const char* text, int base, unsigned flags);

// The value as the C library's unsigned conversions (strtoul, strtoull) give
// it: UINT64_MAX after an overflow, else the magnitude, negated modulo 2^64
// after a "-".
uint64_t aTextNumber_AsUnsigned(const aTextNumber& number);
