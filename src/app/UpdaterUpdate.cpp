// Firmware update: picks the build, loads and checks the BIRD file, sends
// the loader and then the firmware through the module's loader, and records
// the transfer in the device's settings.
#include <memory>
#include <stdexcept>
#include <string>

#include "app/BackgroundSpinner.h"
#include "app/Interrupt.h"
#include "app/Updater.h"
#include "app/UpdaterEntity.h"
#include "app/UpdaterLock.h"
#include "common/Log.h"
#include "common/aDefs.h"
#include "common/aDirectory.h"
#include "common/aTextNumber.h"
#include "module/Module.h"
#include "module/SystemClass.h"
#include "platform/aTime.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"

using namespace Corvanex::Tessarion;

namespace {

// After a started loader answered, how long a directly connected module
// gets to drop its link: deciding at once whether to reconnect would race
// the module's restart.
constexpr uint64_t LINK_DROP_WAIT_MS = 2000;
constexpr uint64_t LINK_DROP_POLL_MS = 10;
// How long a module restarting into its new firmware gets to answer again
// before the update counts as not taken. A restart into the loader is given
// CONNECT_ATTEMPTS x CONNECT_RETRY_MS (15 s); a restart into firmware
// starts more, so it gets twice that, which is also the bound a fleet's
// playbook gave it when it waited on its own.
constexpr uint64_t RESTART_WAIT_MS = 30000;
// Pause between two looks at a restarting module.
constexpr uint32_t RESTART_POLL_MS = 250;
// A wait for a module that lasts longer than this says what it waits for:
// well beyond what a restart and the search for the module take, also on a
// busy host, so that an update that goes as it should prints nothing more.
constexpr uint32_t LATE_WAIT_MS = 10000;

// The server's latest build as a decimal conversion reads it; text without
// leading digits (or beyond 32 bits) is logged and gives 0.
uint32_t _latest_build(const std::string& text) {
  const aTextNumber n = aTextNumber_Read(text.c_str(), 10, aTEXTNUMBER_SPACE | aTEXTNUMBER_PLUS);
  if (n.used == 0 || n.overflow || n.magnitude > UINT32_MAX) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return 0;
  }
  return uint32_t(n.magnitude);
}

// A build number kept in the settings (a file name such as 1234.bird).
uint32_t _settings_build(UpdaterStoreItem& item, const char* key) {
  const int32_t value = item.Settings().GetInt(key, 0);
  return value > 0 ? uint32_t(value) : 0;
}

// The build to update to when none was named: the server's latest when it
// is already in the store, else the latest download, else the latest
// transfer; 0 when there is none.
// `server_failure` gets why the server did not name a latest build (empty
// when it did).
uint32_t _stored_build(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32_t serial,
                       const std::string& server_url, std::string& server_failure) {
  std::string latest, firmware;
  if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, server_url.c_str()))
    server_failure = UpdateServerRequest::LastFailure();
  uint32_t build = _latest_build(latest);
  if (build != 0) {
    try {
      item.ReadBirdFile(std::to_string(build) + ".bird");
    } catch (const std::runtime_error&) {
      build = 0;
      display.message(UpdaterDisplayInterface::Info,
                      "New firmware is available.  Updater will proceed if valid firmware is found locally.");
    }
  }
  if (build == 0 && (build = _settings_build(item, "LATEST_DOWNLOAD")) != 0)
    display.message(UpdaterDisplayInterface::Info, "Updating with the Latest Download");
  if (build == 0 && (build = _settings_build(item, "LATEST_TRANSFER")) != 0)
    display.message(UpdaterDisplayInterface::Info, "Updating with the Latest Transfer");
  return build;
}

// Why no build was found, and what to do: after "Could not find valid
// build for this device.".
void _no_build_cause(UpdaterDisplayInterface& display, UpdaterStoreItem& item, const std::string& directory,
                     uint32_t serial, const std::string& server_url, const std::string& server_failure) {
  const std::string folder = item.IsValid() ? item.Path() : BuildPath(directory, UpdaterStore::DeviceName(serial));
  if (!server_failure.empty())
    display.message(UpdaterDisplayInterface::Error,
                    "No build of [%08X] in the store (%s), and the update server at %s could not be asked (%s): "
                    "download one with -G when the server can be reached, or give a BIRD file with -f",
                    serial, folder.c_str(), server_url.c_str(), server_failure.c_str());
  else
    display.message(UpdaterDisplayInterface::Error,
                    "No build of [%08X] in the store (%s): download one with updater -G -d %08X, or give a BIRD "
                    "file with -f",
                    serial, folder.c_str(), serial);
}

