#pragma once
// Reading what programs and simulators wrote: output split into lines, and
// the state file tessarion-sim writes (one "key value" line each; "flash
// ADDRESS LENGTH HEX" for each flash range).
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tstest {

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline bool hasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : lines(text))
    if (l == line) return true;
  return false;
}

// Bytes as upper-case hexadecimal text, as the state file writes them.
inline std::string hexText(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// The flash ranges of a state file: address to bytes in hexadecimal.
inline std::map<uint32_t, std::string> flashOf(const std::string& state) {
  std::map<uint32_t, std::string> flash;
  for (const std::string& l : lines(state)) {
    std::istringstream in(l);
    std::string key, address, bytes;
    size_t length = 0;
    if (in >> key >> address >> length >> bytes && key == "flash") flash[std::stoul(address, nullptr, 16)] = bytes;
  }
  return flash;
}

// The value of `key` in a state file; "" when it has none.
inline std::string stateValue(const std::string& state, const std::string& key) {
  for (const std::string& l : lines(state))
    if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
  return "";
}

}  // namespace tstest
