// updater: keeps the firmware of Tessarion modules current.
//
// Parses the command line, prints the version line, makes sure the storage
// directory exists and runs -N, then -G, then the first of -D, -U, -B, -L, -J.
// Exit status: 0 for success, 1 for failure. With --json, -D, -B and -L print
// a JSON document on standard output and every other line goes to standard
// error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "app/CLI_Display.h"
#include "app/Interrupt.h"
#include "app/JsonOutput.h"
#include "app/Parameters.h"
#include "app/Updater.h"
#include "app/UpdaterLock.h"
#include "app/Usage.h"
#include "common/Log.h"
#include "common/aDebugging.h"
#include "common/aDirectory.h"
#include "common/aTextNumber.h"
#include "platform/aSystemError.h"
#include "platform/tsusb_driver.h"

namespace {

constexpr uint32_t UPDATER_DIRECTORY_MODE = 0755;

// Storage directory: <home>/.corvanex/updater, or <-i>/updater, created when
// missing. False (after saying why) when there is none to use.
bool _ensure_storage_directory(CLI_Display& display, Parameters& params) {
  if (params.updater_directory.empty()) {
    char home[2048];
    aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
      // Without this line the run would end with status 1 and no word why.
      display.message(UpdaterDisplayInterface::Error,
                      "Could not find the home directory [%d, %s]; name a storage directory with -i",
                      err, aError_GetErrorText(err));
      return false;
    }
    params.updater_directory = BuildPath(home, ".corvanex");
  }
  params.updater_directory = BuildPath(params.updater_directory, "updater");
  if (aDirectory_Ensure(params.updater_directory.c_str(), UPDATER_DIRECTORY_MODE) != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Could not find updater directory at %s",
                    params.updater_directory.c_str());
    display.message(UpdaterDisplayInterface::Error,
                    "The store folder %s cannot be made (%s): name a folder this user may write with -i DIR",
                    params.updater_directory.c_str(), aSystemError_LastText());
    return false;
  }
  return true;
}

// -N and -G may be followed by another command. Each sets `status` from its
// own result and returns false only when the run must end at once.

bool _fingerprint(CLI_Display& display, Updater& updater, const Parameters& params, int& status) {
  if (params.serial_port.empty()) {
    display.message(UpdaterDisplayInterface::Error, "Must specify the serial port used for connecting");
    return false;
  }
  Fingerprint fp;
  if (updater.Get_Fingerprint(fp, params.serial_port, DEFAULT_SERIAL_NUMBER, params.bird_file, params.baud_rate,
                              true)) {
    _display_fingerprint(display, fp);
  } else {
    display.message(UpdaterDisplayInterface::Error, "Got no response from chip");
    if (const std::string why = updater.Take_Cause(); !why.empty())
      display.message(UpdaterDisplayInterface::Error, "%s", why.c_str());
    status = 1;
  }
  return true;
}

bool _get_build(CLI_Display& display, Updater& updater, Parameters& params, int& status) {
  if (params.serial_number == 0) {
    display.message(UpdaterDisplayInterface::Error, "-G must specify a specific device via -d");
    display.message(UpdaterDisplayInterface::Error, "--help for usage information");
    return false;
  }
  display.message(UpdaterDisplayInterface::Info, "Retrieving firmware for device with serial number %08X",
                  params.serial_number);
  if (params.build.empty()) {
    display.message(UpdaterDisplayInterface::Info, "No build specified");
    display.message(UpdaterDisplayInterface::Info, "Using Latest build");
  } else {
    display.message(UpdaterDisplayInterface::Info, "Retrieving firmware build %s", params.build.c_str());
  }
  uint32_t got = updater.Download_Firmware(params.serial_number, params.build, params.override, false);
  // A following -U works with the build just fetched.
  if (got != 0) params.build = std::to_string(got);
  status = got != 0 ? 0 : 1;
  return true;
}

// -D, -U, -B, -L and -J end the run; each returns its exit status.

// With --json standard output carries the document and nothing else.
void _print_document(const std::string& document) { std::fputs(document.c_str(), stdout); }

// Always 0: an empty listing is an answer, not a failure.
int _discover(CLI_Display& display, Updater& updater, const Parameters& params) {
  linkType type = linkType(params.transport_given && params.transport != RECOVER_TRANSPORT ? params.transport : 0);
  std::vector<DeviceInfo> list;
  if (params.router_serial != 0) {
    display.message(UpdaterDisplayInterface::Info, "Searching for Tessarion Network devices connected to %08X",
                    params.router_serial);
    list = updater.Discover_TSNetwork_Devices(params.router_serial, type);
  } else {
    display.message(UpdaterDisplayInterface::Info, "Searching for Tessarion devices");
    if (type == 0) type = USB;
    list = updater.Discover_Devices(type);
  }
  if (params.json)
    _print_document(_json_device_list(list, type, params.router_serial));
  else
    _display_device_list(display, list, type);
  // A module the user may not open cannot be listed, but is not passed over
  // in silence.
  if (type != TCPIP) _report_refused_usb(display);
  return 0;
}

// The build to update to, from -b or a preceding -G: its leading decimal
// digits; 0 (the update chooses) for no text, no digits or too many.
uint32_t _build_number(const std::string& text) {
  const aTextNumber n = aTextNumber_Read(text.c_str(), 10, aTEXTNUMBER_SPACE | aTEXTNUMBER_PLUS);
  if (n.used == 0 || n.overflow || n.magnitude > UINT32_MAX) return 0;
  return static_cast<uint32_t>(n.magnitude);
}

