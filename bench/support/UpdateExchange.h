#pragma once
// The firmware stage of an update as the update benchmarks measure it, for
// any byte pipe to tessarion-sim's loader: the library's loader entity on a
// connected module, and the floor beside it, a minimal client (one thread,
// no FIFOs, no link engine) doing the same packet exchange over a pipe the
// benchmark gives it. Every block of kBlockSize bytes is prepared, sent,
// summed and written, by one of the three paths the loader offers:
//   data     DATA packets of 26 bytes, each answered with its count
//   uei      each block as one byte-array UEI train, answered once
//   pooled   the same trains with pooled packets on the link
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/UpdaterDisplayInterface.h"
#include "app/UpdaterEntity.h"
#include "module/Module.h"
#include "support/TableRow.h"

namespace tsbench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLoadAddress = 0x10010000;
constexpr std::uint16_t kBlockSize = 4096;

enum class Path { Data, Uei, Pooled };
inline const char* name(Path p) { return p == Path::Data ? "data" : p == Path::Uei ? "uei" : "pooled"; }
inline bool parsePath(const char* text, Path& out) {
  for (Path p : {Path::Data, Path::Uei, Path::Pooled})
    if (!std::strcmp(text, name(p))) {
      out = p;
      return true;
    }
  return false;
}

// The simulator's loader options for a path. Unless chipFlash, the module's
// flash takes no time, so that the figure is the link's own cost: with the
// chip's erase and programming times a 1 MiB update spends about 7 s in the
// flash whatever the path.
inline std::vector<std::string> loaderArgs(Path path, bool chipFlash) {
  std::vector<std::string> args = {"--block-size", std::to_string(kBlockSize)};
  if (!chipFlash) args.push_back("--instant-flash");
  if (path != Path::Data) args.push_back("--uei-data");
  if (path == Path::Pooled) args.push_back("--pooled-packets");
  return args;
}

struct SilentDisplay : UpdaterDisplayInterface {
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

// A firmware block payload: the big-endian load address, then the image.
inline Bytes payload(std::size_t imageBytes) {
  Bytes p(4 + imageBytes);
  p[0] = kLoadAddress >> 24;
  p[1] = kLoadAddress >> 16 & 0xFF;
  p[2] = kLoadAddress >> 8 & 0xFF;
  p[3] = kLoadAddress & 0xFF;
  std::uint32_t x = 12345;
  for (std::size_t i = 4; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  return p;
}

// CPU seconds this process has used so far, all its threads.
inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The library on a connected module: the loader entity's firmware transfer.
// Seconds, or a negative value on failure; the CPU seconds this process
// used meanwhile in *cpu.
inline double libraryRun(Corvanex::Tessarion::Module& module, Path path, const Bytes& block, double* cpu) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  if (path != Path::Data) {
    if (entity.CheckUEIDataSupport() != aErrNone) return -2;
    if (path == Path::Pooled && entity.CheckPooledPacketsSupport() != aErrNone) return -3;
  }
  SilentDisplay display;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::uint16_t blockSize = 0;
  aErr err = entity.TransferPrepare(block.data(), static_cast<std::uint32_t>(block.size()), 0, blockSize);
  if (err == aErrNone)
    err = entity.FirmwareTransfer(block.data(), static_cast<std::uint32_t>(block.size()), blockSize, display);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  *cpu = cpuSeconds() - cpu0;
  return err == aErrNone ? s : -10 - err;
}

// The floor's side of the wire: packets (address 2, length, data) queued and
// written in one piece or one packet at a time, answers read back from a
// byte pipe that the transport below provides.
class MinimalClient {
 public:
  virtual ~MinimalClient() = default;