// The build to update to when neither a file nor a build was named (see
// _stored_build); 0 after saying that there is none, and why.
uint32_t _choose_build(UpdaterDisplayInterface& display, UpdaterStoreItem& item, const std::string& directory,
                       uint32_t serial, const std::string& server_url) {
  std::string server_failure;
  const uint32_t build = _stored_build(display, item, serial, server_url, server_failure);
  if (build != 0) return build;
  display.message(UpdaterDisplayInterface::Error, "Could not find valid build for this device.");
  _no_build_cause(display, item, directory, serial, server_url, server_failure);
  return 0;
}

// The documented line, then why, on a line of its own: a module this user
// may not open is the likely reason one was not found.
void _connect_failed(UpdaterDisplayInterface& display, uint32_t serial, aErr err) {
  display.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]", serial);
  if (err == aErrNotFound && _report_refused_usb(display) > 0) return;
  display.message(UpdaterDisplayInterface::Error, "Connecting to module [%08X] failed [%d, %s]", serial, err,
                  aError_GetErrorText(err));
}

// Direct connection: USB first, then the network.
aErr _connect_direct(UpdaterDisplayInterface& display, Module& target, uint32_t serial) {
  aErr err = target.connect(USB, serial);
  if (err == aErrNotFound) err = target.connect(TCPIP, serial);
  if (err != aErrNone) _connect_failed(display, serial, err);
  return err;
}

// Connection through the routing module `router`; false (after saying why)
// for the failures that end the update at once, else `err` holds the result.
bool _connect_routed(UpdaterDisplayInterface& display, Updater& updater, Module& target, uint32_t serial,
                     uint32_t router, aErr& err) {
  if (target.getModuleAddress() == 0) {
    std::vector<DeviceInfo> list = updater.Discover_TSNetwork_Devices(router, linkType(0));
    if (list.empty()) {
      display.message(UpdaterDisplayInterface::Error, "Unable to find modules on Network");
      return false;
    }
    uint16_t address = 0;
    for (const DeviceInfo& entry : list)
      if (entry.spec.serialNumber == serial) address = entry.address;
    if (address == 0) {
      display.message(UpdaterDisplayInterface::Error,
                      "Module address required for indirect firmware update, could not find serial number "
                      "[0x%08X] on network",
                      serial);
      return false;
    }
    target.setModuleAddress(uint8_t(address));
  }
  Module link(0, 0);
  if ((err = _disableEther(link, display)) != aErrNone) return true;
  err = link.connect(USB, router);
  if (err == aErrNotFound) err = link.connect(TCPIP, router);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Failed to connect to link module [%08X]", router);
    return false;
  }
  if ((err = target.connectThroughLinkModule(&link)) != aErrNone) _connect_failed(display, serial, err);
  return true;
}

// The transport the module was reached by (USB when it cannot be told).
linkType _link_type(Module& target) {
  linkSpec spec{};
  return target.getLinkSpecifier(&spec) == aErrNone ? spec.type : USB;
}

// The module restarted into its new loader: find it again over the
// transport it was reached by, with a spinner (and, when it takes long, a
// line saying what is awaited).
void _reconnect_after_load(UpdaterDisplayInterface& display, Module& target, uint32_t serial) {
  const uint64_t start = aTime_GetMSTicks();
  while (target.isConnected() && aTime_GetMSTicks() - start < LINK_DROP_WAIT_MS) aTime_MSSleep(LINK_DROP_POLL_MS);
  if (target.isConnected()) return;
  const linkType type = _link_type(target);
  char late[160];
  std::snprintf(late, sizeof late, "Waiting for module [%08X] to come back with its loader (up to %d s)", serial,
                int(CONNECT_ATTEMPTS * CONNECT_RETRY_MS / 1000));
  BackgroundSpinner spinner(display, "Restarting", late, LATE_WAIT_MS);
  for (int attempt = 0; attempt < CONNECT_ATTEMPTS && !Interrupt_Requested(); ++attempt) {
    // A link left by a failed attempt would refuse the next one.
    target.disconnect();
    target.discoverAndConnect(type, serial);
    if (target.isConnected()) return;
    aTime_MSSleep(CONNECT_RETRY_MS);
  }
}

// Asks the connected module for its build and version; true when it
// answered.
bool _read_running(Module& target, DeviceInfo& info) {
  if (!target.isConnected()) return false;
  info.build = _get_build_number(target);
  return _get_version(target, info) == aErrNone;
}

