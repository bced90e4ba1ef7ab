#pragma once
// The one object through which main runs every command. The firmware
// acquisition operations live in UpdaterAcquire.cpp, construction in
// Updater.cpp, discovery in UpdaterDiscover.cpp, the firmware update in
// UpdaterUpdate.cpp, recovery and the chip fingerprint in UpdaterRecover.cpp.
//
// Operations report to the user only through the display and return a plain
// result: bool, a number (0 meaning failure) or a container (empty on failure).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/UpdaterDisplayInterface.h"
#include "common/Fingerprint.h"
#include "common/aError.h"
#include "common/discover.h"

class BirdFile;      // store/BirdFile.h
class UpdaterStore;  // store/UpdaterStore.h
class CLI_Display;   // app/CLI_Display.h
namespace Corvanex::Tessarion {
class Module;  // module/Module.h
}

// One discovered module as listed. Every number starts at 0.
struct DeviceInfo {
  linkSpec spec{};     // where and how it was found
  uint16_t address = 0;  // bus address of a routed module; 0 otherwise
  uint32_t build = 0;    // 0 when it could not be read
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  std::string modelName;
  uint32_t error = 0;  // first aErr met connecting to or reading it
};

// What a BIRD file is prepared for: each use sends other blocks, and treats
// a generic image (one with a serial-location block) its own way.
enum class BirdUse {
  Update,      // loader and firmware into a running module; a generic image gets the unit's serial number
  Recovery,    // firmware through a chip's boot ROM or live loader; a generic image is refused
  LiveLoader,  // loader blocks into an i.MX's RAM through its boot ROM, to be started there
};

// The serial number under which a module without its own serial number (a
// freshly started recovery or live loader) answers.
constexpr uint32_t DEFAULT_SERIAL_NUMBER = 0xACCFABBE;

class Updater {
 public:
  Updater(const char* server_url, const char* updater_directory, UpdaterDisplayInterface& display);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // --- discovery (UpdaterDiscover.cpp)
  // Every module found over `type` (0: USB, then TCPIP), each read briefly.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  // The modules on the I2C bus behind the routing module `routerSerial`
  // (found over `type`; 0: whichever finds it first). Empty when the router
  // cannot be found, connected or routed.
  std::vector<DeviceInfo> Discover_TSNetwork_Devices(uint32_t routerSerial, linkType type);

  // --- firmware acquisition (UpdaterAcquire.cpp)
  // The build number downloaded into the store, 0 on failure. An empty build
  // text asks for the latest build.
  uint32_t Download_Firmware(uint32_t serial, std::string build, bool override, bool no_cal);
  uint32_t Download_Firmware(Fingerprint fingerprint, std::string build, bool override);
  // Build text to version text; empty on failure (see Last_Request_Failed).
  std::map<std::string, std::string> Get_BuildList(uint32_t serial);
  std::map<std::string, std::string> Get_BuildListLocal(uint32_t serial);
  // The device's token; empty on failure.
  std::string Get_JWT(uint32_t serial);
  // From the path when bird_file is given, else build + ".bird" from the
  // device's store folder (downloaded first when missing and allowed).
  // Throws std::runtime_error when the file cannot be read.
  BirdFile load_bird(const char* label, std::string bird_file, uint32_t serial, uint32_t build,
                     bool download_if_missing);
  // The file for `use`, put through every check that can be made on it
  // before a module or chip is touched, the update's and the recovery's
  // alike: it loads (load_bird: "Updating" without download, "Recovering"
  // with; a live loader from the path `bird_file` alone, without a line)
  // and passes BirdFile::Problem(), it holds blocks and those its use sends
  // (an update firmware, a live loader loader blocks; what a recovery writes
  // is the chip's to check), and a generic image is made the unit's or
  // refused (see BirdUse). False after saying why: for a file that does not
  // load or lacks blocks, "Failed to load bird file", then the cause naming
  // the file on a line of its own (for a live loader the cause alone, kept
  // for Take_Cause to follow the fingerprint's own line); for a generic
  // image, the line of its refusal or of the serial number not written.
  bool prepare_bird(BirdUse use, const std::string& bird_file, uint32_t serial, uint32_t build, BirdFile& bird);

  // --- firmware update (UpdaterUpdate.cpp)
  // Brings the running module `serial` to a build: from `bird_file` when
  // given, else `build` (0: the server's latest when already in the store,
  // then the latest download, then the latest transfer) from the store.
  // `module_address` 0: not known; `router` 0: a direct connection.
  // `override` skips the checks of the file against the module.
  bool Update_Firmware(uint32_t serial, uint32_t build, std::string bird_file, uint8_t module_address,
                       uint32_t router, bool override);
  // Whether block bytes may go as one byte-array UEI (and pooled packets be
  // used) when the module offers it.
  void Set_UEIBytes_Load(bool use) { use_uei_bytes = use; }

