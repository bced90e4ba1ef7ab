// usb-sim: runs a command with simulated USB devices attached. Modules (the
// module behaviour of tessarion-sim behind their bulk endpoints), routing
// modules with modules behind them, and an i.MX RT1050 boot ROM in serial
// download mode (HID) are emulated in user space with umockdev: the command
// runs under its preloaded library and sees them through the real libusb
// and hidapi, as it would see real devices.
#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Control.h"
#include "EventLog.h"
#include "EventLoop.h"
#include "FaultCli.h"
#include "HidRom.h"
#include "LoaderCli.h"
#include "SerialRom.h"
#include "Module.h"
#include "Testbed.h"
#include "UsbModule.h"
#include "support/Numbers.h"
#include "support/Ready.h"
#include "support/Signals.h"

using namespace usbsim;

#if defined(__SANITIZE_THREAD__)
// umockdev hands work to its testbed's worker thread through GLib, whose
// mutexes and conditions wait on futexes the thread sanitizer does not see;
// what is ordered by them looks unordered:
// - g_strdup: the worker copies a string that umockdev frees on the main
//   thread once umockdev_testbed_attach_ioctl has the worker's answer;
// - g_socket_accept: the worker accepts (and later closes) a client's
//   socket, whose descriptor number the main thread gets again for a folder
//   it reads while it removes the testbed.
// Both are GLib's, and the orderings they miss are GLib's own.
// - closedir: the sanitizer does not see opendir make a descriptor, so the
//   closedir of a folder read at the end (the testbed's removal, while the
//   worker still runs) looks like a race with the worker's last use of the
//   same number, a client's socket it has since closed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:g_strdup\n"
         "race:g_socket_accept\n"
         "race:closedir\n";
}
#endif

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
// The serial number a live loader answers under.
constexpr std::uint32_t kLiveLoaderSerial = 0xACCFABBE;
// The unix socket of an emulated node, under the testbed folder, must fit
// in sun_path (108 bytes).
constexpr std::size_t kSocketPathMax = 107;
constexpr std::size_t kLongestNodeSuffix = sizeof("/ioctl/dev/bus/usb/001/002");

int usage(const std::string& message) {
  std::fprintf(stderr, "usb-sim: %s\n", message.c_str());
  return 2;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, by);) parts.push_back(part);
  if (!text.empty() && text.back() == by) parts.push_back("");
  return parts;
}

struct ModuleSpec {
  tsim::ModuleIdentity id;
  UsbModuleSettings usb;
  std::string stateFile;
  std::vector<tsim::ModuleIdentity> routed;
};

// SERIAL:MODEL[:KEY=VALUE...]. The serial string is shown verbatim (any
// length, so that malformed ones can be tried); the module's own number is
// its hexadecimal value. Keys: address, build, version, product (the USB
// product id, hexadecimal; default the model), packet (the endpoints'
// maximum packet size), state (the module's state file).
bool parseModule(const std::string& spec, ModuleSpec& out, std::string& error) {
  error = "wants SERIAL:MODEL[:KEY=VALUE...], not \"" + spec + "\"";
  std::vector<std::string> parts = split(spec, ':');
  if (parts.size() < 2) return false;
  unsigned long v = 0;
  const std::string& serial = parts[0];
  if (serial.empty() || serial.size() > 64 || serial.find_first_of(" \t\n\\") != std::string::npos) return false;
  out.usb.serialText = serial;
  // A string that is no number (too long, not hexadecimal) still names a device.
  out.id.serial = simsupport::parseHex(serial, 0xFFFFFFFFul, v) ? static_cast<std::uint32_t>(v) : 0;
  if (!simsupport::parseDecimal(parts[1], 255, v)) return false;
  out.id.model = static_cast<std::uint8_t>(v);
  out.usb.product = out.id.model;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    if (eq == std::string::npos) return false;
    const std::string key = parts[i].substr(0, eq), value = parts[i].substr(eq + 1);
    if (key == "address" && simsupport::parseDecimal(value, 254, v) && v >= 2 && v % 2 == 0) {
      out.id.address = static_cast<std::uint8_t>(v);
      out.id.router = out.id.address;
    } else if (key == "build" && simsupport::parseDecimal(value, 0xFFFFFFFFul, v)) {
      out.id.build = static_cast<std::uint32_t>(v);
    } else if (key == "version" && tsim::parseVersion(value)) {
      out.id.version = *tsim::parseVersion(value);
    } else if (key == "product" && simsupport::parseHex(value, 0xFFFF, v)) {
      out.usb.product = static_cast<std::uint16_t>(v);
    } else if (key == "packet" && simsupport::parseDecimal(value, 1024, v) && v >= 8) {
      out.usb.maxPacket = static_cast<std::uint16_t>(v);
    } else if (key == "state" && !value.empty()) {
      out.stateFile = value;
    } else {
      error += ": bad " + parts[i];
      return false;
    }
  }
  return true;
}

