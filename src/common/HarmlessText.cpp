#include "common/HarmlessText.h"

#include <cstdio>
#include <cstring>

namespace {

void _escape(std::string& out, unsigned char c) {
  char hex[8];
  snprintf(hex, sizeof hex, "\\x%02X", c);
  out += hex;
}

// Length of the valid UTF-8 sequence that starts at p (at most `left` bytes
// there), 0 when none does. Overlong forms, surrogates and code points past
// U+10FFFF are not valid.
size_t _utf8_length(const unsigned char* p, size_t left) {
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string _harmless_text(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t n = strlen(text);
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
        _escape(out, c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = _utf8_length(p + i, n - i);
    // U+0080 to U+009F, the C1 controls, are two bytes: C2 80 to C2 9F.
    if (len == 0 || (len == 2 && c == 0xC2 && p[i + 1] <= 0x9F)) {
      _escape(out, c);
      ++i;
      continue;
    }
    out.append(text + i, len);
    i += len;
  }
  return out;
}
