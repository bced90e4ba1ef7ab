#pragma once
// Running isp-sim from the recovery tests: started by the simulator launcher
// with a flash dump in a temporary folder, the pseudo-terminal read from its
// readiness line; reads back the
// flash and its event lines, and pulls its reset line. The process ends
// with the object.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/SimLauncher.h"
#include "support/WaitUntil.h"

namespace tstest {

class IspSim {
 public:
  explicit IspSim(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{"--dump", dir_.file("flash.bin")};
    all.insert(all.end(), args.begin(), args.end());
    launcher_ = SimLauncher("isp-sim", all);
    pty_ = launcher_.where("pty");
  }

  bool ready() const { return !pty_.empty(); }
  const std::string& pty() const { return pty_; }
  const std::string& dumpPath() const { return dir_.path(); }
  std::string out() const { return launcher_.out(); }

  // The flash as last dumped (the simulator dumps after every change).
  std::vector<uint8_t> flash() const {
    std::string s = readFile(dir_.file("flash.bin"));
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  // Resets the chip and waits until it has taken the reset: with the ISP
  // entry pin held low it always enters its boot ROM; without (a power
  // cycle) only when it holds no valid user code. False when the
  // simulator did not report the reset.
  bool reset(bool ispPin) {
    const size_t before = events("reset").size();
    launcher_.process().signal(ispPin ? SIGUSR1 : SIGUSR2);
    return WaitUntil([&] { return events("reset").size() > before; }, std::chrono::seconds(10));
  }

  // Event lines that begin with `prefix`.
  std::vector<std::string> events(const std::string& prefix) const {
    std::vector<std::string> found;
    std::istringstream in(launcher_.out());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

 private:
  TempDir dir_;
  SimLauncher launcher_;
  std::string pty_;
};

}  // namespace tstest
