// The link engine with many threads on one link and long trains of packets:
// stop, reset and the last destroy racing each other, stops that must end
// whatever is queued, creators that must not wait for each other's connect,
// and an outbound queue that must never lose packets silently.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "common/aPacketDebug.h"
#include "support/LinkFakeModule.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using tstest::Bytes;
using tstest::FakeModule;
using tstest::kRouteOn;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the bodies on threads started together and joins them. A body that
// does not end within the bound means a deadlock: the run is aborted, as a
// thread that hangs cannot be joined.
void runTogether(const std::vector<std::function<void()>>& bodies, std::chrono::seconds bound = 20s) {
  std::mutex m;
  std::condition_variable cv;
  size_t ready = 0, done = 0;
  bool go = false;
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    threads.emplace_back([&, body] {
      {
        std::unique_lock<std::mutex> lock(m);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      body();
      std::lock_guard<std::mutex> lock(m);
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready == bodies.size(); });
    go = true;
    cv.notify_all();
    if (!cv.wait_for(lock, bound, [&] { return done == bodies.size(); })) {
      std::fprintf(stderr, "threads on one link did not finish within %llds: deadlock\n",
                   static_cast<long long>(bound.count()));
      std::abort();
    }
  }
  for (auto& t : threads) t.join();
}

// A loopback TCP peer that takes every connection and discards what comes:
// enough of a module for links that are stopped, reset and destroyed.
class SinkServer {
 public:
  SinkServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SinkServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : clients_) close(fd);
    close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients_.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t buf[4096];
        if (recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          close(fds[i].fd);
          clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
        }
      }
    }
  }
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;  // server thread only
  std::thread thread_;
};

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// A packet of 28 data bytes whose first two carry a sequence number.
aPacket* numbered(uint32_t i) {
  uint8_t data[28] = {};
  data[0] = static_cast<uint8_t>(i >> 8);
  data[1] = static_cast<uint8_t>(i);
  return aPacket_CreateWithData(0x02, 28, data);
}

// Checks that `bytes` are exactly packets 0 .. n-1 of numbered(), in order.
void expectTrain(const Bytes& bytes, uint32_t n) {
  ASSERT_EQ(bytes.size(), size_t{n} * 30) << "packets lost or added on the way";
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = bytes.data() + size_t{i} * 30;
    ASSERT_EQ(p[0], 0x02) << i;
    ASSERT_EQ(p[1], 28) << i;
    ASSERT_EQ((p[2] << 8) | p[3], static_cast<int>(i)) << "out of order";
  }
}

size_t outboundLength(uint32_t ref) { return aPacketFifo_GetLength(sGetLink(ref)->out.fifo.load()); }

}  // namespace

TEST(LinkLifecycle, StopResetAndTheLastDestroyRacingOnOneLink) {
  SinkServer server;
  ASSERT_NE(server.port(), 0);
  const uint32_t entries = sEntryCount();
  for (int round = 0; round < 12; ++round) {
    uint32_t ref = aLink_CreateTCPIP(loopback(), server.port());
    ASSERT_NE(ref, 0u);
    // Three holders: the stopper, the resetter and the destroyer. A fourth
    // thread resets without holding the link, racing its last destroy.
    uint32_t stopperRef = aLink_CreateTCPIP(loopback(), server.port());
    uint32_t resetterRef = aLink_CreateTCPIP(loopback(), server.port());
    ASSERT_EQ(stopperRef, ref);
    ASSERT_EQ(resetterRef, ref);
    const uint32_t kept = ref;
    aErr stopped = aErrUnknown, reset = aErrUnknown, looseReset = aErrUnknown;
    runTogether({
        [&] {
          stopped = aLink_Stop(sGetLink(stopperRef));
          aLink_Destroy(&stopperRef);
        },
        [&] {
          reset = aLink_Reset(resetterRef);
          aLink_Destroy(&resetterRef);
        },
        [&] { looseReset = aLink_Reset(kept); },
        [&] { aLink_Destroy(&ref); },
    });
    EXPECT_EQ(stopped, aErrNone) << "round " << round;
    EXPECT_EQ(reset, aErrNone) << "round " << round;
    EXPECT_TRUE(looseReset == aErrNone || looseReset == aErrParam)
        << "round " << round << ": " << aError_GetErrorText(looseReset);
    EXPECT_EQ(aLink_GetStatus(kept), aLINK_NOSTREAM);
    ASSERT_EQ(sEntryCount(), entries) << "round " << round;
  }
}

