/*
 * Runs a worker thread that redraws the spinner once per period until the destructor sets the stop
 * flag under the mutex, wakes the worker, joins it and clears the spinner's line.
 */
#include "app/BackgroundSpinner.h"

#include <chrono>
#include <system_error>

BackgroundSpinner::BackgroundSpinner(UpdaterDisplayInterface& display, std::string label, std::string lateLine,
                                     uint32_t lateAfterMs)
    : display(display), label(std::move(label)), lateLine(std::move(lateLine)), lateAfterMs(lateAfterMs) {
  // If the thread cannot be created, worker stays unjoinable and the destructor returns without
  // touching the display.
  try {
    worker = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the wait goes on without a spinner.
  }
}

BackgroundSpinner::~BackgroundSpinner() {
  if (!worker.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  wake.notify_all();
  worker.join();
  display.update_spinner(false, label.c_str());
}

void BackgroundSpinner::run() {
  const auto start = std::chrono::steady_clock::now();
  // An empty late line counts as already said, so nothing extra is written.
  bool lateSaid = lateLine.empty();
  std::unique_lock<std::mutex> hold(lock);
  while (!stopping) {
    if (!lateSaid && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(lateAfterMs)) {
      lateSaid = true;
      display.update_spinner(false, label.c_str());
      display.message(UpdaterDisplayInterface::Info, "%s", lateLine.c_str());
    }
    display.update_spinner(true, label.c_str());
    // The predicate lets a stop that lands before the wait ends the loop at once rather than a
    // period later.
    wake.wait_for(hold, std::chrono::milliseconds(PERIOD_MS), [this] { return stopping; });
  }
}
