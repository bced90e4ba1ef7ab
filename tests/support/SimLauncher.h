#pragma once
// The one way tests and benchmarks start a simulator: by its pid, from the
// build's bin folder, waiting a bounded time for its readiness line
//   ready PROGRAM KEY=VALUE...
// (docs/simulators.md), whose endpoints it keeps; the process is ended by
// that pid with the object (SIGTERM, then SIGKILL), whatever the test did.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/Process.h"

namespace tstest {

class SimLauncher {
 public:
  // Long enough for a simulator to start on a machine whose every core is
  // busy; a simulator that ends before it is ready is given up at once.
  static constexpr std::chrono::seconds kReadyBound{20};

  SimLauncher() = default;
  // Starts `program` (tessarion-sim, isp-sim, sdp-sim, update-server) with
  // `args` and waits up to `bound` for its readiness line.
  SimLauncher(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {},
              std::chrono::milliseconds bound = kReadyBound);

  // True once the simulator printed its readiness line.
  bool ready() const { return ready_; }
  // Where the simulator offers `key` (tcp, pty, control, url, ...) as its
  // readiness line says; "" when it offers no such thing.
  std::string where(const std::string& key) const;
  // The port of a HOST:PORT or PORT endpoint; 0 when there is none.
  std::uint16_t port(const std::string& key) const;

  Background& process() { return process_; }
  const Background& process() const { return process_; }
  std::string out() const { return process_.out(); }
  // Ends the simulator by its pid and returns its status (RunResult::status).
  int stop() { return process_.stop(); }

 private:
  bool awaitReady(const std::string& program, std::chrono::milliseconds bound);

  Background process_;
  bool ready_ = false;
  std::map<std::string, std::string> where_;
};

}  // namespace tstest
