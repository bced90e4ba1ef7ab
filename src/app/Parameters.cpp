#include "app/Parameters.h"

#include <cstdlib>
#include <cstring>

#include "common/Log.h"
#include "common/aDirectory.h"
#include "common/aTextNumber.h"
#include "server/UpdateServerRequest.h"

const OptionRow g_rgOptions[31] = {
    {OPT_COMMAND, "-B", ARG_NONE, Option::ListBuilds},
    {OPT_COMMAND, "-L", ARG_NONE, Option::ListLocalBuilds},
    {OPT_COMMAND, "-D", ARG_NONE, Option::Discover},
    {OPT_COMMAND, "-G", ARG_NONE, Option::GetBuild},
    {OPT_COMMAND, "-I", ARG_NONE, Option::ViewInfo},
    {OPT_COMMAND, "-U", ARG_NONE, Option::Update},
    {OPT_COMMAND, "-OVERRIDE", ARG_NONE, Option::Override},
    {OPT_COMMAND, "-N", ARG_NONE, Option::Fingerprint},
    {OPT_COMMAND, "-Y", ARG_NONE, Option::Unhandled},
    {OPT_COMMAND, "-C", ARG_NONE, Option::CheckFile},
    {OPT_COMMAND, "-J", ARG_NONE, Option::GetJwt},
    {OPT_HELP, "-h", ARG_NONE, Option::Help},
    {OPT_HELP, "-H", ARG_NONE, Option::Help},
    {OPT_PARAMETER, "-n", ARG_NONE, Option::FlagN},
    {OPT_PARAMETER, "-X", ARG_SEPARATE, Option::LogMask},
    {OPT_PARAMETER, "-Z", ARG_SEPARATE, Option::CommandZ},
    {OPT_PARAMETER, "-m", ARG_SEPARATE, Option::UeiBytes},
    {OPT_PARAMETER, "-i", ARG_SEPARATE, Option::Directory},
    {OPT_PARAMETER, "-b", ARG_SEPARATE, Option::Build},
    {OPT_PARAMETER, "-d", ARG_SEPARATE, Option::Device},
    {OPT_PARAMETER, "-t", ARG_SEPARATE, Option::Transport},
    {OPT_PARAMETER, "-f", ARG_SEPARATE, Option::BirdFile},
    {OPT_PARAMETER, "-r", ARG_SEPARATE, Option::Router},
    {OPT_PARAMETER, "-s", ARG_SEPARATE, Option::SerialPort},
    {OPT_PARAMETER, "-o", ARG_SEPARATE, Option::BaudRate},
    {OPT_PARAMETER, "-e", ARG_NONE, Option::Echo},
    {OPT_PARAMETER, "-l", ARG_SEPARATE, Option::HistoryMessage},
    {OPT_PARAMETER, "-k", ARG_SEPARATE, Option::LogFile},
    {OPT_PARAMETER, "-u", ARG_SEPARATE, Option::ServerUrl},
    {OPT_HELP, "--help", ARG_NONE, Option::Help},
    {OPT_END, nullptr, ARG_NONE, Option::None},
};

const OptionRow g_rgExtraOptions[2] = {
    {OPT_PARAMETER, "--json", ARG_NONE, Option::Json},
    {OPT_END, nullptr, ARG_NONE, Option::None},
};

namespace {

size_t _leading_dashes(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && text[n] == '-') ++n;
  return n;
}

// The row `name` selects in one table: its exact text, else the one text it
// is a proper prefix of (same leading dashes); null when none or ambiguous.
const OptionRow* _match_in(const OptionRow* table, const std::string& name) {
  for (const OptionRow* row = table; row->id != OPT_END; ++row)
    if (name == row->text) return row;
  const size_t dashes = _leading_dashes(name);
  const OptionRow* found = nullptr;
  for (const OptionRow* row = table; row->id != OPT_END; ++row) {
    std::string text(row->text);
    if (name.size() < text.size() && text.compare(0, name.size(), name) == 0 &&
        _leading_dashes(text) == dashes) {
      if (found != nullptr) return nullptr;  // ambiguous
      found = row;
    }
  }
  return found;
}

}  // namespace

OptionParser::OptionParser(int argc, char** argv, const OptionRow* table, const OptionRow* extra)
    : argc_(argc), argv_(argv), table_(table), extra_(extra) {}

const OptionRow* OptionParser::match(const std::string& name) const {
  const OptionRow* row = _match_in(table_, name);
  if (row == nullptr && extra_ != nullptr) row = _match_in(extra_, name);
  return row;
}

