#pragma once
// Running tessarion-sim from tests: started by the simulator launcher on
// loopback with free ports, the ports and the pseudo-terminal path read from
// its readiness line; sends control commands and follows its event lines.
// The process ends with the object.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/SimLauncher.h"

namespace tstest {

struct SimOptions {
  bool tcp = true;                 // --tcp 127.0.0.1:0
  bool pty = false;                // --pty
  std::vector<std::string> args;   // further arguments (faults, identity)
};

// A module listening on `address` (TCP, a port the system chooses) and
// answering the TCP module query on that interface, without heartbeats;
// `args` follow.
SimOptions announcingOptions(const std::string& address, std::vector<std::string> args);

class TessarionSim {
 public:
  explicit TessarionSim(const SimOptions& options = {});

  // True once the simulator announced everything that was asked for.
  bool ready() const { return ready_; }
  std::uint16_t tcpPort() const { return tcpPort_; }
  std::uint16_t controlPort() const { return controlPort_; }
  const std::string& ptyPath() const { return ptyPath_; }
  // 127.0.0.1 in network byte order, as the link creators take it.
  static std::uint32_t loopback();

  // Sends one control command; returns the answer line, or "" when the
  // simulator did not answer within two seconds.
  std::string control(const std::string& command) const;

  std::string out() const { return launcher_.out(); }
  // Number of event lines that begin with `needle`.
  std::size_t count(const std::string& needle) const;
  // Waits until at least n event lines begin with `needle`.
  bool waitForCount(const std::string& needle, std::size_t n, std::chrono::milliseconds timeout) const;
  // Position of the first line beginning with `needle` at or after line `from`
  // (lines counted from 0), or -1.
  long lineOf(const std::string& needle, long from = 0) const;

  Background& process() { return launcher_.process(); }

 private:
  SimLauncher launcher_;
  bool ready_ = false;
  std::uint16_t tcpPort_ = 0;
  std::uint16_t controlPort_ = 0;
  std::string ptyPath_;
};

}  // namespace tstest
