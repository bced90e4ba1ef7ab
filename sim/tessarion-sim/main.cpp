// tessarion-sim: a Tessarion module without hardware. It speaks the packet
// wire protocol over TCP and over a pseudo-terminal (serial), and injects
// faults on request, so that host software can be tried and tested.
#include <CLI/CLI.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Announcer.h"
#include "Control.h"
#include "EventLog.h"
#include "EventLoop.h"
#include "FaultCli.h"
#include "LoaderCli.h"
#include "Module.h"
#include "PtyTransport.h"
#include "TcpTransport.h"
#include "support/Numbers.h"
#include "support/Ready.h"

using namespace tsim;

namespace {

// Holds the loop, the fault switches, the module, the optional transports and the announcer, which
// control commands act on; each helper skips a transport that was not created.
struct Sim {
  EventLoop loop;
  Faults faults;
  std::unique_ptr<Module> module;
  std::unique_ptr<TcpTransport> tcp;
  std::unique_ptr<PtyTransport> pty;
  std::unique_ptr<Announcer> announcer;
  // Used by the restart command when it gets no valid number, and by the reset handler set up in
  // main.
  int restartMs = 2000;

  void restart(int ms) {
    if (tcp) tcp->restart(ms);
    if (pty) pty->restart(ms);
  }

  void forEachSession(const std::function<void(Session&, const char*)>& f) {
    if (tcp) f(tcp->session(), "tcp");
    if (pty) f(pty->session(), "pty");
  }

  // Builds one line: "ok", the route values, then per transport key=value pairs prefixed tcp. or
  // pty., then stream=on|off. Booleans print as 1 or 0, as in "tcp.connected=1".
  std::string status() {
    std::ostringstream s;
    s << "ok route=" << unsigned(module->route()) << " route-to-me=" << unsigned(module->system().routeToMe());
    forEachSession([&](Session& ses, const char* k) {
      SessionStats st = ses.stats();
      s << " " << k << ".connected=" << ses.isConnected() << " " << k << ".in=" << st.packetsIn << " " << k
        << ".out=" << st.packetsOut << " " << k << ".sync=" << st.syncQueries << " " << k
        << ".hb.sent=" << st.heartbeatsSent << " " << k << ".hb.ok=" << st.heartbeatsOk << " " << k
        << ".hb.bad=" << st.heartbeatsBad << " " << k << ".hb.missed=" << st.heartbeatsMissed << " " << k
        << ".refused=" << st.refusedBytes << " " << k << ".samples=" << st.samplesSent;
    });
    s << " stream=" << (module->streams().enabled() ? "on" : "off");
    return s.str();
  }

  // Reads a long long so that a value beyond int is refused by the range check instead of
  // overflowing. The bounds are inclusive, and on failure v is left as it was: "slow 70000" fails
  // against 60000 and gives the usage error.
  static bool number(std::istringstream& in, int& v, int lo, int hi) {
    long long x;
    if (!(in >> x) || x < lo || x > hi) return false;
    v = static_cast<int>(x);
    return true;
  }

  // Only the exact words on and off are accepted; anything else leaves v unchanged.
  static bool onOff(std::istringstream& in, bool& v) {
    std::string w;
    if (!(in >> w)) return false;
    if (w == "on") v = true;
    else if (w == "off") v = false;
    else return false;
    return true;
  }