  // --- recovery (UpdaterRecover.cpp)
  // The chip's fingerprint over `port` (a serial device, or "USB" for an
  // i.MX boot ROM's USB port): an LPC boot ROM is asked first at `baud`;
  // otherwise the chip is taken for an i.MX, which is given a live loader
  // (from `bird_file`, else from the store or the server for `serial`) that
  // reports the identifier, and restarts the chip after with reset_after.
  bool Get_Fingerprint(Fingerprint& fp, std::string port, uint32_t serial, std::string bird_file, uint32_t baud,
                       bool reset_after);
  // Brings back the module whose chip answers on `port`: the server names
  // its unit and build from the fingerprint (a nonzero `build` wins), unless
  // `bird_file` is given; the firmware then goes in through the boot ROM
  // (LPC, at `baud`) or the live loader (i.MX). `override` is not used.
  bool Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial, std::string bird_file,
                        bool override);

  // True when the last operation that answers with a container or text
  // (Get_BuildList, Get_BuildListLocal, Get_JWT) failed as a whole, as
  // opposed to succeeding with an empty answer, so that main can give a
  // failing exit status instead of reporting a failed request as success.
  // Each of those operations clears it at its start and sets it on failure.
  bool Last_Request_Failed() const { return last_request_failed; }

  // Why the last failed operation failed, when it knows more than its own
  // message says: one line naming the cause and the next step, for the
  // caller to show after that message. Empty when there is none; emptied by
  // taking it.
  std::string Take_Cause() { return std::exchange(cause, std::string()); }

  const std::string& Server_URL() const { return server_url; }
  const std::string& Updater_Directory() const { return updater_directory; }
  UpdaterDisplayInterface& Display() const { return display; }

 private:
  std::string server_url;         // base URL of the update server
  std::string updater_directory;  // root of the local store, already ensured by main
  UpdaterDisplayInterface& display;
  bool last_request_failed = false;
  std::string cause;  // see Take_Cause
  bool use_uei_bytes = true;  // see Set_UEIBytes_Load
  uint8_t chip_kind = 0;      // which boot ROM gave the fingerprint: 1 i.MX, 2 LPC
};

// Helpers shared between the operation groups.

// A new store over `directory`; reports "Failed to Create UpdaterStore in: ..."
// naming `caller` and returns none when the store cannot be opened.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& directory, const char* caller);
// Whether the server lists `build` for the device.
bool _valid_build(uint32_t serial, uint32_t build, const char* server_url);

// Discovery helpers, also used by the update.

// Turns networking off for the module's next connect: direct, local, no
// fallback. Reports "Failed to SET network configuration" on failure.
aErr _disableEther(Corvanex::Tessarion::Module& module, UpdaterDisplayInterface& display);
// The connected module's firmware build number; 0 when it cannot be read.
uint32_t _get_build_number(Corvanex::Tessarion::Module& module);
// Version, module address and router address of the connected module into
// `info`; the first error met.
aErr _get_version(Corvanex::Tessarion::Module& module, DeviceInfo& info);
// One line on standard error per module attached by USB that this user may
// not open (its device named, and how to be let in). How many there were.
int _report_refused_usb(UpdaterDisplayInterface& display);
// The discovery table for `type` (1 USB, 2 TCPIP, anything else "Unknown").
void _display_device_list(CLI_Display& display, std::vector<DeviceInfo>& list, linkType type);

// Update helpers, also used by the recovery.

// Reconnection attempts after the loader starts, CONNECT_RETRY_MS apart.
constexpr int CONNECT_ATTEMPTS = 15;
constexpr uint32_t CONNECT_RETRY_MS = 1000;
// Attempts per firmware block.
constexpr int BLOCK_RETRIES = 5;

// Whether the file fits the connected module: it has blocks, a file made
// for one unit names `serial`, and the module's serial number and model
// match. Logs (or reports) why not.
// `why` gets the reason for a file that does not fit, in words for the user
// (the failed check, with the file's and the module's values).
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Corvanex::Tessarion::Module& module,
                        uint32_t serial, std::string& why);
// Sends the loader blocks and starts the loader.
aErr _transfer_loader(UpdaterDisplayInterface& display, Corvanex::Tessarion::Module& module, BirdFile& bird);
// Sends and writes the firmware blocks (BLOCK_RETRIES attempts each) and
// reboots the module; with try_uei the byte-array path and pooled packets
// are used where the module offers them.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Corvanex::Tessarion::Module& module, BirdFile& bird,
                        bool no_reboot_wait, bool try_uei);