ParsedOption OptionParser::next() {
  while (index_ < argc_) {
    const char* word = argv_[index_++];
    if (word == nullptr || word[0] != '-') continue;  // not an option: set aside

    std::string name(word);
    const char* inlineArg = nullptr;
    if (const char* eq = strchr(word, '=')) {
      name.assign(word, static_cast<size_t>(eq - word));
      inlineArg = eq + 1;
    }
    const OptionRow* row = match(name);
    if (row == nullptr) continue;  // unknown or ambiguous

    ParsedOption option;
    option.row = row;
    if (row->arg == ARG_NONE) {
      if (inlineArg != nullptr) continue;  // "=" given to an option that takes none
      return option;
    }
    if (inlineArg != nullptr) {
      if (inlineArg[0] == '-') continue;
      option.argument = inlineArg;
      return option;
    }
    // The next word is the argument unless it is missing or looks like an
    // option; then this option is dropped and that word is read on its own.
    if (index_ >= argc_ || argv_[index_] == nullptr || argv_[index_][0] == '-') continue;
    option.argument = argv_[index_++];
    return option;
  }
  return ParsedOption{};
}

namespace {

// Whole-text rule of the command line's numbers (-d, -r, -b, -o): digits of
// `base` only, no blanks, sign or prefix, within 32 bits; anything else is 0,
// since a longer serial or build number is a typing error, not a number to be
// cut down.
uint32_t _get_arg(const char* text, char** end, int base) {
  if (end == nullptr || text == nullptr) return 0;
  if (text[0] == '\0') {
    *end = const_cast<char*>(text);
    return 0;
  }
  const aTextNumber n = aTextNumber_Read(text, base, 0);
  if (n.used == 0 || text[n.used] != '\0' || n.overflow || n.magnitude > UINT32_MAX) return 0;
  *end = const_cast<char*>(text + n.used);
  return static_cast<uint32_t>(n.magnitude);
}

// Serial number of -d or -r: an optional 0x prefix, then hexadecimal digits.
bool _get_serial(UpdaterDisplayInterface& display, const char* argument, uint32_t* serial,
                 const char* prefixLog, const char* invalidMessage) {
  const char* text = argument;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
    Log::log(DEBUG_Updater, "%s", prefixLog);
  }
  char* end = nullptr;
  *serial = _get_hex_arg(text, &end);
  if (*serial == 0) {
    display.message(UpdaterDisplayInterface::Error, invalidMessage, text);
    return false;
  }
  return true;
}

void _set_defaults(Parameters* p, const char* argv0) {
  *p = Parameters{};
  p->server_url = std::string("http://") + UPDATE_SERVER_HOST + UPDATE_SERVER_PATH;
  p->log_mode = "a+";
  p->log_file = "Updater.log";
  std::string name = argv0 ? argv0 : "";
  size_t cut = name.find_last_of("\\/");
  p->app_name = cut == std::string::npos ? name : name.substr(cut + 1);
  char home[2048];
  if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone)
    p->home_directory = home;
}

// -t: the first 3 characters against "USB" and "TCP", the first 7 against
// "RECOVER"; case matters.
bool _set_transport(UpdaterDisplayInterface& display, const char* arg, Parameters* params) {
  params->transport_given = true;
  if (strncmp(arg, "USB", 3) == 0) {
    params->transport = USB_TRANSPORT;
  } else if (strncmp(arg, "TCP", 3) == 0) {
    params->transport = TCP_TRANSPORT;
  } else if (strncmp(arg, "RECOVER", 7) == 0) {
    params->transport = RECOVER_TRANSPORT;
  } else {
    display.message(UpdaterDisplayInterface::Error,
                    "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", arg);
    params->transport = 0;
    return false;
  }
  return true;
}

// -X: "0x" reads base 16, anything else base 10, as an unsigned C conversion
// reads (blanks and a sign allowed, 64 bits then cut to 32). Characters left
// after the number are reported and the mask is not applied; the parse goes on.
void _set_log_mask(UpdaterDisplayInterface& display, const char* text, const char* arg, Parameters* params) {
  params->log_mask_given = true;
  const bool hex = arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X');
  const aTextNumber n = aTextNumber_Read(
      arg, hex ? 16 : 10, aTEXTNUMBER_SPACE | aTEXTNUMBER_PLUS | aTEXTNUMBER_MINUS | aTEXTNUMBER_HEX_PREFIX);
  params->log_mask = static_cast<uint32_t>(aTextNumber_AsUnsigned(n));
  const char* rest = arg + n.used;
  if (*rest != '\0')
    display.message(UpdaterDisplayInterface::Error, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                    text, rest);
  else
    Log::ActivatePackage(params->log_mask);
}

