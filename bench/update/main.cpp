// bench_update: the firmware stage of an update, 1 MiB to tessarion-sim over
// TCP loopback, by each of the three paths the loader offers:
//   data     DATA packets of 26 bytes, each answered with its count
//   uei      each block as one byte-array UEI train, answered once
//   pooled   the same trains with pooled packets on the link
// Every block of 4,096 bytes is prepared, sent, summed and written. Beside
// each path, the floor: a minimal client (one thread, one blocking socket, no
// FIFOs) doing the same packet exchange with the same simulator. The CPU
// columns are the seconds this process's threads used for the exchange.
// Usage: bench_update [--runs N] [--kib N] [--path data|uei|pooled]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/UpdaterDisplayInterface.h"
#include "app/UpdaterEntity.h"
#include "module/Module.h"
#include "support/SimProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using Corvanex::Tessarion::Module;
using Corvanex::Tessarion::QuonetConfig;

constexpr uint32_t kLoadAddress = 0x10010000;
constexpr uint16_t kBlockSize = 4096;

enum class Path { Data, Uei, Pooled };
const char* name(Path p) { return p == Path::Data ? "data" : p == Path::Uei ? "uei" : "pooled"; }

// The simulator each run talks to: the path's loader options.
std::vector<std::string> simArgs(Path path) {
  std::vector<std::string> args = {"--heartbeat-ms", "0", "--block-size", std::to_string(kBlockSize)};
  if (path != Path::Data) args.push_back("--uei-data");
  if (path == Path::Pooled) args.push_back("--pooled-packets");
  return args;
}

struct Silent : UpdaterDisplayInterface {
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

// A firmware block payload: the big-endian load address, then the image.
Bytes payload(size_t imageBytes) {
  Bytes p(4 + imageBytes);
  p[0] = kLoadAddress >> 24;
  p[1] = kLoadAddress >> 16 & 0xFF;
  p[2] = kLoadAddress >> 8 & 0xFF;
  p[3] = kLoadAddress & 0xFF;
  uint32_t x = 12345;
  for (size_t i = 4; i < p.size(); ++i) p[i] = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  return p;
}

// CPU seconds this process has used so far, all its threads.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The library: a module connected over TCP, the loader entity's firmware
// transfer. Seconds, or a negative value on failure; the CPU seconds the
// library's threads used meanwhile in *cpu.
double libraryRun(uint16_t port, Path path, const Bytes& block, double* cpu) {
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
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  if (path != Path::Data) {
    if (entity.CheckUEIDataSupport() != aErrNone) return -2;
    if (path == Path::Pooled && entity.CheckPooledPacketsSupport() != aErrNone) return -3;
  }
  Silent display;
  const double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  uint16_t blockSize = 0;
  aErr err = entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, blockSize);
  if (err == aErrNone)
    err = entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), blockSize, display);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  *cpu = cpuSeconds() - cpu0;
  module.disconnect();
  return err == aErrNone ? s : -10 - err;
}

// The floor: the same exchange from one thread over one blocking socket.
class MinimalClient {
 public:
  explicit MinimalClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~MinimalClient() { close(fd_); }
  bool ok() const { return ok_; }

