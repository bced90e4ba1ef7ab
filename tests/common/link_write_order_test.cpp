// A socket link's senders may write their packets to the stream themselves
// when nothing is queued ahead of them; what reaches the module must still
// be every packet, once, in the order each sender put them, while the engine
// answers heartbeats of its own and pooling is switched on and off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "common/aPacket.h"
#include "common/aStreamsocket.h"
#include "support/TcpListener.h"
#include "support/WaitUntil.h"

namespace {

constexpr int kSenders = 4;
constexpr uint32_t kPerSender = 5000;
constexpr uint8_t kModule = 0x02;

// The module's end: counts each sender's packets and checks their order.
struct Sink {
  std::vector<uint32_t> next = std::vector<uint32_t>(kSenders, 0);
  long received = 0;
  long outOfOrder = 0;
  std::atomic<long> heartbeatAnswers{0};  // read by the test while the module thread counts
  long strange = 0;

  void take(uint8_t address, uint8_t length, const uint8_t* data) {
    if (address == kModule && length == 5) {
      uint32_t seq;
      std::memcpy(&seq, data + 1, 4);
      if (data[0] < kSenders && seq == next[data[0]]) ++next[data[0]];
      else ++outOfOrder;
      ++received;
    } else if (address == 0x08 && length == 2 && data[0] == 0x00 && data[1] == 0x03) {
      ++heartbeatAnswers;
    } else if (address != 0xAF) {  // route requests are the engine's own
      ++strange;
    }
  }
};

TEST(LinkWriteOrder, ConcurrentSendersKeepTheirOrderWithHeartbeatsAndPoolingToggled) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  std::atomic<int> conn{-1};
  Sink sink;
  std::thread module([&] {
    int fd = accept(listener, nullptr, nullptr);
    timeval bound{10, 0};  // a link that never closes cannot hold the test
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    conn = fd;
    std::vector<uint8_t> pending;
    uint8_t buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      pending.insert(pending.end(), buf, buf + n);
      size_t at = 0;
      while (pending.size() - at >= 2 && pending.size() - at >= 2u + pending[at + 1]) {
        sink.take(pending[at], pending[at + 1], &pending[at + 2]);
        at += 2 + pending[at + 1];
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    close(fd);
  });

  uint32_t ref = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), ntohs(a.sin_port));
  ASSERT_NE(ref, 0u);
  for (int i = 0; i < 1000 && conn.load() < 0; ++i) usleep(1000);
  ASSERT_GE(conn.load(), 0);

  std::atomic<bool> done{false};
  // Heartbeats from the module make the engine queue answers of its own.
  std::thread heartbeats([&] {
    const uint8_t beat[4] = {0x08, 0x02, 0x00, 0x01};
    while (!done) {
      if (write(conn, beat, sizeof beat) != sizeof beat) break;
      usleep(200);
    }
  });
  std::thread toggler([&] {
    for (bool on = true; !done; on = !on) {
      aLink_EnablePooledPackets(ref, on);
      usleep(3000);
    }
    aLink_EnablePooledPackets(ref, false);
  });
  // The senders start once the engine has answered a heartbeat, so that its own
  // answers really interleave with theirs however the host schedules the threads.
  EXPECT_TRUE(tstest::WaitUntil([&] { return sink.heartbeatAnswers.load() > 0; },
                                std::chrono::seconds(10)));
  std::vector<std::thread> senders;
  std::atomic<long> failedPuts{0};
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerSender; ++i) {
        uint8_t d[5] = {static_cast<uint8_t>(t)};
        std::memcpy(d + 1, &i, 4);
        aPacket* p = aPacket_CreateWithData(kModule, 5, d);
        if (aLink_PutPacket(ref, p) != aErrNone) ++failedPuts;
        aPacket_Destroy(&p);
      }
    });
  }
  for (auto& s : senders) s.join();
  done = true;
  heartbeats.join();
  toggler.join();
  aLink_Destroy(&ref);  // drains what is queued, then closes the socket
  module.join();
  close(listener);

  EXPECT_EQ(failedPuts.load(), 0);
  EXPECT_EQ(sink.outOfOrder, 0);
  EXPECT_EQ(sink.strange, 0);
  EXPECT_EQ(sink.received, long(kSenders) * kPerSender);
  EXPECT_GT(sink.heartbeatAnswers.load(), 0);
}

uint64_t sendCalls(uint32_t ref) {
  aStreamSocketCounters c{};
  aStreamSocket_GetCounters(sGetLink(ref)->stream, &c);
  return c.sendCalls;
}

// A link over a socket to a peer of the test's own, with pooled packets on.
class PooledSocketLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(listener.port(), 0);
    ref = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), listener.port());
    ASSERT_NE(ref, 0u);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(tstest::peerRead(peer, 3), std::string("\xAF\x01\x01", 3));  // the route request
    ASSERT_EQ(aLink_EnablePooledPackets(ref, true), aErrNone);
  }
  void TearDown() override {
    if (ref) aLink_Destroy(&ref);
  }
  tstest::Listener listener;
  uint32_t ref = 0;
  int peer = -1;
};

// Over a socket the senders' packets are pooled as they are put: a full pool
// (more than 4,066 bytes) is written at once, the rest when a reader looks
// for an answer; the module gets every byte in order.
TEST_F(PooledSocketLink, PacketsGoOutInWritesOfAbout4KB) {
  const uint64_t before = sendCalls(ref);
  const auto t0 = std::chrono::steady_clock::now();
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    uint8_t data[28];
    for (int k = 0; k < 28; ++k) data[k] = static_cast<uint8_t>(i + k);
    aPacket* p = aPacket_CreateWithData(kModule, 28, data);
    ASSERT_EQ(aLink_PutPacket(ref, p), aErrNone);
    aPacket_Destroy(&p);
    expected += std::string{char(kModule), char(28)} + std::string(reinterpret_cast<char*>(data), 28);
  }
  const uint64_t afterPuts = sendCalls(ref) - before;
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(aLink_GetPacket(ref), nullptr);
  const uint64_t writes = sendCalls(ref) - before;
  EXPECT_EQ(tstest::peerRead(peer, expected.size()), expected);
  if (took < std::chrono::milliseconds(2)) {
    EXPECT_EQ(afterPuts, 1u);  // 136 packets, 4,080 bytes
    EXPECT_EQ(writes, 2u);     // the other 64
  } else {
    // Puts this slow (a loaded machine, a sanitizer) also see the pool
    // written once it is 2 ms old: at most once per 2 ms besides the two.
    EXPECT_LE(writes, 3u + static_cast<uint64_t>(took / std::chrono::milliseconds(2)));
  }
}

// A pooled packet that nobody awaits an answer to still goes out.
TEST_F(PooledSocketLink, APacketNobodyAwaitsStillGoesOut) {
  const uint8_t data[2] = {0x5F, 0x06};
  aPacket* p = aPacket_CreateWithData(kModule, 2, data);
  ASSERT_EQ(aLink_PutPacket(ref, p), aErrNone);
  aPacket_Destroy(&p);
  EXPECT_EQ(tstest::peerRead(peer, 4, 2000), std::string("\x02\x02\x5F\x06", 4));
}

}  // namespace
