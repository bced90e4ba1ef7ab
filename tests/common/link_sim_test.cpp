// The link engine against tessarion-sim, over TCP loopback and over a
// pseudo-terminal as a serial port: the library's and the simulator's sides
// of the wire protocol are written independently and must agree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/aLink.h"
#include "common/aLinkManagerInternal.h"
#include "support/TessarionSim.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;

namespace {

enum class Transport { Tcp, Serial };

// Turns each instantiation's parameter into the "Tcp" or "Serial" suffix of the generated test
// names.
std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Tcp ? "Tcp" : "Serial";
}

// Polls aLink_GetStatus through WaitUntil until it equals status or the timeout passes; the result
// says whether the status was reached.
bool waitStatus(uint32_t ref, uint32_t status, std::chrono::milliseconds timeout) {
  return tstest::WaitUntil([&] { return aLink_GetStatus(ref) == status; }, timeout);
}

// Match predicate for aLink_AwaitFirst, with ref pointing at one byte: for example, ref pointing
// at 7 accepts only a two-byte packet 0x17 0x07, so an answer to a different echo value is left
// alone.
uint8_t echoMatch(const aPacket* p, const void* ref) {
  return p->dataSize == 2 && p->data[0] == 0x17 && p->data[1] == *static_cast<const uint8_t*>(ref);
}

// Sends an echo request and waits for its answer.
bool echo(uint32_t ref, uint8_t value, uint64_t ms = 2000) {
  // The first byte selects the echo request and the second is the value the answer must carry
  // back, which lets echoMatch pair each answer with its request.
  const uint8_t data[2] = {0x17, value};
  aPacket* p = aPacket_CreateWithData(0x02, 2, data);
  aErr put = aLink_PutPacket(ref, p);
  // The request packet is destroyed before the put result is checked, so the early return below
  // leaves nothing behind.
  aPacket_Destroy(&p);
  if (put != aErrNone) return false;
  // Returns nullptr if no matching answer arrives within ms milliseconds.
  aPacket* answer = aLink_AwaitFirst(ref, echoMatch, &value, ms);
  // The result is taken before the answer is destroyed.
  bool ok = answer != nullptr;
  aPacket_Destroy(&answer);
  return ok;
}

// Each test starts its own simulator with start(), keeps the link it creates in ref, and leaves
// TearDown to destroy whatever link is still open.
class LinkOverSim : public ::testing::TestWithParam<Transport> {
 protected:
  // Starts the simulator for this transport with the extra arguments.
  void start(std::vector<std::string> args = {"--heartbeat-ms", "0"}) {
    // The default arguments set a heartbeat interval of 0; the heartbeat tests pass 40 instead.
    // Model 9 and serial 00C0FFEE are always appended, matching the model checked in the first
    // test and the serial number create() passes for a serial link.
    tstest::SimOptions o;
    o.tcp = GetParam() == Transport::Tcp;
    o.pty = GetParam() == Transport::Serial;
    o.args = std::move(args);
    o.args.insert(o.args.end(), {"--model", "9", "--serial", "00C0FFEE"});
    sim = std::make_unique<tstest::TessarionSim>(o);
    ASSERT_TRUE(sim->ready()) << sim->out();
  }
  uint32_t create() {
    if (GetParam() == Transport::Tcp) return aLink_CreateTCPIP(tstest::TessarionSim::loopback(), sim->tcpPort());
    // 0x00C0FFEE is the serial number given to the simulator; the tests treat a return of 0 as
    // failure to open.
    return aLink_CreateSerial(0x00C0FFEE, sim->ptyPath().c_str(), 115200);
  }
  void TearDown() override {
    // A shared link needs one destroy per create, so destroys repeat until the link reports no
    // stream. The copy r is needed because aLink_Destroy zeroes the variable it is given, while
    // ref is still read by the loop condition.
    while (ref && aLink_GetStatus(ref) != aLINK_NOSTREAM) {
      uint32_t r = ref;
      aLink_Destroy(&r);
    }
  }
  // Suffix the simulator uses in its "connected ..." log lines.
  const char* kind() const { return GetParam() == Transport::Tcp ? "tcp" : "pty"; }

