/*
 * Starts a simulator from the bin folder, then polls its captured stdout for the readiness line
 * and keeps that line's KEY=VALUE words in where_. The constructor must finish this wait before
 * where() or port() can return anything; both only read the map it fills.
 */
#include "support/SimLauncher.h"

#include <sstream>
#include <thread>

namespace tstest {

SimLauncher::SimLauncher(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts,
                         std::chrono::milliseconds bound) {
  // argv[0] is the full path from binPath, followed by the caller's arguments unchanged.
  std::vector<std::string> argv{binPath(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = Background(argv, opts);
  ready_ = awaitReady(program, bound);
}

// Rereads the whole stdout every 5 ms, because the line can arrive at any time. Words without '='
// are skipped, and a repeated key keeps its last value.
bool SimLauncher::awaitReady(const std::string& program, std::chrono::milliseconds bound) {
  const std::string head = "ready " + program;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Checked before the output is read, so that a simulator that printed
    // its line and ended still counts as having been ready.
    const bool ended = !process_.running();
    std::istringstream lines(process_.out());
    for (std::string line; std::getline(lines, line);) {
      // Requires an exact match or the head followed by a space, so "ready tessarion-simX" does
      // not count for tessarion-sim.
      if (line != head && line.rfind(head + " ", 0) != 0) continue;
      std::istringstream words(line.substr(head.size()));
      for (std::string word; words >> word;) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) where_[word.substr(0, eq)] = word.substr(eq + 1);
      }
      return true;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string SimLauncher::where(const std::string& key) const {
  const auto found = where_.find(key);
  return found == where_.end() ? "" : found->second;
}

std::uint16_t SimLauncher::port(const std::string& key) const {
  const std::string at = where(key);
  const std::string digits = at.substr(at.rfind(':') == std::string::npos ? 0 : at.rfind(':') + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const unsigned long v = std::stoul(digits);
  return v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

}  // namespace tstest
