/*
 * Parsers for the simulators' decimal and hexadecimal text. Each one checks the digits and length
 * before converting, so std::stoul sees only a plain digit string. The word and host-port parsers
 * are built on these two.
 */
#include "support/Numbers.h"

#include <sstream>
#include <vector>

namespace simsupport {

bool parseDecimal(const std::string& text, unsigned long max, unsigned long& out) {
  // The value is converted before it is compared with max: "65536" with max 65535 is read as a
  // number, then refused.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoul(text);
  return out <= max;
}

bool parseHex(const std::string& text, unsigned long max, unsigned long& out) {
  // "0x" alone does not count as prefixed, so it fails on the non-hex 'x'.
  const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = prefixed ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  out = std::stoul(digits, nullptr, 16);
  return out <= max;
}

bool parseHexWord(const std::string& text, std::uint32_t& out) {
  unsigned long v = 0;
  if (!parseHex(text, 0xFFFFFFFFul, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool parseHexWords(const std::string& text, std::uint32_t* out, std::size_t count) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, ',');) words.push_back(word);
  // getline drops a trailing empty field, so "1,2,3,4," would give four words; the check on the
  // last character refuses it.
  if (words.size() != count || text.empty() || text.back() == ',') return false;
  for (std::size_t i = 0; i < count; ++i)
    if (!parseHexWord(words[i], out[i])) return false;
  return true;
}

bool parseHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
  const auto colon = text.rfind(':');
  host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  unsigned long v = 0;
  if (!parseDecimal(colon == std::string::npos ? text : text.substr(colon + 1), 65535, v)) return false;
  port = static_cast<std::uint16_t>(v);
  return !host.empty();
}

}  // namespace simsupport
