// Two client links of the library sharing one module through a link server
// made by aLink_CreateServer, with tessarion-sim on a pseudo-terminal as the
// module. The server claims a multicast slot, so the test runs inside a
// private network namespace.
#include <czmq.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include <arpa/inet.h>
#include <signal.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/discover.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/TessarionSim.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;

namespace {

uint8_t echoMatch(const aPacket* p, const void* ref) {
  return p->dataSize == 2 && p->data[0] == 0x17 && p->data[1] == *static_cast<const uint8_t*>(ref);
}

uint8_t anyEcho(const aPacket* p, const void*) { return p->dataSize == 2 && p->data[0] == 0x17; }

bool sendEcho(uint32_t ref, uint8_t value) {
  const uint8_t data[2] = {0x17, value};
  aPacket* p = aPacket_CreateWithData(0x02, 2, data);
  aErr put = aLink_PutPacket(ref, p);
  aPacket_Destroy(&p);
  return put == aErrNone;
}

bool awaitEcho(uint32_t ref, uint8_t value, uint64_t ms = 10000) {
  aPacket* answer = aLink_AwaitFirst(ref, echoMatch, &value, ms);
  bool ok = answer != nullptr;
  aPacket_Destroy(&answer);
  return ok;
}

// Threads of this process now.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

bool collect(const linkSpec* spec, bool* accepted, void* reference) {
  static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
  *accepted = true;
  return true;
}

// A module on a pseudo-terminal only, without heartbeats, for the tool.
tstest::SimOptions toolModule(const std::string& serial) {
  tstest::SimOptions o;
  o.tcp = false;
  o.pty = true;
  o.args = {"--serial", serial, "--heartbeat-ms", "0"};
  return o;
}

}  // namespace

TEST(ServerLink, TwoClientLinksShareOneModuleEachWithItsOwnAnswers) {
  TS_IN_PRIVATE_NETNS();
  tstest::SimOptions o;
  o.tcp = false;
  o.pty = true;
  o.args = {"--serial", "5E00C11E", "--model", "11", "--heartbeat-ms", "200"};
  tstest::TessarionSim sim(o);
  ASSERT_TRUE(sim.ready()) << sim.out();
  const uint32_t loopback = tstest::TessarionSim::loopback();
  uint16_t port = 0;
  uint32_t iface = loopback;

  // Nothing to serve until a link to the module is open.
  EXPECT_EQ(aLink_CreateServer(0x5E00C11E, &port, &iface, true), 0u);
  EXPECT_EQ(aLink_CreateServer(0x5E00C11E, nullptr, &iface, true), 0u);
  uint32_t module = aLink_CreateSerial(0x5E00C11E, sim.ptyPath().c_str(), 115200);
  ASSERT_NE(module, 0u);
  ASSERT_EQ(aLink_Sync(module), aErrNone);

  uint32_t first = aLink_CreateServer(0x5E00C11E, &port, &iface, true);
  ASSERT_NE(first, 0u) << sim.out();
  EXPECT_NE(port, 0);
  EXPECT_EQ(iface, loopback);
  // A module already served is not served twice.
  uint16_t port2 = 0;
  uint32_t iface2 = loopback;
  EXPECT_EQ(aLink_CreateServer(0x5E00C11E, &port2, &iface2, true), 0u);
  uint32_t second = aLink_CreateClient(iface, port, 0);
  ASSERT_NE(second, 0u);

  // Each link gets the answers to its own requests, and only those.
  for (uint8_t round = 0; round < 5; ++round) {
    const uint8_t a = static_cast<uint8_t>(0x10 + round), b = static_cast<uint8_t>(0x20 + round);
    ASSERT_TRUE(sendEcho(first, a));
    ASSERT_TRUE(sendEcho(second, b));
    EXPECT_TRUE(awaitEcho(first, a)) << int(round);
    EXPECT_TRUE(awaitEcho(second, b)) << int(round);
  }
  aPacket* stray = aLink_AwaitFirst(first, anyEcho, nullptr, 300);
  EXPECT_EQ(stray, nullptr);
  aPacket_Destroy(&stray);
  stray = aLink_GetFirst(second, anyEcho, nullptr);
  EXPECT_EQ(stray, nullptr);
  aPacket_Destroy(&stray);
  // The client links' route requests never reached the module.
  EXPECT_EQ(sim.count("route 1"), 1u) << sim.out();

  // The server learnt the module's model through its first client link.
  std::vector<linkSpec> found;
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &found, loopback), 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serialNumber, 0x5E00C11Eu);
  EXPECT_EQ(found[0].model, 11u);
  EXPECT_EQ(found[0].port, port);

  // The server link holds the module's link: it stays after the serial
  // holder lets go, and goes, with its server, after the server link.
  EXPECT_EQ(aLink_Destroy(&module), aErrNone);
  ASSERT_TRUE(sendEcho(second, 0x33));
  EXPECT_TRUE(awaitEcho(second, 0x33));
  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
  EXPECT_EQ(sim.count("route 0"), 1u) << "the module's link released its route when it stopped\n" << sim.out();
  // With the server gone, the other client's request goes unanswered, and
  // its wait ends at its bound.
  auto start = std::chrono::steady_clock::now();
  sendEcho(second, 0x34);
  EXPECT_FALSE(awaitEcho(second, 0x34, 1500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  found.clear();
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &found, loopback), 0);
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
}

