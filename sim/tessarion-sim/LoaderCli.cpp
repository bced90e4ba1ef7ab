/*
 * Turns command-line flags and runtime control commands into loader options and faults.
 * addLoaderOptions binds the flags to a LoaderSettings. It keeps the load reply, sum fault, late
 * reply and restart style as text, which check lambdas validate with the same parsers that later
 * convert it. applyLoaderOptions, run after parsing, copies the settings into the loaders of the
 * module and of each routed module. loaderCommand changes the faults of the module's own loader
 * while it runs.
 */
#include "LoaderCli.h"

#include <CLI/CLI.hpp>

#include "Module.h"
#include "TcpTransport.h"

namespace tsim {

namespace {

// On an unknown word the output is left unchanged and false is returned.
bool parseLoadReply(const std::string& text, LoadReply& out) {
  if (text == "before") out = LoadReply::Before;
  else if (text == "after") out = LoadReply::After;
  else if (text == "none") out = LoadReply::None;
  else return false;
  return true;
}

// off, once, always, or how many of the next SUMs go wrong.
bool parseSumFault(const std::string& text, int& out) {
  if (text == "off") out = 0;
  else if (text == "once") out = 1;
  else if (text == "always") out = -1;
  else if (!text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos)
    out = std::stoi(text);
  else return false;
  return true;
}

// STEP[:N], the Nth request of STEP (1 when not given); off.
bool parseLate(const std::string& text, LoaderFaults& faults) {
  // "off" clears only the count; lateStep keeps its value.
  if (text == "off") {
    faults.lateCount = 0;
    return true;
  }
  // Without a colon, find returns npos and the whole text is the step. "sum:2" gives step sum and
  // N 2, and "sum" gives N 1. "sum:" gives an empty N, which is refused below.
  const std::string step = text.substr(0, text.find(':'));
  const std::string n = step.size() < text.size() ? text.substr(step.size() + 1) : "1";
  for (LoaderStep s : {LoaderStep::Init, LoaderStep::Data, LoaderStep::Load, LoaderStep::Prepare, LoaderStep::Sum,
                       LoaderStep::Write}) {
    if (step != stepName(s)) continue;
    // N 0 is refused because a lateCount of 0 means off. On any refusal the faults keep their
    // values.
    if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos || std::stoi(n) == 0)
      return false;
    faults.lateStep = s;
    faults.lateCount = std::stoi(n);
    return true;
  }
  return false;
}

bool parseStyle(const std::string& text, bool& orderly) {
  if (text == "reset") orderly = false;
  else if (text == "close") orderly = true;
  else return false;
  return true;
}

// Accepts 0 to 1000000, the same range the matching flags allow; 0 turns the fault off.
bool count(std::istringstream& in, int& out) {
  long long v;
  if (!(in >> v) || v < 0 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

void addLoaderOptions(CLI::App& app, LoaderSettings& s) {
  app.add_option("--load-base", s.options.loadBase, "Loader: load base answered to INIT (0x for hexadecimal)");
  app.add_option("--block-size", s.options.blockSize, "Loader: block size answered to PREPARE (1 to 65535)")
      ->check(CLI::Range(1, 65535));
  app.add_flag("--uei-data", s.options.ueiData, "Loader: take whole blocks as one byte-array UEI (option 10)");
  app.add_flag("--instant-flash", s.options.instantFlash,
               "Loader: erasing and programming the flash take no time (for unit tests; by default they take "
               "what an LPC17xx's flash takes)");
  app.add_flag("--pooled-packets", s.pooledPackets, "Report protocol feature bit 31 (pooled packets)");
  app.add_option("--state-file", s.options.stateFile,
                 "Write serial, build, version and flash image here at every restart and at exit");
  app.add_option("--restart-style", s.restartStyle,
                 "TCP restarts: reset (RST, stops listening) or close (FIN, keeps listening)")
      ->check(CLI::IsMember({"reset", "close"}));
  app.add_option("--load-reply", s.loadReply, "Loader fault: LOAD answered before or after the restart, or not at all")
      ->check(CLI::IsMember({"before", "after", "none"}));
  app.add_option("--bad-data-count", s.faults.badDataCount,
                 "Loader fault: the Nth DATA is answered with a count one short")
      ->check(CLI::Range(0, 1000000));
  // The check parses into a throwaway value; the real conversion happens in applyLoaderOptions.
  app.add_option("--bad-sum", s.badSum, "Loader fault: SUM answers a wrong sum once, always, or for the next N")
      ->check([](const std::string& v) {
        int n = 0;
        return parseSumFault(v, n) ? std::string() : "wants off, once, always or a count, not " + v;
      });
  app.add_option("--mute-prepare", s.faults.mutePrepare, "Loader fault: the Nth PREPARE gets no answer")
      ->check(CLI::Range(0, 1000000));
  app.add_option("--drop-in-firmware", s.faults.dropAfterData,
                 "Loader fault: drop the connection at the Nth DATA the new loader gets")
      ->check(CLI::Range(0, 1000000));
  app.add_flag("--reboot-stays", s.faults.rebootStays,
               "Loader fault: REBOOT does nothing; the old firmware keeps answering");
  app.add_option("--late-reply", s.lateReply,
                 "Loader fault: the Nth request of STEP (init, prepare, data, sum, write, load; N 1 unless given) "
                 "is answered 1500 ms late, the requests after it in turn: STEP[:N]")
      ->check([](const std::string& v) {
        LoaderFaults f;
        return parseLate(v, f) ? std::string() : "wants STEP[:N] (init, prepare, data, sum, write, load), not " + v;
      });
}

void applyLoaderOptions(const LoaderSettings& s, Module& module, TcpTransport* tcp) {
  auto apply = [&s](Loader& loader) {
    // The whole options and faults are copied first, and then the settings held as text overwrite
    // their fields. Their parse results can be ignored because the flag checks already refused bad
    // text.
    loader.options() = s.options;
    loader.faults() = s.faults;
    parseLoadReply(s.loadReply, loader.faults().loadReply);
    parseSumFault(s.badSum, loader.faults().badSums);
    parseLate(s.lateReply, loader.faults());
  };
  apply(module.loader());
  for (const auto& m : module.routed()) {
    apply(m->loader());
    // Only the front module writes the state file.
    m->loader().options().stateFile.clear();
  }
  bool orderly = false;
  // orderly stays false when the style text does not parse, which selects reset.
  parseStyle(s.restartStyle, orderly);
  if (tcp) tcp->setOrderlyRestart(orderly);
}

// Answers "ok" or an "error ..." line, and nullopt for any other command so the caller can try its
// own.
std::optional<std::string> loaderCommand(const std::string& cmd, std::istringstream& in, Module& module,
                                         TcpTransport* tcp) {
  // Counts set here run from this moment, and only the module's own loader is affected.
  LoaderFaults& f = module.loader().faults();
  std::string word;
  if (cmd == "state") {
    std::string path, error;
    if (!(in >> path)) return "error usage: state PATH";
    return module.writeState(path, error) ? "ok" : "error " + error;
  }
  if (cmd == "restart-style") {
    bool orderly = false;
    if (!(in >> word) || !parseStyle(word, orderly)) return "error usage: restart-style reset|close";
    if (tcp) tcp->setOrderlyRestart(orderly);
    return "ok";
  }
  if (cmd == "load-reply")
    return (in >> word) && parseLoadReply(word, f.loadReply) ? "ok" : "error usage: load-reply before|after|none";
  if (cmd == "bad-sum")
    return (in >> word) && parseSumFault(word, f.badSums) ? "ok" : "error usage: bad-sum off|once|always|N";
  if (cmd == "bad-data-count") return count(in, f.badDataCount) ? "ok" : "error usage: bad-data-count N";
  if (cmd == "mute-prepare") return count(in, f.mutePrepare) ? "ok" : "error usage: mute-prepare N";
  if (cmd == "drop-in-firmware") return count(in, f.dropAfterData) ? "ok" : "error usage: drop-in-firmware N";
  if (cmd == "late-reply")
    return (in >> word) && parseLate(word, f) ? "ok" : "error usage: late-reply STEP[:N]|off";
  if (cmd == "reboot-stays") {
    if (!(in >> word) || (word != "on" && word != "off")) return "error usage: reboot-stays on|off";
    f.rebootStays = word == "on";
    return "ok";
  }
  return std::nullopt;
}

}  // namespace tsim
