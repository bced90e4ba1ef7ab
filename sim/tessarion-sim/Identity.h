#pragma once
// Who a module is: what it answers to identity queries, and where it sits.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tsim {

// The 32-bit version word: the legacy layout (4-bit major, 4-bit minor,
// 24-bit patch) for versions up to 2.14, the current one (0x2F, major,
// minor, patch, a byte each) above, so that old hosts still read old
// modules right.
std::uint32_t packVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
// "MAJ.MIN.PATCH", each 0 to 255; nothing when the text is not one.
std::optional<std::uint32_t> parseVersion(const std::string& text);
// The version word as "MAJ.MIN.PATCH".
std::string versionText(std::uint32_t word);

struct ModuleIdentity {
  std::uint8_t address = 2;
  std::uint8_t model = 4;
  std::uint32_t serial = 0x1234ABCD;
  std::uint32_t build = 1000;
  std::uint32_t version = packVersion(1, 4, 2);
  // The protocol features its firmware reports (system option 45).
  std::uint32_t features = 0;
  // The chip's unique identifier, parts 0 to 3 (system option 39).
  std::array<std::uint32_t, 4> uniqueId{};
  // The routing module's address for a module behind one; a module on its
  // own names itself.
  std::uint8_t router = 2;
};

// A module behind a router: ADDR:SERIAL[:MODEL[:BUILD[:VERSION]]], the
// address in decimal (even), the serial number in hexadecimal; what is left
// out takes the defaults a module has. `error` says what is wrong.
bool parseRouted(const std::string& spec, std::uint8_t router, ModuleIdentity& id, std::string& error);

}  // namespace tsim
