/*
 * Converts versions between text and the 32-bit word, and parses --routed specs into identities.
 * packVersion chooses the layout, versionText tells the layouts apart by the top two nibbles, and
 * parseVersion validates the text before calling packVersion.
 */
#include "Identity.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "support/Numbers.h"

namespace tsim {

using simsupport::parseDecimal;
using simsupport::parseHex;

// For example, 1.4.2 packs to 0x14000002 in the legacy layout, and 2.15.0 packs to 0x2F020F00 in
// the current one.
std::uint32_t packVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
  if (major > 2 || (major == 2 && minor > 14))
    return 0x2F000000u | std::uint32_t(major) << 16 | std::uint32_t(minor) << 8 | patch;
  return std::uint32_t(major) << 28 | std::uint32_t(minor & 0xF) << 24 | patch;
}

std::optional<std::uint32_t> parseVersion(const std::string& text) {
  unsigned parts[3];
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = text.find('.', at);
    // The third part always runs to the end of the text, so an extra dot leaves a non-digit in it
    // and the text is rejected.
    if (i == 2) end = text.size();
    if (end == std::string::npos) return std::nullopt;
    const std::string part = text.substr(at, end - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    // At most three digits reach stoul, so it cannot overflow; the 255 check still rejects values
    // such as 300.
    parts[i] = static_cast<unsigned>(std::stoul(part));
    if (parts[i] > 255) return std::nullopt;
    at = end + 1;
  }
  return packVersion(std::uint8_t(parts[0]), std::uint8_t(parts[1]), std::uint8_t(parts[2]));
}

std::string versionText(std::uint32_t word) {
  // Top nibbles below (2, 15) mean the legacy layout.
  const unsigned top = word >> 28, second = (word >> 24) & 0xF;
  // A current-layout word starts with 0x2F, giving top 2 and second 15, which is never legacy. The
  // legacy patch takes all 24 low bits.
  const bool legacy = top < 2 || (top == 2 && second < 15);
  char buf[32];
  if (legacy) std::snprintf(buf, sizeof buf, "%u.%u.%u", top, second, word & 0xFFFFFFu);
  else std::snprintf(buf, sizeof buf, "%u.%u.%u", (word >> 16) & 0xFF, (word >> 8) & 0xFF, word & 0xFF);
  return buf;
}

bool parseRouted(const std::string& spec, std::uint8_t router, ModuleIdentity& id, std::string& error) {
  std::vector<std::string> parts;
  std::istringstream in(spec);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  // The general message is set before any check, so every false return carries it; the address and
  // serial checks add their specific reason.
  error = "--routed wants ADDR:SERIAL[:MODEL[:BUILD[:VERSION]]], not \"" + spec + "\"";
  if (parts.size() < 2 || parts.size() > 5) return false;
  unsigned long v = 0;
  // Resetting id first gives every omitted field its default. For example, "4:1A2B" yields address
  // 4, serial 0x1A2B, and default model, build and version.
  id = ModuleIdentity{};
  if (!parseDecimal(parts[0], 254, v) || v < 2 || v % 2 != 0) {
    error += ": the address must be even, 2 to 254";
    return false;
  }
  id.address = static_cast<std::uint8_t>(v);
  if (!parseHex(parts[1], 0xFFFFFFFFul, v)) {
    error += ": the serial number must be 1 to 8 hexadecimal digits";
    return false;
  }
  id.serial = static_cast<std::uint32_t>(v);
  if (parts.size() > 2) {
    if (!parseDecimal(parts[2], 255, v)) return false;
    id.model = static_cast<std::uint8_t>(v);
  }
  if (parts.size() > 3) {
    if (!parseDecimal(parts[3], 0xFFFFFFFFul, v)) return false;
    id.build = static_cast<std::uint32_t>(v);
  }
  if (parts.size() > 4) {
    auto version = parseVersion(parts[4]);
    if (!version) return false;
    id.version = *version;
  }
  id.router = router;
  return true;
}

}  // namespace tsim