TEST(LinkLifecycle, TwoStoppersStopOnceAndTheSecondWaitsForTheFirst) {
  FakeModule module;
  uint32_t ref = aLink_Create(module.stream());
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(module.read(3, 2s), kRouteOn);
  // The first stopper's route release is held at the gate: it is mid-stop.
  module.state->closeGate();
  aLinkRecord* link = sGetLink(ref);
  aErr first = aErrUnknown, second = aErrUnknown;
  std::atomic<bool> secondDone{false};
  std::thread a([&] { first = aLink_Stop(link); });
  ASSERT_TRUE(module.state->waitHolding(5s));
  std::thread b([&] {
    second = aLink_Stop(link);
    secondDone = true;
  });
  // The second stopper does not return while the first is still stopping.
  EXPECT_FALSE(tstest::WaitUntil([&] { return secondDone.load(); }, 300ms));
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_STOPPING);
  module.state->openGate();
  a.join();
  b.join();
  EXPECT_EQ(first, aErrNone);
  EXPECT_EQ(second, aErrNone);
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_STOPPED);
  // One release went out, not two.
  EXPECT_EQ(module.read(6, 300ms), tstest::kRouteOff);
  EXPECT_EQ(aLink_Destroy(&ref), aErrNone);
}

TEST(LinkLifecycle, StopEndsWithinItsBoundWhateverIsQueued) {
  struct Case {
    const char* what;
    bool failWrites;
    int writeDelayMs;
    bool keepPutting;
  } cases[] = {
      {"every write fails", true, 20, false},
      {"a sender keeps putting on a slow line", false, 2, true},
  };
  for (const Case& c : cases) {
    FakeModule module;
    uint32_t ref = aLink_Create(module.stream());
    ASSERT_NE(ref, 0u) << c.what;
    ASSERT_EQ(module.read(3, 2s), kRouteOn) << c.what;
    module.state->writeDelayMs = c.writeDelayMs;
    module.state->failWrites = c.failWrites;
    // The module reads whatever comes, so that the line itself never blocks.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) module.read(1 << 16, 50ms);
    });
    aPacket* p = numbered(1);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(aLink_PutPacket(ref, p), aErrNone) << c.what;
    std::thread sender([&] {
      auto until = Clock::now() + 8s;
      // Keeps a backlog of 400 to 500 packets: the queue never runs dry.
      while (c.keepPutting && !done && Clock::now() < until) {
        if (outboundLength(ref) < 500)
          aLink_PutPacket(ref, p);
        else
          std::this_thread::sleep_for(1ms);
      }
    });
    auto t0 = Clock::now();
    EXPECT_EQ(aLink_Stop(sGetLink(ref)), aErrNone) << c.what;
    auto took = Clock::now() - t0;
    EXPECT_LT(took, 2600ms) << c.what << ": the stop took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(aLink_GetStatus(ref), aLINK_STOPPED) << c.what;
    done = true;
    sender.join();
    reader.join();
    aPacket_Destroy(&p);
    EXPECT_EQ(aLink_Destroy(&ref), aErrNone) << c.what;
  }
}

namespace {
// True when this process has a TCP connection to the port still in SYN_SENT.
bool connectingTo(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(tcp, line)) {
    char local[64], remote[64], state[8];
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3) continue;
    std::string r(remote);
    if (r.size() > 5 && r.compare(r.size() - 5, 5, wanted) == 0 && std::string(state) == "02") return true;
  }
  return false;
}
}  // namespace

TEST(LinkCreators, DoNotWaitForAnotherCreatorsConnect) {
  // A listener whose backlog is full: a further connect hangs until the
  // socket transport's connect time-out.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  uint32_t hanging = 1;
  std::thread slow([&] { hanging = aLink_CreateTCPIP(loopback(), port); });
  bool inConnect = tstest::WaitUntil([&] { return connectingTo(port); }, 2s);
  EXPECT_TRUE(inConnect) << "the first creator never began its connect";

  // Meanwhile another creator, for another module, goes ahead.
  FakeModule module;
  auto t0 = Clock::now();
  uint32_t other = aLink_Create(module.stream());
  auto took = Clock::now() - t0;
  EXPECT_NE(other, 0u);
  EXPECT_LT(took, 1000ms) << "waited "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms for another creator's connect";
  EXPECT_EQ(module.read(3, 2s), kRouteOn);
  slow.join();
  EXPECT_EQ(hanging, 0u) << "nobody accepted that connection";
  aLink_Destroy(&other);
  close(filler);
  close(listener);
}