  void queue(const Bytes& data) {
    out_.push_back(2);
    out_.push_back(static_cast<uint8_t>(data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
  }
  bool flush() {
    size_t done = 0;
    while (done < out_.size()) {
      ssize_t n = write(fd_, out_.data() + done, out_.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    out_.clear();
    return true;
  }
  // Sends each queued packet with its own write, as an unpooled link does.
  bool flushEach() {
    size_t at = 0;
    while (at < out_.size()) {
      size_t n = 2 + out_[at + 1];
      if (write(fd_, out_.data() + at, n) != static_cast<ssize_t>(n)) return false;
      at += n;
    }
    out_.clear();
    return true;
  }
  // The data bytes of the next packet from the module.
  bool receive(Bytes& data) {
    uint8_t head[2];
    if (!readAll(head, 2)) return false;
    data.resize(head[1]);
    return readAll(data.data(), data.size());
  }
  bool ask(const Bytes& request, Bytes& reply) {
    queue(request);
    return flush() && receive(reply);
  }

 private:
  bool readAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  Bytes out_;
};

bool minimalBlock(MinimalClient& c, Path path, const uint8_t* image, size_t n) {
  Bytes reply;
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += image[i];
  if (path == Path::Data) {
    for (size_t at = 0; at < n; at += 26) {
      size_t k = std::min<size_t>(26, n - at);
      Bytes req = {0x5F, 0x01};
      req.insert(req.end(), image + at, image + at + k);
      if (!c.ask(req, reply) || reply.size() < 3 || reply[2] != k) return false;
    }
  } else {
    size_t chunks = (n + 23) / 24;
    for (size_t i = 0; i < chunks; ++i) {
      size_t at = i * 24, k = std::min<size_t>(24, n - at);
      Bytes req = {0x5F, 0x8A, 0x20};
      req.insert(req.end(), image + at, image + at + k);
      req.push_back(static_cast<uint8_t>((i + 1 < chunks ? 0x80 : 0) | (i % 128)));
      c.queue(req);
    }
    if (!(path == Path::Pooled ? c.flush() : c.flushEach()) || !c.receive(reply) || reply.size() < 3 ||
        reply[1] != 0xCA || (reply[2] & 0x80))
      return false;
  }
  if (!c.ask({0x5F, 0x04}, reply) || reply.size() < 7) return false;
  uint32_t got = uint32_t(reply[3]) << 24 | uint32_t(reply[4]) << 16 | uint32_t(reply[5]) << 8 | reply[6];
  if (reply[2] != 0 || got != sum) return false;
  return c.ask({0x5F, 0x05, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, reply) && reply.size() >= 3 &&
         reply[2] == 0;
}

// Seconds, or a negative value on failure; the CPU seconds used in *cpu.
double minimalRun(uint16_t port, Path path, const Bytes& block, double* cpu) {
  MinimalClient c(port);
  if (!c.ok()) return -1;
  Bytes reply;
  const double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  if (!c.ask({0x5F, 0x03, 0x00, block[0], block[1], block[2], block[3]}, reply) || reply.size() < 5) return -2;
  for (size_t at = 4; at < block.size(); at += kBlockSize) {
    size_t n = std::min<size_t>(kBlockSize, block.size() - at);
    if (!minimalBlock(c, path, block.data() + at, n)) return -3;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  *cpu = cpuSeconds() - cpu0;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  size_t kib = 1024;
  std::vector<Path> paths = {Path::Data, Path::Uei, Path::Pooled};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--kib")) kib = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    if (!std::strcmp(argv[i], "--path")) {
      auto only = std::find_if(paths.begin(), paths.end(), [&](Path p) { return !std::strcmp(argv[i + 1], name(p)); });
      if (only == paths.end()) {
        std::fprintf(stderr, "unknown path %s (data, uei or pooled)\n", argv[i + 1]);
        return 2;
      }
      paths = {*only};
    }
  }
  signal(SIGPIPE, SIG_IGN);
  Bytes block = payload(kib * 1024);
  std::printf("firmware stage, %zu KiB in blocks of %u bytes, tessarion-sim over TCP loopback, median of %d "
              "(min..max)\n",
              kib, kBlockSize, runs);
  std::printf("%-7s %22s %8s %8s %22s %8s %8s %6s\n", "path", "library s", "KiB/s", "CPU s", "minimal client s",
              "KiB/s", "CPU s", "ratio");
  int failures = 0;
  for (Path path : paths) {
    std::vector<double> lib, floor, libCpu, floorCpu;
    for (int r = 0; r < runs; ++r) {
      for (bool library : {true, false}) {
        tsbench::SimProcess sim(simArgs(path));
        if (!sim.port()) {
          std::fprintf(stderr, "cannot start tessarion-sim\n");
          return 1;
        }
        double cpu = 0;
        double s = library ? libraryRun(sim.port(), path, block, &cpu) : minimalRun(sim.port(), path, block, &cpu);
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
    if (lib.empty() || floor.empty()) continue;
    auto [lmin, lmax] = std::minmax_element(lib.begin(), lib.end());
    auto [fmin, fmax] = std::minmax_element(floor.begin(), floor.end());
    double l = median(lib), f = median(floor);
    char ls[40], fs[40];
    std::snprintf(ls, sizeof ls, "%.3f (%.3f..%.3f)", l, *lmin, *lmax);
    std::snprintf(fs, sizeof fs, "%.3f (%.3f..%.3f)", f, *fmin, *fmax);
    std::printf("%-7s %22s %8.0f %8.3f %22s %8.0f %8.3f %6.2f\n", name(path), ls, kib / l, median(libCpu), fs, kib / f,
                median(floorCpu), l / f);
  }
  return failures ? 1 : 0;
}
