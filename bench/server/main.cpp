// bench_server: what the link server costs a request, beside a direct link,
// against tessarion-sim over TCP loopback.
//   one client    echo requests one at a time: requests per second, round
//                 trip median and 99th percentile
//   20 clients    20 threads, 1,000 requests each, one at a time per thread:
//                 requests per second over all, round trip median and p99
// First over the direct link (the threads share it, each waiting for its own
// tagged answer), then through one link server on that link, each thread
// with its own client link. The server answers the network search on the
// loopback interface, so the benchmark runs itself again inside a private
// network namespace it makes (root needed; skipped otherwise).
// Usage: bench_server [--round-trips N] [--clients N] [--requests N]
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aServer_ZeroMQ.h"
#include "support/SimLauncher.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kInNamespace = "TS_BENCH_SERVER_NETNS";

struct Tag {
  uint8_t client;
  uint16_t n;
};

uint8_t sEchoMatch(const aPacket* p, const void* ref) {
  const Tag* t = static_cast<const Tag*>(ref);
  return p->dataSize == 4 && p->data[0] == 0x17 && p->data[1] == t->client && p->data[2] == uint8_t(t->n >> 8) &&
         p->data[3] == uint8_t(t->n);
}

// One tagged echo request and its answer; false when none came within 2 s.
bool roundTrip(uint32_t link, Tag tag) {
  const uint8_t data[4] = {0x17, tag.client, uint8_t(tag.n >> 8), uint8_t(tag.n)};
  aPacket* p = aPacket_CreateWithData(0x02, 4, data);
  aErr put = aLink_PutPacket(link, p);
  aPacket_Destroy(&p);
  if (put != aErrNone) return false;
  aPacket* answer = aLink_AwaitFirst(link, sEchoMatch, &tag, 2000);
  bool ok = answer != nullptr;
  aPacket_Destroy(&answer);
  return ok;
}

struct Run {
  std::vector<double> us;  // answered round trips
  int lost = 0;
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? us.size() / seconds : 0; }
  double percentile(double q) const {
    return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  }
};

// `links[i]` is the link thread i sends on (one shared link, or one each).
Run measure(const std::vector<uint32_t>& links, int requests) {
  std::vector<Run> per(links.size());
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < links.size(); ++i) {
    threads.emplace_back([&, i] {
      per[i].us.reserve(static_cast<size_t>(requests));
      for (int n = 0; n < requests; ++n) {
        auto a = Clock::now();
        if (roundTrip(links[i], Tag{static_cast<uint8_t>(i), static_cast<uint16_t>(n)}))
          per[i].us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        else
          ++per[i].lost;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Run all;
  all.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (Run& r : per) {
    all.us.insert(all.us.end(), r.us.begin(), r.us.end());
    all.lost += r.lost;
  }
  std::sort(all.us.begin(), all.us.end());
  return all;
}

void print(const char* what, const Run& r) {
  std::printf("  %-28s %8.0f requests/s   round trip median %7.1f us   p99 %8.1f us   (%zu answered, %d lost)\n",
              what, r.perSecond(), r.percentile(0.5), r.percentile(0.99), r.us.size(), r.lost);
}

int argValue(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

// Runs this program again inside a private network namespace made here, and
// deletes the namespace afterwards.
int runInNamespace(char** argv) {
  if (geteuid() != 0) {
    std::printf("bench_server: needs root for a private network namespace; skipped\n");
    return 0;
  }
  const std::string ns = "tsbenchsrv" + std::to_string(getpid());
  if (std::system(("ip netns add " + ns).c_str()) != 0) return 1;
  int status = -1;
  if (std::system(("ip netns exec " + ns + " ip link set lo up").c_str()) == 0) {
    pid_t child = fork();
    if (child == 0) {
      setenv(kInNamespace, "1", 1);
      std::vector<std::string> all = {"ip", "netns", "exec", ns};
      for (char** a = argv; *a; ++a) all.push_back(*a);
      std::vector<char*> args;
      for (std::string& a : all) args.push_back(a.data());
      args.push_back(nullptr);
      execvp("ip", args.data());
      _exit(127);
    }
    if (child > 0) waitpid(child, &status, 0);
  }
  std::system(("ip netns delete " + ns).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(kInNamespace)) return runInNamespace(argv);
  const int roundTrips = argValue(argc, argv, "--round-trips", 2000);
  const int clients = std::min(argValue(argc, argv, "--clients", 20), 200);
  const int requests = std::min(argValue(argc, argv, "--requests", 1000), 65535);

  tstest::SimLauncher sim("tessarion-sim", {"--tcp", "127.0.0.1:0", "--quiet", "--heartbeat-ms", "1000"});
  uint32_t link = sim.port("tcp") ? aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), sim.port("tcp")) : 0;
  if (!link || aLink_Sync(link) != aErrNone) {
    std::fprintf(stderr, "bench_server: no link to the simulator\n");
    if (link) aLink_Destroy(&link);
    return 1;
  }
  std::printf("echo requests to tessarion-sim over TCP loopback (%u cores)\n", std::thread::hardware_concurrency());
  std::printf("direct link:\n");
  const Run directOne = measure({link}, roundTrips);
  print("one client", directOne);
  const Run directMany = measure(std::vector<uint32_t>(static_cast<size_t>(clients), link), requests);
  print((std::to_string(clients) + " clients, one link").c_str(), directMany);

  aServerRef server = aServer_Create(link, 0, true);
  uint16_t port = 0;
  if (aServer_Start(server) != aErrNone || aServer_GetPort(server, &port) != aErrNone) {
    std::fprintf(stderr, "bench_server: no server\n");
    aServer_Destroy(&server);
    aLink_Destroy(&link);
    return 1;
  }
  std::vector<uint32_t> clientLinks;
  for (int i = 0; i < clients; ++i) clientLinks.push_back(aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0));
  bool made = std::find(clientLinks.begin(), clientLinks.end(), 0u) == clientLinks.end();
  Run serverOne, serverMany;
  if (made) {
    // Each client link's connection is made in the background: one answered
    // request each before the clock runs.
    for (size_t i = 0; i < clientLinks.size(); ++i) roundTrip(clientLinks[i], Tag{static_cast<uint8_t>(i), 0xFFFF});
    std::printf("through the link server:\n");
    serverOne = measure({clientLinks[0]}, roundTrips);
    print("one client", serverOne);
    serverMany = measure(clientLinks, requests);
    print((std::to_string(clients) + " clients, a link each").c_str(), serverMany);
  }
  for (uint32_t& c : clientLinks)
    if (c) aLink_Destroy(&c);
  aServer_Destroy(&server);
  aLink_Destroy(&link);
  sim.stop();
  if (!made) std::fprintf(stderr, "bench_server: client links not made\n");
  const bool lost = directOne.lost || directMany.lost || serverOne.lost || serverMany.lost;
  return made && !lost ? 0 : 1;
}
