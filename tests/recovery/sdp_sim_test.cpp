// Serial_SDPLoader against sdp-sim over a pseudo-terminal: images land at
// their addresses and the jump goes to the entry, status and register reads
// work, and a boot ROM that answers wrongly, not at all, or stops reading
// ends each operation with a clear error within its bound. imx_uart, an
// independent host of the same protocol, checks the simulator. Most tests
// run the simulator with --fast; those about the line's pace run it as the
// chip behaves, moving bytes at the line rate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader_unix.h"
#include "support/Process.h"
#include "support/SimLauncher.h"
#include "support/WaitUntil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Pace { Fast, LineRate };

class SdpSim {
 public:
  explicit SdpSim(std::vector<std::string> args = {}, Pace pace = Pace::Fast) {
    args.insert(args.begin(), {"--dump-dir", dir_.path()});
    if (pace == Pace::Fast) args.push_back("--fast");
    launcher_ = tstest::SimLauncher("sdp-sim", args);
    path_ = launcher_.where("pty");
  }
  const std::string& path() const { return path_; }
  std::string out() const { return launcher_.out(); }
  bool saw(const std::string& line, milliseconds bound = milliseconds(2000)) const {
    return launcher_.process().waitForOutput(line + "\n", bound);
  }
  bool sawText(const std::string& text, milliseconds bound = milliseconds(2000)) const {
    return launcher_.process().waitForOutput(text, bound);
  }
  size_t count(const std::string& line) const {
    std::string out = launcher_.out();
    size_t n = 0;
    for (size_t at = out.find(line + "\n"); at != std::string::npos; at = out.find(line + "\n", at + 1)) {
      if (at == 0 || out[at - 1] == '\n') ++n;
    }
    return n;
  }
  std::string image(uint32_t address) const {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", address);
    return access(dir_.file(name).c_str(), F_OK) == 0 ? tstest::readFile(dir_.file(name)) : "";
  }
  const tstest::TempDir& dir() const { return dir_; }

 private:
  tstest::TempDir dir_;
  tstest::SimLauncher launcher_;
  std::string path_;
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return b;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A loader over the simulator's line, started.
struct Connected {
  explicit Connected(const SdpSim& sim) : path(sim.path()) {
    if (loader.setLoader(new Serial_SDPLoader(path.c_str()))) initResult = loader.init();
  }
  std::string path;
  SDPLoader loader;
  int initResult = -1;
};

TEST(SdpSim, LoaderBlocksLandAtTheirAddressesAndStartAtTheEntry) {
  SdpSim sim;
  ASSERT_FALSE(sim.path().empty()) << sim.out();
  Connected c(sim);
  ASSERT_EQ(c.initResult, SDP_OK) << c.loader.lastError();

  // Two blocks as a loader file holds them, one of them spanning three data
  // packets with a short last one.
  const Bytes first = pattern(2500, 1);
  const Bytes second = pattern(300, 99);
  EXPECT_EQ(c.loader.writeLoader(first, 0x20000000), SDP_OK) << c.loader.lastError();
  EXPECT_EQ(c.loader.writeLoader(second, 0x20200000), SDP_OK) << c.loader.lastError();
  EXPECT_TRUE(c.loader.lastError().empty());
  c.loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);

  ASSERT_TRUE(sim.saw("jump 0x20000400")) << sim.out();
  EXPECT_EQ(sim.image(0x20000000), text(first));
  EXPECT_EQ(sim.image(0x20200000), text(second));
  EXPECT_EQ(sim.count("write 0x20000000 2500"), 1u);
  EXPECT_EQ(sim.count("write 0x20200000 300"), 1u);
  // One status check before each image.
  EXPECT_EQ(sim.count("status"), 2u) << sim.out();
}

