// bench_usb_update: the firmware stage of an update, 1 MiB to a module under
// usb-sim (tessarion-sim's module behind emulated bulk endpoints, reached
// through the real libusb), by each of the three loader paths (see
// support/UpdateExchange.h). Beside each path, the floor of the emulation: a
// minimal client (one thread, synchronous libusb bulk transfers, no FIFOs, no
// link engine) doing the same exchange under the same usb-sim, with the same
// transfers (OUT in chunks of the endpoint's packet size, 511 bytes where it
// is 512; IN transfers of up to 1,024 bytes). Library and client runs
// alternate, each under a fresh usb-sim. Also reported: the OUT bytes per
// bulk transfer each side achieved (from usb-sim's record of the sizes), the
// CPU seconds of the side's own process and of the whole run (usb-sim and its
// emulation included).
// Usage: bench_usb_update [--runs N] [--kib N] [--path data|uei|pooled]
//                         [--packet N] [--chip-flash] [--fleet N] [--table]
//   --packet N    the endpoints' maximum packet size (512: high speed, 64: full speed)
//   --chip-flash  the module's flash takes the chip's erase and programming
//                 times (by default it takes none: the figure is the link's)
//   --fleet N     instead: N modules under one usb-sim updated at once by N
//                 processes, beside one alone, for the library and for the
//                 minimal client (how the emulation itself scales)
//   --table       rows of bench/run.sh's table
// Internally, under usb-sim: bench_usb_update --one library|minimal --path P --kib N [--fleet-of N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/TableRow.h"
#include "support/UpdateExchange.h"

namespace {

using namespace tsbench;
using Corvanex::Tessarion::Module;
using Corvanex::Tessarion::QuonetConfig;

// The module of a run; a fleet's modules count up from it.
constexpr uint32_t kFirstSerial = 0x40F5849A;
uint32_t gSerial = kFirstSerial;
std::string serialText(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}
constexpr uint16_t kVendor = 0x3A7E;

std::string selfPath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "bench_usb_update";
  path[n] = 0;
  return path;
}

// The sizes of the OUT transfers the module has taken so far, from usb-sim's
// control port.
std::vector<size_t> outSizes() {
  std::vector<size_t> sizes;
  const char* port = std::getenv("USB_SIM_CONTROL_PORT");
  if (!port) return sizes;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string ask = "out-sizes " + serialText(gSerial) + "\n";
    if (write(fd, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
      char buf[65536];
      ssize_t n;
      while (answer.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
    }
  }
  close(fd);
  std::istringstream in(answer);
  std::string word;
  in >> word;
  for (size_t v; word == "ok" && in >> v;) sizes.push_back(v);
  return sizes;
}

// The minimal client's pipe: the module's bulk endpoints through libusb,
// one synchronous transfer at a time.
class UsbClient : public MinimalClient {
 public:
  UsbClient() {
    if (libusb_init(&context_) != 0) return;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < count && !handle_; ++i) {
      libusb_device_descriptor d;
      if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != kVendor) continue;
      libusb_device_handle* h = nullptr;
      if (libusb_open(list[i], &h) != 0) continue;
      unsigned char text[256] = {0};
      if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text - 1) > 0 &&
          serialText(gSerial) == reinterpret_cast<char*>(text) && libusb_claim_interface(h, 0) == 0) {
        handle_ = h;
        maxPacket_ = libusb_get_max_packet_size(list[i], kOut);
      } else {
        libusb_close(h);
      }
    }
    if (list) libusb_free_device_list(list, 1);
  }
  ~UsbClient() override {
    if (handle_) {
      libusb_release_interface(handle_, 0);
      libusb_close(handle_);
    }
    if (context_) libusb_exit(context_);
  }
  bool ok() const { return handle_ != nullptr && maxPacket_ > 0; }

 protected:
  bool send(const uint8_t* p, size_t n) override {
    const size_t chunk = maxPacket_ == 512 ? 511 : static_cast<size_t>(maxPacket_);
    while (n > 0) {
      int moved = 0;
      const int k = static_cast<int>(std::min(chunk, n));
      if (libusb_bulk_transfer(handle_, kOut, const_cast<uint8_t*>(p), k, &moved, 1000) != 0 || moved <= 0)
        return false;
      p += moved;
      n -= static_cast<size_t>(moved);
    }
    return true;
  }
  long readSome(uint8_t* p, size_t room) override {
    for (int tries = 0; tries < 3; ++tries) {
      int moved = 0;
      const int r = libusb_bulk_transfer(handle_, kIn, p, static_cast<int>(std::min<size_t>(room, 1024)), &moved, 1000);
      if (moved > 0) return moved;
      if (r != LIBUSB_ERROR_TIMEOUT && r != 0) return -1;
    }
    return -1;
  }

 private:
  static constexpr uint8_t kOut = 0x01, kIn = 0x81;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  int maxPacket_ = 0;
};

