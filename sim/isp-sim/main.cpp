// isp-sim: an LPC17xx boot ROM's serial in-system-programming port on a
// pseudo-terminal, so that recovery can be tried and tested without a chip.
// It prints "pty PATH" and then its readiness line "ready isp-sim pty=PATH"
// (docs/simulators.md); every later line on standard output
// reports one event (handshake, command and its return code, fault, go,
// reset). SIGUSR1 pulses the reset line with the ISP entry pin held low,
// SIGUSR2 without it (a power cycle).
#include <CLI/CLI.hpp>

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Chip.h"
#include "support/LinePace.h"
#include "support/Numbers.h"
#include "support/RawPty.h"
#include "support/Ready.h"
#include "support/Signals.h"

namespace {

uint64_t nowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Written beside the target and renamed into place, so a reader never sees
// half an image.
bool dump(const std::string& path, const std::vector<uint8_t>& flash) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gResetIsp = 0;
volatile sig_atomic_t gResetPlain = 0;
void onSignal(int sig) {
  if (sig == SIGUSR1) gResetIsp = 1;
  else if (sig == SIGUSR2) gResetPlain = 1;
  else gStop = 1;
}

// The words of --serial-number, the older spelling of --unique-id: each
// decimal, or hexadecimal after 0x.
bool parseSerialNumberWords(const std::string& text, uint32_t out[4]) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, ',');) words.push_back(word);
  if (words.size() != 4 || text.back() == ',') return false;
  for (size_t i = 0; i < 4; ++i) {
    unsigned long v = 0;
    const bool hex = words[i].size() > 2 && words[i][0] == '0' && (words[i][1] == 'x' || words[i][1] == 'X');
    if (!(hex ? simsupport::parseHex(words[i], 0xFFFFFFFFul, v) : simsupport::parseDecimal(words[i], 0xFFFFFFFFul, v)))
      return false;
    out[i] = static_cast<uint32_t>(v);
  }
  return true;
}

// The signals that end the simulator or pull the reset line are blocked
// except while it waits on the line; returns the mask to wait with.
sigset_t takeSignals() {
  sigset_t taken = simsupport::blockSignals({SIGUSR1, SIGUSR2});
  simsupport::handleSignals(taken, onSignal);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  return unblocked;
}

