// Base64 text comes from the update server (a whole firmware file as one
// line). The decoder must take any bytes without crashing or reading out of
// bounds, accept exactly the well-formed texts and decode them to the right
// bytes; the encoder's text must decode back to what it was given.
//
// The first byte picks the direction: even decodes the rest, odd encodes it.
// Both are checked against the small reference below, written for clarity
// rather than speed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server/base64.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int sixBits(unsigned char c) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t at = alphabet.find(static_cast<char>(c));
  return at == std::string::npos || c == 0 ? -1 : static_cast<int>(at);
}

// The bytes a well-formed text stands for: groups of four characters of the
// alphabet, the last group ending in "=" or "==" at most; nothing otherwise.
std::optional<std::vector<uint8_t>> reference(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const bool pad = i + 4 == text.size() && k >= 4 - padding;
      const int v = pad ? 0 : sixBits(static_cast<unsigned char>(text[i + k]));
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    const size_t bytes = i + 4 == text.size() ? 3 - padding : 3;
    for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
  }
  return out;
}

void decode(const std::string& text) {
  size_t n = 12345;
  unsigned char* out = base64_decode(text.data(), text.size(), &n);
  const auto expected = reference(text);
  check((out != nullptr) == expected.has_value());
  if (out) {
    check(n == expected->size() && (n == 0 || std::memcmp(out, expected->data(), n) == 0));
    check(out[n] == 0);  // the promised terminating zero
  }
  std::free(out);
}

void encode(const std::string& bytes) {
  size_t m = 0;
  char* text = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &m);
  check(text != nullptr && m == (bytes.size() + 2) / 3 * 4 && std::strlen(text) == m);
  const auto back = reference(std::string(text, m));
  check(back.has_value() && back->size() == bytes.size() &&
        (bytes.empty() || std::memcmp(back->data(), bytes.data(), bytes.size()) == 0));
  decode(std::string(text, m));
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    decode(body);
  else
    encode(body);
  return 0;
}
