// Update server answers are outside input: the parsers of the four answers
// (build list, query build, recovery info, device token) must take any bytes
// without crashing, reading out of bounds or hanging, and what they accept
// must keep their promises. (The Base64 of a downloaded build has its own
// target, fuzz/base64.)
//
// The first byte picks the parser; the rest is the answer body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "server/UpdateServerRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which % 4) {
    case 0: {
      std::map<std::string, std::string> builds;
      if (UpdateServerAnswer::BuildList(body, builds, "GetBuildList")) {
        auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
        if (sorted.size() != builds.size()) std::abort();
      }
      break;
    }
    case 1: {
      uint32_t serial = 0, build = 0;
      UpdateServerAnswer::RecoveryInfo(body, serial, build, "GetRecoveryInfo");
      break;
    }
    case 2: {
      std::string token;
      if (UpdateServerAnswer::DeviceJWT(body, token, "GetDeviceJWT") && token.size() < 8) std::abort();
      break;
    }
    case 3: {
      std::string build, version;
      UpdateServerAnswer::QueryBuild(body, build, version);
      UpdateServerRequest::SplitTessarionVersion(version);
      break;
    }
  }
  return 0;
}
