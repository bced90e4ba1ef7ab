// sdp-sim: an i.MX RT1050 boot ROM in serial download mode on a
// pseudo-terminal, moving bytes at the line rate as the chip's UART does
// (unless --fast). Prints "pty PATH" and the readiness line
// "ready sdp-sim pty=PATH" (docs/simulators.md) once the line is up, then one
// event line per command; keeps every image written and can run a command (or a
// simulated live loader) when the host jumps to one.
#include <CLI/CLI.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Rom.h"
#include "support/LinePace.h"
#include "support/Numbers.h"
#include "support/RawPty.h"
#include "support/Ready.h"
#include "support/Signals.h"

using namespace sdpsim;

namespace {

// The serial number a live loader answers as before it knows the unit's.
const char* const LIVE_LOADER_SERIAL = "ACCFABBE";

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// tessarion-sim beside this program, else the one on the PATH.
std::string tessarionSim() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + "tessarion-sim";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "tessarion-sim";
}

// What the ROM has to say and has not yet put on the line. A host that
// does not read for a while gets it late, as from a UART; one that reads
// nothing for LOST_AFTER_S loses it, as it would on a wire.
struct Outgoing {
  static constexpr double LOST_AFTER_S = 2;
  std::vector<std::uint8_t> bytes;
  double since = 0;  // when the line last took a byte, or the first was queued

