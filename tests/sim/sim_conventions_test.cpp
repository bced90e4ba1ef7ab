// What the simulators share: one readiness line each, printed once after
// everything they offer is listening; the older option spellings kept as
// aliases; one parser for each number format.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Numbers.h"
#include "support/Process.h"
#include "support/SimLauncher.h"
#include "support/TextLines.h"

namespace fs = std::filesystem;

namespace {

bool acceptsOnLoopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Keeps each line of `out` that begins with "ready" (rfind at position 0 is a prefix test), in
// order, so the callers can require exactly one.
std::vector<std::string> readyLines(const std::string& out) {
  std::vector<std::string> found;
  for (const std::string& l : tstest::lines(out))
    if (l.rfind("ready", 0) == 0) found.push_back(l);
  return found;
}

}  // namespace

// Each simulator prints one readiness line, after the lines it printed
// before there was one, and what it names is there to be used.
TEST(SimConventions, EverySimulatorSaysOnceWhereItIsReady) {
  // `repo` outlives every case, so both update-server runs get an existing directory for --root.
  tstest::TempDir repo;
  // Each case gives a prefix of a line the program printed before readiness was announced, and the
  // keys of the endpoints the readiness line must name. Port 0 leaves the choice of port to the
  // system, so the only way to learn it is from the readiness line.
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string before;                  // an older line that comes first
    std::vector<std::string> tcp, ptys;  // endpoints the line must name
  } cases[] = {
      {"tessarion-sim",
       {"--tcp", "127.0.0.1:0", "--pty", "--control-port", "0", "--serial", "0x40f5849a"},
       "module serial 40F5849A ",
       {"tcp", "control"},
       {"pty"}},
      {"isp-sim", {"--fast"}, "pty /dev/", {}, {"pty"}},
      {"sdp-sim", {"--fast"}, "pty /dev/", {}, {"pty"}},
      {"update-server", {"--root", repo.path(), "--port", "0"}, "update-server listening on http://127.0.0.1:", {"tcp"}, {}},
      {"update-server", {"--root", repo.path(), "--tcp", "127.0.0.1:0"}, "update-server listening on http://127.0.0.1:",
       {"tcp"}, {}},
  };
  // Simulators start and stop one at a time. A failed ASSERT ends the whole test at the first
  // simulator that never became ready.
  for (const auto& c : cases) {
    tstest::SimLauncher sim(c.program, c.args);
    ASSERT_TRUE(sim.ready()) << c.program << ": " << sim.out() << sim.process().err();
    const std::vector<std::string> lines = tstest::lines(sim.out());
    const std::vector<std::string> ready = readyLines(sim.out());
    ASSERT_EQ(ready.size(), 1u) << c.program << ": " << sim.out();
    // The trailing space makes the program name a whole word: "ready isp-simX" would not match
    // "ready isp-sim ".
    EXPECT_EQ(ready[0].rfind("ready " + c.program + " ", 0), 0u) << ready[0];
    // Both indexes start at lines.size(), meaning "not found". If the older line is missing,
    // `before` stays at lines.size(), which is never below `at`, so the EXPECT_LT fails. Only the
    // first matching line sets `before`.
    std::size_t before = lines.size(), at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (before == lines.size() && lines[i].rfind(c.before, 0) == 0) before = i;
      if (lines[i] == ready[0]) at = i;
    }
    EXPECT_LT(before, at) << c.program << ": " << sim.out();
    // sim.port(key) is the port the readiness line gave for `key`. A connection that is accepted
    // proves the simulator was already listening when it said it was ready.
    for (const std::string& key : c.tcp) EXPECT_TRUE(acceptsOnLoopback(sim.port(key))) << c.program << " " << key;
    for (const std::string& key : c.ptys) EXPECT_TRUE(fs::exists(sim.where(key))) << c.program << " " << key;
    EXPECT_EQ(sim.stop(), 0) << c.program;
  }
}

// The same readiness line in usb-sim's log names the control port that the
// command finds in its environment.
TEST(SimConventions, UsbSimLogsItsReadinessBeforeTheCommandRuns) {
  // usb-sim logs its readiness to --log and runs the command after "--". The command prints the
  // control port it finds in its environment.
  tstest::TempDir tmp;
  tstest::RunOptions opts;
  opts.env = {"TMPDIR=" + tmp.path()};
  const tstest::RunResult r = tstest::run({tstest::binPath("usb-sim"), "--module", "40F5849A:19", "--log",
                                           tmp.file("usb.log"), "--", "/bin/sh", "-c", "echo $USB_SIM_CONTROL_PORT"},
                                          opts);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> ready = readyLines(tstest::readFile(tmp.file("usb.log")));
  ASSERT_EQ(ready.size(), 1u) << tstest::readFile(tmp.file("usb.log"));
  // `echo` ends its output with a newline, hence the "\n". For example, control port 40123 should
  // give the log line "ready usb-sim control=40123" and the output "40123\n".
  EXPECT_EQ(ready[0] + "\n", "ready usb-sim control=" + r.out);
}

