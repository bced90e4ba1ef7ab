/*
 * Builds tessarion-sim command lines and talks to the running simulator. The constructor puts the
 * launcher's default flags before the caller's and reads the ports and terminal path from the
 * readiness line. control() opens a fresh TCP connection for each command. count, waitForCount and
 * lineOf rescan the whole captured stdout each time.
 */
#include "support/TessarionSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include "support/TextLines.h"

namespace tstest {

SimOptions announcingOptions(const std::string& address, std::vector<std::string> args) {
  SimOptions o;
  // With tcp false the constructor neither adds its own --tcp nor reads or requires a tcp port, so
  // tcpPort() stays 0 here.
  o.tcp = false;
  o.args = {"--tcp", address + ":0", "--announce", address, "--heartbeat-ms", "0"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return o;
}

TessarionSim::TessarionSim(const SimOptions& options) {
  // A control port is always requested, and ready_ depends on it being announced.
  std::vector<std::string> args{"--control-port", "0"};
  if (options.tcp) args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
  if (options.pty) args.push_back("--pty");
  args.insert(args.end(), options.args.begin(), options.args.end());
  launcher_ = SimLauncher("tessarion-sim", args);
  controlPort_ = launcher_.port("control");
  if (options.tcp) tcpPort_ = launcher_.port("tcp");
  if (options.pty) ptyPath_ = launcher_.where("pty");
  // Each part asked for in options must have been announced. A missing port reads as 0 and a
  // missing path as "".
  ready_ = launcher_.ready() && controlPort_ != 0 && (!options.tcp || tcpPort_ != 0) &&
           (!options.pty || !ptyPath_.empty());
}

std::uint32_t TessarionSim::loopback() { return htonl(INADDR_LOOPBACK); }

std::string TessarionSim::control(const std::string& command) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(controlPort_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string line = command + "\n";
    // MSG_NOSIGNAL turns a peer that already closed into a failed send rather than SIGPIPE ending
    // the test binary.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (answer.find('\n') == std::string::npos) {
        // The remaining time is recomputed on every pass, so the two seconds cover the whole
        // answer and not each read.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  auto nl = answer.find('\n');
  // Only the first line is returned; anything after it is dropped, and an answer with no newline
  // counts as none.
  return nl == std::string::npos ? "" : answer.substr(0, nl);
}

std::size_t TessarionSim::count(const std::string& needle) const {
  std::size_t n = 0;
  for (const std::string& l : lines(out()))
    if (l.rfind(needle, 0) == 0) ++n;
  return n;
}

bool TessarionSim::waitForCount(const std::string& needle, std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (count(needle) >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

long TessarionSim::lineOf(const std::string& needle, long from) const {
  std::vector<std::string> all = lines(out());
  for (long i = from < 0 ? 0 : from; i < static_cast<long>(all.size()); ++i)
    if (all[static_cast<std::size_t>(i)].rfind(needle, 0) == 0) return i;
  return -1;
}

}  // namespace tstest