  void add(const std::vector<std::uint8_t>& more) {
    if (bytes.empty()) since = simsupport::nowSeconds();
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  // Writes up to `room` bytes.
  void send(int fd, std::size_t room, simsupport::Pace* pace) {
    ssize_t n = write(fd, bytes.data(), std::min(room, bytes.size()));
    if (n > 0) {
      bytes.erase(bytes.begin(), bytes.begin() + n);
      since = simsupport::nowSeconds();
      if (pace) pace->spend(static_cast<std::size_t>(n));
    } else if (simsupport::nowSeconds() - since > LOST_AFTER_S) {
      say("lost " + std::to_string(bytes.size()) + " answer bytes: the host does not read");
      bytes.clear();
    }
  }
};

// How the line is served: at the line rate (`pace`, at `paceRate` when set,
// else the host's), and the fault that stops reading it.
struct LineSettings {
  int master = -1, slave = -1;
  bool pace = true;
  std::uint32_t paceRate = 0;
  long stopReadingAfter = -1;
};

// Starts what runs on a jump to `address`: the live loader (`liveLoaderArgv`)
// or the shell command `onJump`, in a process group of its own. Its pid, or
// -1 when it could not be started.
pid_t startOnJump(std::uint32_t address, const std::string& pty, const std::string& onJump,
                  std::vector<std::string> liveLoaderArgv) {
  const std::string addressText = hex32(address);
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    simsupport::resetSignalsForExec();
    setenv("SDP_JUMP_ADDRESS", addressText.c_str(), 1);
    setenv("SDP_PTY", pty.c_str(), 1);
    if (!liveLoaderArgv.empty()) {
      std::vector<char*> args;
      for (std::string& a : liveLoaderArgv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
    } else {
      execl("/bin/sh", "sh", "-c", onJump.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  if (child < 0) {
    say("on-jump failed: " + std::string(std::strerror(errno)));
    return -1;
  }
  say("on-jump pid " + std::to_string(child));
  return child;
}

// Ends the started child's process group: SIGTERM, then SIGKILL after 2 s.
void endChild(pid_t child) {
  kill(-child, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (waitpid(child, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-child, SIGKILL);
      waitpid(child, nullptr, 0);
      return;
    }
    poll(nullptr, 0, 10);
  }
}

// Saves the images completed since `saved` into `dumpDir` (when set).
void saveImages(const Rom& rom, const std::string& dumpDir, std::size_t& saved) {
  while (saved < rom.writes().size()) {
    const Rom::Write& w = rom.writes()[saved++];
    if (dumpDir.empty()) continue;
    char file[32];
    std::snprintf(file, sizeof file, "/%08X.bin", w.address);
    std::ofstream f(dumpDir + file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(w.bytes.data()), static_cast<std::streamsize>(w.bytes.size()));
    if (!f) say("cannot save " + dumpDir + file);
  }
}

// What a jump started: the on-jump child and the banner still to write.
struct Started {
  pid_t child = -1;
  bool bannerDue = false;
};

// Moves bytes between the line and the ROM until a signal ends it, at the
// line rate when paced, and looks after the started child at least every
// 200 ms.
void serve(Rom& rom, const LineSettings& line, const std::string& dumpDir, const std::string& banner, Started& started,
           const sigset_t& unblocked) {
  constexpr int TICK_MS = 200;
  simsupport::Pace in, out;
  Outgoing answers;
  long readSoFar = 0;
  std::size_t saved = 0;
  bool reading = true;
  bool inBusy = false;  // host bytes were still waiting after the last read
  while (!gStop) {
    double bps = 0;
    if (line.pace) {
      bps = simsupport::lineBytesPerSecond(line.slave, line.paceRate);
      in.refill(bps, inBusy);
      out.refill(bps, !answers.bytes.empty());
    }
    int timeout = TICK_MS;
    short events = 0;
    if (reading && (!line.pace || in.credit >= 1)) events |= POLLIN;
    else if (reading) timeout = std::min(timeout, in.waitMs(bps));
    if (!answers.bytes.empty()) {
      if (!line.pace || out.credit >= 1) events |= POLLOUT;
      else timeout = std::min(timeout, out.waitMs(bps));
    }
    pollfd p{line.master, events, 0};
    const timespec wait{timeout / 1000, (timeout % 1000) * 1000000L};
    int r = ppoll(&p, 1, &wait, &unblocked);
    if (line.pace) {
      // The wait counts as the line was while it lasted: an idle spell
      // gives no more than a FIFO's worth.
      in.refill(bps, inBusy);
      out.refill(bps, !answers.bytes.empty());
    }
    if (started.child > 0 && waitpid(started.child, nullptr, WNOHANG) == started.child) {
      say("on-jump ended");
      started.child = -1;
    }
    // A host that closed the line leaves POLLHUP until it opens it again.
    if (r > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) poll(nullptr, 0, 20);
    if (r > 0 && (p.revents & POLLIN)) {
      std::uint8_t buf[4096];
      std::size_t want = line.pace ? in.room(sizeof buf) : sizeof buf;
      if (line.stopReadingAfter >= 0)
        want = std::min<std::size_t>(want, static_cast<std::size_t>(line.stopReadingAfter - readSoFar));
      ssize_t n = want > 0 ? read(line.master, buf, want) : 0;
      if (n > 0) {
        readSoFar += n;
        if (line.pace) in.spend(static_cast<std::size_t>(n));
        inBusy = simsupport::bytesWaiting(line.master);
        std::vector<std::uint8_t> answer = rom.input(buf, static_cast<std::size_t>(n));
        // Saved before the answer goes out, so a host that has its answer
        // finds the file.
        saveImages(rom, dumpDir, saved);
        answers.add(answer);
        if (started.bannerDue) {
          started.bannerDue = false;
          const std::string text = banner + "\n";
          answers.add(std::vector<std::uint8_t>(text.begin(), text.end()));
        }
      }
    }
    if (!answers.bytes.empty() && (!line.pace || out.credit >= 1))
      answers.send(line.master, line.pace ? out.room(answers.bytes.size()) : answers.bytes.size(),
                   line.pace ? &out : nullptr);
    if (line.stopReadingAfter >= 0 && readSoFar >= line.stopReadingAfter && reading) {
      reading = false;
      say("fault stopped reading after " + std::to_string(readSoFar) + " bytes");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"sdp-sim: an i.MX RT1050 boot ROM in serial download mode on a pseudo-terminal"};
  std::string ptyLink, dumpDir, onJump, banner, habText = "open", uniqueIdText;
  bool liveLoader = false;
  std::vector<std::string> liveLoaderArgs;
  std::vector<std::string> registerTexts;
  std::string fuse0Text = "0A1B2C3D", fuse1Text = "4E5F6071", writeStatusText;
  Faults faults;
  LineSettings line;
  bool fast = false;

  app.add_option("--pty-link", ptyLink, "Also make a symbolic link to the pseudo-terminal here");
  app.add_option("--dump-dir", dumpDir,
                 "Save every image written as DIR/AAAAAAAA.bin (its load address in hexadecimal)");
  auto* onJumpOption =
      app.add_option("--on-jump", onJump,
                     "Run this shell command when the host jumps to a written image; it sees "
                     "SDP_JUMP_ADDRESS (0xAAAAAAAA) and SDP_PTY in its environment and is ended with the simulator");
  app.add_flag("--live-loader", liveLoader,
               "On a jump to a written image, start tessarion-sim as the live loader: serial ACCFABBE, the "
               "unique identifier of --unique-id, on a free loopback TCP port")
      ->excludes(onJumpOption);
  app.add_option("--unique-id", uniqueIdText,
                 "The unique identifier the live loader reports (system option 39), parts 0 to 3 as "
                 "W0,W1,W2,W3 in hexadecimal (default: fuse word 0, fuse word 1, 0, 0)");
  app.add_option("--live-loader-arg", liveLoaderArgs,
                 "One more tessarion-sim option for the live loader, e.g. --live-loader-arg=--pty (repeatable)");
  app.add_option("--banner", banner,
                 "Text the started image writes to the line after a jump (a line end is added), as a "
                 "program that prints on its console would");
  app.add_option("--hab", habText, "Security mode answered: open or closed")
      ->check(CLI::IsMember({"open", "closed"}));
  app.add_option("--fuse0", fuse0Text, "Unique-id fuse word 0 (OCOTP 0x401F4410), hexadecimal");
  app.add_option("--fuse1", fuse1Text, "Unique-id fuse word 1 (OCOTP 0x401F4420), hexadecimal");
  app.add_option("--register", registerTexts, "A register value ADDRESS=VALUE, both hexadecimal (repeatable)");
  app.add_flag("--silent", faults.silent, "Fault: answer nothing");
  app.add_flag("--short-answers", faults.shortAnswers, "Fault: every answer loses its last byte");
  app.add_option("--write-status", writeStatusText,
                 "Fault: the status given after an image write, hexadecimal (normally 88888888)");
  app.add_option("--answer-during-write", faults.answerDuringWriteAt,
                 "Fault: answer once this many bytes of an image came, before the rest")
      ->check(CLI::Range(0L, 1L << 30));
  app.add_option("--stop-reading-after", line.stopReadingAfter,
                 "Fault: stop reading the line after this many bytes, so the host's writes back up")
      ->check(CLI::Range(0L, 1L << 30));
  auto* fastOption = app.add_flag("--fast", fast, "For unit tests: no pacing, bytes move as fast as the host sends");
  app.add_option("--pace-rate", line.paceRate,
                 "Move bytes at this line rate (10 bits a byte) instead of the rate the host set on the line")
      ->check(CLI::Range(1u, 4000000u))
      ->excludes(fastOption);
  CLI11_PARSE(app, argc, argv);
  line.pace = !fast;

  std::uint32_t fuse0 = 0, fuse1 = 0;
  if (!simsupport::parseHexWord(fuse0Text, fuse0) || !simsupport::parseHexWord(fuse1Text, fuse1)) {
    std::fprintf(stderr, "sdp-sim: fuse words are 1 to 8 hexadecimal digits\n");
    return 2;
  }
  std::uint32_t uniqueId[4] = {fuse0, fuse1, 0, 0};
  if (!uniqueIdText.empty() && !simsupport::parseHexWords(uniqueIdText, uniqueId, 4)) {
    std::fprintf(stderr, "sdp-sim: --unique-id wants four hexadecimal words W0,W1,W2,W3\n");
    return 2;
  }
  std::vector<std::string> liveLoaderArgv;
  if (liveLoader) {
    char ids[48];
    std::snprintf(ids, sizeof ids, "%08X,%08X,%08X,%08X", uniqueId[0], uniqueId[1], uniqueId[2], uniqueId[3]);
    liveLoaderArgv = {tessarionSim(), "--serial", LIVE_LOADER_SERIAL, "--unique-id", ids, "--tcp", "127.0.0.1:0"};
    liveLoaderArgv.insert(liveLoaderArgv.end(), liveLoaderArgs.begin(), liveLoaderArgs.end());
  }
  if (!writeStatusText.empty() && !simsupport::parseHexWord(writeStatusText, faults.writeStatus)) {
    std::fprintf(stderr, "sdp-sim: --write-status wants 1 to 8 hexadecimal digits\n");
    return 2;
  }
  if (!dumpDir.empty()) {
    struct stat st {};
    if (stat(dumpDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "sdp-sim: --dump-dir %s is not a folder\n", dumpDir.c_str());
      return 2;
    }
  }

  std::string path, error;
  if (!simsupport::openRawPty(ptyLink, line.master, line.slave, path, error)) {
    std::fprintf(stderr, "sdp-sim: %s\n", error.c_str());
    return 1;
  }
  simsupport::assumeDefaultLineRate(line.slave);

  // Taken only while it waits on the line, so that none is missed.
  simsupport::handleSignals(simsupport::blockSignals(), onSignal);
  sigset_t unblocked;
  sigemptyset(&unblocked);

  Started started;
  auto jump = [&](std::uint32_t address) {
    started.bannerDue = !banner.empty();
    if (onJump.empty() && liveLoaderArgv.empty()) return;
    started.child = startOnJump(address, path, onJump, liveLoaderArgv);
  };
  auto event = [&](const std::string& line) { say(line); };

  Rom rom(habText == "closed" ? HAB_CLOSED : HAB_OPEN, faults, event, jump);
  rom.setRegister(OCOTP_CFG0, fuse0);
  rom.setRegister(OCOTP_CFG1, fuse1);
  for (const std::string& r : registerTexts) {
    std::size_t eq = r.find('=');
    std::uint32_t a = 0, v = 0;
    if (eq == std::string::npos || !simsupport::parseHexWord(r.substr(0, eq), a) || !simsupport::parseHexWord(r.substr(eq + 1), v)) {
      std::fprintf(stderr, "sdp-sim: --register wants ADDRESS=VALUE in hexadecimal, not \"%s\"\n", r.c_str());
      return 2;
    }
    rom.setRegister(a, v);
  }

  say("pty " + path);
  simsupport::announceReady("sdp-sim", {{"pty", path}});
  serve(rom, line, dumpDir, banner, started, unblocked);

  if (started.child > 0) endChild(started.child);
  if (!ptyLink.empty()) unlink(ptyLink.c_str());
  close(line.slave);
  close(line.master);
  return 0;
}