  // The first word picks the command and its arguments are read from the same stream. Every reply
  // starts with ok or error; an empty line gives "error unknown command: ".
  std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    int n = 0;
    if (cmd == "status") return status();
    if (cmd == "garbage") {
      // A missing or out-of-range count falls back to 3 bytes rather than an error.
      if (!number(in, n, 1, 64)) n = 3;
      forEachSession([&](Session& s, const char*) { s.sendGarbage(static_cast<std::size_t>(n)); });
      return "ok";
    }
    if (cmd == "odd") {
      forEachSession([](Session& s, const char*) { s.sendOddByte(); });
      return "ok";
    }
    // These switches write straight into the Faults that every session was given, so they take
    // effect on the next packet without telling the sessions.
    if (cmd == "silence") return onOff(in, faults.silent) ? "ok" : "error usage: silence on|off";
    if (cmd == "mismatch") return onOff(in, faults.syncMismatch) ? "ok" : "error usage: mismatch on|off";
    if (cmd == "odd-address") return onOff(in, faults.oddAddress) ? "ok" : "error usage: odd-address on|off";
    if (cmd == "slow") return number(in, faults.slowMs, 0, 60000) ? "ok" : "error usage: slow MS";
    if (cmd == "garbage-every")
      return number(in, faults.garbageEvery, 0, 1000000) ? "ok" : "error usage: garbage-every N";
    if (cmd == "drop-after") return number(in, faults.dropAfter, 0, 1000000) ? "ok" : "error usage: drop-after N";
    if (cmd == "heartbeat") {
      if (!number(in, n, 0, 600000)) return "error usage: heartbeat MS";
      forEachSession([&](Session& s, const char*) { s.setHeartbeatMs(n); });
      return "ok";
    }
    if (cmd == "stream") {
      if (!number(in, n, 0, 600000)) return "error usage: stream MS";
      // The period is set on the module first, then each session is told so it can reschedule its
      // samples.
      module->streams().setPeriodMs(n);
      forEachSession([](Session& s, const char*) { s.streamingChanged(); });
      return "ok";
    }
    if (cmd == "samples") {
      if (!number(in, n, 1, 10000)) return "error usage: samples N";
      if (!module->streams().enabled()) return "error no host has enabled streaming";
      forEachSession([&](Session& s, const char*) { s.sendSamples(static_cast<std::size_t>(n)); });
      return "ok";
    }
    if (cmd == "drop") {
      if (tcp) tcp->drop();
      if (pty) pty->drop();
      return "ok";
    }
    if (cmd == "restart") {
      // A missing or unreadable number, as in "restart now", uses restartMs.
      if (!number(in, n, 0, 600000)) n = restartMs;
      restart(n);
      return "ok";
    }
    // loaderCommand answers nothing for words that are not loader commands, which then fall
    // through to quit and the unknown-command reply.
    if (auto answer = loaderCommand(cmd, in, *module, tcp.get())) return *answer;
    if (cmd == "quit") {
      // Stopping the loop lets main go on past run() to write the state file and tear down.
      loop.stop();
      return "ok";
    }
    return "error unknown command: " + cmd;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tessarion-sim: a simulated Tessarion module over TCP and a serial pseudo-terminal"};
  std::string tcpSpec, ptyLink;
  bool usePty = false, quiet = false;
  int controlPort = -1;
  ModuleIdentity id;
  int address = 2, model = 4, heartbeatMs = 1000, streamMs = 0;
  std::string name = "tessarion-sim";
  std::string serialText = "1234ABCD";
  std::string uniqueIdText;
  // The default text comes from the identity's default version, so leaving out --version keeps it.
  std::string versionSpec = versionText(id.version);
  std::uint32_t build = 1000;
  std::vector<std::string> routedSpecs;
  std::vector<int> muted;
  std::string announceOn;
  int announcePort = 0;
  bool announceShort = false;
  // Sim exists before parsing so that --restart-ms and the fault options bind straight to its
  // members.
  Sim sim;

