// The ZeroMQ client stream and client links against a link server's side of
// the wire, played here by a ROUTER socket: frames out and in, answers routed
// to the client that asked, time-outs, a server that vanishes and comes back,
// and an interrupt passed on while CZMQ holds the signal handler.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aPacket.h"
#include "common/aStream.h"
#include "common/aStream_ZeroMQClient.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/WaitUntil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

uint64_t msSince(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// A loop-back port where nothing listens.
uint16_t sFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = kLoopback;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The server's side of the wire: a ROUTER socket on its own thread, taking
// one packet per client frame by the server's rule (2 to 30 bytes, length
// byte at most 28 and within the frame) and answering as a module would.
// Route requests are taken and never answered.
class ServerPeer {
 public:
  enum class Answer {
    Echo,        // one frame holding the request packet
    TwoPackets,  // one frame holding the request packet twice, the second's first data byte + 1
    Silent,      // nothing
  };
  struct Received {
    Bytes identity;
    Bytes frame;
  };

  explicit ServerPeer(Answer answer, uint16_t port = 0) : answer_(answer) { start(port); }
  ~ServerPeer() { stop(); }
  ServerPeer(const ServerPeer&) = delete;
  ServerPeer& operator=(const ServerPeer&) = delete;

  uint16_t port() const { return port_; }

  // Binds again (on the same port unless told otherwise) after a stop.
  void start(uint16_t port) {
    stopping_ = false;
    std::promise<int> bound;
    std::future<int> boundPort = bound.get_future();
    thread_ = std::thread([this, port, &bound] { run(port, bound); });
    int p = boundPort.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? boundPort.get() : -1;
    port_ = p > 0 ? static_cast<uint16_t>(p) : 0;
  }
  // The server vanishes: its socket is closed and its thread ends.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Frames received so far, once there are at least n (within the bound).
  std::vector<Received> waitFrames(size_t n, milliseconds bound = milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, bound, [&] { return received_.size() >= n; });
    return received_;
  }
  // Sends a frame to a client, from the peer's thread.
  void sendTo(const Bytes& identity, const Bytes& frame) {
    std::lock_guard<std::mutex> lock(m_);
    outgoing_.push_back({identity, frame});
  }

 private:
  static bool isPacket(const Bytes& f) { return f.size() >= 2 && f.size() <= 30 && f[1] <= 28 && f[1] <= f.size() - 2; }

  void answer(zsock_t* router, const Bytes& identity, const Bytes& frame) {
    if (!isPacket(frame) || answer_ == Answer::Silent) return;
    if (frame[0] == aLINK_ROUTE_ADDRESS && frame[1] == 1) return;
    Bytes packet(frame.begin(), frame.begin() + 2 + frame[1]);
    Bytes out = packet;
    if (answer_ == Answer::TwoPackets) {
      Bytes second = packet;
      if (second.size() > 2) second[2]++;
      out.insert(out.end(), second.begin(), second.end());
    }
    send(router, identity, out);
  }
  static void send(zsock_t* router, const Bytes& identity, const Bytes& frame) {
    zframe_t* id = zframe_new(identity.data(), identity.size());
    zframe_t* data = zframe_new(frame.data(), frame.size());
    zframe_send(&id, router, ZFRAME_MORE);
    zframe_send(&data, router, 0);
  }

  void run(uint16_t port, std::promise<int>& bound) {
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    int p = router ? (port ? zsock_bind(router, "tcp://127.0.0.1:%u", static_cast<unsigned>(port))
                           : zsock_bind(router, "tcp://127.0.0.1:*"))
                   : -1;
    bound.set_value(p);
    if (p <= 0) {
      zsock_destroy(&router);
      return;
    }
    zmq_pollitem_t item = {zsock_resolve(router), 0, ZMQ_POLLIN, 0};
    while (!stopping_) {
      std::deque<Received> toSend;
      {
        std::lock_guard<std::mutex> lock(m_);
        toSend.swap(outgoing_);
      }
      for (const Received& r : toSend) send(router, r.identity, r.frame);
      if (zmq_poll(&item, 1, 5) <= 0) continue;
      zmsg_t* msg = zmsg_recv(router);
      if (!msg) continue;
      zframe_t* id = zmsg_pop(msg);
      zframe_t* data = zmsg_pop(msg);
      if (id && data) {
        Received r{Bytes(zframe_data(id), zframe_data(id) + zframe_size(id)),
                   Bytes(zframe_data(data), zframe_data(data) + zframe_size(data))};
        answer(router, r.identity, r.frame);
        std::lock_guard<std::mutex> lock(m_);
        received_.push_back(r);
        cv_.notify_all();
      }
      zframe_destroy(&id);
      zframe_destroy(&data);
      zmsg_destroy(&msg);
    }
    zsock_destroy(&router);
  }

  const Answer answer_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::deque<Received> outgoing_;
};