// Loader blocks as a firmware file holds them: the load address first. A
// block too short for an address is skipped; the entry block, when present
// and long enough, gives the start address.
TEST(SdpSim, LoaderBlocksFromTheFileAndTheirEntry) {
  SdpSim sim;
  ASSERT_FALSE(sim.path().empty()) << sim.out();
  Connected c(sim);
  ASSERT_EQ(c.initResult, SDP_OK) << c.loader.lastError();
  const Bytes image = pattern(1500, 21);
  Bytes block(4 + image.size());
  const uint8_t address[4] = {0x20, 0x00, 0x10, 0x00};
  std::copy(address, address + 4, block.begin());
  std::copy(image.begin(), image.end(), block.begin() + 4);
  EXPECT_EQ(c.loader.writeLoaderBlock({0x20, 0x00, 0x00}, 0), SDP_OK);
  EXPECT_EQ(c.loader.writeLoaderBlock(block, 1), SDP_OK) << c.loader.lastError();
  EXPECT_EQ(sim.image(0x20001000), text(image));
  EXPECT_EQ(sim.count("status"), 1u) << "the short block sent nothing: " << sim.out();

  struct Case {
    const char* name;
    std::optional<Bytes> entry;
    uint32_t address;
  } cases[] = {
      {"no entry block", std::nullopt, IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS},
      {"entry block", Bytes{0x20, 0x00, 0x10, 0x40}, 0x20001040},
      {"longer entry block", Bytes{0x20, 0x00, 0x10, 0x80, 0xFF}, 0x20001080},
      {"entry block of 3 bytes", Bytes{0x20, 0x00, 0x10}, IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS},
  };
  for (const Case& e : cases) {
    EXPECT_EQ(SDPLoader::loaderEntry(e.entry ? &*e.entry : nullptr), e.address) << e.name;
  }
  c.loader.startLoader(SDPLoader::loaderEntry(&*cases[1].entry));
  EXPECT_TRUE(sim.saw("jump 0x20001040")) << sim.out();
}

TEST(SdpSim, StartsAtTheEntryTheFileGivesAndRefusesAnAddressWithoutImage) {
  SdpSim sim;
  ASSERT_FALSE(sim.path().empty()) << sim.out();
  Connected c(sim);
  ASSERT_EQ(c.initResult, SDP_OK) << c.loader.lastError();
  // Nothing written there: the ROM refuses and stays in download mode.
  c.loader.startLoader(0x20000400);
  EXPECT_TRUE(sim.saw("jump refused 0x20000400: no image there")) << sim.out();
  ASSERT_EQ(c.loader.writeLoader(pattern(4096, 7), 0x20002000), SDP_OK) << c.loader.lastError();
  c.loader.startLoader(0x20002100);
  EXPECT_TRUE(sim.saw("jump 0x20002100")) << sim.out();
}

TEST(SdpSim, FingerprintFromTheFuseWords) {
  SdpSim sim({"--fuse0", "89ABCDEF", "--fuse1", "01234567"});
  ASSERT_FALSE(sim.path().empty()) << sim.out();
  Connected c(sim);
  ASSERT_EQ(c.initResult, SDP_OK) << c.loader.lastError();
  uint64_t value = 0;
  ASSERT_EQ(c.loader.getFingerprint(&value), SDP_OK) << c.loader.lastError();
  EXPECT_EQ(value, 0x0123456789ABCDEFull);
  EXPECT_TRUE(sim.saw("read 0x401F4410 4"));
  EXPECT_TRUE(sim.saw("read 0x401F4420 4"));
}

