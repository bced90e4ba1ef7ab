#pragma once
// Client side of the update server's HTTP API. Every operation sends one GET,
// judges the answer (status 200, first line beginning with "ok") and hands back
// its fields; none throws and none keeps state.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Host of the maker's update server: the one place it is named. The default
// server address and the usage text are built from it.
#define UPDATE_SERVER_HOST "update.corvanex.net"
#define UPDATE_SERVER_PATH "/cgi/u"

class UpdateServerRequest {
 public:
  // Used by every operation whose url argument is null.
  static constexpr const char* default_url = "http://" UPDATE_SERVER_HOST UPDATE_SERVER_PATH;
  static constexpr const char* delimiters = "\n";

  // Whether the server is up.
  static bool ping(const char* url);
  // Latest build number of the device and its version text. An absent answer
  // line leaves its output as it was.
  static bool QueryBuild(uint32_t serial, std::string& build, std::string& version, const char* url);
  // The BIRD file of one build as one line of Base64 text; an "ok" answer
  // without that line gives an empty text. Untouched on failure.
  static bool GetBuild(uint32_t serial, const std::string& firmware, const std::string& build,
                       std::string& bird, const char* url, bool no_cal);
  // Every build of the device: build number text -> version text (emptied
  // first; the first line for a build wins).
  static bool GetBuildList(uint32_t serial, std::map<std::string, std::string>& builds, const char* url);
  // Serial number and build for a chip identified by its fingerprint. An
  // absent answer line leaves its output as it was.
  static bool GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build,
                              const char* url);
  // The device's signed token (header.payload.signature), not checked.
  static bool GetDeviceJWT(uint32_t serial, std::string& token, const char* url);

  // Why the last request of this thread failed, in words for the user: no
  // answer (the transport's reason: no connection, a time-out, a name that
  // does not resolve), an HTTP status other than 200, or an answer that is
  // not "ok". Empty after a request that succeeded.
  static std::string LastFailure();

  // The builds as (build, version) pairs, highest version first, each part
  // of a version taken as an 8-bit number (modulo 256) as module versions
  // are. Versions that are not three numbers go after every valid one, in
  // build order; equal versions keep build order.
  static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
      const std::map<std::string, std::string>& builds);
  // The three parts of a version text split at ".", or an empty list when it
  // does not have exactly three (a part may be empty).
  static std::vector<std::string> SplitTessarionVersion(const std::string& version);
};

// The answer parsers behind the requests, apart from the transport so that
// they can be tested and fuzzed on their own. Each takes a body that already
// came with status 200; `op` names the request in the diagnostic log.
namespace UpdateServerAnswer {
// The body's lines, split at line feeds; empty lines vanish.
std::vector<std::string> Lines(const std::string& body);
// Whether the lines form an accepted answer: a first line beginning with "ok".
bool IsOk(const std::vector<std::string>& lines);
// Fields of QueryBuild: line 2 the build, line 3 (cut at CR/LF) the version.
bool QueryBuild(const std::string& body, std::string& build, std::string& version);
// Fields of GetBuildList into `builds` (not emptied here).
bool BuildList(const std::string& body, std::map<std::string, std::string>& builds, const char* op);
// Fields of GetRecoveryInfo: line 2 the serial (hexadecimal), line 3 the build
// (decimal, "0x" hexadecimal or leading-0 octal).
bool RecoveryInfo(const std::string& body, uint32_t& serial, uint32_t& build, const char* op);
// Line 2 as a token of three dot-separated parts of at least 2 characters.
bool DeviceJWT(const std::string& body, std::string& token, const char* op);
}  // namespace UpdateServerAnswer
