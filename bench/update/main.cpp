// bench_update: the firmware stage of an update, 1 MiB to tessarion-sim over
// TCP loopback, by each of the three paths the loader offers:
//   data     DATA packets of 26 bytes, each answered with its count
//   uei      each block as one byte-array UEI train, answered once
//   pooled   the same trains with pooled packets on the link
// Every block of 4,096 bytes is prepared, sent, summed and written. Beside
// each path, the floor: a minimal client (one thread, one blocking socket, no
// FIFOs) doing the same packet exchange with the same simulator. The CPU
// columns are the seconds this process's threads used for the exchange.
// Library and client runs alternate, each with a fresh simulator.
// Usage: bench_update [--runs N] [--kib N] [--path data|uei|pooled] [--chip-flash] [--busy-core] [--table]
//   --chip-flash  the module's flash takes the chip's erase and programming
//                 times (by default it takes none: the figure is the link's)
//   --busy-core   the runs and their simulators on core 0, and a busy loop on
//                 every core meanwhile: a host under load without the
//                 scheduler's choice of cores, whose chance placements make
//                 the figures under load scatter (see docs/performance.md)
//   --table       one row of bench/run.sh's table per path
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/SimLauncher.h"
#include "support/TableRow.h"
#include "support/UpdateExchange.h"

namespace {

using namespace tsbench;
using Corvanex::Tessarion::Module;
using Corvanex::Tessarion::QuonetConfig;

// The minimal client's pipe: one blocking socket.
class SocketClient : public MinimalClient {
 public:
  explicit SocketClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~SocketClient() override { close(fd_); }
  bool ok() const { return ok_; }

 protected:
  bool send(const uint8_t* p, size_t n) override {
    while (n > 0) {
      ssize_t w = write(fd_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  long readSome(uint8_t* p, size_t room) override { return read(fd_, p, room); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The library over TCP: a module connected to the simulator's port.
double libraryTcpRun(uint16_t port, Path path, const Bytes& block, double* cpu) {
  Module module(2, false, 0);
  QuonetConfig config;
  config.enabled = 0;
  config.fallback = 0;
  module.setConfig(config);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.ipAddress = htonl(INADDR_LOOPBACK);
  spec.port = port;
  if (module.connectFromSpec(spec) != aErrNone) return -1;
  const double s = libraryRun(module, path, block, cpu);
  module.disconnect();
  return s;
}

double minimalTcpRun(uint16_t port, Path path, const Bytes& block, double* cpu) {
  SocketClient c(port);
  if (!c.ok()) return -1;
  return minimalRun(c, path, block, cpu);
}

bool sPinTo(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// A busy loop on every core, each a process pinned to its core that ends
// with this one; then this process (and what it starts) on core 0.
std::vector<pid_t> sBusyCores() {
  std::vector<pid_t> loops;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const pid_t parent = getpid();
  for (int core = 0; core < cores; ++core) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent || !sPinTo(core)) _exit(1);
      for (;;) __asm__ __volatile__("");
    }
    if (pid > 0) loops.push_back(pid);
  }
  if (!sPinTo(0)) loops.clear();
  return loops;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  size_t kib = 1024;
  bool table = false, chipFlash = false, busyCore = false;
  std::vector<Path> paths = {Path::Data, Path::Uei, Path::Pooled};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--table")) table = true;
    if (!std::strcmp(argv[i], "--chip-flash")) chipFlash = true;
    if (!std::strcmp(argv[i], "--busy-core")) busyCore = true;
    if (i + 1 == argc) break;
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--kib")) kib = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    if (!std::strcmp(argv[i], "--path")) {
      Path only;
      if (!parsePath(argv[i + 1], only)) {
        std::fprintf(stderr, "unknown path %s (data, uei or pooled)\n", argv[i + 1]);
        return 2;
      }
      paths = {only};
    }
  }
  signal(SIGPIPE, SIG_IGN);
  Bytes block = payload(kib * 1024);
  std::vector<pid_t> busyLoops;
  if (busyCore && (busyLoops = sBusyCores()).empty()) {
    std::fprintf(stderr, "cannot pin the runs to core 0\n");
    return 1;
  }
  if (!table) {
    std::printf("firmware stage, %zu KiB in blocks of %u bytes, tessarion-sim over TCP loopback, flash %s, median "
                "of %d (min..max)\n",
                kib, kBlockSize, chipFlash ? "with the chip's times" : "instant", runs);
    std::printf("%-7s %22s %8s %8s %22s %8s %8s %6s\n", "path", "library s", "KiB/s", "CPU s", "minimal client s",
                "KiB/s", "CPU s", "ratio");
  }
  int failures = 0;
  for (Path path : paths) {
    std::vector<double> lib, floor, libCpu, floorCpu;
    for (int r = 0; r < runs; ++r) {
      for (bool library : {true, false}) {
        std::vector<std::string> args = {"--tcp", "127.0.0.1:0", "--quiet", "--heartbeat-ms", "0"};
        for (const std::string& a : loaderArgs(path, chipFlash)) args.push_back(a);
        tstest::SimLauncher sim("tessarion-sim", args);
        if (!sim.port("tcp")) {
          std::fprintf(stderr, "cannot start tessarion-sim\n");
          return 1;
        }
        double cpu = 0;
        const std::uint16_t port = sim.port("tcp");
        double s = library ? libraryTcpRun(port, path, block, &cpu) : minimalTcpRun(port, path, block, &cpu);
        sim.stop();
        if (s < 0) {
          std::fprintf(stderr, "%s %s run failed (%g)\n", name(path), library ? "library" : "minimal", s);
          ++failures;
          continue;
        }
        (library ? lib : floor).push_back(s);
        (library ? libCpu : floorCpu).push_back(cpu);
      }
    }
    if (table) {
      char figure[96];
      std::snprintf(figure, sizeof figure, "TCP update %zu KiB, %s path%s%s", kib, name(path),
                    chipFlash ? ", with the chip's flash times" : "", busyCore ? ", on one busy core" : "");
      tableRow(figure, lib, "minimal client", floor, "s", "≤ 1.3");
      continue;
    }
    if (lib.empty() || floor.empty()) continue;
    const double l = median(lib), f = median(floor);
    std::printf("%-7s %22s %8.0f %8.3f %22s %8.0f %8.3f %6.2f\n", name(path), spread(lib, "").c_str(), kib / l,
                median(libCpu), spread(floor, "").c_str(), kib / f, median(floorCpu), l / f);
  }
  for (pid_t pid : busyLoops) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return failures ? 1 : 0;
}