// Each fault of the ROM ends the operation with its result and a sentence,
// within a bound.
TEST(SdpSim, RomThatAnswersWronglyOrNotAtAllEndsWithAClearError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool fingerprint;  // getFingerprint instead of writeLoader
    int result;
    const char* errorPart;
    size_t statusCommands;  // status commands the ROM heard (on a command boundary)
    size_t imageBytes;
    bool imageStored;  // the ROM got the whole image
    milliseconds bound;
  } cases[] = {
      // Sixteen checks: after each silent one the host shifts the ROM's
      // command boundary by a byte (it might hold part of a command), so
      // only the first falls on a boundary.
      {"silent", {"--silent"}, false, SDP_NO_ANSWER, "did not answer the status check", 1, 4096, false,
       milliseconds(3500)},
      {"silent, fingerprint", {"--silent"}, true, SDP_NO_ANSWER, "did not answer the status check", 1, 0, false,
       milliseconds(3500)},
      // Answers that come, however short, show the boundary is right: the
      // same check, sixteen times.
      {"seven-byte answers", {"--short-answers"}, false, SDP_NO_ANSWER, "did not answer", 16, 4096, false,
       milliseconds(3500)},
      {"wrong write status", {"--write-status", "12345678"}, false, SDP_WRITE_FAILED,
       "refused the image write (status 0x12345678)", 1, 4096, true, milliseconds(2000)},
      {"answer in the middle", {"--answer-during-write", "1500"}, false, SDP_ANSWER_DURING_WRITE,
       "answered in the middle", 1, 64 * 1024, false, milliseconds(2000)},
      // The ROM hears the status check and then stops reading: the line
      // backs up and the write gives up after 2 s without progress. The
      // image is larger than the line can hold.
      {"stops reading", {"--stop-reading-after", "16"}, false, SDP_WRITE_FAILED, "took no byte for 2 s", 1,
       1 << 20, false, milliseconds(4500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdpSim sim(c.args);
    ASSERT_FALSE(sim.path().empty()) << sim.out();
    Connected conn(sim);
    ASSERT_EQ(conn.initResult, SDP_OK) << conn.loader.lastError();
    auto start = Clock::now();
    int result;
    if (c.fingerprint) {
      uint64_t value = 0;
      result = conn.loader.getFingerprint(&value);
      EXPECT_EQ(value, 0u);
    } else {
      result = conn.loader.writeLoader(pattern(c.imageBytes, 3), 0x20000000);
    }
    auto took = Clock::now() - start;
    EXPECT_EQ(result, c.result);
    EXPECT_NE(conn.loader.lastError().find(c.errorPart), std::string::npos) << conn.loader.lastError();
    EXPECT_LT(took, c.bound);
    EXPECT_EQ(sim.count("status"), c.statusCommands) << sim.out();
    EXPECT_EQ(sim.image(0x20000000).size(), c.imageStored ? c.imageBytes : 0u);
  }
}

// The ROM keeps the bytes of a command that has not come whole, as long as
// the line stays quiet: whatever a host sent before (an LPC boot ROM's
// probe, a command cut short) makes the front of the next command. The
// status check finds the ROM's command boundary again and the image lands,
// with the line paced as the chip's.
TEST(SdpSim, RomHoldingPartOfACommandIsFoundAgain) {
  const struct {
    const char* name;
    std::string stray;
  } cases[] = {
      {"an LPC probe", "?"},
      {"a probe and a command", "?J\r\n"},
      {"fifteen bytes", "Synchronized\r\n?"},
      {"a whole command of no known type", "Synchronized\r\n??"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SdpSim sim({}, Pace::LineRate);
    ASSERT_FALSE(sim.path().empty()) << sim.out();
    auto* line = new Serial_SDPLoader(sim.path().c_str());
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(line));
    ASSERT_EQ(loader.init(), SDP_OK) << loader.lastError();
    Bytes stray(1 + c.stray.size(), 1);  // a packet's report id first, not sent on the line
    std::copy(c.stray.begin(), c.stray.end(), stray.begin() + 1);
    ASSERT_EQ(line->writeData(stray), long(c.stray.size()));
    const Bytes image = pattern(2100, 17);
    EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDP_OK) << loader.lastError() << sim.out();
    EXPECT_EQ(sim.image(0x20000000), text(image));
    EXPECT_EQ(sim.count("status"), 1u) << sim.out();
    EXPECT_EQ(sim.count("write 0x20000000 2100"), 1u) << sim.out();
  }
}

TEST(SdpSim, RunsTheJumpCommandAndEndsItWithItself) {
  tstest::TempDir marks;
  std::string mark = marks.file("jumped");
  auto sim = std::make_unique<SdpSim>(
      std::vector<std::string>{"--on-jump", "echo $SDP_JUMP_ADDRESS > " + mark + "; exec sleep 60"});
  ASSERT_FALSE(sim->path().empty()) << sim->out();
  Connected c(*sim);
  ASSERT_EQ(c.initResult, SDP_OK) << c.loader.lastError();
  ASSERT_EQ(c.loader.writeLoader(pattern(1100, 5), 0x20000000), SDP_OK) << c.loader.lastError();
  c.loader.startLoader(0x20000400);
  ASSERT_TRUE(sim->saw("jump 0x20000400")) << sim->out();
  ASSERT_TRUE(sim->sawText("on-jump pid ")) << sim->out();
  std::string out = sim->out();
  pid_t child = static_cast<pid_t>(std::stol(out.substr(out.find("on-jump pid ") + 12)));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tstest::WaitUntil(
      [&] { return access(mark.c_str(), F_OK) == 0 && tstest::readFile(mark) == "0x20000400\n"; }, milliseconds(3000)));
  EXPECT_EQ(kill(child, 0), 0) << "the started command runs";

  // The ROM hears nothing more once the image runs.
  size_t statusBefore = sim->count("status");
  EXPECT_EQ(c.loader.writeLoader({1, 2, 3, 4}, 0x20100000), SDP_NO_ANSWER);
  EXPECT_EQ(sim->count("status"), statusBefore);

  // The simulator ends the command with itself.
  sim.reset();
  EXPECT_TRUE(tstest::WaitUntil([&] { return kill(child, 0) != 0; }, milliseconds(3000)));
}