// Moves bytes between the line and the chip until a signal ends it, at the
// line rate when `pace` is set, and gives the chip its clock and resets.
void serve(isp::Chip& chip, int master, int slave, bool pace, uint32_t paceRate, const sigset_t& unblocked) {
  std::string pending;
  simsupport::Pace in, out;
  bool inBusy = false;  // host bytes were still waiting after the last read
  while (!gStop) {
    double bps = 0;
    if (pace) {
      bps = simsupport::lineBytesPerSecond(slave, paceRate ? paceRate : chip.baud());
      in.refill(bps, inBusy);
      out.refill(bps, !pending.empty());
    }
    int timeout = -1;
    short events = 0;
    if (!pace || in.credit >= 1) events |= POLLIN;
    else timeout = in.waitMs(bps);
    if (!pending.empty()) {
      if (!pace || out.credit >= 1) events |= POLLOUT;
      else timeout = timeout < 0 ? out.waitMs(bps) : std::min(timeout, out.waitMs(bps));
    }
    if (uint64_t due = chip.tickDue()) {
      uint64_t now = nowUs();
      int left = due > now ? static_cast<int>((due - now + 999) / 1000) : 0;
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    pollfd p{master, events, 0};
    timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
    int n = ppoll(&p, 1, timeout < 0 ? nullptr : &ts, &unblocked);
    if (pace) {
      // The wait counts as the line was while it lasted: an idle spell
      // gives no more than a FIFO's worth.
      in.refill(bps, inBusy);
      out.refill(bps, !pending.empty());
    }
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "isp-sim: poll: %s\n", std::strerror(errno));
      break;
    }
    if (gResetIsp || gResetPlain) {
      // What the chip had not yet sent is gone with the reset.
      chip.reset(gResetIsp != 0);
      gResetIsp = 0;
      gResetPlain = 0;
      pending.clear();
      continue;
    }
    if (n < 0) continue;
    chip.tick(nowUs());
    if (p.revents & POLLIN) {
      uint8_t buf[4096];
      size_t room = pace ? in.room(sizeof buf) : sizeof buf;
      ssize_t got = read(master, buf, room);
      if (got > 0) {
        if (pace) in.spend(static_cast<size_t>(got));
        inBusy = simsupport::bytesWaiting(master);
        chip.setNow(nowUs());
        chip.feed(buf, static_cast<size_t>(got));
      }
    }
    pending += chip.takeOutput();
    if (!pending.empty() && (!pace || out.credit >= 1)) {
      size_t room = pace ? out.room(pending.size()) : pending.size();
      ssize_t put = write(master, pending.data(), room);
      if (put > 0) {
        pending.erase(0, static_cast<size_t>(put));
        if (pace) out.spend(static_cast<size_t>(put));
      }
    }
    // Nobody may be reading the line; what it cannot hold is lost, as on a wire.
    if (pending.size() > (1u << 20)) pending.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"isp-sim: an LPC17xx serial ISP boot ROM on a pseudo-terminal"};
  std::string linkPath, dumpPath, flashPath, uniqueIdText, serialText;
  isp::Identity id;
  isp::Faults faults;
  bool pace = false, fast = false;
  uint32_t paceRate = 0;
  app.add_option("--pty-link,--link", linkPath, "Also make a symbolic link to the pseudo-terminal here");
  app.add_option("--dump", dumpPath, "Write the 512 KB flash image here after every change and at exit");
  app.add_option("--flash", flashPath, "Start with this flash image (default: erased)");
  auto* uniqueIdOption = app.add_option(
      "--unique-id", uniqueIdText,
      "The device serial number answered to N: four hexadecimal words W0,W1,W2,W3 (an optional 0x each)");
  app.add_option("--serial-number", serialText,
                 "The same as --unique-id, each word decimal or hexadecimal after 0x (the older spelling)")
      ->excludes(uniqueIdOption);
  app.add_option("--part-id", id.partId, "Part identification answered to J");
  app.add_option("--boot-version", id.bootMajor, "Boot code major version answered to K");
  app.add_option("--resend-at", faults.resendAt, "Refuse the n-th checksum (RESEND; in R, send it wrong)");
  app.add_option("--resend-times", faults.resendTimes, "How many checksums in a row from --resend-at")
      ->check(CLI::Range(1u, 1000000u));
  app.add_option("--silent-at", faults.silentAt, "From the n-th command on, answer nothing until a reset");
  app.add_option("--wrong-code-at", faults.wrongCodeAt, "Answer the n-th command with --wrong-code, not doing it");
  app.add_option("--wrong-code", faults.wrongCode, "Return code for --wrong-code-at (default 11, BUSY)")
      ->check(CLI::Range(0, 99));
  app.add_flag("--fast", fast, "For unit tests: erase and copy at once, and no pacing unless --pace");
  app.add_flag("--pace", pace, "Move bytes at the line rate (10 bits a byte) both ways (the default without --fast)");
  app.add_option("--pace-rate", paceRate, "Rate for --pace (default: the rate the host set on the line)");
  CLI11_PARSE(app, argc, argv);

  if (!uniqueIdText.empty() && !simsupport::parseHexWords(uniqueIdText, id.serial, 4)) {
    std::fprintf(stderr, "isp-sim: --unique-id wants four hexadecimal words W0,W1,W2,W3\n");
    return 2;
  }
  if (!serialText.empty() && !parseSerialNumberWords(serialText, id.serial)) {
    std::fprintf(stderr, "isp-sim: --serial-number wants four words separated by commas\n");
    return 2;
  }
  isp::Timing timing;
  if (fast) timing = isp::Timing{0, 0};
  else pace = true;
  isp::Chip chip(id, faults, timing);
  if (!flashPath.empty()) {
    std::ifstream f(flashPath, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "isp-sim: cannot read %s\n", flashPath.c_str());
      return 2;
    }
    f.read(reinterpret_cast<char*>(chip.flash().data()), static_cast<std::streamsize>(chip.flash().size()));
  }

  int master = -1, slave = -1;
  std::string name, error;
  if (!simsupport::openRawPty(linkPath, master, slave, name, error)) {
    std::fprintf(stderr, "isp-sim: %s\n", error.c_str());
    return 1;
  }
  simsupport::assumeDefaultLineRate(slave);

  bool dumpFailed = false;
  auto writeDump = [&] {
    if (dumpPath.empty()) return;
    if (!dump(dumpPath, chip.flash()) && !dumpFailed) {
      dumpFailed = true;
      std::fprintf(stderr, "isp-sim: cannot write %s\n", dumpPath.c_str());
    }
  };
  chip.onEvent(say);
  chip.onFlashChange(writeDump);
  writeDump();

  const sigset_t unblocked = takeSignals();
  say(std::string("pty ") + name);
  simsupport::announceReady("isp-sim", {{"pty", name}});

  serve(chip, master, slave, pace, paceRate, unblocked);
  writeDump();
  if (!linkPath.empty()) unlink(linkPath.c_str());
  close(master);
  close(slave);
  return 0;
}