bool underPreload() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// Appends `extra` to the sanitizer options in the variable `name` (the last
// setting of an option wins).
void appendSanitizerOptions(const char* name, const std::string& extra) {
  std::string options = extra;
  if (const char* old = std::getenv(name); old && *old) options = std::string(old) + ":" + extra;
  setenv(name, options.c_str(), 1);
}

// The library that gives each process's hot-plug listener a name of its own
// (listeners.c): beside this program in the build, in LIBDIR/usb-sim when
// installed; empty when neither is there.
std::string listenersLibrary() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  const std::string dir = std::string(exe).substr(0, std::string(exe).rfind('/'));
  for (const std::string& path : {dir + "/libusb-sim-listeners.so",
                                  dir + "/../" USB_SIM_LIBDIR "/usb-sim/libusb-sim-listeners.so"})
    if (access(path.c_str(), R_OK) == 0) return path;
  return "";
}

// Runs this program again with the preload in front: the testbed's hot-plug
// events are sent through the emulated udev, which only the preload shows.
// The listeners' library comes before it, so that it sees the binds that the
// preload turns into its listening sockets.
// The command inherits the preload and the sanitizer options set here.
int reexecUnderPreload(char** argv) {
  std::string preload = kPreload;
  if (const std::string listeners = listenersLibrary(); !listeners.empty()) preload = listeners + ":" + preload;
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // A sanitizer runtime would refuse to come second. Its reports go to
  // standard error: a report file named by a path makes the runtime, while
  // the process is still being loaded, look for the file's folder with
  // stat() and mkdir(), which resolve to the preload's wrappers before the
  // preload has found the C library's own functions, and the process dies
  // (SIGSEGV) before main.
  appendSanitizerOptions("ASAN_OPTIONS", "verify_asan_link_order=0:log_path=stderr");
  appendSanitizerOptions("UBSAN_OPTIONS", "log_path=stderr");
  appendSanitizerOptions("TSAN_OPTIONS", "log_path=stderr");
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "usb-sim: cannot run under %s: %s\n", kPreload, std::strerror(errno));
  return 1;
}

// A free loopback port for the control channel.
std::uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

struct Sim {
  tsim::EventLoop loop;
  tsim::Faults faults;
  std::unique_ptr<Testbed> testbed;
  std::unique_ptr<Bus> bus;
  std::vector<std::unique_ptr<UsbModule>> modules;
  std::unique_ptr<HidRom> rom;
  std::unique_ptr<SerialRom> serialRom;
  HidRomSettings romSettings;
  tsim::LoaderSettings loader;
  int heartbeatMs = 1000;
  int restartMs = 300;
  int partialIn = 0, partialOut = 0;
  int wakeFd = -1;

  UsbModule* find(const std::string& serial) {
    for (auto& m : modules)
      if (strcasecmp(m->serialText().c_str(), serial.c_str()) == 0) return m.get();
    return nullptr;
  }

  bool addModule(std::unique_ptr<tsim::Module> module, const UsbModuleSettings& settings, std::string& error) {
    modules.push_back(std::make_unique<UsbModule>(loop, *bus, wakeFd, std::move(module), faults, settings));
    return modules.back()->plug(error);
  }

  // The live loader the boot ROM jumped to: a module without a serial
  // number of its own, running its loader, that takes firmware blocks.
  void startLiveLoader(const std::array<std::uint32_t, 4>& uniqueId) {
    tsim::ModuleIdentity id;
    id.serial = kLiveLoaderSerial;
    id.model = romSettings.loaderModel;
    id.uniqueId = uniqueId;
    auto module = std::make_unique<tsim::Module>(id);
    tsim::applyLoaderOptions(loader, *module, nullptr);
    module->loader().options().stateFile = romSettings.loaderState;
    UsbModuleSettings settings;
    settings.serialText = "ACCFABBE";
    settings.product = id.model;
    settings.heartbeatMs = heartbeatMs;
    settings.restartMs = restartMs;
    settings.partialIn = partialIn;
    settings.partialOut = partialOut;
    std::string error;
    if (!addModule(std::move(module), settings, error)) tsim::event("live loader not plugged: %s", error.c_str());
  }

