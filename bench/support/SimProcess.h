#pragma once
// tessarion-sim for a benchmark: started from the build's bin folder (where
// the benchmark itself lies) on TCP loopback with a port the system chooses,
// its output read until it names that port; stopped with the object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tsbench {

class SimProcess {
 public:
  // Starts `tessarion-sim --tcp 127.0.0.1:0 --quiet` and `args` after that;
  // port() is 0 when it did not come up within ten seconds.
  explicit SimProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::string exe = binDir() + "/tessarion-sim";
    std::vector<std::string> all = {exe, "--tcp", "127.0.0.1:0", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid_ > 0) port_ = readPort(out[0]);
    close(out[0]);
  }
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::uint16_t port() const { return port_; }

  // Ends the simulator and waits for it; the destructor does this too.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static std::string binDir() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    std::string p(path);
    return p.substr(0, p.rfind('/'));
  }

  // The port of the "tcp port N" line, read until the identity line that
  // comes last; a simulator that stays silent is given up after ten seconds.
  static std::uint16_t readPort(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find("module serial") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    auto at = text.find("tcp port ");
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 9));
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tsbench
