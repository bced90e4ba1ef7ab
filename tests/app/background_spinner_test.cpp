// The spinner that turns while the calling thread waits in a call, and the
// catcher of SIGINT and SIGTERM during an update.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/BackgroundSpinner.h"
#include "app/Interrupt.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// Records, in order, what the spinner's thread draws and says.
class SpinnerDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool on, const char* label) override { add(std::string(on ? "spin " : "off ") + label); }
  void info_message(const char* text) override { add(std::string("info ") + text); }
  void error_message(const char* text) override { add(std::string("error ") + text); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(lock);
    return recorded;
  }

 private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    recorded.push_back(call);
  }
  std::mutex lock;
  std::vector<std::string> recorded;
};

size_t count(const std::vector<std::string>& calls, const std::string& call) {
  size_t n = 0;
  for (const std::string& c : calls) n += c == call;
  return n;
}

// A short wait: frames, no line, the spinner's line cleared at the end.
TEST(BackgroundSpinner, ShortWaitSpinsAndClearsWithoutALine) {
  SpinnerDisplay display;
  {
    BackgroundSpinner spinner(display, "Waiting", "still waiting", 60000);
    ASSERT_TRUE(tstest::WaitUntil([&] { return count(display.calls(), "spin Waiting") >= 2; }, 10s, 5ms));
  }
  const std::vector<std::string> calls = display.calls();
  EXPECT_EQ(calls.back(), "off Waiting");
  EXPECT_EQ(count(calls, "info still waiting"), 0u);
  EXPECT_EQ(count(calls, "off Waiting"), 1u);
}

// A wait longer than the bound: the line comes once, on a cleared line,
// and the spinner goes on after it.
TEST(BackgroundSpinner, LongWaitSaysWhatItAwaitsOnce) {
  SpinnerDisplay display;
  {
    BackgroundSpinner spinner(display, "Waiting", "still waiting", 100);
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
          const std::vector<std::string> calls = display.calls();
          for (size_t i = 0; i + 2 < calls.size(); ++i)
            if (calls[i] == "info still waiting") return calls[i + 2] == "spin Waiting";
          return false;
        },
        10s, 5ms));
  }
  const std::vector<std::string> calls = display.calls();
  EXPECT_EQ(count(calls, "info still waiting"), 1u);
  for (size_t i = 1; i < calls.size(); ++i) {
    if (calls[i] == "info still waiting") {
      EXPECT_EQ(calls[i - 1], "off Waiting");
    }
  }
  EXPECT_EQ(calls.back(), "off Waiting");
}

// SIGINT and SIGTERM while a catcher lives only ask: the process goes on and
// the request is seen; without a catcher the signal has its usual effect.
// Each in a process of its own, as the request stays for the process's life.
TEST(InterruptCatcher, SignalAsksInsteadOfEndingTheProcess) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          InterruptCatcher catcher;
          if (Interrupt_Requested()) std::_Exit(3);
          raise(signal);
          std::_Exit(Interrupt_Requested() && Interrupt_Signal() == signal ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
          { InterruptCatcher catcher; }
          raise(signal);
          std::_Exit(5);
        },
        testing::KilledBySignal(signal), "");
  }
}

}  // namespace