  void wake() {
    std::uint64_t n = 0;
    (void)!read(wakeFd, &n, sizeof n);
    // Modules may be added meanwhile (the live loader): by index.
    for (std::size_t i = 0; i < modules.size(); ++i) modules[i]->poll();
    if (rom && rom->takeJump()) {
      rom->unplug();
      tsim::ModuleIdentity id;
      rom->prepareLiveLoader(id);
      startLiveLoader(id.uniqueId);
    }
  }

  std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, serial, word;
    in >> cmd;
    if (cmd == "status") {
      std::string s = "ok";
      for (auto& m : modules) s += " " + m->serialText() + (m->device() ? "=plugged" : "=unplugged");
      return s;
    }
    if (!(in >> serial)) return "error usage: " + cmd + " SERIAL ...";
    UsbModule* m = find(serial);
    if (!m) return "error no module " + serial;
    if (cmd == "unplug") {
      m->unplug();
      return "ok";
    }
    if (cmd == "plug") {
      if (m->device()) return "error " + serial + " is plugged in";
      std::string error;
      return m->plug(error) ? "ok" : "error " + error;
    }
    if (cmd == "restart") {
      int ms = restartMs;
      if (in >> word) {
        unsigned long v = 0;
        if (!simsupport::parseDecimal(word, 600000, v)) return "error usage: restart SERIAL [MS]";
        ms = static_cast<int>(v);
      }
      m->restart(ms);
      return "ok";
    }
    UsbDevice* d = m->device();
    if (!d) return "error " + serial + " is unplugged";
    if (cmd == "stall") {
      if (!(in >> word) || (word != "in" && word != "out")) return "error usage: stall SERIAL in|out";
      d->stall(word == "in");
      return "ok";
    }
    if (cmd == "fail") {
      unsigned long n = 0;
      std::string count;
      if (!(in >> word >> count) || (word != "in" && word != "out") || !simsupport::parseDecimal(count, 1000000, n))
        return "error usage: fail SERIAL in|out COUNT";
      d->failTransfers(word == "in", static_cast<int>(n));
      return "ok";
    }
    if (cmd == "partial") {
      unsigned long n = 0;
      std::string count;
      if (!(in >> word >> count) || (word != "in" && word != "out") || !simsupport::parseDecimal(count, 1000000, n))
        return "error usage: partial SERIAL in|out COUNT";
      d->cutTransfers(word == "in", static_cast<int>(n));
      return "ok";
    }
    if (cmd == "busy") {
      if (!(in >> word) || (word != "on" && word != "off")) return "error usage: busy SERIAL on|off";
      d->setBusy(word == "on");
      return "ok";
    }
    if (cmd == "out-sizes") {
      std::string s = "ok";
      for (std::size_t n : d->outSizes()) s += " " + std::to_string(n);
      return s;
    }
    if (auto answer = tsim::loaderCommand(cmd, in, m->module(), nullptr)) return *answer;
    return "error unknown command: " + cmd;
  }
};

