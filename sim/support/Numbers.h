#pragma once
// The simulators' number formats (docs/simulators.md): serial numbers, ids,
// fuse words and register values are hexadecimal with an optional 0x;
// counts, times, addresses and models are decimal. One parser each.
#include <cstddef>
#include <cstdint>
#include <string>

namespace simsupport {

// Decimal digits only (no sign, no blanks), at most `max`.
bool parseDecimal(const std::string& text, unsigned long max, unsigned long& out);
// 1 to 8 hexadecimal digits after an optional 0x or 0X, at most `max`.
bool parseHex(const std::string& text, unsigned long max, unsigned long& out);
// A hexadecimal 32-bit word.
bool parseHexWord(const std::string& text, std::uint32_t& out);
// `count` hexadecimal words separated by commas, as W0,W1,W2,W3.
bool parseHexWords(const std::string& text, std::uint32_t* out, std::size_t count);
// Where to listen: HOST:PORT, or PORT alone for 127.0.0.1; the port decimal.
bool parseHostPort(const std::string& text, std::string& host, std::uint16_t& port);

}  // namespace simsupport