int _update(CLI_Display& display, Updater& updater, const Parameters& params) {
  const uint32_t build = _build_number(params.build);
  updater.Set_UEIBytes_Load(params.use_uei_bytes);
  if (params.transport == RECOVER_TRANSPORT) {
    // Without a port the recovery could only fail, after asking the server
    // for a default recovery image.
    if (params.serial_port.empty()) {
      display.message(UpdaterDisplayInterface::Error, "Must specify the serial port used for connecting");
      return 1;
    }
    return updater.Recover_Firmware(params.serial_port, build, params.baud_rate, params.serial_number,
                                    params.bird_file, params.override)
               ? 0
               : 1;
  }
  if (params.serial_number == 0) {
    display.message(UpdaterDisplayInterface::Error, "Must specify the specific device to be updated");
    return 1;
  }
  // Ctrl-C or a SIGTERM stops the update at its next step, with the link
  // released and a word on where the module was left.
  InterruptCatcher catcher;
  return updater.Update_Firmware(params.serial_number, build, params.bird_file, params.module_address,
                                 params.router_serial, params.override)
             ? 0
             : 1;
}

// -B, -L and -J share their shape: a serial number is required, then the
// answer is shown.
bool _require_serial(CLI_Display& display, const Parameters& params, const char* message) {
  if (params.serial_number != 0) return true;
  display.message(UpdaterDisplayInterface::Error, "%s", message);
  _display_usage(false, false);
  return false;
}

void _show_builds(CLI_Display& display, const Parameters& params, const std::map<std::string, std::string>& builds) {
  if (params.json)
    _print_document(_json_builds(builds, params.serial_number));
  else
    _display_builds(display, builds, params.serial_number);
}

int _list_builds(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_require_serial(display, params, "Error must supply a serial number for the List Builds command")) return 1;
  _show_builds(display, params, updater.Get_BuildList(params.serial_number));
  return updater.Last_Request_Failed() ? 1 : 0;
}

int _list_local_builds(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_require_serial(display, params, "Error must supply a serial number for the List Local Builds command"))
    return 1;
  _show_builds(display, params, updater.Get_BuildListLocal(params.serial_number));
  return updater.Last_Request_Failed() ? 1 : 0;
}

int _get_jwt(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_require_serial(display, params, "Error must supply a serial number for the Get JWT command")) return 1;
  _display_jwt(display, updater.Get_JWT(params.serial_number));
  return updater.Last_Request_Failed() ? 1 : 0;
}

// -N, then -G, then the first of -D, -U, -B, -L, -J.
int _run(CLI_Display& display, Parameters& params) {
  if (!_ensure_storage_directory(display, params)) return 1;
  Updater updater(params.server_url.c_str(), params.updater_directory.c_str(), display);
  // A boot ROM serves one host: a second run on the same port ends here,
  // before it could disturb the first. Held to the end of the run.
  UpdaterLock portLock;
  const bool usesPort = params.commands.IsSet(FINGERPRINT) ||
                        (params.commands.IsSet(UPDATE) && params.transport == RECOVER_TRANSPORT);
  if (usesPort && !params.serial_port.empty() && !portLock.LockPort(params.serial_port)) {
    display.message(UpdaterDisplayInterface::Error, "Serial port %s is in use by another updater process",
                    params.serial_port.c_str());
    return 1;
  }
  int status = 0;
  if (params.commands.IsSet(FINGERPRINT) && !_fingerprint(display, updater, params, status)) return 1;
  if (params.commands.IsSet(GET_BUILD) && !_get_build(display, updater, params, status)) return 1;
  if (params.commands.IsSet(DISCOVER)) return _discover(display, updater, params);
  if (params.commands.IsSet(UPDATE)) return _update(display, updater, params);
  if (params.commands.IsSet(LIST_BUILDS)) return _list_builds(display, updater, params);
  if (params.commands.IsSet(LIST_LOCAL_BUILDS)) return _list_local_builds(display, updater, params);
  if (params.commands.IsSet(GET_JWT)) return _get_jwt(display, updater, params);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The signals are the program's: CZMQ, once started, would turn SIGINT
  // and SIGTERM into a flag of its own, and Ctrl-C would end nothing.
  setenv("ZSYS_SIGHANDLER", "false", 1);
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);
  aDebugging_ReadEnvironment("updater");

  const int parsed = _get_params(display, argc, argv, &params);
  if (params.json) display.set_information_stream(stderr);
  if (parsed != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    _release_params(&params);
    return 1;
  }

  _display_app_version(display);

  if (params.commands.IsSet(HELP) || !params.commands.IsSet(ANY_COMMAND)) {
    _display_copyright(display);
    _display_usage(params.log_mask_given, params.help);
    _release_params(&params);
    return 0;
  }

  int status = 1;
  try {
    status = _run(display, params);
  } catch (const std::exception& e) {
    // Operations turn their own failures into messages; anything that still
    // escapes must end the run with a reason and status 1, not an abort.
    display.message(UpdaterDisplayInterface::Error, "%s", e.what());
  }
  // Every module is closed by now: the process's USB context goes too, and
  // with it the thread libusb runs for it, so nothing is left running at exit.
  Tessarion_libusb_exit();
  _release_params(&params);
  return status;
}