// Starts the command with the original standard output and an unblocked
// signal mask; it ends with us.
pid_t spawn(const std::vector<std::string>& command, int stdoutFd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  simsupport::resetSignalsForExec();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  dup2(stdoutFd, STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::fprintf(stderr, "usb-sim: cannot run %s: %s\n", args[0], std::strerror(errno));
  _exit(127);
}

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"usb-sim: runs a command with simulated USB modules (and an i.MX boot ROM) attached"};
  std::vector<std::string> moduleSpecs, routerSpecs, routedSpecs, busy, denied, command;
  std::string logPath;
  bool imx = false;
  std::string imxSerial;
  auto sim = std::make_unique<Sim>();
  HidRomSettings& romSettings = sim->romSettings;

  auto* moduleOpt = app.add_option("--module", moduleSpecs,
                                   "A module: SERIAL:MODEL[:KEY=VALUE...] (keys address, build, version, product, "
                                   "packet, state)");
  auto* routerOpt = app.add_option("--router", routerSpecs, "A routing module: SERIAL:MODEL[:KEY=VALUE...]");
  auto* routedOpt = app.add_option("--routed", routedSpecs,
                                   "A module behind the last --router: ADDR:SERIAL[:MODEL[:BUILD[:VERSION]]]");
  auto* imxOpt = app.add_flag("--imx", imx, "An i.MX RT1050 boot ROM in serial download mode (HID 1FC9:0130)");
  app.add_option("--imx-serial", imxSerial,
                 "The i.MX boot ROM on a serial port instead: a pseudo-terminal linked at this path")
      ->excludes(imxOpt);
  addHidRomOptions(app, romSettings);
  app.add_option("--busy", busy, "Fault: the module with this serial string is held by another process");
  app.add_option("--denied", denied, "Fault: opening the module with this serial string is not permitted");
  app.add_option("--heartbeat-ms", sim->heartbeatMs, "Heartbeat period of the modules; 0 sends none")
      ->check(CLI::Range(0, 600000));
  app.add_option("--restart-ms", sim->restartMs, "How long a restarting module stays unplugged")
      ->check(CLI::Range(0, 600000));
  tsim::addFaultOptions(app, sim->faults);
  app.add_option("--partial-in", sim->partialIn,
                 "Fault: after each plug-in, the first N IN transfers that can end part-way do (whole packets, "
                 "fewer than asked, then a time-out)")
      ->check(CLI::Range(0, 1000000));
  app.add_option("--partial-out", sim->partialOut,
                 "Fault: after each plug-in, the first N OUT transfers end part-way (the whole packets before "
                 "the last, then a time-out)")
      ->check(CLI::Range(0, 1000000));
  tsim::addLoaderOptions(app, sim->loader);
  app.add_option("--log", logPath, "Write what the devices see and do to this file");
  // Everything after "--" (or from the first argument that is not an
  // option) is the command, whatever options it has of its own.
  app.prefix_command();
  app.footer("usb-sim [OPTIONS] -- COMMAND [ARGS...]");
  CLI11_PARSE(app, argc, argv);
  command = app.remaining();
  if (!command.empty() && command.front() == "--") command.erase(command.begin());
  if (command.empty()) return usage("no command to run (give it after --)");

  // Each module with its settings, routed modules with the router before them.
  std::vector<ModuleSpec> specs;
  std::string error;
  {
    std::size_t nextModule = 0, nextRouter = 0, nextRouted = 0;
    for (CLI::Option* opt : app.parse_order()) {
      ModuleSpec spec;
      if (opt == moduleOpt || opt == routerOpt) {
        const std::string& text = opt == moduleOpt ? moduleSpecs[nextModule++] : routerSpecs[nextRouter++];
        if (!parseModule(text, spec, error)) return usage(opt->get_name() + " " + error);
        spec.usb.heartbeatMs = sim->heartbeatMs;
        spec.usb.restartMs = sim->restartMs;
        spec.usb.partialIn = sim->partialIn;
        spec.usb.partialOut = sim->partialOut;
        for (const auto& s : specs)
          if (strcasecmp(s.usb.serialText.c_str(), spec.usb.serialText.c_str()) == 0)
            return usage("two devices with the serial string " + spec.usb.serialText);
        specs.push_back(spec);
      } else if (opt == routedOpt) {
        const std::string& text = routedSpecs[nextRouted++];
        if (specs.empty() || nextRouter == 0) return usage("--routed needs a --router before it");
        ModuleSpec& router = specs.back();
        tsim::ModuleIdentity routed;
        if (!tsim::parseRouted(text, router.id.address, routed, error)) return usage(error);
        if (routed.address == router.id.address) return usage("--routed: address taken by the router");
        for (const auto& r : router.routed)
          if (r.address == routed.address) return usage("--routed: address " + std::to_string(r.address) + " is taken");
        router.routed.push_back(routed);
      }
    }
  }
  for (int which = 0; which < 2; ++which)
    for (const std::string& s : which == 0 ? busy : denied) {
      bool found = false;
      for (auto& spec : specs) {
        if (strcasecmp(spec.usb.serialText.c_str(), s.c_str()) != 0) continue;
        found = true;
        (which == 0 ? spec.usb.busy : spec.usb.denied) = true;
      }
      if (!found) return usage("no module with the serial string " + s);
    }
  if (specs.empty() && !imx && imxSerial.empty())
    return usage("give at least one --module, --router, --imx or --imx-serial");

  if (!underPreload()) return reexecUnderPreload(argv);

  // Our own output goes to the log (or nowhere); the command's is the caller's.
  const int commandOut = dup(STDOUT_FILENO);
  if (!std::freopen(logPath.empty() ? "/dev/null" : logPath.c_str(), "w", stdout))
    return usage("cannot write the log " + logPath);
  if (commandOut >= 0) fcntl(commandOut, F_SETFD, FD_CLOEXEC);

  // The testbed goes under TMPDIR; a long one would not leave room for the
  // node sockets, so /tmp is used then (the command keeps its TMPDIR).
  const char* tmp = std::getenv("TMPDIR");
  const std::string savedTmp = tmp ? tmp : "";
  if (!savedTmp.empty() && savedTmp.size() + 16 + kLongestNodeSuffix > kSocketPathMax) setenv("TMPDIR", "/tmp", 1);
  sim->testbed = std::make_unique<Testbed>();
  if (!sim->testbed->create(error)) return usage(error);
  if (savedTmp.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", savedTmp.c_str(), 1);
  if (sim->testbed->root().size() + kLongestNodeSuffix > kSocketPathMax)
    return usage("the testbed folder " + sim->testbed->root() + " is too long for its sockets");
  sim->bus = std::make_unique<Bus>(*sim->testbed);
  sim->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (sim->wakeFd < 0) return usage("eventfd: " + std::string(std::strerror(errno)));
  sim->loop.watch(sim->wakeFd, POLLIN, [&](short) { sim->wake(); });

  int status = 1;
  pid_t child = -1;
  std::unique_ptr<tsim::Control> control;
  do {
    bool failed = false;
    for (const ModuleSpec& spec : specs) {
      tsim::ModuleIdentity id = spec.id;
      if (sim->loader.pooledPackets) id.features |= tsim::Loader::kFeaturePooledPackets;
      auto module = std::make_unique<tsim::Module>(id);
      for (tsim::ModuleIdentity routed : spec.routed) {
        routed.features = id.features;
        module->addRouted(std::make_unique<tsim::Module>(routed));
      }
      tsim::applyLoaderOptions(sim->loader, *module, nullptr);
      module->loader().options().stateFile = spec.stateFile;
      if (!sim->addModule(std::move(module), spec.usb, error)) {
        std::fprintf(stderr, "usb-sim: %s\n", error.c_str());
        failed = true;
        break;
      }
    }
    if (failed) break;
    if (imx) {
      sim->rom = std::make_unique<HidRom>(romSettings, sim->wakeFd);
      if (!sim->rom->plug(*sim->bus, error)) {
        std::fprintf(stderr, "usb-sim: %s\n", error.c_str());
        break;
      }
    }
    if (!imxSerial.empty()) {
      Sim* s = sim.get();
      sim->serialRom = std::make_unique<SerialRom>(sim->loop, romSettings,
                                                   [s] { s->startLiveLoader(s->serialRom->uniqueId()); });
      if (!sim->serialRom->open(imxSerial, error)) {
        std::fprintf(stderr, "usb-sim: %s\n", error.c_str());
        break;
      }
    }
    control = std::make_unique<tsim::Control>(sim->loop, [&](const std::string& line) { return sim->command(line); });
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      port = freePort();
      if (port && !control->listenOn(port, error)) port = 0;
    }
    if (port == 0) {
      std::fprintf(stderr, "usb-sim: no control port: %s\n", error.c_str());
      break;
    }
    setenv("USB_SIM_CONTROL_PORT", std::to_string(port).c_str(), 1);
    // Into the log, as every device is plugged in by now: the command is
    // what waits for usb-sim, and it finds the control port in its
    // environment.
    simsupport::announceReady("usb-sim", {{"control", std::to_string(port)}});

    child = spawn(command, commandOut >= 0 ? commandOut : STDOUT_FILENO);
    if (child < 0) {
      std::fprintf(stderr, "usb-sim: fork: %s\n", std::strerror(errno));
      break;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
      sim->loop.watch(pidfd, POLLIN, [&](short) {
        int st = 0;
        if (waitpid(child, &st, WNOHANG) == child) {
          status = exitStatus(st);
          child = -1;
          sim->loop.stop();
        }
      });
    }
    sim->loop.run();
    if (pidfd >= 0) close(pidfd);
  } while (false);

  if (child > 0) {
    // Stopped by a signal: the command goes too.
    kill(child, SIGTERM);
    int st = 0;
    for (int i = 0; i < 300 && waitpid(child, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(child, &st, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &st, 0);
    }
    status = exitStatus(st);
  }
  for (auto& m : sim->modules) {
    if (m->module().loader().options().stateFile.empty()) continue;
    if (!m->module().writeState(m->module().loader().options().stateFile, error))
      std::fprintf(stderr, "usb-sim: %s\n", error.c_str());
  }
  control.reset();
  sim->testbed.reset();
  std::fflush(nullptr);
  // The devices' handlers stay as they are: the testbed's worker thread may
  // still be in them, and nothing is left to do but to end.
  _exit(status);
}