// One run of one side, under usb-sim: prints "result SECONDS CPU TRANSFERS BYTES".
int runOne(bool library, Path path, size_t kib) {
  const Bytes block = payload(kib * 1024);
  double cpu = 0, s = -1;
  size_t before = 0;
  if (library) {
    Module module(2, false, 0);
    QuonetConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module.setConfig(config);
    if (module.connect(USB, gSerial) != aErrNone) return 3;
    before = outSizes().size();
    s = libraryRun(module, path, block, &cpu);
    module.disconnect();
  } else {
    UsbClient c;
    if (!c.ok()) return 3;
    before = outSizes().size();
    s = minimalRun(c, path, block, &cpu);
  }
  if (s < 0) {
    std::fprintf(stderr, "run failed (%g)\n", s);
    return 4;
  }
  const std::vector<size_t> sizes = outSizes();
  size_t bytes = 0, transfers = 0;
  // The disconnect's route release is not the exchange's.
  for (size_t i = before; i < sizes.size(); ++i, ++transfers) bytes += sizes[i];
  std::printf("result %.6f %.6f %zu %zu\n", s, cpu, transfers, bytes);
  return 0;
}

// A fleet under one usb-sim: `count` processes at once, each one side's run
// with a module of its own (the serial numbers count up from the first);
// prints "fleet SECONDS", the time until the last of them ended.
int runFleet(bool library, Path path, size_t kib, int count) {
  std::fflush(stdout);
  const auto start = Clock::now();
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      gSerial = kFirstSerial + static_cast<uint32_t>(i);
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, 1);
      _exit(runOne(library, path, kib));
    }
    if (pid > 0) children.push_back(pid);
  }
  bool ok = children.size() == static_cast<size_t>(count);
  for (pid_t pid : children) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  if (!ok) return 4;
  std::printf("fleet %.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

struct Sample {
  double seconds = 0, cpu = 0, totalCpu = 0, bytesPerTransfer = 0;
};

// One side's run under a fresh usb-sim with `modules` modules: one run
// (fleet 0: time, CPU and transfer sizes) or a fleet of that many at once
// (the time only); false when it failed.
bool runUnderSim(bool library, Path path, size_t kib, int packet, bool chipFlash, int modules, int fleet,
                 Sample& out) {
  const std::string self = selfPath();
  const std::string dir = self.substr(0, self.rfind('/'));
  std::vector<std::string> args = {dir + "/usb-sim", "--heartbeat-ms", "0"};
  for (int i = 0; i < modules; ++i)
    args.insert(args.end(), {"--module", serialText(kFirstSerial + static_cast<uint32_t>(i)) + ":19:packet=" +
                                             std::to_string(packet)});
  for (const std::string& a : loaderArgs(path, chipFlash)) args.push_back(a);
  args.insert(args.end(), {"--", self, "--one", library ? "library" : "minimal", "--path", name(path), "--kib",
                           std::to_string(kib)});
  if (fleet > 0) args.insert(args.end(), {"--fleet-of", std::to_string(fleet)});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  if (fleet > 0) {
    const auto at = text.find("fleet ");
    return at != std::string::npos && std::sscanf(text.c_str() + at, "fleet %lf", &out.seconds) == 1;
  }
  size_t transfers = 0, bytes = 0;
  const auto at = text.find("result ");
  if (at == std::string::npos ||
      std::sscanf(text.c_str() + at, "result %lf %lf %zu %zu", &out.seconds, &out.cpu, &transfers, &bytes) != 4)
    return false;
  out.totalCpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  out.bytesPerTransfer = transfers ? double(bytes) / double(transfers) : 0;
  return true;
}

// The fleet rows: per side, `count` modules at once beside one alone, each
// under usb-sim holding all `count`, runs alternating.
int fleetRows(Path path, size_t kib, int packet, bool chipFlash, int count, int runs) {
  int failures = 0;
  std::vector<double> atOnce[2];
  for (int side : {0, 1}) {
    std::vector<double> alone, all;
    for (int r = 0; r < runs; ++r) {
      for (int n : {1, count}) {
        Sample x;
        if (!runUnderSim(side == 0, path, kib, packet, chipFlash, count, n, x)) {
          std::fprintf(stderr, "fleet of %d, %s, under usb-sim failed\n", n, side ? "minimal" : "library");
          ++failures;
          continue;
        }
        (n == 1 ? alone : all).push_back(x.seconds);
      }
    }
    char figure[200];
    std::snprintf(figure, sizeof figure,
                  "USB fleet under one usb-sim, %s: %d modules at once, firmware stage of %zu KiB each (%s path%s)",
                  side ? "minimal libusb clients" : "library", count, kib, name(path),
                  chipFlash ? ", the chip's flash times" : "");
    tableRow(figure, all, "one module alone", alone, "s", "–", 2);
    atOnce[side] = all;
  }
  char figure[200];
  std::snprintf(figure, sizeof figure, "USB fleet under one usb-sim: the library's %d at once beside the minimal clients'",
                count);
  tableRow(figure, atOnce[0], "minimal libusb clients", atOnce[1], "s", "≤ 1.3", 2);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, packet = 512;
  size_t kib = 1024;
  bool table = false, chipFlash = false;
  int fleet = 0, fleetOf = 0;
  const char* one = nullptr;
  std::vector<Path> paths = {Path::Data, Path::Uei, Path::Pooled};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--table")) table = true;
    if (!std::strcmp(argv[i], "--chip-flash")) chipFlash = true;
    if (i + 1 == argc) break;
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--kib")) kib = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    if (!std::strcmp(argv[i], "--packet")) packet = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--one")) one = argv[i + 1];
    if (!std::strcmp(argv[i], "--fleet")) fleet = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--fleet-of")) fleetOf = std::max(1, std::atoi(argv[i + 1]));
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
  if (one && fleetOf) return runFleet(!std::strcmp(one, "library"), paths.front(), kib, fleetOf);
  if (one) return runOne(!std::strcmp(one, "library"), paths.front(), kib);
  if (fleet) return fleetRows(paths.front(), kib, packet, chipFlash, fleet, runs) ? 1 : 0;

  const char* speed = packet == 512 ? "high speed" : packet == 64 ? "full speed" : "packet size";
  if (!table)
    std::printf("firmware stage, %zu KiB in blocks of %u bytes, module under usb-sim (%s, %d-byte packets), "
                "flash %s, median of %d (min..max)\n",
                kib, kBlockSize, speed, packet, chipFlash ? "with the chip's times" : "instant", runs);
  int failures = 0;
  for (Path path : paths) {
    std::vector<double> s[2], cpu[2], total[2], per[2];
    for (int r = 0; r < runs; ++r) {
      for (int side : {0, 1}) {  // 0 library, 1 minimal client
        Sample x;
        if (!runUnderSim(side == 0, path, kib, packet, chipFlash, 1, 0, x)) {
          std::fprintf(stderr, "%s %s run under usb-sim failed\n", name(path), side ? "minimal" : "library");
          ++failures;
          continue;
        }
        s[side].push_back(x.seconds);
        cpu[side].push_back(x.cpu);
        total[side].push_back(x.totalCpu);
        per[side].push_back(x.bytesPerTransfer);
      }
    }
    char figure[160];
    std::snprintf(figure, sizeof figure, "USB (%s) update %zu KiB, %s path%s", speed, kib, name(path),
                  chipFlash ? ", with the chip's flash times" : "");
    if (table) {
      tableRow(figure, s[0], "minimal libusb client", s[1], "s", "≤ 1.3");
      std::snprintf(figure, sizeof figure, "USB (%s), %s path: OUT bytes per bulk transfer", speed, name(path));
      tableRow(figure, per[0], "minimal libusb client", per[1], "B", "–", 1);
      std::snprintf(figure, sizeof figure, "USB (%s), %s path: CPU of the run, emulation included", speed,
                    name(path));
      tableRow(figure, total[0], "minimal libusb client", total[1], "s", "–", 2);
      continue;
    }
    tableRow(std::string(figure) + ": wall", s[0], "minimal libusb client", s[1], "s", "≤ 1.3");
    tableRow(std::string(figure) + ": CPU of the updating process", cpu[0], "minimal libusb client", cpu[1], "s", "–");
    tableRow(std::string(figure) + ": CPU of the run (usb-sim too)", total[0], "minimal libusb client", total[1], "s",
             "–");
    tableRow(std::string(figure) + ": OUT bytes per bulk transfer", per[0], "minimal libusb client", per[1], "B", "–", 1);
  }
  return failures ? 1 : 0;
}