  app.add_option("--tcp", tcpSpec, "Listen for a host on ADDRESS:PORT (port 0 picks a free port)");
  app.add_flag("--pty", usePty, "Offer the module on a pseudo-terminal (a serial line)");
  app.add_option("--pty-link", ptyLink, "Also make a symbolic link to the pseudo-terminal here");
  app.add_option("--control-port", controlPort, "Accept control commands on this loopback port (0: any)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--address", address, "Module address (even, 2 to 254)")->check(CLI::Range(2, 254));
  app.add_option("--model", model, "Model code answered to the model query")->check(CLI::Range(0, 255));
  app.add_option("--serial", serialText, "Serial number, hexadecimal");
  app.add_option("--unique-id", uniqueIdText,
                 "The chip's unique identifier as system option 39 gives it: parts 0 to 3 as W0,W1,W2,W3, "
                 "hexadecimal (default 0,0,0,0)");
  app.add_option("--build", build, "Firmware build number");
  app.add_option("--version", versionSpec, "Firmware version MAJ.MIN.PATCH (each 0 to 255)");
  app.add_option("--routed", routedSpecs,
                 "A module behind this one on its I2C bus: ADDR:SERIAL[:MODEL[:BUILD[:VERSION]]] (repeatable)");
  app.add_option("--routed-mute", muted, "Fault: the routed module at ADDR acknowledges its bus address but "
                                         "answers no packet (repeatable)");
  app.add_option("--announce", announceOn,
                 "Answer the TCP module query (232.2.2.2 port 9888) on the interface with this IPv4 address");
  app.add_option("--announce-port", announcePort, "Advertise this TCP port instead of the listening one")
      ->check(CLI::Range(1, 65535));
  app.add_flag("--announce-short", announceShort, "Answer the module query with 12 bytes (no model)");
  app.add_option("--heartbeat-ms", heartbeatMs, "Heartbeat period; 0 sends none")->check(CLI::Range(0, 600000));
  app.add_option("--stream-ms", streamMs, "Once a host enables streaming, send a stream sample every MS (0: none)")
      ->check(CLI::Range(0, 600000));
  app.add_option("--name", name, "Module name, a byte array of up to 3072 bytes (longer than 24: several packets)");
  app.add_option("--restart-ms", sim.restartMs, "How long a restart keeps the module unreachable")
      ->check(CLI::Range(0, 600000));
  addFaultOptions(app, sim.faults);
  app.add_flag("-q,--quiet", quiet, "Print only the port and path announcements");
  LoaderSettings loader;
  addLoaderOptions(app, loader);
  // Returns from main on a parse error or after printing help.
  CLI11_PARSE(app, argc, argv);

