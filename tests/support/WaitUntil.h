#pragma once
// The one way tests wait for something another thread or process does: poll
// a condition, with a bound, instead of sleeping a guessed time.
#include <chrono>
#include <functional>
#include <thread>

namespace tstest {

// Tests the condition at once and then every step until it holds or the
// bound has passed; the condition is tested once more at the bound. Answers
// whether it held.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                      std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace tstest