// imx_uart from Debian, an independent host of the protocol, configured for
// this chip's RAM, loads an image into the simulator, as the chip paces its
// line, and starts it.
TEST(SdpSim, IndependentHostLoadsAnImage) {
  if (access("/usr/bin/imx_uart", X_OK) != 0) GTEST_SKIP() << "imx_uart is not installed (imx-usb-loader)";
  // imx_uart reads a status word after the jump, as the started program's
  // first output; the simulated image prints a banner for it.
  SdpSim sim({"--banner", "loader"}, Pace::LineRate);
  ASSERT_FALSE(sim.path().empty()) << sim.out();

  // An image with an image vector table at 0x400 (entry, boot data, self).
  Bytes image = pattern(0x2000, 11);
  const uint32_t ivt[8] = {0x412000D1, 0x20001000, 0, 0, 0x20000420, 0x20000400, 0, 0};
  const uint32_t bootData[3] = {0x20000000, 0x2000, 0};
  auto put = [&image](size_t at, uint32_t w) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(w >> (8 * i));
  };
  for (int i = 0; i < 8; ++i) put(0x400 + 4 * i, ivt[i]);
  for (int i = 0; i < 3; ++i) put(0x420 + 4 * i, bootData[i]);
  tstest::writeFile(sim.dir().file("loader.img"), text(image));
  // Transfer by HID-sized reports of 1024 bytes, the RAM areas of the chip
  // (DTCM and OCRAM), and one work item: load at the start of DTCM, jump by
  // the image's header.
  tstest::writeFile(sim.dir().file("imxrt1050.conf"),
                    "imxrt1050\n"
                    "hid,1024,0x20000000,0x20000000,128K,0x20200000,512K\n"
                    "loader.img:load 0x20000000,jump header\n");
  tstest::RunOptions opts;
  opts.cwd = sim.dir().path();
  opts.timeout = milliseconds(20000);
  // -N: no association phase, -n: no RTS/CTS (a pseudo-terminal has none).
  auto r = tstest::run({"/usr/bin/imx_uart", "-N", "-n", sim.path(), sim.dir().file("imxrt1050.conf")}, opts);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("succeeded (security 0x56787856, status 0x88888888)"), std::string::npos) << r.out;
  ASSERT_TRUE(sim.saw("jump 0x20000400")) << sim.out();
  EXPECT_EQ(sim.image(0x20000000), text(image));
}

// A host's end of the simulator's line, raw, at `speed`.
class RawLine {
 public:
  RawLine(const std::string& path, speed_t speed) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios t{};
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    ok_ = tcsetattr(fd_, TCSANOW, &t) == 0;
  }
  ~RawLine() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  bool send(const Bytes& bytes) { return write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
  // Reads `n` bytes within `bound`; the times the first and the last came.
  bool receive(size_t n, milliseconds bound, Clock::time_point& first, Clock::time_point& last) {
    const auto deadline = Clock::now() + bound;
    size_t got = 0;
    while (got < n && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[256];
      ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got));
      if (r <= 0) continue;
      if (got == 0) first = Clock::now();
      got += size_t(r);
      last = Clock::now();
    }
    return got == n;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// A command as it goes on the line: 16 bytes, big-endian fields.
Bytes command(uint16_t type, uint32_t address, uint32_t count) {
  Bytes c{uint8_t(type >> 8), uint8_t(type)};
  for (int shift = 24; shift >= 0; shift -= 8) c.push_back(uint8_t(address >> shift));
  c.push_back(0x20);
  for (int shift = 24; shift >= 0; shift -= 8) c.push_back(uint8_t(count >> shift));
  c.resize(16, 0);
  return c;
}

