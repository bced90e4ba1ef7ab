#pragma once
// A module's end of a link's wire, for link engine tests: the host's end is
// a stream over one side of a socket pair, the test reads and writes the
// other side byte by byte. The test can also see the size of every stream
// write, hold writes back at a gate, slow them down, make them fail, and make
// reads fail. Header-only, so that only the tests that use it link the
// module library.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/aStream.h"

namespace tstest {

using Bytes = std::vector<uint8_t>;

// What the test sees of and does to the host's stream.
struct PairState {
  std::mutex m;
  std::condition_variable cv;
  std::vector<size_t> writes;
  bool gateClosed = false;
  bool holding = false;                        // a write is waiting at the gate
  std::chrono::milliseconds gateBound{10000};  // longest a write waits at the gate
  std::atomic<int> failReads{0};               // reads that fail with aErrIO before any byte is taken
  std::atomic<int> writeDelayMs{0};            // each write takes this long
  std::atomic<bool> failWrites{false};         // writes answer aErrIO (after the delay)
  std::atomic<std::thread::id> lastReader{};   // the thread that read the last byte

  void closeGate() {
    std::lock_guard<std::mutex> lock(m);
    gateClosed = true;
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(m);
    gateClosed = false;
    cv.notify_all();
  }
  // Waits until a write is held at the closed gate.
  bool waitHolding(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, timeout, [&] { return holding; });
  }
};

namespace detail {

struct PairStream {
  int fd = -1;
  std::shared_ptr<PairState> state;
};

inline aErr pairGet(uint8_t* byte, void* ref) {
  auto* s = static_cast<PairStream*>(ref);
  if (s->state->failReads.load() > 0) {
    s->state->failReads--;
    return aErrIO;
  }
  ssize_t n = recv(s->fd, byte, 1, MSG_DONTWAIT);
  if (n == 1) {
    s->state->lastReader = std::this_thread::get_id();
    return aErrNone;
  }
  if (n == 0) return aErrEOF;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? aErrNotReady : aErrIO;
}

inline aErr pairWrite(const uint8_t* bytes, uint64_t count, void* ref) {
  auto* s = static_cast<PairStream*>(ref);
  PairState& st = *s->state;
  {
    std::unique_lock<std::mutex> lock(st.m);
    st.holding = st.gateClosed;
    st.cv.notify_all();
    st.cv.wait_for(lock, st.gateBound, [&] { return !st.gateClosed; });
    st.holding = false;
    st.writes.push_back(count);
  }
  if (int delay = st.writeDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (st.failWrites.load()) return aErrIO;
  while (count) {
    ssize_t n = send(s->fd, bytes, count, MSG_NOSIGNAL);
    if (n <= 0) return aErrIO;
    bytes += n;
    count -= static_cast<uint64_t>(n);
  }
  return aErrNone;
}

inline aErr pairPut(const uint8_t* byte, void* ref) { return pairWrite(byte, 1, ref); }

inline aErr pairWait(uint64_t ms, void* ref) {
  auto* s = static_cast<PairStream*>(ref);
  pollfd p{s->fd, POLLIN, 0};
  int n = poll(&p, 1, static_cast<int>(ms));
  return n > 0 ? aErrNone : n == 0 ? aErrTimeout : aErrIO;
}

inline aErr pairDelete(void* ref) {
  auto* s = static_cast<PairStream*>(ref);
  close(s->fd);
  delete s;
  return aErrNone;
}

}  // namespace detail

class FakeModule {
 public:
  FakeModule() : state(std::make_shared<PairState>()) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      fd_ = sv[0];
      hostFd_ = sv[1];
    }
  }
  ~FakeModule() {
    if (fd_ >= 0) close(fd_);
    if (hostFd_ >= 0) close(hostFd_);
  }
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  // The host's end as a stream; the link owns it from then on.
  aStreamRef stream() {
    auto* ps = new detail::PairStream{hostFd_, state};
    hostFd_ = -1;
    aStreamRef s = aStream_Create(detail::pairGet, detail::pairPut, detail::pairWrite, detail::pairDelete, ps);
    aStream_SetWaitProc(s, detail::pairWait);
    return s;
  }
  void send(const Bytes& b) {
    EXPECT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // Up to n bytes within the time-out; `ended` tells whether the host closed.
  Bytes read(size_t n, std::chrono::milliseconds timeout, bool* ended = nullptr) {
    Bytes out;
    if (ended) *ended = false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[8192];
      ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        if (ended) *ended = true;
        break;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  std::shared_ptr<PairState> state;

 private:
  int fd_ = -1;
  int hostFd_ = -1;
};

// The route request a started link sends, and the release a stop sends.
inline const Bytes kRouteOn{0xAF, 0x01, 0x01};
inline const Bytes kRouteOff{0xAF, 0x01, 0x00};

}  // namespace tstest
