// The link server under load: twenty clients, each on its own thread with its
// own DEALER socket, send 1,000 tagged echo requests each through one server
// to tessarion-sim, while two more clients set the module's name again and
// again with whole byte-array sets of 128 packets. Every answer must reach
// the client that asked, once; afterwards the server's threads and memory are
// back where they were before the load.
//
// The server claims a multicast slot on the loopback interface, so the test
// runs inside a private network namespace.
#include <dirent.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/NetNamespace.h"
#include "support/ServedSim.h"
#include "support/WaitUntil.h"
#include "support/ZmqDealer.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using Client = tstest::ZmqDealer;

constexpr int kClients = 20;
constexpr int kRequests = 1000;
constexpr int kSetClients = 2;
constexpr int kSetsEach = 10;
// A client waits this long for each answer; a lost answer costs it the wait.
constexpr auto kAnswerWait = 10000ms;

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Bytes of the heap in use now.
size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// An echo request that names its client and its number; the module answers
// it with the same packet.
Bytes echo(uint8_t client, uint16_t n) { return {0x02, 0x04, 0x17, client, uint8_t(n >> 8), uint8_t(n)}; }

// What one echo client saw.
struct EchoResult {
  int answered = 0;
  int unanswered = 0;
  int foreign = 0;  // answers to another client's requests, or no echo at all
  int repeated = 0;
};

EchoResult runEchoClient(uint16_t port, uint8_t id) {
  EchoResult r;
  Client c(port);
  std::set<uint16_t> seen;
  for (uint16_t n = 0; n < kRequests; ++n) {
    c.send(echo(id, n));
    for (;;) {
      std::optional<Bytes> f = c.receive(kAnswerWait);
      if (!f) {
        ++r.unanswered;
        break;
      }
      if (f->size() != 6 || (*f)[0] != 0x02 || (*f)[1] != 0x04 || (*f)[2] != 0x17 || (*f)[3] != id) {
        ++r.foreign;
        continue;
      }
      const uint16_t got = uint16_t((*f)[4] << 8 | (*f)[5]);
      if (!seen.insert(got).second || got > n) {
        ++r.repeated;
        continue;
      }
      if (got == n) {
        ++r.answered;
        break;
      }
    }
  }
  return r;
}

// One packet of a name set (system entity, option 32): 24 bytes of the name
// and the sequence byte.
Bytes nameChunk(uint8_t fill, uint8_t index, bool last) {
  Bytes b{0x02, 28, 0x03, 0xA0, 0x20};
  b.insert(b.end(), 24, fill);
  b.push_back(static_cast<uint8_t>((last ? 0x00 : 0x80) | (index & 0x7F)));
  return b;
}

// What one set client saw: each of its sets is answered `03 E0 00`, once.
struct SetResult {
  int accepted = 0;
  int other = 0;
};

SetResult runSetClient(uint16_t port, uint8_t fill) {
  SetResult r;
  Client c(port);
  const Bytes accepted{0x02, 0x03, 0x03, 0xE0, 0x00};
  for (int set = 0; set < kSetsEach; ++set) {
    for (int i = 0; i < 128; ++i) c.send(nameChunk(fill, static_cast<uint8_t>(i), i == 127));
    std::optional<Bytes> f = c.receive(kAnswerWait);
    if (f == std::optional<Bytes>(accepted)) {
      ++r.accepted;
    } else if (f) {
      ++r.other;
    }
  }
  if (c.receive(300ms)) ++r.other;
  return r;
}

// The module's name, read through the server: 128 packets of 24 bytes.
std::optional<Bytes> nameThrough(uint16_t port) {
  Client c(port);
  c.send({0x02, 0x03, 0x03, 0x60, 0x20});
  Bytes name;
  for (int i = 0; i < 128; ++i) {
    std::optional<Bytes> f = c.receive(kAnswerWait);
    if (!f || f->size() != 30) return std::nullopt;
    name.insert(name.end(), f->begin() + 5, f->end() - 1);
  }
  return name;
}

}  // namespace

TEST(LinkServerLoad, TwentyClientsAndTwoSetSendersEachGetOnlyTheirOwnAnswersOnce) {
  TS_IN_PRIVATE_NETNS();
  tstest::SimServed s({"--quiet"});
  ASSERT_NE(s.port, 0);
  // ZeroMQ's threads and the first client's traces are there before the
  // count is taken.
  {
    Client warm(s.port);
    warm.send(echo(0xEE, 0));
    ASSERT_EQ(warm.receive(), std::optional<Bytes>(echo(0xEE, 0)));
  }
  const size_t threadsBefore = threadCount();
  const size_t heapBefore = heapInUse();

  std::vector<EchoResult> echoes(kClients);
  std::vector<SetResult> sets(kSetClients);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] { echoes[i] = runEchoClient(s.port, static_cast<uint8_t>(i)); });
    for (int i = 0; i < kSetClients; ++i)
      threads.emplace_back([&, i] { sets[i] = runSetClient(s.port, static_cast<uint8_t>('a' + i)); });
    for (std::thread& t : threads) t.join();
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(echoes[i].foreign, 0) << "client " << i;
    EXPECT_EQ(echoes[i].repeated, 0) << "client " << i;
    EXPECT_EQ(echoes[i].unanswered, 0) << "client " << i;
    EXPECT_EQ(echoes[i].answered, kRequests) << "client " << i;
  }
  for (int i = 0; i < kSetClients; ++i) {
    EXPECT_EQ(sets[i].accepted, kSetsEach) << "set client " << i;
    EXPECT_EQ(sets[i].other, 0) << "set client " << i;
  }
  // The sets reached the module whole, one after the other: the name is one
  // client's 3,072 bytes.
  std::optional<Bytes> name = nameThrough(s.port);
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(*name == Bytes(3072, 'a') || *name == Bytes(3072, 'b'));

  // The clients' sockets are closed; the server keeps nothing of them.
  EXPECT_TRUE(tstest::WaitUntil([&] { return threadCount() == threadsBefore; }, 10000ms))
      << threadCount() << " threads, " << threadsBefore << " before";
  // The slack is what the allocator's per-thread caches of the server's and
  // ZeroMQ's threads may keep (up to 129 KB seen on a loaded machine); a leak
  // of 13 bytes per answered request (20,000 of them) is beyond it.
  EXPECT_TRUE(tstest::WaitUntil([&] { return heapInUse() <= heapBefore + 256 * 1024; }, 10000ms, 50ms))
      << heapInUse() << " bytes in use, " << heapBefore << " before";
}
