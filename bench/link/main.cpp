// bench_link: what one link costs and how fast it answers, against
// tessarion-sim over TCP loopback, or (--usb SERIAL, run under usb-sim with
// heartbeats every second) against a module on emulated USB.
//   idle CPU     CPU time of this process (the link's two threads) while one
//                connected link sits idle, heartbeats answered, over 10 s
//                (measured in 5 slices)
//   round trip   one echo request to the simulator and its answer: median
//                and 99th percentile
//   throughput   back-to-back request/answer pairs per second
// Usage: bench_link [--idle-seconds N] [--round-trips N] [--pair-seconds N]
//                   [--usb SERIAL] [--table]
//   --table  rows of bench/run.sh's table
#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "support/SimLauncher.h"
#include "support/TableRow.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

uint8_t sEchoMatch(const aPacket* p, const void* ref) {
  const uint8_t* want = static_cast<const uint8_t*>(ref);
  return p->dataSize == 3 && p->data[0] == 0x17 && p->data[1] == want[0] && p->data[2] == want[1];
}

// One echo request and its answer; false when none came within a second.
bool roundTrip(uint32_t link, uint16_t seq) {
  uint8_t data[3] = {0x17, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  aPacket* p = aPacket_CreateWithData(0x02, 3, data);
  aLink_PutPacket(link, p);
  aPacket_Destroy(&p);
  aPacket* answer = aLink_AwaitFirst(link, sEchoMatch, data + 1, 1000);
  bool ok = answer != nullptr;
  aPacket_Destroy(&answer);
  return ok;
}

int argValue(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = argValue(argc, argv, "--idle-seconds", 10);
  int roundTrips = argValue(argc, argv, "--round-trips", 2000);
  int pairSeconds = argValue(argc, argv, "--pair-seconds", 3);
  bool table = false;
  uint32_t usbSerial = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--table")) table = true;
    if (!std::strcmp(argv[i], "--usb") && i + 1 < argc) usbSerial = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 16));
  }
  const char* over = usbSerial ? "USB (usb-sim)" : "TCP loopback";

  std::unique_ptr<tstest::SimLauncher> sim;
  uint32_t link = 0;
  if (usbSerial) {
    link = aLink_CreateUSB(usbSerial);
  } else {
    sim = std::make_unique<tstest::SimLauncher>(
        "tessarion-sim", std::vector<std::string>{"--tcp", "127.0.0.1:0", "--quiet", "--heartbeat-ms", "1000"});
    if (!sim->port("tcp")) {
      std::fprintf(stderr, "bench_link: cannot start tessarion-sim\n");
      return 1;
    }
    link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), sim->port("tcp"));
  }
  if (!link || aLink_Sync(link) != aErrNone) {
    std::fprintf(stderr, "bench_link: no link to the simulator\n");
    if (link) aLink_Destroy(&link);
    return 1;
  }

  // Idle: the link only answers heartbeats.
  std::vector<double> idle;
  double wall = 0;
  for (int slice = 0; slice < 5; ++slice) {
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(idleSeconds * 200));
    double w = std::chrono::duration<double>(Clock::now() - t0).count();
    wall += w;
    idle.push_back(100.0 * (cpuSeconds() - cpu0) / w);
  }

  // Round trips, one at a time.
  std::vector<double> us;
  us.reserve(static_cast<size_t>(roundTrips));
  int lost = 0;
  for (int i = 0; i < roundTrips; ++i) {
    auto a = Clock::now();
    if (!roundTrip(link, static_cast<uint16_t>(i))) {
      ++lost;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };

  // Back-to-back pairs for a fixed time.
  long pairs = 0;
  auto p0 = Clock::now();
  auto pEnd = p0 + std::chrono::seconds(pairSeconds);
  while (Clock::now() < pEnd)
    if (roundTrip(link, static_cast<uint16_t>(pairs))) ++pairs;
  double pairWall = std::chrono::duration<double>(Clock::now() - p0).count();

  aLink_Destroy(&link);
  if (sim) sim->stop();

  if (table) {
    tsbench::tableRow(std::string("idle connected link over ") + over + ", CPU (% of a core)", idle, "–", {}, "%",
                      "< 1 %");
    // The round trips' spread is the 1st to 99th percentile.
    std::vector<double> trip = {pct(0.5), pct(0.01), pct(0.99)};
    tsbench::tableRow(std::string("link round trip over ") + over + " (median, p1–p99)", trip, "–", {}, "µs", "–", 0);
    return lost ? 1 : 0;
  }
  std::printf("idle link CPU over %.1f s: %.3f %% of one core\n", wall, tsbench::median(idle));
  std::printf("round trip over %s (%zu requests, %d lost): median %.1f us, p99 %.1f us\n", over, us.size(), lost,
              pct(0.5), pct(0.99));
  std::printf("request/answer pairs: %.0f per second (%.0f packets per second)\n", pairs / pairWall,
              2 * pairs / pairWall);
  return lost ? 1 : 0;
}