  void queue(const Bytes& data) {
    out_.push_back(2);
    out_.push_back(static_cast<std::uint8_t>(data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
  }
  // Writes everything queued, as a pooled link does.
  bool flush() {
    const bool ok = send(out_.data(), out_.size());
    out_.clear();
    return ok;
  }
  // Writes each queued packet on its own, as an unpooled link does.
  bool flushEach() {
    bool ok = true;
    for (std::size_t at = 0; ok && at < out_.size(); at += 2 + out_[at + 1]) ok = send(out_.data() + at, 2 + out_[at + 1]);
    out_.clear();
    return ok;
  }
  // The data bytes of the next packet from the module.
  bool receive(Bytes& data) {
    std::uint8_t head[2];
    if (!take(head, 2)) return false;
    data.resize(head[1]);
    return take(data.data(), data.size());
  }
  bool ask(const Bytes& request, Bytes& reply) {
    queue(request);
    return flush() && receive(reply);
  }

 protected:
  // The transport: all `n` bytes written; some bytes (at most `room`) read,
  // their count returned, 0 or less on failure.
  virtual bool send(const std::uint8_t* p, std::size_t n) = 0;
  virtual long readSome(std::uint8_t* p, std::size_t room) = 0;

 private:
  bool take(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (at_ == in_.size()) {
        in_.resize(4096);
        const long got = readSome(in_.data(), in_.size());
        if (got <= 0) return false;
        in_.resize(static_cast<std::size_t>(got));
        at_ = 0;
      }
      const std::size_t k = std::min(n, in_.size() - at_);
      std::memcpy(p, in_.data() + at_, k);
      at_ += k;
      p += k;
      n -= k;
    }
    return true;
  }
  Bytes out_, in_;
  std::size_t at_ = 0;
};

inline bool minimalBlock(MinimalClient& c, Path path, const std::uint8_t* image, std::size_t n) {
  Bytes reply;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += image[i];
  if (path == Path::Data) {
    for (std::size_t at = 0; at < n; at += 26) {
      const std::size_t k = std::min<std::size_t>(26, n - at);
      Bytes req = {0x5F, 0x01};
      req.insert(req.end(), image + at, image + at + k);
      if (!c.ask(req, reply) || reply.size() < 3 || reply[2] != k) return false;
    }
  } else {
    const std::size_t chunks = (n + 23) / 24;
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t at = i * 24, k = std::min<std::size_t>(24, n - at);
      Bytes req = {0x5F, 0x8A, 0x20};
      req.insert(req.end(), image + at, image + at + k);
      req.push_back(static_cast<std::uint8_t>((i + 1 < chunks ? 0x80 : 0) | (i % 128)));
      c.queue(req);
    }
    if (!(path == Path::Pooled ? c.flush() : c.flushEach()) || !c.receive(reply) || reply.size() < 3 ||
        reply[1] != 0xCA || (reply[2] & 0x80))
      return false;
  }
  if (!c.ask({0x5F, 0x04}, reply) || reply.size() < 7) return false;
  const std::uint32_t got =
      std::uint32_t(reply[3]) << 24 | std::uint32_t(reply[4]) << 16 | std::uint32_t(reply[5]) << 8 | reply[6];
  if (reply[2] != 0 || got != sum) return false;
  return c.ask({0x5F, 0x05, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, reply) &&
         reply.size() >= 3 && reply[2] == 0;
}

// The floor's whole run. Seconds, or a negative value on failure; the CPU
// seconds used in *cpu.
inline double minimalRun(MinimalClient& c, Path path, const Bytes& block, double* cpu) {
  Bytes reply;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  if (!c.ask({0x5F, 0x03, 0x00, block[0], block[1], block[2], block[3]}, reply) || reply.size() < 5) return -2;
  for (std::size_t at = 4; at < block.size(); at += kBlockSize) {
    const std::size_t n = std::min<std::size_t>(kBlockSize, block.size() - at);
    if (!minimalBlock(c, path, block.data() + at, n)) return -3;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  *cpu = cpuSeconds() - cpu0;
  return s;
}

}  // namespace tsbench
