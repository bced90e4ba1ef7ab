/*
 * Runs a single-threaded poll loop. Descriptors are registered with watch and one-shot timers with
 * after. run() alternates between firing every due timer and one poll over the watched
 * descriptors, with the poll timeout taken from the earliest timer. The constructor blocks signals
 * and reads them through a signalfd; any readable signal ends run(). Timers are kept twice:
 * timers_ ordered by (due time, id) so the earliest comes first, and timerDue_ by id so cancel can
 * rebuild the key.
 */
#include "EventLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/Signals.h"

namespace tsim {

EventLoop::EventLoop() {
  const sigset_t set = simsupport::blockSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  // Without the descriptor the signals must keep their default action.
  if (signalFd_ < 0) sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

EventLoop::~EventLoop() {
  if (signalFd_ >= 0) close(signalFd_);
}

void EventLoop::watch(int fd, short events, FdHandler handler) {
  watches_[fd] = Watch{events, std::move(handler)};
}

void EventLoop::setEvents(int fd, short events) {
  auto it = watches_.find(fd);
  if (it != watches_.end()) it->second.events = events;
}

void EventLoop::unwatch(int fd) { watches_.erase(fd); }

EventLoop::TimerId EventLoop::after(std::chrono::milliseconds delay, std::function<void()> f) {
  // Ids only increase, so timers due at the same moment run in the order they were set, because
  // the key pairs are ordered by id second.
  TimerId id = nextTimer_++;
  Clock::time_point due = Clock::now() + delay;
  timers_.emplace(std::make_pair(due, id), std::move(f));
  timerDue_[id] = due;
  return id;
}

void EventLoop::cancel(TimerId id) {
  auto it = timerDue_.find(id);
  if (it == timerDue_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timerDue_.erase(it);
}

void EventLoop::run() {
  while (!stopping_) {
    // Timers that are due run first; each may set new timers or watches.
    Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now && !stopping_) {
      // Extracting the node and erasing its timerDue_ entry before the call means a handler that
      // cancels its own id finds nothing to remove.
      auto node = timers_.extract(timers_.begin());
      timerDue_.erase(node.key().second);
      node.mapped()();
    }
    if (stopping_) break;

    int timeoutMs = -1;
    if (!timers_.empty()) {
      // Rounding up keeps poll from waking just before the timer is due. The wait is capped at
      // 60000 ms, and an overdue timer gives 0.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
      timeoutMs = wait.count() < 0 ? 0 : static_cast<int>(std::min<long long>(wait.count(), 60000));
    }

    std::vector<pollfd> fds;
    // The poll set is rebuilt on every pass, so watches added or removed by handlers take effect
    // on the next poll.
    for (const auto& [fd, w] : watches_) fds.push_back(pollfd{fd, w.events, 0});
    if (signalFd_ >= 0) fds.push_back(pollfd{signalFd_, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == signalFd_) {
        stopping_ = true;
        break;
      }
      // A handler may have removed this watch (or another) meanwhile.
      auto it = watches_.find(p.fd);
      if (it == watches_.end()) continue;
      // The handler is copied before the call, because the handler may unwatch its own descriptor
      // and destroy the stored function while it runs.
      FdHandler h = it->second.handler;
      h(p.revents);
      if (stopping_) break;
    }
  }
}

}  // namespace tsim
