// Firmware update: picks the build, loads and checks the BIRD file, sends
// the loader and then the firmware through the module's loader, and records
// the transfer in the device's settings.
#include <memory>
#include <stdexcept>
#include <string>

#include "app/Log.h"
#include "app/Updater.h"
#include "app/UpdaterEntity.h"
#include "app/UpdaterLock.h"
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
uint32_t _choose_build(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32_t serial,
                       const std::string& server_url) {
  std::string latest, firmware;
  UpdateServerRequest::QueryBuild(serial, latest, firmware, server_url.c_str());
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

// The file to send, after every check that can be made on it: the module
// is not touched for a file that could not be sent whole. Says why not
// (the documented line, then the cause on a line of its own).
bool _load_for_update(UpdaterDisplayInterface& display, Updater& updater, BirdFile& bird,
                      const std::string& bird_file, uint32_t serial, uint32_t build) {
  std::string cause;
  try {
    bird = updater.load_bird("Updating", bird_file, serial, build, false);
    // A file without firmware would start the loader with nothing to write.
    if (bird.blockCount != 0 && bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty())
      cause = bird.filename + ": it holds no firmware block";
  } catch (const std::runtime_error& e) {
    cause = e.what();
  }
  if (bird.blockCount != 0 && cause.empty()) return true;
  display.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
  if (!cause.empty()) display.message(UpdaterDisplayInterface::Error, "%s", cause.c_str());
  return false;
}

// The documented line, then why, on a line of its own.
void _connect_failed(UpdaterDisplayInterface& display, uint32_t serial, aErr err) {
  display.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]", serial);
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

// The module restarted into its new loader: find it again over the
// transport it was reached by.
void _reconnect_after_load(Module& target, uint32_t serial) {
  const uint64_t start = aTime_GetMSTicks();
  while (target.isConnected() && aTime_GetMSTicks() - start < LINK_DROP_WAIT_MS) aTime_MSSleep(LINK_DROP_POLL_MS);
  if (target.isConnected()) return;
  linkSpec spec{};
  const linkType type = target.getLinkSpecifier(&spec) == aErrNone ? spec.type : USB;
  for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
    // A link left by a failed attempt would refuse the next one.
    target.disconnect();
    target.discoverAndConnect(type, serial);
    if (target.isConnected()) return;
    aTime_MSSleep(CONNECT_RETRY_MS);
  }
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

  if (bird_file.empty() && build == 0 && (build = _choose_build(display, item, serial, server_url)) == 0) {
    display.message(UpdaterDisplayInterface::Error, "Could not find valid build for this device.");
    return false;
  }
  BirdFile bird;
  if (!_load_for_update(display, *this, bird, bird_file, serial, build)) return false;
  if (bird.hasSerialBlock) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!bird.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(UpdaterDisplayInterface::Error, "Unable to modify serial number in bird.");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  Module target(module_address, 0);
  aErr err = _disableEther(target, display);
  if (err == aErrNone) {
    if (router != 0) {
      if (!_connect_routed(display, *this, target, serial, router, err)) return false;
    } else {
      err = _connect_direct(display, target, serial);
    }
  }
  bool transferred = false;  // the transfer stages ran: their failures are reported below
  if (err == aErrNone) {
    if (!override && !_validate_birdfile(display, bird, target, serial)) {
      display.message(UpdaterDisplayInterface::Error, "Birdfile failed validation");
      return false;
    }
    transferred = true;
    err = _transfer_loader(display, target, bird);
    // Behind a router the link is the router's: it stays up while the module
    // restarts into its loader, so there is no drop to wait for and nothing
    // to reconnect.
    if (err == aErrNone && router == 0) _reconnect_after_load(target, serial);
    if (err == aErrNone) err = _transfer_firmware(display, target, bird, router != 0, use_uei_bytes);
  }

  if (err == aErrNone) {
    if (bird_file.empty()) bird_file = std::to_string(build) + ".bird";
    _record_transfer(display, *store, item, serial, bird_file);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec",
                    double(aTime_GetMSTicks() - start) / 1000.0);
  } else {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    // The module may be left in its loader; another run takes it from there.
    if (transferred)
      display.message(UpdaterDisplayInterface::Error, "Update of [%08X] failed [%d, %s]; run the update again",
                      serial, err, aError_GetErrorText(err));
  }
  return err == aErrNone;
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module, uint32_t serial) {
  if (bird.blockCount == 0) return false;
  if (!bird.hasSerialBlock && !bird.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t moduleSerial = 0;
  aErr err = system.getSerialNumber(&moduleSerial);
  if (err != aErrNone || moduleSerial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (err != aErrNone || !bird.ValidateModel(name)) {
    display.message(UpdaterDisplayInterface::Error, "Connected device model and Bird file model do not match [%s] (%d)",
                    name, err);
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
  if (err != aErrNone) return err;

  display.message(UpdaterDisplayInterface::Info, "Starting Load on Device");
  err = loader.LoaderStart();
  if (err == aErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = aErrNone;
  } else if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
  }
  return err;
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