TEST(LinkOutbound, ATrainLongerThanTheQueueArrivesWhole) {
  FakeModule module;
  uint32_t ref = aLink_Create(module.stream());
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(module.read(3, 2s), kRouteOn);
  // The line stalls while the sender queues a train far beyond 1,000 packets.
  module.state->closeGate();
  constexpr uint32_t kTrain = 1500;
  std::atomic<uint32_t> sent{0};
  aErr failed = aErrNone;
  std::thread sender([&] {
    for (uint32_t i = 0; i < kTrain; ++i) {
      aPacket* p = numbered(i);
      aErr err = aLink_PutPacket(ref, p);
      aPacket_Destroy(&p);
      if (err != aErrNone) {
        failed = err;
        return;
      }
      ++sent;
    }
  });
  // The sender is held up by a full queue (or, if the queue lets it run on,
  // has finished).
  EXPECT_TRUE(tstest::WaitUntil([&] { return outboundLength(ref) >= 900 || sent == kTrain; }, 5s));
  EXPECT_TRUE(module.state->waitHolding(2s));
  module.state->openGate();
  Bytes got = module.read(size_t{kTrain} * 30, 20s);
  sender.join();
  EXPECT_EQ(failed, aErrNone);
  EXPECT_EQ(sent.load(), kTrain);
  expectTrain(got, kTrain);
  EXPECT_TRUE(module.read(1, 100ms).empty());
  EXPECT_EQ(aLink_Destroy(&ref), aErrNone);
}

TEST(LinkOutbound, ASenderFacingAStalledLineGetsATimeOutAndNothingIsLost) {
  FakeModule module;
  uint32_t ref = aLink_Create(module.stream());
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(module.read(3, 2s), kRouteOn);
  module.state->gateBound = 20s;
  module.state->closeGate();
  uint32_t sent = 0;
  aErr failed = aErrNone;
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < 1500 && failed == aErrNone; ++i) {
    aPacket* p = numbered(i);
    failed = aLink_PutPacket(ref, p);
    aPacket_Destroy(&p);
    if (failed == aErrNone) ++sent;
  }
  auto took = Clock::now() - t0;
  EXPECT_EQ(failed, aErrTimeout);
  EXPECT_GE(took, 2500ms) << "the sender waited for room";
  EXPECT_LT(took, 6000ms);
  EXPECT_GE(sent, 900u);
  EXPECT_LT(sent, 1001u);
  // What was accepted is delivered, whole and in order, once the line moves.
  module.state->openGate();
  Bytes got = module.read(size_t{sent} * 30, 20s);
  expectTrain(got, sent);
  EXPECT_TRUE(module.read(1, 100ms).empty());
  EXPECT_EQ(aLink_Destroy(&ref), aErrNone);
}

// The packet log is reached by link reference too: its calls racing the last
// destroy either find the link whole or answer aErrParam, never read a record
// that is being freed (the thread sanitizer would report it).
TEST(LinkLifecycle, PacketLogCallsRacingTheLastDestroy) {
  SinkServer server;
  ASSERT_NE(server.port(), 0);
  for (int round = 0; round < 12; ++round) {
    uint32_t ref = aLink_CreateTCPIP(loopback(), server.port());
    ASSERT_NE(ref, 0u);
    ASSERT_EQ(aLink_PacketDebug_Enable(ref), aErrNone);
    const uint32_t kept = ref;
    std::atomic<bool> gone{false};
    std::vector<aErr> unexpected;
    runTogether({
        [&] {
          const uint8_t record[4] = {1, 2, 3, 4};
          // Until the link answers aErrParam, and once more after that.
          for (int after = 0; after < 2;) {
            uint8_t type = 0, out[64];
            uint32_t length = sizeof out;
            for (aErr err : {aLink_PacketDebug_Write(kept, 1, sizeof record, record),
                             aLink_PacketDebug_Read(kept, &type, &length, out),
                             aLink_PacketDebug_Disable(kept), aLink_PacketDebug_Enable(kept),
                             aLink_PacketDebug_SetLogSize(kept, 64)}) {
              // Whole link: none, busy (size while logging), not found (empty
              // log), not ready (no log); gone: aErrParam.
              if (err != aErrNone && err != aErrBusy && err != aErrNotFound && err != aErrNotReady &&
                  err != aErrParam)
                unexpected.push_back(err);
            }
            if (gone.load()) ++after;
          }
        },
        [&] {
          aLink_Destroy(&ref);
          gone = true;
        },
    });
    EXPECT_TRUE(unexpected.empty()) << "round " << round << ": " << aError_GetErrorText(unexpected.front());
    uint8_t type = 0, out[64];
    uint32_t length = sizeof out;
    EXPECT_EQ(aLink_PacketDebug_Read(kept, &type, &length, out), aErrParam);
  }
}