  // Held by pointer so that a test can stop and replace the simulator between cases.
  std::unique_ptr<tstest::TessarionSim> sim;
  uint32_t ref = 0;
};

}  // namespace

TEST_P(LinkOverSim, SynchronisesAndAnswersQueries) {
  start();
  ref = create();
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(aLink_Sync(ref), aErrNone) << sim->out();
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_RUNNING);
  // Reads the link's internal state through the manager's lookup table to check the address the
  // sync settled on.
  EXPECT_EQ(sLookupEntryByID(ref)->link->in.syncAddress.load(), 0x02);
  uint8_t address = 0, model = 0;
  EXPECT_EQ(_aLink_GetModuleAddress(ref, &address), aErrNone);
  EXPECT_EQ(address, 0x02);
  EXPECT_EQ(_aLink_GetModel(ref, address, &model), aErrNone);
  EXPECT_EQ(model, 9);
  // Values 0 to 19 each make a separate request and answer round.
  for (uint8_t i = 0; i < 20; ++i) EXPECT_TRUE(echo(ref, i)) << int(i);
}

TEST_P(LinkOverSim, MismatchedSyncAnswersNeverSynchronise) {
  start({"--sync-mismatch", "--heartbeat-ms", "0"});
  ref = create();
  ASSERT_NE(ref, 0u);
  // With mismatched sync answers the sync call gives up with aErrNotReady, but the link keeps
  // trying rather than stopping.
  EXPECT_EQ(aLink_Sync(ref), aErrNotReady);
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_SYNCING);
  // Once the module answers properly, the link comes back by itself.
  EXPECT_EQ(sim->control("mismatch off"), "ok");
  // No further sync call is made here; the link must reach running on its own within 2 s.
  EXPECT_TRUE(waitStatus(ref, aLINK_RUNNING, 2s));
  EXPECT_TRUE(echo(ref, 1));
}

TEST_P(LinkOverSim, SyncAnswersThatDoNotPairUpKeepTheLinkSynchronising) {
  struct Case {
    const char* fault;  // how the module answers the sync packets
    const char* off;
  } cases[] = {
      {"--sync-mismatch", "mismatch off"},   // A 00 from alternating addresses
      {"--odd-address", "odd-address off"},  // an odd address byte
  };
  // Each case gets a fresh simulator and link, and both are released at the end of the iteration.
  for (const Case& c : cases) {
    start({c.fault, "--heartbeat-ms", "0"});
    ref = create();
    ASSERT_NE(ref, 0u) << c.fault;
    // A byte out of step makes the running link synchronise.
    EXPECT_EQ(sim->control("odd"), "ok");
    ASSERT_TRUE(waitStatus(ref, aLINK_SYNCING, 2s)) << c.fault;
    // Twelve more sync queries show that the link keeps starting new rounds instead of giving up,
    // and the status check after them shows that none of those rounds completed.
    size_t before = sim->count("sync query");
    // Round after round is answered, and none completes.
    ASSERT_TRUE(sim->waitForCount("sync query", before + 12, 2s)) << c.fault << "\n" << sim->out();
    EXPECT_EQ(aLink_GetStatus(ref), aLINK_SYNCING) << c.fault;
    EXPECT_EQ(sim->control(c.off), "ok");
    EXPECT_TRUE(waitStatus(ref, aLINK_RUNNING, 2s)) << c.fault;
    EXPECT_TRUE(echo(ref, 1)) << c.fault;
    // Destroy sets ref to 0, so TearDown has nothing left to do for this case.
    EXPECT_EQ(aLink_Destroy(&ref), aErrNone);
    // The old simulator is ended here, before start() builds the next one.
    sim.reset();
  }
}