// Reads n bytes from the stream, each get bounded by the stream's own wait.
Bytes readBytes(aStreamRef s, size_t n, milliseconds bound) {
  Bytes out;
  auto start = Clock::now();
  while (out.size() < n && Clock::now() - start < bound) {
    uint8_t b = 0;
    aErr err = aStream_Read(s, &b, 1);
    if (err == aErrNone) out.push_back(b);
    else if (err != aErrNotReady) break;
  }
  return out;
}

TEST(ZmqClientStream, WithoutAServerGetWaitsAndWritesAreTaken) {
  aStreamRef s = reinterpret_cast<aStreamRef>(0x1);
  EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);

  uint16_t port = sFreePort();
  ASSERT_NE(port, 0);
  ASSERT_EQ(aStream_CreateClient(kLoopback, port, &s), aErrNone);
  ASSERT_NE(s, nullptr);
  uint8_t byte = 0;
  auto start = Clock::now();
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
  uint64_t waited = msSince(start);
  EXPECT_GE(waited, 900u);
  EXPECT_LT(waited, 5000u);
  const uint8_t packet[2] = {0x04, 0x00};
  EXPECT_EQ(aStream_Write(s, packet, 2), aErrNone);
  EXPECT_EQ(aStream_Write(s, packet, 1), aErrUnimplemented);
  start = Clock::now();
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  EXPECT_EQ(s, nullptr);
  EXPECT_LT(msSince(start), 3000u);
}

TEST(ZmqClientStream, WritesAreOneFrameEachAndServerFramesAreReadInOrder) {
  ServerPeer peer(ServerPeer::Answer::Silent);
  ASSERT_NE(peer.port(), 0);
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateClient(kLoopback, peer.port(), &s), aErrNone);

  // A single byte is never a packet and is not sent.
  const uint8_t lone = 0x06;
  EXPECT_EQ(aStream_Write(s, &lone, 1), aErrUnimplemented);
  const Bytes small{0x04, 0x00};
  Bytes full{0x04, 28};
  for (uint8_t i = 0; i < 28; ++i) full.push_back(i);
  ASSERT_EQ(aStream_Write(s, small.data(), small.size()), aErrNone);
  ASSERT_EQ(aStream_Write(s, full.data(), full.size()), aErrNone);
  auto got = peer.waitFrames(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].frame, small);
  EXPECT_EQ(got[1].frame, full);
  EXPECT_EQ(got[0].identity, got[1].identity);

  // Two 30-byte packets in one frame come out as 60 bytes, in order; an
  // empty frame carries nothing, and the frame after it comes whole.
  Bytes two = full;
  two.insert(two.end(), full.begin(), full.end());
  two[32] = 0x08;
  peer.sendTo(got[0].identity, two);
  EXPECT_EQ(readBytes(s, 60, milliseconds(5000)), two);
  peer.sendTo(got[0].identity, {});
  peer.sendTo(got[0].identity, {0x0A, 0x01, 0x55});
  EXPECT_EQ(readBytes(s, 3, milliseconds(5000)), (Bytes{0x0A, 0x01, 0x55}));
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// A filter for the answers to one request: the first data byte.
uint8_t sMarked(const aPacket* p, const void* marker) {
  return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(marker);
}

