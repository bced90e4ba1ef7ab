#pragma once
// A test's server thread that waits on one descriptor: it takes a step each
// time the descriptor is readable or a wait passes without, and stop() wakes
// it through a pipe at once rather than leaving it to finish its wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace tstest {

class PollThread {
 public:
  PollThread() = default;
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;
  ~PollThread() { stop(); }

  // Starts the thread: `step(true)` whenever `fd` is readable, `step(false)`
  // when `waitMs()` milliseconds passed without. It ends on stop() or when
  // poll fails. False when it could not be started.
  bool start(int fd, std::function<int()> waitMs, std::function<void(bool readable)> step) {
    if (running() || pipe2(stop_, O_CLOEXEC) != 0) return false;
    thread_ = std::thread([this, fd, waitMs = std::move(waitMs), step = std::move(step)] {
      for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, waitMs()) < 0 || fds[1].revents) return;
        step((fds[0].revents & POLLIN) != 0);
      }
    });
    return true;
  }

  bool running() const { return thread_.joinable(); }

  // Wakes the thread and waits for it to end. The descriptor it waited on is
  // the caller's and stays open; close it only after this.
  void stop() {
    if (thread_.joinable()) {
      char b = 1;
      EXPECT_EQ(write(stop_[1], &b, 1), 1);
      thread_.join();
    }
    for (int& fd : stop_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tstest