// One option other than help; false when it makes the command line unacceptable.
bool _apply_option(UpdaterDisplayInterface& display, const OptionRow& row, const char* arg, Parameters* params) {
  char* end = nullptr;
  switch (row.option) {
    case Option::ListBuilds: params->commands.Set(LIST_BUILDS); break;
    case Option::ListLocalBuilds: params->commands.Set(LIST_LOCAL_BUILDS); break;
    case Option::Discover: params->commands.Set(DISCOVER); break;
    case Option::GetBuild: params->commands.Set(GET_BUILD); break;
    case Option::ViewInfo: params->commands.Set(VIEW_INFO); break;
    case Option::Update: params->commands.Set(UPDATE); break;
    case Option::Fingerprint: params->commands.Set(FINGERPRINT); break;
    case Option::CheckFile: params->commands.Set(CHECK_FILE); break;
    case Option::GetJwt: params->commands.Set(GET_JWT); break;
    case Option::CommandZ: params->commands.Set(COMMAND_Z); break;
    case Option::Override: params->override = true; break;
    case Option::Unhandled:
      display.message(UpdaterDisplayInterface::Error, "Unhandled command: [%s]", row.text);
      return false;
    case Option::Device:
      return _get_serial(display, arg, &params->serial_number, "Discarding '0x' serial number prefix\n",
                         "Invalid serial number obtained from argument [%s]");
    case Option::Router:
      return _get_serial(display, arg, &params->router_serial, "Discarding '0x' router serial number prefix\n",
                         "Invalid router serial number obtained from argument [%s]");
    case Option::Transport: return _set_transport(display, arg, params);
    case Option::Build: params->build = std::to_string(_get_int_arg(arg, &end)); break;
    case Option::BaudRate: params->baud_rate = _get_int_arg(arg, &end); break;
    case Option::LogMask: _set_log_mask(display, row.text, arg, params); break;
    case Option::UeiBytes: params->use_uei_bytes = arg[0] == '1' || strncmp(arg, "true", 4) == 0; break;
    case Option::SerialPort: params->serial_port = arg; break;
    case Option::BirdFile: params->bird_file = arg; break;
    case Option::HistoryMessage: params->history_message = arg; break;
    case Option::LogFile: params->log_file = arg; break;
    case Option::ServerUrl: params->server_url = arg; break;
    case Option::Directory: params->updater_directory = arg; break;
    case Option::Echo: params->echo = true; break;
    case Option::FlagN: params->flag_n = true; break;
    case Option::Json: params->json = true; break;
    case Option::Help:
    case Option::None: break;
  }
  return true;
}

}  // namespace

uint32_t _get_hex_arg(const char* text, char** end) { return _get_arg(text, end, 16); }

uint32_t _get_int_arg(const char* text, char** end) { return _get_arg(text, end, 10); }

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params) {
  _set_defaults(params, argc > 0 ? argv[0] : nullptr);
  Log::log(DEBUG_APP, "Home directory:[%s]\n", params->home_directory.c_str());

  bool failed = false;
  OptionParser parser(argc, argv, g_rgOptions, g_rgExtraOptions);
  for (ParsedOption option = parser.next(); option.row != nullptr; option = parser.next()) {
    if (option.row->option == Option::Help) {
      params->commands.Set(HELP);
      params->help = true;
      return 0;  // later words are not examined
    }
    if (!_apply_option(display, *option.row, option.argument ? option.argument : "", params)) failed = true;
  }

  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->app_name.c_str());
  for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");
  return failed ? 1 : _validate_params(params);
}

int _validate_params(Parameters*) { return 0; }

int _release_params(Parameters* params) {
  *params = Parameters{};
  return 0;
}

uint32_t _command_link_type(const Parameters& params) {
  if (params.transport_given && params.transport != RECOVER_TRANSPORT)
    return static_cast<uint32_t>(params.transport);
  return 0;
}

uint32_t _update_build_number(const std::string& build) {
  // Read as std::stoul reads (blanks and a sign allowed, trailing text
  // ignored); no number, an overflow or a value beyond 32 bits gives 0.
  const aTextNumber n =
      aTextNumber_Read(build.c_str(), 10, aTEXTNUMBER_SPACE | aTEXTNUMBER_PLUS | aTEXTNUMBER_MINUS);
  if (n.used == 0 || n.overflow) return 0;
  const uint64_t value = aTextNumber_AsUnsigned(n);
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}