aErr sRequest(uint32_t link, uint8_t marker) {
  const uint8_t data[3] = {marker, 0x48, 0x20};
  aPacket* p = aPacket_CreateWithData(0x04, 3, data);
  aErr err = aLink_PutPacket(link, p);
  aPacket_Destroy(&p);
  return err;
}

TEST(ZmqClientLink, EachClientLinkGetsOnlyTheAnswersToItsOwnRequests) {
  ServerPeer peer(ServerPeer::Answer::Echo);
  ASSERT_NE(peer.port(), 0);
  uint32_t first = aLink_CreateClient(kLoopback, peer.port(), 0);
  uint32_t second = aLink_CreateClient(kLoopback, peer.port(), 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);  // a new client link every time: its own entry and stream
  EXPECT_EQ(aLink_GetStatus(first), aLINK_RUNNING);  // no synchronisation with the module

  // Each started link asked for its route, one frame each, from two clients.
  auto routes = peer.waitFrames(2);
  ASSERT_EQ(routes.size(), 2u);
  for (const auto& r : routes) EXPECT_EQ(r.frame, (Bytes{0xAF, 0x01, 0x01}));
  EXPECT_NE(routes[0].identity, routes[1].identity);

  const uint8_t a = 0x11, b = 0x22;
  ASSERT_EQ(sRequest(first, a), aErrNone);
  ASSERT_EQ(sRequest(second, b), aErrNone);
  aPacket* answerA = aLink_AwaitFirst(first, sMarked, &a, 5000);
  aPacket* answerB = aLink_AwaitFirst(second, sMarked, &b, 5000);
  ASSERT_NE(answerA, nullptr);
  ASSERT_NE(answerB, nullptr);
  EXPECT_EQ(answerA->address, 0x04);
  EXPECT_EQ(answerA->dataSize, 3);
  aPacket_Destroy(&answerA);
  aPacket_Destroy(&answerB);
  // Nothing of the other's came along.
  EXPECT_EQ(aLink_AwaitPacket(first, 300), nullptr);
  EXPECT_EQ(aLink_GetPacket(second), nullptr);

  // Sharing an existing client link: one more holder, the same link.
  uint32_t shared = aLink_CreateClient(kLoopback, peer.port(), first);
  EXPECT_EQ(shared, first);
  EXPECT_EQ(aLink_Destroy(&shared), aErrNone);
  EXPECT_EQ(aLink_GetStatus(first), aLINK_RUNNING);
  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_GetStatus(first), aLINK_NOSTREAM);
}

TEST(ZmqClientLink, AnswersComeAsTheServerFramesThem) {
  struct Case {
    ServerPeer::Answer answer;
    std::vector<uint8_t> markers;  // first data bytes of the packets that arrive, in order
  };
  const Case cases[] = {
      {ServerPeer::Answer::Echo, {0x31}},
      {ServerPeer::Answer::TwoPackets, {0x31, 0x32}},  // two packets in one frame
      {ServerPeer::Answer::Silent, {}},                // the request times out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    ServerPeer peer(c.answer);
    ASSERT_NE(peer.port(), 0);
    uint32_t link = aLink_CreateClient(kLoopback, peer.port(), 0);
    ASSERT_NE(link, 0u);
    ASSERT_EQ(sRequest(link, 0x31), aErrNone);
    std::vector<uint8_t> seen;
    while (aPacket* p = aLink_AwaitPacket(link, seen.size() < c.markers.size() ? 5000 : 1000)) {
      seen.push_back(p->data[0]);
      aPacket_Destroy(&p);
    }
    EXPECT_EQ(seen, c.markers);
    // The request itself reached the server as one frame after the route request.
    auto got = peer.waitFrames(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].frame, (Bytes{0x04, 0x03, 0x31, 0x48, 0x20}));
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  }
}