TEST_P(LinkOverSim, ResynchronisesAfterGarbage) {
  start();
  ref = create();
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(aLink_Sync(ref), aErrNone);
  size_t before = sim->count("sync query");
  for (const char* fault : {"garbage 5", "odd"}) {
    EXPECT_EQ(sim->control(fault), "ok");
    // Each fault must provoke at least six new sync queries; before is refreshed afterwards so
    // that the second fault is counted from its own starting point.
    ASSERT_TRUE(sim->waitForCount("sync query", before + 6, 2s)) << fault << "\n" << sim->out();
    before = sim->count("sync query");
    EXPECT_TRUE(waitStatus(ref, aLINK_RUNNING, 2s)) << fault;
    // Late sync answers are ordinary packets; they do not disturb requests.
    EXPECT_TRUE(echo(ref, 7)) << fault;
  }
}

TEST_P(LinkOverSim, AnswersHeartbeatsWithoutQueueingThem) {
  start({"--heartbeat-ms", "40"});
  ref = create();
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(aLink_Sync(ref), aErrNone);
  // The simulator logs how the link answered its heartbeats: three good answers are required, and
  // the next check requires that none were bad.
  ASSERT_TRUE(sim->waitForCount("heartbeat answer ok", 3, 3s)) << sim->out();
  EXPECT_EQ(sim->count("heartbeat answer bad"), 0u);
  // An empty queue shows that the heartbeats were answered without being handed to the user.
  EXPECT_EQ(aLink_GetPacket(ref), nullptr);
}

namespace {
// Counts every packet offered to the filter below; the test resets it before installing the
// filter.
std::atomic<int> gSeen{0};
uint8_t consumeEverything(const aPacket*, const void*) {
  ++gSeen;
  // Claiming every packet also swallows echo answers and heartbeats, which is what the test below
  // checks.
  return 1;
}
}  // namespace

TEST_P(LinkOverSim, UserFilterConsumingEverythingStarvesHeartbeats) {
  start({"--heartbeat-ms", "40"});
  ref = create();
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(aLink_Sync(ref), aErrNone);
  gSeen = 0;
  ASSERT_EQ(aLink_InstallUserPacketFilter(ref, consumeEverything, nullptr), aErrNone);
  size_t missed = sim->count("heartbeat missed");
  // The echo answer is consumed by the filter, so this request times out after 300 ms.
  EXPECT_FALSE(echo(ref, 3, 300));
  EXPECT_TRUE(sim->waitForCount("heartbeat missed", missed + 2, 3s)) << sim->out();
  EXPECT_GE(gSeen.load(), 3);
  // Installing a null filter removes it, and echoes get through again.
  ASSERT_EQ(aLink_InstallUserPacketFilter(ref, nullptr, nullptr), aErrNone);
  EXPECT_TRUE(echo(ref, 4));
}

TEST_P(LinkOverSim, StartRequestsTheRouteAndStopReleasesIt) {
  start();
  ref = create();
  ASSERT_NE(ref, 0u);
  // The route is requested on creation alone, without a sync call.
  ASSERT_TRUE(sim->waitForCount("route 1", 1, 2s)) << sim->out();
  EXPECT_EQ(aLink_Destroy(&ref), aErrNone);
  ASSERT_TRUE(sim->waitForCount("route 0", 1, 2s)) << sim->out();
  if (GetParam() == Transport::Tcp) {
    // The release arrives before the connection closes.
    ASSERT_TRUE(sim->waitForCount("disconnected tcp", 1, 2s)) << sim->out();
    // On TCP the release must be logged before the disconnect, and the route must not be dropped
    // by the connection closing.
    EXPECT_LT(sim->lineOf("route 0"), sim->lineOf("disconnected tcp"));
    EXPECT_EQ(sim->count("route dropped"), 0u);
  }
}