// The pseudo-terminal's link has one name in every simulator; isp-sim's
// older --link makes the same link.
TEST(SimConventions, PtyLinkAndItsOlderNameMakeTheSameLink) {
  tstest::TempDir tmp;
  const std::vector<std::string> cases[] = {
      {"isp-sim", "--pty-link"}, {"isp-sim", "--link"}, {"sdp-sim", "--pty-link"}, {"tessarion-sim", "--pty-link"}};
  for (const auto& c : cases) {
    // Joining the program and option names, as in "isp-sim--link", gives each case its own link
    // path inside `tmp`.
    const std::string link = tmp.file(c[0] + c[1]);
    std::vector<std::string> args{c[1], link};
    // tessarion-sim opens a pseudo-terminal only when given --pty, which the other two simulators
    // do not need.
    if (c[0] == "tessarion-sim") args.push_back("--pty");
    tstest::SimLauncher sim(c[0], args);
    ASSERT_TRUE(sim.ready()) << c[0] << " " << c[1] << ": " << sim.process().err();
    ASSERT_TRUE(fs::is_symlink(link)) << c[0] << " " << c[1];
    EXPECT_EQ(fs::read_symlink(link).string(), sim.where("pty")) << c[0] << " " << c[1];
    sim.stop();
    // symlink_status does not follow the link, so a link left behind pointing at a terminal that
    // is gone still counts as existing. Plain fs::exists would miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << c[0] << " " << c[1] << " leaves its link";
  }
}

// ULONG_MAX marks a refused case. The bound passed to the parsers is ULONG_MAX - 1, so no accepted
// value can be confused with that marker.
TEST(SimNumbers, HexadecimalWithAnOptional0xAndDecimalDigitsOnly) {
  const struct {
    const char* text;
    bool hex;
    unsigned long value;  // ULONG_MAX: refused
  } cases[] = {
      {"40F5849A", true, 0x40F5849Aul}, {"0x40f5849a", true, 0x40F5849Aul}, {"0XFF", true, 0xFFul},
      {"0", true, 0ul},                 {"00000007", true, 7ul},            {"0x", true, ULONG_MAX},
      {"", true, ULONG_MAX},            {"123456789", true, ULONG_MAX},     {"0x123456789", true, ULONG_MAX},
      {"12G4", true, ULONG_MAX},        {" 12", true, ULONG_MAX},           {"-1", true, ULONG_MAX},
      {"4294967295", false, 4294967295ul}, {"0", false, 0ul},               {"0x10", false, ULONG_MAX},
      {"", false, ULONG_MAX},           {"+5", false, ULONG_MAX},           {"12345678901", false, ULONG_MAX},
      {"1 2", false, ULONG_MAX},
  };
  for (const auto& c : cases) {
    unsigned long v = 0;
    const bool ok = c.hex ? simsupport::parseHex(c.text, ULONG_MAX - 1, v)
                          : simsupport::parseDecimal(c.text, ULONG_MAX - 1, v);
    // `ok` must be true exactly when the case expects a value, and only then is the value
    // compared.
    EXPECT_EQ(ok, c.value != ULONG_MAX) << '"' << c.text << '"';
    if (ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  unsigned long v = 0;
  // The bound is inclusive: "255" passes with bound 255, while "256" and 0x100 are each one over
  // their bound and fail.
  EXPECT_FALSE(simsupport::parseHex("100", 0xFF, v));
  EXPECT_FALSE(simsupport::parseDecimal("256", 255, v));
  EXPECT_TRUE(simsupport::parseDecimal("255", 255, v));
}

// Exactly four comma-separated hexadecimal words are needed. An empty field, a trailing comma, a
// bare "0x" or a count other than four each makes the parse fail.
TEST(SimNumbers, FourWordsSeparatedByCommas) {
  std::uint32_t w[4] = {};
  ASSERT_TRUE(simsupport::parseHexWords("1A2B3C4D,0,0x5E6F7081,92a3b4c5", w, 4));
  EXPECT_EQ(std::vector<std::uint32_t>(w, w + 4),
            (std::vector<std::uint32_t>{0x1A2B3C4Du, 0u, 0x5E6F7081u, 0x92A3B4C5u}));
  for (const char* bad : {"", "1,2,3", "1,2,3,4,", "1,2,3,4,5", ",1,2,3", "1,,2,3", "1,2,3,0x"})
    EXPECT_FALSE(simsupport::parseHexWords(bad, w, 4)) << '"' << bad << '"';
}

// A bare number is a port on 127.0.0.1. A host with an empty part on either side of the colon, a
// port above 65535 or a hexadecimal port is refused.
TEST(SimNumbers, WhereToListen) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0}, {"10.77.0.2:8000", "10.77.0.2", 8000}, {"8080", "127.0.0.1", 8080},
      {"h:65535", "h", 65535},         {"h:65536", nullptr, 0},               {":80", nullptr, 0},
      {"h:", nullptr, 0},              {"h:0x50", nullptr, 0},                {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string host;
    std::uint16_t port = 1;
    const bool ok = simsupport::parseHostPort(c.text, host, port);
    EXPECT_EQ(ok, c.host != nullptr) << '"' << c.text << '"';
    if (ok && c.host) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}