TEST(ZmqClientLink, AServerThatVanishesGivesTimeOutsAndIsFoundAgainWhenBack) {
  // The server comes back on the port it had. On the shared loopback another
  // test, or the client's own reconnect (its source port drawn from the
  // ephemeral range), may take that port meanwhile; in a namespace of its
  // own, a port below the ephemeral range is this test's alone.
  TS_IN_PRIVATE_NETNS();
  constexpr uint16_t kPort = 7311;
  auto peer = std::make_unique<ServerPeer>(ServerPeer::Answer::Echo, kPort);
  const uint16_t port = peer->port();
  ASSERT_EQ(port, kPort);
  uint32_t link = aLink_CreateClient(kLoopback, port, 0);
  ASSERT_NE(link, 0u);
  uint8_t marker = 0x40;
  ASSERT_EQ(sRequest(link, marker), aErrNone);
  aPacket* p = aLink_AwaitFirst(link, sMarked, &marker, 5000);
  ASSERT_NE(p, nullptr);
  aPacket_Destroy(&p);

  peer.reset();  // the server is gone
  marker = 0x41;
  auto start = Clock::now();
  ASSERT_EQ(sRequest(link, marker), aErrNone);
  EXPECT_EQ(aLink_AwaitFirst(link, sMarked, &marker, 2000), nullptr);
  EXPECT_LT(msSince(start), 4000u);
  EXPECT_EQ(aLink_GetStatus(link), aLINK_RUNNING);

  // Back on the same port: the connection is made again in the background,
  // and the link is answered again without any action of its own.
  peer = std::make_unique<ServerPeer>(ServerPeer::Answer::Echo, port);
  ASSERT_EQ(peer->port(), port);
  bool answered = false;
  for (uint8_t m = 0x50; m < 0x60 && !answered; ++m) {
    ASSERT_EQ(sRequest(link, m), aErrNone);
    p = aLink_AwaitFirst(link, sMarked, &m, 1000);
    answered = p != nullptr;
    aPacket_Destroy(&p);
  }
  EXPECT_TRUE(answered);

  // A reset makes a new client stream to the same server.
  EXPECT_EQ(aLink_Reset(link), aErrNone);
  marker = 0x70;
  ASSERT_EQ(sRequest(link, marker), aErrNone);
  p = aLink_AwaitFirst(link, sMarked, &marker, 5000);
  EXPECT_NE(p, nullptr);
  aPacket_Destroy(&p);

  // Destroying the link while its server is gone takes bounded time.
  peer.reset();
  start = Clock::now();
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  EXPECT_LT(msSince(start), 5000u);
}

// Started with this variable set, the program only makes a client stream,
// says so, and waits to be interrupted (exit 3 if nothing ends it in time).
constexpr const char* kInterruptProbe = "TS_ZMQ_CLIENT_INTERRUPT_PROBE";
const int kInterruptProbeRun = [] {
  if (std::getenv(kInterruptProbe) == nullptr) return 0;
  aStreamRef s = nullptr;
  if (aStream_CreateClient(kLoopback, static_cast<uint16_t>(std::atoi(std::getenv(kInterruptProbe))), &s) != aErrNone)
    _exit(2);
  std::printf("ready\n");
  std::fflush(stdout);
  for (int i = 0; i < 200; ++i) usleep(50 * 1000);
  _exit(3);
}();

TEST(ZmqClientStream, AnInterruptEndsTheProcessWhileAStreamExists) {
  uint16_t port = sFreePort();
  ASSERT_NE(port, 0);
  tstest::RunOptions opts;
  opts.env = {std::string(kInterruptProbe) + "=" + std::to_string(port)};
  tstest::Background child({"/proc/self/exe"}, opts);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.waitForOutput("ready", milliseconds(10000))) << child.err();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(milliseconds(5000)), 128 + SIGINT) << child.err();
}

}  // namespace
