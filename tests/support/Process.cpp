/*
 * Runs child programs for tests. spawn forks a child in a process group of its own, with
 * redirected standard streams and a merged environment. run connects the child to pipes, and
 * collect feeds its input and gathers its output and status until a deadline. Background runs a
 * program whose output goes to files in a fresh temporary folder, and lets a test poll, signal and
 * stop it. Each child gets XDG_RUNTIME_DIR set to one temporary folder per test process, unless
 * the options name their own.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// makeEnv reads environ to copy the test process's environment.
extern char** environ;

namespace tstest {

// TS_BIN_DIR is a compile-time definition naming the folder of the built programs.
std::string binPath(const std::string& name) { return std::string(TS_BIN_DIR) + "/" + name; }

// Maps a wait status the way a shell does: an exit code as is, death by a signal as 128 plus the
// signal (SIGKILL gives 137), anything else -1.
static int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// The runtime folder of every program a test starts, unless the test names
// one: a folder of the test process's own. The updater keeps its per-module
// locks there, so tests that run at once each stand for a machine of their
// own, whose simulated modules may share serial numbers.
static std::string runtimeDirEntry() {
  // A static local: it is made on first use and removed at process exit by its destructor, so
  // every child of one test process shares it.
  static TempDir dir;
  return "XDG_RUNTIME_DIR=" + dir.path();
}

static std::vector<char*> makeEnv(std::vector<std::string> extra, std::vector<std::string>& store) {
  bool runtimeGiven = false;
  for (const auto& x : extra)
    if (x.rfind("XDG_RUNTIME_DIR=", 0) == 0) runtimeGiven = true;
  if (!runtimeGiven) extra.push_back(runtimeDirEntry());
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // The name is the text before the first '='. An entry in extra with the same name replaces the
    // inherited one, and extra entries come after the inherited ones.
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) overridden = true;
    if (!overridden) store.push_back(entry);
  }
  for (const auto& x : extra) store.push_back(x);
  std::vector<char*> out;
  // The pointers point into store, so store must outlive the returned vector. They are taken only
  // after all pushes, so no reallocation moves them.
  for (auto& s : store) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const RunOptions& opts, int inFd, int outFd,
            int errFd) {
  // The environment and argument arrays are built before fork, so the child only calls setpgid,
  // dup2, chdir and execve.
  std::vector<std::string> envStore;
  std::vector<char*> envp = makeEnv(opts.env, envStore);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own lets the time-out's kill(-pid) also reach any descendants.
    setpgid(0, 0);
    // A negative inFd leaves the child's standard input inherited.
    if (inFd >= 0) dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // Exit 126 means the working folder could not be entered; 127 means execve failed. argv[0] is
    // used as a path, with no PATH search.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(cargv[0], cargv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

RunResult collect(pid_t pid, int outFd, int errFd, int inFd, const RunOptions& opts) {
  RunResult r;
  // Ignoring SIGPIPE turns a write to a child that closed its input into an error instead of
  // killing the test process. It stays ignored afterwards.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  // With no input, the pipe is closed at once so the child sees end-of-file. Otherwise
  // non-blocking writes keep a full pipe from stalling the reading of output.
  if (inFd >= 0 && opts.input.empty()) {
    close(inFd);
    inFd = -1;
  } else if (inFd >= 0) {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      r.timedOut = true;
      // Kills both the group and the child; the output gathered so far is kept.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) { fds[n] = {outFd, POLLIN, 0}; outIdx = n++; }
    if (errOpen) { fds[n] = {errFd, POLLIN, 0}; errIdx = n++; }
    if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
    int rc = poll(fds, n, ms);
    // A signal that interrupts poll only causes a retry with the time left recomputed.
    if (rc < 0 && errno == EINTR) continue;
    // A read of 0, or an error (a terminal gives EIO once the program closed
    // it), ends that output.
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t k = read(outFd, buf, sizeof buf);
      if (k > 0) r.out.append(buf, k); else outOpen = false;
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      ssize_t k = read(errFd, buf, sizeof buf);
      if (k > 0) r.err.append(buf, k); else errOpen = false;
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t k = write(inFd, opts.input.data() + written, opts.input.size() - written);
      if (k > 0) written += k;
      // The input end is closed once every byte is written or a write fails, giving the child
      // end-of-file.
      if (k < 0 || written >= opts.input.size()) { close(inFd); inFd = -1; }
    }
  }
  if (inFd >= 0) close(inFd);
  close(outFd);
  close(errFd);
  int st = 0;
  struct rusage usage {};
  // Reaps the child, retrying on EINTR; ru_maxrss is its peak resident size.
  while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {}
  // A timed-out run reports -1, whatever signal ended it.
  r.status = r.timedOut ? -1 : decodeStatus(st);
  r.maxRssKb = usage.ru_maxrss;
  return r;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int inP[2], outP[2], errP[2];
  // If a pipe cannot be made, the result is a default RunResult.
  if (pipe2(inP, O_CLOEXEC) || pipe2(outP, O_CLOEXEC) || pipe2(errP, O_CLOEXEC)) return {};
  pid_t pid = spawn(argv, opts, inP[0], outP[1], errP[1]);
  // The parent closes the child's ends, so end-of-file on the outputs comes once every holder of
  // the write ends has exited.
  close(inP[0]);
  close(outP[1]);
  close(errP[1]);
  if (pid < 0) {
    close(inP[1]);
    close(outP[0]);
    close(errP[0]);
    return {};
  }
  return collect(pid, outP[0], errP[0], inP[1], opts);
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& opts) {
  char tmpl[] = "/tmp/tsbgXXXXXX";
  // If mkdtemp fails, /tmp itself is used.
  std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  outPath_ = dir + "/out";
  errPath_ = dir + "/err";
  int outFd = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Standard input comes from /dev/null, so the program never reads the terminal.
  pid_ = spawn(argv, opts, nullFd, outFd, errFd);
  close(outFd);
  close(errFd);
  close(nullFd);
}

Background::~Background() {
  if (pid_ > 0) stop();
  if (!outPath_.empty()) {
    std::error_code ec;
    // Removes the whole folder that holds the two output files.
    std::filesystem::remove_all(std::filesystem::path(outPath_).parent_path(), ec);
  }
}

// Members start from their initializers; then move assignment takes over the other object's state.
Background::Background(Background&& o) noexcept { *this = std::move(o); }

Background& Background::operator=(Background&& o) noexcept {
  if (this != &o) {
    // A running child of this object is stopped first. The source is left with no child and no
    // paths, so its destructor does nothing.
    if (pid_ > 0) stop();
    pid_ = o.pid_;
    status_ = o.status_;
    outPath_ = std::move(o.outPath_);
    errPath_ = std::move(o.errPath_);
    o.pid_ = -1;
    o.outPath_.clear();
    o.errPath_.clear();
  }
  return *this;
}

bool Background::running() {
  if (pid_ <= 0) return false;
  int st;
  // With WNOHANG, 0 means still running. Once reaped, the status is kept and pid_ cleared, so
  // later calls return false at once.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(st);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void Background::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// Polls every 5 ms. Returns -1 if the child is still running at the deadline, otherwise its
// decoded status.
int Background::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int Background::stop() {
  if (pid_ <= 0) return status_;
  // SIGTERM first, then two seconds of grace, then SIGKILL and a blocking reap.
  kill(pid_, SIGTERM);
  if (wait(std::chrono::milliseconds(2000)) < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    if (waitpid(pid_, &st, 0) == pid_) status_ = decodeStatus(st);
    pid_ = -1;
  }
  return status_;
}

// Each call reads the file afresh, so the text grows while the program runs.
std::string Background::out() const { return readFile(outPath_); }
std::string Background::err() const { return readFile(errPath_); }

bool Background::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout,
                               bool fromErr) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rereads the whole file every 5 ms until the text appears or the time runs out.
    if ((fromErr ? err() : out()).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tstestXXXXXX";
  // mkdtemp creates a uniquely named folder with mode 0700.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a folder that is already gone from throwing in the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  // A missing or unreadable file gives an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  // Truncates an existing file; a failure to open goes unreported.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace tstest