// Threads that ask to serve one module at the same moment get one server
// between them; the others are refused and leave nothing behind.
TEST(ServerLink, ThreadsServingOneModuleAtOnceGetOneServer) {
  TS_IN_PRIVATE_NETNS();
  tstest::SimOptions o;
  o.tcp = false;
  o.pty = true;
  o.args = {"--serial", "5E00C12E", "--heartbeat-ms", "0"};
  tstest::TessarionSim sim(o);
  ASSERT_TRUE(sim.ready()) << sim.out();
  // ZeroMQ's own threads come with the first socket and live on.
  zsys_init();
  zsock_t* first = zsock_new(ZMQ_DEALER);
  zsock_destroy(&first);
  const size_t before = threadCount();
  constexpr int kThreads = 6;
  for (int round = 0; round < 8; ++round) {
    // The module's serial line, as link-server opens it; the server goes
    // with its last holder.
    uint32_t module = aLink_CreateSerial(0x5E00C12E, sim.ptyPath().c_str(), 115200);
    ASSERT_NE(module, 0u);
    ASSERT_EQ(aLink_Sync(module), aErrNone);
    uint32_t served[kThreads] = {};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        uint16_t port = 0;
        uint32_t iface = tstest::TessarionSim::loopback();
        start.arrive_and_wait();
        served[i] = aLink_CreateServer(0x5E00C12E, &port, &iface, true);
      });
    }
    for (std::thread& t : threads) t.join();
    int servers = 0;
    for (uint32_t ref : served) {
      if (!ref) continue;
      ++servers;
      const uint8_t value = static_cast<uint8_t>(0x40 + round);
      EXPECT_TRUE(sendEcho(ref, value));
      EXPECT_TRUE(awaitEcho(ref, value)) << "round " << round;
    }
    EXPECT_EQ(servers, 1) << "round " << round;
    for (uint32_t& ref : served)
      if (ref) aLink_Destroy(&ref);
    EXPECT_EQ(aLink_Destroy(&module), aErrNone);
    EXPECT_TRUE(tstest::WaitUntil([&] { return threadCount() == before; }, 5000ms))
        << "round " << round << ": " << threadCount() << " threads, " << before << " before";
  }
}

TEST(LinkServerTool, ServesASimulatedModuleUntilTold) {
  TS_IN_PRIVATE_NETNS();
  tstest::TessarionSim sim(toolModule("5E007001"));
  ASSERT_TRUE(sim.ready()) << sim.out();
  tstest::Background server({tstest::binPath("link-server"), "--serial", "5E007001", "--pty", sim.ptyPath()});
  ASSERT_TRUE(server.waitForOutput("serving module 5E007001 on 127.0.0.1 port ", 10s)) << server.out() << server.err();
  unsigned port = 0;
  std::string out = server.out();
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("port ") + 5, "%u", &port), 1);

  void* context = zmq_ctx_new();
  void* dealer = zmq_socket(context, ZMQ_DEALER);
  int linger = 0;
  zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
  ASSERT_EQ(zmq_connect(dealer, ("tcp://127.0.0.1:" + std::to_string(port)).c_str()), 0);
  const uint8_t request[4] = {0x02, 0x02, 0x17, 0x4C};
  EXPECT_EQ(zmq_send(dealer, request, sizeof request, 0), 4);
  zmq_pollitem_t item{dealer, 0, ZMQ_POLLIN, 0};
  uint8_t answer[64] = {};
  int got = zmq_poll(&item, 1, 10000) == 1 ? zmq_recv(dealer, answer, sizeof answer, 0) : -1;
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::memcmp(answer, request, 4), 0);
  zmq_close(dealer);
  zmq_ctx_term(context);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), 0) << server.out() << server.err();
  EXPECT_NE(server.out().find("stopping"), std::string::npos);
  EXPECT_EQ(sim.count("route 0"), 1u) << "the module's link was released\n" << sim.out();
}

// UPDATER_TRACE opens the library's trace in the tool as in the updater: the
// link lines go to standard error, the readiness line alone to standard
// output.
TEST(LinkServerTool, TraceSwitchOpensTheLibraryTrace) {
  TS_IN_PRIVATE_NETNS();
  tstest::TessarionSim sim(toolModule("5E007002"));
  ASSERT_TRUE(sim.ready()) << sim.out();
  tstest::RunOptions traced;
  traced.env = {"UPDATER_TRACE=0x0001"};
  tstest::Background server({tstest::binPath("link-server"), "--serial", "5E007002", "--pty", sim.ptyPath()}, traced);
  ASSERT_TRUE(server.waitForOutput("serving module 5E007002 on 127.0.0.1 port ", 10s)) << server.out() << server.err();
  EXPECT_TRUE(server.waitForOutput("synchronised with module", 10s, true)) << server.err();
  EXPECT_NE(server.err().find("link table: created"), std::string::npos) << server.err();
  EXPECT_EQ(server.out().find("link "), std::string::npos) << server.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), 0) << server.out() << server.err();
}