// What an interrupted update left, and what to do; `loader_started` once
// the module was told to start its new loader.
void _interrupted(UpdaterDisplayInterface& display, uint32_t serial, bool loader_started, bool written) {
  if (written)
    display.message(UpdaterDisplayInterface::Error,
                    "Update of [%08X] interrupted while waiting for the module to restart: the firmware was written; "
                    "run updater -D to see the build it runs",
                    serial);
  else if (loader_started)
    display.message(UpdaterDisplayInterface::Error,
                    "Update of [%08X] interrupted: the module is left in its loader; run the same update again to "
                    "finish it",
                    serial);
  else
    display.message(UpdaterDisplayInterface::Error,
                    "Update of [%08X] interrupted before its loader started: the module still runs its firmware",
                    serial);
}

// After the update the module restarts into its new firmware: waits until
// it answers again (RESTART_WAIT_MS at most, with a spinner) and says what
// it runs, so that the next command finds it and a script knows the update
// took. A module reached directly answers on a new connection, after its
// restart: its first answer is what it runs. A module behind a router keeps
// the router's link: it is asked through it until it answers with the
// file's build. Each outcome but Runs is said.
// How the module came back after its update.
enum class Restart { Runs, NotBack, OtherBuild, Interrupted };

Restart _await_restart(UpdaterDisplayInterface& display, Module& target, uint32_t serial, bool routed,
                       uint32_t expected_build) {
  const linkType type = _link_type(target);
  DeviceInfo info;
  bool answered = false;
  {
    char late[160];
    std::snprintf(late, sizeof late, "Waiting for module [%08X] to answer with its new firmware (up to %d s)", serial,
                  int(RESTART_WAIT_MS / 1000));
    BackgroundSpinner spinner(display, "Waiting for Restart", late, LATE_WAIT_MS);
    const uint64_t start = aTime_GetMSTicks();
    while (!Interrupt_Requested() && aTime_GetMSTicks() - start < RESTART_WAIT_MS) {
      if (!routed) {
        target.disconnect();
        target.discoverAndConnect(type, serial);
      }
      DeviceInfo now;
      if (_read_running(target, now)) {
        info = now;
        answered = true;
        // A routed module may still answer from before its restart.
        if (!routed || expected_build == 0 || now.build == expected_build) break;
      }
      aTime_MSSleep(RESTART_POLL_MS);
    }
    if (!routed) target.disconnect();
  }
  if (Interrupt_Requested()) {
    _interrupted(display, serial, true, true);
    return Restart::Interrupted;
  }
  if (!answered) {
    display.message(UpdaterDisplayInterface::Error,
                    "Module [%08X] did not answer within %d s after its update: run updater -D to see whether it "
                    "came back, and run the update again if it did not",
                    serial, int(RESTART_WAIT_MS / 1000));
    return Restart::NotBack;
  }
  if (expected_build != 0 && info.build != expected_build) {
    display.message(UpdaterDisplayInterface::Error,
                    "Module [%08X] still runs build %u (version %d.%d.%d), not build %u of the file: it did not "
                    "restart into its new firmware; run the update again",
                    serial, info.build, info.major, info.minor, int(info.patch), expected_build);
    return Restart::OtherBuild;
  }
  display.message(UpdaterDisplayInterface::Info, "Module [%08X] now runs build %u (version %d.%d.%d)", serial,
                  info.build, info.major, info.minor, int(info.patch));
  return Restart::Runs;
}

// The loader, the module's restart into it and the firmware; aErrCancel
// once interrupted. `loader_started` is set once LOAD went out.
aErr _transfer_stages(UpdaterDisplayInterface& display, Module& target, BirdFile& bird, uint32_t serial, bool routed,
                      bool try_uei, bool& loader_started) {
  aErr err = _transfer_loader(display, target, bird);
  loader_started = err == aErrNone;
  // Behind a router the link is the router's: it stays up while the module
  // restarts into its loader, so there is no drop to wait for and nothing
  // to reconnect.
  if (err == aErrNone && !routed) _reconnect_after_load(display, target, serial);
  if (err == aErrNone && Interrupt_Requested()) err = aErrCancel;
  if (err == aErrNone) err = _transfer_firmware(display, target, bird, routed, try_uei);
  if (err == aErrNone && Interrupt_Requested()) err = aErrCancel;
  return err;
}