  // Configuration errors exit with 2; failures to open a transport or port later exit with 1.
  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "tessarion-sim: %s\n", message.c_str());
    return 2;
  };
  // Odd addresses are left for the host-to-module special addresses, so a module address must be
  // even.
  if (address % 2 != 0) return usage("the module address must be even");
  if (!simsupport::parseHexWord(serialText, id.serial)) return usage("the serial number must be 1 to 8 hexadecimal digits");
  // Without --unique-id the identity keeps its default words.
  if (!uniqueIdText.empty() && !simsupport::parseHexWords(uniqueIdText, id.uniqueId.data(), id.uniqueId.size()))
    return usage("--unique-id wants four hexadecimal words W0,W1,W2,W3, not \"" + uniqueIdText + "\"");
  auto version = parseVersion(versionSpec);
  if (!version) return usage("--version wants MAJ.MIN.PATCH, each 0 to 255, not \"" + versionSpec + "\"");
  if (name.size() > kArrayMax) return usage("the name must be at most " + std::to_string(kArrayMax) + " bytes");
  if (tcpSpec.empty() && !usePty) return usage("give --tcp ADDRESS:PORT, --pty, or both");
  if (!announceOn.empty() && tcpSpec.empty()) return usage("--announce needs --tcp: it advertises the TCP port");
  id.address = static_cast<std::uint8_t>(address);
  id.router = id.address;
  id.model = static_cast<std::uint8_t>(model);
  id.build = build;
  id.version = *version;
  // The pooled-packets feature is set before the module is built, and routed modules copy these
  // features below.
  if (loader.pooledPackets) id.features |= Loader::kFeaturePooledPackets;
  setQuiet(quiet);
  sim.module = std::make_unique<Module>(id);
  sim.module->streams().setPeriodMs(streamMs);
  sim.module->system().setDefaultName(name);
  // The reset call, LOAD and REBOOT reboot the module as the restart command
  // does, once their answers are out.
  sim.module->setResetHandler([&sim] {
    sim.loop.after(std::chrono::milliseconds(0), [&sim] { sim.restart(sim.restartMs); });
  });

  for (const std::string& spec : routedSpecs) {
    ModuleIdentity routed;
    std::string error;
    if (!parseRouted(spec, id.address, routed, error)) return usage(error);
    routed.features = id.features;
    // An address that reach already resolves is refused as taken.
    if (sim.module->reach(routed.address))
      return usage("--routed: address " + std::to_string(routed.address) + " is taken");
    sim.module->addRouted(std::make_unique<Module>(routed));
  }
  for (int a : muted) {
    // The range test runs before the cast: 258 would otherwise wrap to 2. The own address is
    // excluded as well, so only routed modules can be muted.
    Module* m = a != id.address && a >= 0 && a <= 255 ? sim.module->reach(static_cast<std::uint8_t>(a)) : nullptr;
    if (!m) return usage("--routed-mute: no routed module at address " + std::to_string(a));
    m->setMute(true);
  }

  std::string error, tcpHost;
  if (!tcpSpec.empty()) {
    std::uint16_t port = 0;
    if (!simsupport::parseHostPort(tcpSpec, tcpHost, port)) return usage("--tcp wants ADDRESS:PORT, not \"" + tcpSpec + "\"");
    sim.tcp = std::make_unique<TcpTransport>(sim.loop, *sim.module, sim.faults, heartbeatMs);
    if (!sim.tcp->listenOn(tcpHost, port, error)) {
      std::fprintf(stderr, "tessarion-sim: %s\n", error.c_str());
      return 1;
    }
  }
  if (usePty) {
    sim.pty = std::make_unique<PtyTransport>(sim.loop, *sim.module, sim.faults, heartbeatMs);
    if (!sim.pty->open(ptyLink, error)) {
      std::fprintf(stderr, "tessarion-sim: %s\n", error.c_str());
      return 1;
    }
  }
  if (!announceOn.empty()) {
    TcpTransport* tcp = sim.tcp.get();
    // Asked at each query. It gives nothing while the TCP transport is not listening, during a
    // restart for instance, and otherwise the --announce-port value or the real port.
    auto advertised = [tcp, announcePort]() -> std::optional<std::uint16_t> {
      if (!tcp->listening()) return std::nullopt;
      return announcePort ? static_cast<std::uint16_t>(announcePort) : tcp->port();
    };
    sim.announcer = std::make_unique<Announcer>(sim.loop, sim.module->identity(), advertised, announceShort);
    if (!sim.announcer->listenOn(announceOn, error)) {
      std::fprintf(stderr, "tessarion-sim: %s\n", error.c_str());
      return 1;
    }
  }
  // Applied once the transports exist, since it may be given the TCP transport.
  applyLoaderOptions(loader, *sim.module, sim.tcp.get());
  std::unique_ptr<Control> control;
  if (controlPort >= 0) {
    // Each control line is run by Sim::command and its reply string is sent back.
    control = std::make_unique<Control>(sim.loop, [&sim](const std::string& line) { return sim.command(line); });
    if (!control->listenOn(static_cast<std::uint16_t>(controlPort), error)) {
      std::fprintf(stderr, "tessarion-sim: %s\n", error.c_str());
      return 1;
    }
  }
  for (const auto& m : sim.module->routed()) {
    const ModuleIdentity& r = m->identity();
    announce("routed address %u serial %08X model %u build %u version %s%s", r.address, r.serial, r.model, r.build,
             versionText(r.version).c_str(), m->mute() ? " mute" : "");
  }
  // The identity line, which scripts have waited for, comes after every
  // port and path; the readiness line closes the start.
  announce("module serial %08X address %u model %u build %u version %s", id.serial, id.address, id.model, id.build,
           versionText(id.version).c_str());
  simsupport::Endpoints where;
  // tcp->port() is the bound port, so --tcp with port 0 reports the one the kernel picked.
  if (sim.tcp) where.emplace_back("tcp", tcpHost + ":" + std::to_string(sim.tcp->port()));
  if (sim.pty) where.emplace_back("pty", sim.pty->path());
  if (control) where.emplace_back("control", std::to_string(control->port()));
  if (sim.announcer) where.emplace_back("announce", announceOn);
  simsupport::announceReady("tessarion-sim", where);
  sim.loop.run();
  // The state is written only after the loop has stopped, so it holds the module as it was at
  // quit.
  if (!loader.options.stateFile.empty() && !sim.module->writeState(loader.options.stateFile, error))
    std::fprintf(stderr, "tessarion-sim: %s\n", error.c_str());
  // Control goes first since it calls into sim. The announcer goes before the TCP transport, whose
  // raw pointer its callback holds.
  control.reset();
  sim.announcer.reset();
  sim.pty.reset();
  sim.tcp.reset();
  return 0;
}