TEST_P(LinkOverSim, SharedLinkNeedsTwoDestroys) {
  start();
  ref = create();
  ASSERT_NE(ref, 0u);
  uint32_t second = create();
  // A second create with the same parameters hands back the existing link rather than opening
  // another.
  EXPECT_EQ(second, ref);
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_RUNNING);
  EXPECT_TRUE(echo(ref, 5));
  // The first destroy only drops one share: the link keeps running and the route is not released.
  EXPECT_EQ(sim->count("route 0"), 0u);
  // A copy is destroyed because aLink_Destroy zeroes its argument, and ref is still needed for the
  // status query.
  uint32_t last = ref;
  EXPECT_EQ(aLink_Destroy(&last), aErrNone);
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_NOSTREAM);
  EXPECT_TRUE(sim->waitForCount("route 0", 1, 2s));
  // Set to 0 so that TearDown does not destroy the link again.
  ref = 0;
}

TEST_P(LinkOverSim, ResetReachesARestartedModule) {
  start();
  ref = create();
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(aLink_Sync(ref), aErrNone);
  ASSERT_TRUE(echo(ref, 1));
  // The simulator goes away for 500 ms and comes back.
  EXPECT_EQ(sim->control("restart 500"), "ok");
  std::string connected = std::string("connected ") + kind();
  auto t0 = std::chrono::steady_clock::now();
  if (GetParam() == Transport::Tcp) {
    // A new connection once the module listens again.
    EXPECT_EQ(aLink_Reset(ref), aErrNone) << sim->out();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  } else {
    // A serial line is not reopened: the reset is refused at once and the
    // link runs on over the same line, which the module finds again.
    EXPECT_EQ(aLink_Reset(ref), aErrParam);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // The second "connected pty" line shows that the restarted module picked up the same line
    // again.
    ASSERT_TRUE(sim->waitForCount(connected, 2, 3s)) << sim->out();
  }
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_RUNNING);
  EXPECT_EQ(aLink_Sync(ref), aErrNone) << sim->out();
  EXPECT_TRUE(echo(ref, 2)) << sim->out();
  // Both transports must end with at least two connections logged: the first and the one after the
  // restart.
  EXPECT_GE(sim->count(connected), 2u);
}

TEST_P(LinkOverSim, CarriesOnAfterTheModuleDropsTheConnection) {
  start();
  ref = create();
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(aLink_Sync(ref), aErrNone);
  ASSERT_TRUE(echo(ref, 1));
  EXPECT_EQ(sim->control("drop"), "ok");
  // The stream finds its way back by itself (TCP reconnects; a serial line
  // stays open); a request or two may be lost on the way.
  bool back = false;
  // Up to ten tries, resyncing whenever the link is not running. Each try uses its own value, 10 +
  // i (the fourth try sends 13), so a late answer to an earlier try cannot satisfy a later one.
  for (int i = 0; i < 10 && !back; ++i) {
    if (aLink_GetStatus(ref) != aLINK_RUNNING) aLink_Sync(ref);
    back = echo(ref, static_cast<uint8_t>(10 + i), 250);
  }
  EXPECT_TRUE(back) << sim->out();
}