// The simulator moves bytes as a UART at the host's rate does, ten bit
// times a byte, each way: an image write is answered no sooner than its
// line time, also when the line was idle before it (an idle line is no
// credit for a burst), and a long answer takes its line time to come. Only
// lower bounds are checked, which hold however busy the machine: what the
// line may carry at once after a pause is a UART FIFO's worth each way (the
// command's 16 bytes in, the first 16 bytes of an answer out), and a
// millisecond is left for the clock.
TEST(SdpSim, MovesBytesAtTheLineRate) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    speed_t hostSpeed;
    double rate;  // the line rate the simulator must keep to
    size_t imageBytes;
  } cases[] = {
      {"the rate the host set", {}, B9600, 9600, 480},
      {"--pace-rate over the host's", {"--pace-rate", "2400"}, B115200, 2400, 120},
  };
  constexpr double FIFO_BYTES = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SdpSim sim(c.args, Pace::LineRate);
    ASSERT_FALSE(sim.path().empty()) << sim.out();
    RawLine line(sim.path(), c.hostSpeed);
    ASSERT_TRUE(line.ok());
    auto seconds = [&c](double bytes) { return std::chrono::duration<double>(bytes * 10 / c.rate - 0.001); };

    // Image writes after the line stayed idle a while: the command, the
    // image, then the 8-byte answer.
    for (int write = 0; write < 3; ++write) {
      std::this_thread::sleep_for(milliseconds(250));
      const auto start = Clock::now();
      ASSERT_TRUE(line.send(command(0x0404, 0x20000000, uint32_t(c.imageBytes))));
      ASSERT_TRUE(line.send(pattern(c.imageBytes, uint8_t(4 + write))));
      Clock::time_point first, last;
      ASSERT_TRUE(line.receive(8, milliseconds(20000), first, last)) << sim.out();
      EXPECT_GE(std::chrono::duration<double>(last - start), seconds(16 + c.imageBytes - FIFO_BYTES)) << write;
      EXPECT_EQ(sim.image(0x20000000), text(pattern(c.imageBytes, uint8_t(4 + write))));
    }

    // The longest answer, a register read of 64 bytes: 68 bytes, whose
    // last comes at least their line time (less a FIFO's worth) after the
    // command went out. Timed from the command, not from the first byte
    // heard: a host late to read its first byte would shorten the span.
    const auto asked = Clock::now();
    ASSERT_TRUE(line.send(command(0x0101, 0x20000000, 64)));
    Clock::time_point first, last;
    ASSERT_TRUE(line.receive(68, milliseconds(20000), first, last)) << sim.out();
    EXPECT_GE(std::chrono::duration<double>(last - asked), seconds(68 - FIFO_BYTES));
  }
}

// The updater's client waits for its answers from when the line has carried
// what it sent: an image far larger than the port holds, written into a
// ROM reading at 115200 baud, is confirmed, and the ROM answers the next
// commands.
TEST(SdpSim, ClientAwaitsTheLineTimeOfAnImage) {
  SdpSim sim({}, Pace::LineRate);
  ASSERT_FALSE(sim.path().empty()) << sim.out();
  Connected c(sim);
  ASSERT_EQ(c.initResult, SDP_OK) << c.loader.lastError();
  const Bytes image = pattern(24 * 1024, 8);
  const auto start = Clock::now();
  ASSERT_EQ(c.loader.writeLoader(image, 0x20000000), SDP_OK) << c.loader.lastError() << sim.out();
  // Not less than the image's line time: the ROM did read at the line rate.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start),
            std::chrono::duration<double>(image.size() * 10.0 / Serial_SDPLoader::BAUD) * 0.95);
  EXPECT_EQ(sim.image(0x20000000), text(image));
  uint64_t fingerprint = 0;
  EXPECT_EQ(c.loader.getFingerprint(&fingerprint), SDP_OK) << c.loader.lastError();
  EXPECT_EQ(fingerprint, 0x4E5F60710A1B2C3Dull);
  c.loader.startLoader(0x20000400);
  EXPECT_TRUE(sim.saw("jump 0x20000400")) << sim.out();
  EXPECT_EQ(sim.count("status"), 2u) << sim.out();
}

}  // namespace