// Connects `target` directly or through the routing module `router`; false
// (after saying why) for the failures that end the update at once, else
// `err` holds the result.
bool _connect_target(UpdaterDisplayInterface& display, Updater& updater, Module& target, uint32_t serial,
                     uint32_t router, aErr& err) {
  if ((err = _disableEther(target, display)) != aErrNone) return true;
  if (router != 0) return _connect_routed(display, updater, target, serial, router, err);
  err = _connect_direct(display, target, serial);
  return true;
}

// Connects the module, checks the file against it (unless `override`), and
// sends the loader and the firmware. False after saying why.
bool _send_to_module(UpdaterDisplayInterface& display, Updater& updater, Module& target, BirdFile& bird,
                     uint32_t serial, uint32_t router, bool override, bool try_uei) {
  aErr err = aErrNone;
  if (!_connect_target(display, updater, target, serial, router, err)) return false;
  bool transferred = false;     // the transfer stages ran: their failures are reported below
  bool loader_started = false;  // LOAD was sent: the module restarts into its loader
  if (err == aErrNone) {
    std::string why;
    if (!override && !_validate_birdfile(display, bird, target, serial, why)) {
      display.message(UpdaterDisplayInterface::Error, "Birdfile failed validation");
      if (!why.empty()) display.message(UpdaterDisplayInterface::Error, "%s", why.c_str());
      return false;
    }
    transferred = true;
    err = _transfer_stages(display, target, bird, serial, router != 0, try_uei, loader_started);
  }
  if (err == aErrNone) return true;
  Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
  if (Interrupt_Requested())
    _interrupted(display, serial, loader_started, false);
  else if (transferred)
    // The module may be left in its loader; another run takes it from there.
    display.message(UpdaterDisplayInterface::Error, "Update of [%08X] failed [%d, %s]; run the update again", serial,
                    err, aError_GetErrorText(err));
  return false;
}

// LOAD, once the loader blocks are in: a timeout counts as started (the
// module restarted without answering).
aErr _start_loader(UpdaterDisplayInterface& display, UpdaterEntity& loader) {
  display.message(UpdaterDisplayInterface::Info, "Starting Load on Device");
  aErr err = aErrNone;
  {
    // A module that does not answer LOAD is restarting, and is looked for
    // again before the load counts as started.
    BackgroundSpinner spinner(display, "Starting Loader", "Waiting for the module to answer after starting its loader",
                              LATE_WAIT_MS);
    err = loader.LoaderStart();
  }
  if (err == aErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = aErrNone;
  } else if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
  }
  return err;
}

