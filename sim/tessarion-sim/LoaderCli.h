#pragma once
// The loader's flags and control commands (see README.md, "Loader").
#include <optional>
#include <sstream>
#include <string>

#include "Loader.h"

namespace CLI {
class App;
}

namespace tsim {

class Module;
class TcpTransport;

struct LoaderSettings {
  LoaderOptions options;
  LoaderFaults faults;
  std::string loadReply = "before";
  std::string badSum = "off";  // off, once, always or a count
  std::string restartStyle = "reset";
  std::string lateReply = "off";  // STEP[:N]
  bool pooledPackets = false;  // a protocol feature: goes into the identity
};

void addLoaderOptions(CLI::App& app, LoaderSettings& settings);
// Hands the parsed settings to the loaders of the module and of those behind
// it (the state file is the module's own), and to the TCP transport (if any).
void applyLoaderOptions(const LoaderSettings& settings, Module& module, TcpTransport* tcp);

// Runs a loader control command (for the module itself, not those behind
// it); nothing when `cmd` is none of them.
std::optional<std::string> loaderCommand(const std::string& cmd, std::istringstream& args, Module& module,
                                         TcpTransport* tcp);

}  // namespace tsim
