/*
 * Lets tests drive usb-sim. insideUsbSim and usbSimControl look for the control port that usb-sim
 * puts in the environment; usbSimControl sends one newline-ended command to it over loopback TCP
 * and reads one line back. runUnderUsbSim builds the usb-sim command line with a fresh TMPDIR.
 * runCurrentTestUnderUsbSim uses it to start this same test binary, filtered to the current test,
 * and judges the child by its exit status and gtest's summary line.
 */
#include "support/UsbSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tstest {

namespace {

constexpr const char* kControlPort = "USB_SIM_CONTROL_PORT";

}  // namespace

bool insideUsbSim() { return std::getenv(kControlPort) != nullptr; }

std::string usbSimControl(const std::string& command) {
  const char* port = std::getenv(kControlPort);
  if (!port) return "";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // A five-second receive bound, so a usb-sim that never answers ends the read instead of hanging
  // the test.
  timeval bound{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // atoi gives 0 for text that is not a number; the connect then fails and the answer stays empty.
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string line = command + "\n";
    // MSG_NOSIGNAL turns a peer that already closed into a failed send rather than a SIGPIPE that
    // would end the test process; a short send skips the read.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      // Reads one byte at a time up to the newline, which is left out; a timeout or a closed
      // connection ends the line with whatever had arrived.
      char c = 0;
      while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    }
  }
  close(fd);
  return answer;
}

RunResult runUnderUsbSim(const std::vector<std::string>& usbSimArgs, const std::vector<std::string>& command,
                         const RunOptions& opts) {
  TempDir tmp;
  std::vector<std::string> argv{binPath("usb-sim")};
  argv.insert(argv.end(), usbSimArgs.begin(), usbSimArgs.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  RunOptions o = opts;
  // The child's TMPDIR points into this folder, which lives only until run returns.
  o.env.push_back("TMPDIR=" + tmp.path());
  return run(argv, o);
}

UsbSimOutcome runCurrentTestUnderUsbSim(const std::vector<std::string>& usbSimArgs) {
  UsbSimOutcome outcome;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    outcome.message = "not inside a running test";
    return outcome;
  }
  std::error_code ec;
  // Found through /proc, so this needs Linux; the child must be this same binary for the filter to
  // name the same test.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    outcome.message = "cannot find the test binary: " + ec.message();
    return outcome;
  }
  const std::string full = std::string(info->test_suite_name()) + "." + info->name();
  RunOptions opts;
  opts.timeout = std::chrono::milliseconds(120000);
  // The filter Suite.Name selects just this test; in the child the control port is set, so the
  // macro lets the body run instead of starting usb-sim again.
  RunResult r = runUnderUsbSim(usbSimArgs, {self, "--gtest_filter=" + full, "--gtest_color=no"}, opts);
  // Exactly this test must have run and passed; a filter that matched
  // nothing would also exit 0.
  outcome.passed = r.status == 0 && !r.timedOut && r.out.find("[  PASSED  ] 1 test.") != std::string::npos;
  if (!outcome.passed)
    outcome.message = std::string("under usb-sim") + (r.timedOut ? " (timed out)" : "") + ", status " +
                      std::to_string(r.status) + ":\n" + r.out + r.err;
  return outcome;
}

}  // namespace tstest
