#pragma once
// A spinner turned by a thread of its own while the calling thread is held in
// a call that cannot turn it (a connection attempt, a wait for a reply), so
// that a wait of many seconds never looks like a hang. When the wait lasts
// longer than `lateAfterMs`, it first writes `lateLine` (an information line
// saying what is awaited). The calling thread must not write to the display
// while the spinner lives; the spinner's line is cleared when it ends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "app/UpdaterDisplayInterface.h"

class BackgroundSpinner {
 public:
  BackgroundSpinner(UpdaterDisplayInterface& display, std::string label, std::string lateLine = "",
                    uint32_t lateAfterMs = 0);
  ~BackgroundSpinner();
  BackgroundSpinner(const BackgroundSpinner&) = delete;
  BackgroundSpinner& operator=(const BackgroundSpinner&) = delete;

  // The spinner's frame period.
  static constexpr uint32_t PERIOD_MS = 100;

 private:
  void run();

  UpdaterDisplayInterface& display;
  const std::string label;
  const std::string lateLine;
  const uint32_t lateAfterMs;
  std::mutex lock;  // guards stopping
  std::condition_variable wake;
  bool stopping = false;
  std::thread worker;  // last: starts once everything above is set
};