TEST_P(LinkOverSim, PooledPacketsReachTheModule) {
  start();
  ref = create();
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(aLink_Sync(ref), aErrNone);
  ASSERT_EQ(aLink_EnablePooledPackets(ref, true), aErrNone);
  // All 100 requests are put before any answer is awaited, so many packets are in flight at once.
  for (uint8_t i = 0; i < 100; ++i) {
    const uint8_t data[2] = {0x17, i};
    aPacket* p = aPacket_CreateWithData(0x02, 2, data);
    aLink_PutPacket(ref, p);
    aPacket_Destroy(&p);
  }
  for (uint8_t i = 0; i < 100; ++i) {
    // Each wait matches on its own value, so answers are taken out by value rather than by arrival
    // order.
    aPacket* answer = aLink_AwaitFirst(ref, echoMatch, &i, 2000);
    ASSERT_NE(answer, nullptr) << int(i);
    aPacket_Destroy(&answer);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkOverSim, ::testing::Values(Transport::Tcp, Transport::Serial),
                         transportName);

TEST(LinkCreators, RefuseWhatCannotBeOpened) {
  tstest::TempDir dir;
  // A missing path, /dev/null at a baud rate of 12345, and a null path must each return 0.
  EXPECT_EQ(aLink_CreateSerial(1, dir.file("no-such-port").c_str(), 115200), 0u);
  EXPECT_EQ(aLink_CreateSerial(1, "/dev/null", 12345), 0u);
  EXPECT_EQ(aLink_CreateSerial(1, nullptr, 115200), 0u);
  // Nothing listens on a port just released.
  tstest::SimOptions o;
  tstest::TessarionSim sim(o);
  ASSERT_TRUE(sim.ready());
  uint16_t port = sim.tcpPort();
  // The port is read while the simulator listens and then closed by stopping the process, so
  // nothing answers on it.
  sim.process().stop();
  EXPECT_EQ(aLink_CreateTCPIP(tstest::TessarionSim::loopback(), port), 0u);
}

TEST(LinkCreators, TcpLinksAreSharedOnlyForTheSameAddressAndPort) {
  tstest::TessarionSim a, b;
  ASSERT_TRUE(a.ready() && b.ready());
  uint32_t ra = aLink_CreateTCPIP(tstest::TessarionSim::loopback(), a.tcpPort());
  uint32_t rb = aLink_CreateTCPIP(tstest::TessarionSim::loopback(), b.tcpPort());
  ASSERT_NE(ra, 0u);
  ASSERT_NE(rb, 0u);
  // Different ports give different links, and each simulator sees its own route request.
  EXPECT_NE(ra, rb);
  EXPECT_TRUE(a.waitForCount("route 1", 1, 2s));
  EXPECT_TRUE(b.waitForCount("route 1", 1, 2s));
  aLink_Destroy(&ra);
  aLink_Destroy(&rb);
}

TEST(LinkReset, AModuleThatStaysAwayLeavesTheLinkWithoutAStreamUntilALaterReset) {
  tstest::SimOptions o;
  o.args = {"--heartbeat-ms", "0"};
  tstest::TessarionSim sim(o);
  ASSERT_TRUE(sim.ready()) << sim.out();
  uint32_t ref = aLink_CreateTCPIP(tstest::TessarionSim::loopback(), sim.tcpPort());
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(aLink_Sync(ref), aErrNone);
  // Away for longer than the 20 tries, 100 ms apart, of a reset.
  EXPECT_EQ(sim.control("restart 3200"), "ok");
  // The reset gives up while the module is still away, leaving the link with no stream.
  EXPECT_NE(aLink_Reset(ref), aErrNone);
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_NOSTREAM);
  EXPECT_EQ(aLink_Start(ref), aErrParam) << "no stream to start on";
  EXPECT_EQ(aLink_AwaitPacket(ref, 0), nullptr);
  auto t0 = std::chrono::steady_clock::now();
  // A waiter on a link without a stream must return at once rather than run out its 1000 ms.
  EXPECT_EQ(aLink_AwaitFirst(ref, echoMatch, nullptr, 1000), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms) << "a waiter on a dead link fails at once";
  ASSERT_TRUE(sim.waitForCount("listening again", 1, 3s)) << sim.out();
  // A new creator is not handed the dead link: it makes one of its own.
  uint32_t fresh = aLink_CreateTCPIP(tstest::TessarionSim::loopback(), sim.tcpPort());
  EXPECT_NE(fresh, 0u);
  EXPECT_NE(fresh, ref);
  EXPECT_EQ(aLink_GetStatus(fresh), aLINK_RUNNING);
  // Destroyed only when it is a different link, so that the original ref is not destroyed by
  // accident.
  if (fresh != ref) aLink_Destroy(&fresh);
  // A later reset on the original link succeeds once the module listens again.
  EXPECT_EQ(aLink_Reset(ref), aErrNone) << sim.out();
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_RUNNING);
  EXPECT_EQ(aLink_Sync(ref), aErrNone);
  EXPECT_TRUE(echo(ref, 9));
  EXPECT_EQ(aLink_Destroy(&ref), aErrNone);
}