// Records a successful transfer in the device's settings, making the
// device's folder first when it has none (an update from a path).
void _record_transfer(UpdaterDisplayInterface& display, UpdaterStore& store, UpdaterStoreItem& item,
                      uint32_t serial, const std::string& bird_file) {
  if (!item.IsValid()) {
    try {
      item = store.AddDevice(serial);
    } catch (const std::runtime_error& e) {
      display.message(UpdaterDisplayInterface::Error, "Could not record the transfer: %s", e.what());
      return;
    }
  }
  KeyValueStore& settings = item.Settings();
  settings.Add("LATEST_TRANSFER", bird_file);
  settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeText());
  settings.Save(BuildPath(item.BasePath(), item.Name(), KeyValueStore::DEFAULT_FILENAME).c_str());
  if (settings.IsDirty())
    display.message(UpdaterDisplayInterface::Error, "Could not record the transfer in %s",
                    settings.Filename().c_str());
}

}  // namespace

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string bird_file, uint8_t module_address,
                              uint32_t router, bool override) {
  if (serial == 0) {
    display.message(UpdaterDisplayInterface::Error, "Update command must specify the specific device");
    return false;
  }
  // Held until the update returns: a second update of the module ends here
  // at once, before it could disturb this one.
  UpdaterLock lock;
  if (!lock.LockModule(serial)) {
    display.message(UpdaterDisplayInterface::Error, "Module [%08X] is in use by another updater process", serial);
    return false;
  }
  auto store = _createUpdaterStore(display, updater_directory, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem item;
  store->FindDevice(serial, &item);
  const uint64_t start = aTime_GetMSTicks();

  if (bird_file.empty() && build == 0 &&
      (build = _choose_build(display, item, updater_directory, serial, server_url)) == 0)
    return false;
  BirdFile bird;
  if (!prepare_bird(BirdUse::Update, bird_file, serial, build, bird)) return false;
  Module target(module_address, 0);
  if (!_send_to_module(display, *this, target, bird, serial, router, override, use_uei_bytes)) return false;

  if (bird_file.empty()) bird_file = std::to_string(build) + ".bird";
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec",
                  double(aTime_GetMSTicks() - start) / 1000.0);
  const Restart restart = _await_restart(display, target, serial, router != 0, bird.GetBuild());
  // A module that did not come back (yet) was written; one that answers
  // with its old build did not take the update.
  if (restart != Restart::OtherBuild) _record_transfer(display, *store, item, serial, bird_file);
  return restart == Restart::Runs;
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module, uint32_t serial,
                        std::string& why) {
  char text[256];
  if (bird.blockCount == 0) {
    why = bird.filename + " holds no blocks: use a BIRD file with firmware in it";
    return false;
  }
  if (!bird.hasSerialBlock && !bird.ValidateSerialNumber(serial)) {
    std::snprintf(text, sizeof text, "is made for the unit [%08X], not for [%08X]: use a build made for this unit",
                  bird.GetSerialNumber(), serial);
    why = bird.filename + " " + text;
    return false;
  }
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t moduleSerial = 0;
  aErr err = system.getSerialNumber(&moduleSerial);
  if (err != aErrNone || moduleSerial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    if (err != aErrNone)
      std::snprintf(text, sizeof text,
                    "Module [%08X] did not tell its serial number [%d, %s]: its link is disturbed or it restarted; "
                    "run the update again",
                    serial, err, aError_GetErrorText(err));
    else
      std::snprintf(text, sizeof text, "The module reached as [%08X] says its serial number is [%08X]", serial,
                    moduleSerial);
    why = text;
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (err != aErrNone || !bird.ValidateModel(name)) {
    display.message(UpdaterDisplayInterface::Error, "Connected device model and Bird file model do not match [%s] (%d)",
                    name, err);
    // The documented line names the model read, which is "Unknown" when the
    // module did not answer; this says which it was.
    if (err != aErrNone)
      std::snprintf(text, sizeof text,
                    "Module [%08X] did not tell its model [%d, %s]: its link is disturbed or it restarted; run the "
                    "update again",
                    serial, err, aError_GetErrorText(err));
    else
      std::snprintf(text, sizeof text, "Module [%08X] is a %s (model %u); the file is made for the model %s", serial,
                    name, unsigned(model), bird.GetModel().c_str());
    why = text;
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird) {
  UpdaterEntity loader;
  loader.init(&module, 0, true, false);
  aErr err = loader.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  const int n = int(blocks.size());
  display.display_progress(true);
  int done = 0;
  uint32_t total = 0;
  for (const BirdBlock& block : blocks) {
    if (Interrupt_Requested()) {
      err = aErrCancel;
      break;
    }
    display.message(UpdaterDisplayInterface::Info, "Transferring loader block %d of %d, %d bytes", done + 1, n,
                    int(block.length));
    uint16_t blockSize = 0;
    err = loader.TransferPrepare(block.data, block.length, block.flags, blockSize);
    // The loader blocks do not need the block size.
    if (err == aErrTimeout) err = aErrNone;
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    if ((err = loader.LoaderTransfer(block.data, block.length)) != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    total += block.length;
    ++done;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", done, int(total));
  display.display_progress(false);
  return err == aErrNone ? _start_loader(display, loader) : err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird, bool no_reboot_wait,
                        bool try_uei) {
  UpdaterEntity loader;
  loader.init(&module, 0, true, no_reboot_wait);
  if (try_uei && loader.CheckUEIDataSupport() == aErrNone) loader.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.filename.c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const unsigned n = unsigned(blocks.size());
  aErr err = aErrNone;
  unsigned done = 0;
  uint32_t total = 0;
  for (const BirdBlock& block : blocks) {
    for (int attempt = 0; attempt < BLOCK_RETRIES; ++attempt) {
      display.message(UpdaterDisplayInterface::Info, "Transferring firmware block %u of %u, %d bytes", done + 1, n,
                      int(block.length));
      if (attempt > 0) display.message(UpdaterDisplayInterface::Info, "  Retry %d", attempt);
      uint16_t blockSize = 0;
      if ((err = loader.TransferPrepare(block.data, block.length, block.flags, blockSize)) != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
        break;
      }
      if ((err = loader.FirmwareTransfer(block.data, block.length, blockSize, display)) == aErrNone) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
      if (err == aErrCancel) break;  // interrupted: no retry
    }
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += block.length;
    ++done;
  }
  display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", int(done), int(total));
  if (err != aErrNone) return err;
  return loader.LoaderReboot(display);
}
