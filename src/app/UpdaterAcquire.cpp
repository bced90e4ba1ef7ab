// Firmware acquisition: server build lists, JWTs, downloads into the local
// store and the local build list, and loading a BIRD file for an update.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/Updater.h"
#include "common/Log.h"
#include "common/aDirectory.h"
#include "common/aTextNumber.h"
#include "platform/aFile.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/BirdFile.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"

namespace {

// The documented line for a server that did not answer the ping, then why,
// in words for the user, and what to do.
void _server_failed(UpdaterDisplayInterface& display, const std::string& url) {
  display.message(UpdaterDisplayInterface::Error, "Server request failed for %s", url.c_str());
  display.message(UpdaterDisplayInterface::Error,
                  "The update server did not serve the request (%s): check the address given with -u and that the "
                  "server is running",
                  UpdateServerRequest::LastFailure().c_str());
}

// The spinner's frame period while a download runs.
constexpr std::chrono::milliseconds SPINNER_PERIOD{100};

// A build number given as text (-b, a stored build): decimal digits only,
// the whole text, within 32 bits.
bool _parse_build(const std::string& text, uint32_t& build) {
  const aTextNumber n = aTextNumber_Read(text.c_str(), 10, 0);
  if (n.used == 0 || n.used != text.size() || n.overflow || n.magnitude > UINT32_MAX) return false;
  build = static_cast<uint32_t>(n.magnitude);
  return true;
}

// A build number from a server answer, read as a decimal conversion reads it:
// leading white space and a "+" are passed over, then the leading digits
// count (a line may carry a trailing blank or carriage return). Text without
// such digits, or a number beyond 32 bits, is logged and gives 0.
uint32_t _build_or_zero(const std::string& text) {
  const aTextNumber n = aTextNumber_Read(text.c_str(), 10, aTEXTNUMBER_SPACE | aTEXTNUMBER_PLUS);
  if (n.used == 0 || n.overflow || n.magnitude > UINT32_MAX) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return 0;
  }
  return static_cast<uint32_t>(n.magnitude);
}

// The file at `path`, loaded and put through every check that can be made
// on a file before a module or chip is touched; throws std::runtime_error
// naming the file and the first thing wrong with it.
BirdFile _load_checked(const std::string& path) {
  BirdFile bird;
  bird.filename = path;
  bird.Load();
  const std::string problem = bird.Problem();
  if (!problem.empty()) throw std::runtime_error(path + ": " + problem);
  return bird;
}

// What the file lacks for `use`, naming the file; empty when it has it. A
// file without the blocks its use sends would start a loader, or erase a
// chip, with nothing to write. What a recovery writes depends on the chip,
// and is checked beside the chip's own checks.
std::string _missing_blocks(const BirdFile& bird, BirdUse use) {
  if (bird.filename.empty()) return std::string();  // not loaded: said already
  if (bird.blockCount == 0) return bird.filename + ": it holds no blocks";
  if (use == BirdUse::Update && bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty())
    return bird.filename + ": it holds no firmware block";
  if (use == BirdUse::LiveLoader && bird.FindBlocks(BirdFile::BLOCK_LOADER).empty())
    return bird.filename + ": it holds no loader block";
  return std::string();
}

// A generic image (one with a serial-location block) gets the unit's serial
// number for an update; a recovery refuses it: the unit it is for is not
// known offline. False after saying why.
bool _fit_to_unit(UpdaterDisplayInterface& display, BirdFile& bird, BirdUse use, uint32_t serial) {
  if (!bird.hasSerialBlock || use == BirdUse::LiveLoader) return true;
  if (use == BirdUse::Recovery) {
    display.message(UpdaterDisplayInterface::Error, "Updater does not support offline recovery");
    return false;
  }
  Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
  if (!bird.ReplaceSerialNumber(serial)) {
    Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
    display.message(UpdaterDisplayInterface::Error, "Unable to modify serial number in bird.");
    return false;
  }
  Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  return true;
}

}  // namespace

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& directory,
                                                  const char* caller) {
  try {
    return std::make_unique<UpdaterStore>(directory);
  } catch (const std::runtime_error& e) {
    display.message(UpdaterDisplayInterface::Error, "Failed to Create UpdaterStore in: %s - Exception: %s", caller,
                    e.what());
    return nullptr;
  }
}

bool _valid_build(uint32_t serial, uint32_t build, const char* server_url) {
  std::map<std::string, std::string> builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, server_url)) return false;
  for (const auto& entry : builds) {
    if (_build_or_zero(entry.first) == build) return true;
  }
  return false;
}

namespace {

// The device's store item, created when the store has none; false (after
// saying so) when its folder cannot be created.
bool _device_item(UpdaterDisplayInterface& display, UpdaterStore& store, uint32_t serial, UpdaterStoreItem& item) {
  if (store.FindDevice(serial, &item)) return true;
  Log::log(DEBUG_APP, "Could not find device in our update history.\n");
  try {
    item = store.AddDevice(serial);
    return true;
  } catch (const std::runtime_error& e) {
    display.message(UpdaterDisplayInterface::Error, "Could not create directory for storing BIRD file");
    // The store's text names the folder and the system's words.
    std::string why = e.what();
    if (why.rfind("UpdaterStore: ", 0) == 0) why.erase(0, std::strlen("UpdaterStore: "));
    display.message(UpdaterDisplayInterface::Error,
                    "%s: make the store writable for this user, or name another folder with -i", why.c_str());
    return false;
  }
}

// Unless overridden, the server must list the build for the device.
bool _check_build(UpdaterDisplayInterface& display, uint32_t serial, uint32_t build, bool override,
                  const char* url) {
  if (override) {
    display.message(UpdaterDisplayInterface::Info, "Override specified, skipping validation of build %u", build);
    return true;
  }
  display.message(UpdaterDisplayInterface::Info, "Validating build %u with server", build);
  if (!_valid_build(serial, build, url)) {
    display.message(UpdaterDisplayInterface::Error, "No valid build %u", build);
    return false;
  }
  display.message(UpdaterDisplayInterface::Info, "Build %u is valid", build);
  return true;
}

// The BIRD text of one build, fetched on a worker while this thread turns the
// spinner. The worker writes only `bird` and the promise; `bird` is read
// after the join. Empty when nothing arrived, also when no worker could be
// started.
std::string _fetch_bird_text(UpdaterDisplayInterface& display, uint32_t serial, const std::string& firmware,
                             const std::string& build_str, const std::string& url, bool no_cal) {
  std::string bird;
  std::promise<bool> result;
  std::future<bool> done = result.get_future();
  std::thread worker;
  try {
    worker = std::thread([serial, firmware, build_str, &bird, url, no_cal, &result] {
      bool ok = false;
      try {
        ok = UpdateServerRequest::GetBuild(serial, firmware, build_str, bird, url.c_str(), no_cal);
      } catch (const std::exception& e) {
        Log::log(DEBUG_APP, "Download worker: %s\n", e.what());
      }
      result.set_value(ok);
    });
  } catch (const std::system_error& e) {
    Log::log(DEBUG_APP, "Download worker not started: %s\n", e.what());
    display.message(UpdaterDisplayInterface::Error, "Download failed");
    return std::string();
  }
  display.update_spinner(true, "Downloading");
  while (done.wait_for(SPINNER_PERIOD) != std::future_status::ready) display.update_spinner(true, "Downloading");
  display.update_spinner(false, "Downloading");
  const bool ok = done.get();
  worker.join();
  if (!ok) display.message(UpdaterDisplayInterface::Error, "Download failed");
  return bird;
}

// Text that does not decode, bytes that fail any check that can be made on a
// BIRD file, or a file that cannot be written is a failed download: nothing
// is left. The bytes are checked under a name private to this process first
// (two downloads of one build may run at once), so a good earlier copy of
// the same build is only ever replaced, whole, by a good one.
bool _store_bird(UpdaterDisplayInterface& display, const UpdaterStoreItem& item, uint32_t build,
                 const std::string& bird, const std::string& file_name) {
  size_t size = 0;
  unsigned char* bytes = base64_decode(bird.data(), bird.size(), &size);
  if (bytes == nullptr) {
    display.message(UpdaterDisplayInterface::Error, "Download failed: build %u did not arrive as Base64 text", build);
    return false;
  }
  const std::string part_name = UpdaterStore_TemporaryName("download");
  aErr err = item.WriteFile(part_name, bytes, size);
  std::free(bytes);
  const std::string part_path = BuildPath(item.BasePath(), item.Name(), part_name);
  const std::string final_path = BuildPath(item.BasePath(), item.Name(), file_name);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Failed to write file with %d", static_cast<int>(err));
    // aErrNotFound: the file cannot be made there; aErrIO: writing it failed (a full disk).
    display.message(UpdaterDisplayInterface::Error, "Build %u could not be written into %s [%d, %s]", build,
                    item.Path().c_str(), static_cast<int>(err), aError_GetErrorText(err));
    std::remove(part_path.c_str());
    return false;
  }
  BirdFile check;
  check.filename = part_path;
  check.Load();
  const std::string problem = check.Problem();
  if (!problem.empty()) {
    std::remove(part_path.c_str());
    display.message(UpdaterDisplayInterface::Error, "Download failed: build %u is not a valid BIRD file", build);
    display.message(UpdaterDisplayInterface::Error, "Build %u as downloaded: %s", build, problem.c_str());
    return false;
  }
  if (std::rename(part_path.c_str(), final_path.c_str()) != 0) {
    display.message(UpdaterDisplayInterface::Error, "Failed to write file with %d", static_cast<int>(aErrIO));
    std::remove(part_path.c_str());
    return false;
  }
  return true;
}

// Records the download in the device's settings. A record that cannot be
// saved fails the download: the file is in place, but an update without a
// build number would not pick it.
bool _record_download(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32_t build,
                      const std::string& file_name) {
  KeyValueStore& settings = item.Settings();
  settings.Add("LATEST_DOWNLOAD", file_name);
  settings.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeText());
  settings.Save(BuildPath(item.BasePath(), item.Name(), KeyValueStore::DEFAULT_FILENAME).c_str());
  if (!settings.IsDirty()) return true;
  display.message(UpdaterDisplayInterface::Error, "Could not record the download of build %u in %s", build,
                  settings.Filename().c_str());
  return false;
}

}  // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, std::string build_text, bool override, bool no_cal) {
  uint32_t build = 0;
  if (!build_text.empty() && !_parse_build(build_text, build)) {
    display.message(UpdaterDisplayInterface::Error, "Build number '%s' must be an number", build_text.c_str());
    return 0;
  }
  if (serial == 0) {
    display.message(UpdaterDisplayInterface::Error, "Serial Number must be non-zero");
    return 0;
  }
  const char* url = server_url.c_str();
  if (!UpdateServerRequest::ping(url)) {
    _server_failed(display, server_url);
    return 0;
  }
  auto store = _createUpdaterStore(display, updater_directory, "Download_Firmware");
  if (!store) return 0;
  UpdaterStoreItem item;
  if (!_device_item(display, *store, serial, item)) return 0;
  // What a download or save killed part way left behind.
  item.RemoveLeftovers();

  std::string latest, firmware;
  if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, url)) {
    display.message(UpdaterDisplayInterface::Error, "No build information for device");
    return 0;
  }
  if (build == 0) build = _build_or_zero(latest);
  // Build 0 names no build: the server's answer gave no usable latest build.
  if (build == 0) {
    display.message(UpdaterDisplayInterface::Error, "No build information for device");
    return 0;
  }
  display.message(UpdaterDisplayInterface::Info, "Retrieving build %u", build);
  if (!_check_build(display, serial, build, override, url)) return 0;

  const std::string build_str = std::to_string(build);
  const std::string bird = _fetch_bird_text(display, serial, firmware, build_str, server_url, no_cal);
  if (bird.empty()) {
    display.message(UpdaterDisplayInterface::Error, "Failed to retrieve a valid BIRD file");
    return 0;
  }
  const std::string file_name = build_str + ".bird";
  if (!_store_bird(display, item, build, bird, file_name)) return 0;
  if (!_record_download(display, item, build, file_name)) return 0;
  return build;
}

uint32_t Updater::Download_Firmware(Fingerprint fingerprint, std::string build_text, bool override) {
  uint32_t build = _build_or_zero(build_text);
  uint32_t serial = 0, server_build = 0;
  if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, server_build, server_url.c_str())) {
    display.message(UpdaterDisplayInterface::Error,
                    "Failed to retrieve recovery information from Corvanex update server");
    return 0;
  }
  if (build == 0) build = server_build;
  return Download_Firmware(serial, std::to_string(build), override, false);
}

std::map<std::string, std::string> Updater::Get_BuildList(uint32_t serial) {
  last_request_failed = false;
  std::map<std::string, std::string> builds;
  if (!UpdateServerRequest::ping(server_url.c_str())) {
    _server_failed(display, server_url);
    last_request_failed = true;
    return builds;
  }
  if (!UpdateServerRequest::GetBuildList(serial, builds, server_url.c_str())) {
    display.message(UpdaterDisplayInterface::Error, "Failed to retrieve builds for %08X", serial);
    last_request_failed = true;
    builds.clear();
  }
  return builds;
}

std::string Updater::Get_JWT(uint32_t serial) {
  last_request_failed = false;
  std::string token;
  if (!UpdateServerRequest::ping(server_url.c_str())) {
    _server_failed(display, server_url);
    last_request_failed = true;
    return token;
  }
  if (!UpdateServerRequest::GetDeviceJWT(serial, token, server_url.c_str())) {
    display.message(UpdaterDisplayInterface::Error, "Failed to retrieve jwt for %08X", serial);
    last_request_failed = true;
    token.clear();
  }
  return token;
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(uint32_t serial) {
  last_request_failed = false;
  std::map<std::string, std::string> builds;
  auto store = _createUpdaterStore(display, updater_directory, "Get_BuildListLocal");
  if (!store) {
    last_request_failed = true;
    return builds;
  }
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  for (const auto& item : items) {
    std::string key = item.Name().substr(0, item.Name().find(".bird"));
    std::string value;
    if (item.IsValid()) {
      const std::string path = BuildPath(item.BasePath(), item.Name());
      if (BirdFile::VerifyFile(path)) {
        // A file that starts like a BIRD file but does not load is listed
        // with an empty version; the listing goes on.
        try {
          BirdFile bird(path);
          std::string version = bird.GetVersion();
          if (!version.empty()) {
            Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: %s\n", path.c_str(), version.c_str());
            value = version;
          }
        } catch (const std::runtime_error& e) {
          Log::log(DEBUG_Updater, "Could not load birdfile: %s - %s\n", path.c_str(), e.what());
        }
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
      }
    }
    builds.emplace(key, value);
  }
  return builds;
}

BirdFile Updater::load_bird(const char* label, std::string bird_file, uint32_t serial, uint32_t build,
                            bool download_if_missing) {
  auto store = _createUpdaterStore(display, updater_directory, "load_bird");
  if (!store) return BirdFile();
  if (!bird_file.empty()) {
    display.message(UpdaterDisplayInterface::Info, "%s from Birdfile: %s", label, bird_file.c_str());
    return _load_checked(bird_file);
  }
  UpdaterStoreItem item = store->AddDevice(serial);
  display.message(UpdaterDisplayInterface::Info, "%s firmware with build: %u", label, build);
  const std::string path = BuildPath(item.BasePath(), item.Name(), std::to_string(build) + ".bird");
  try {
    return _load_checked(path);
  } catch (const std::runtime_error&) {
    if (!download_if_missing) {
      if (!aFile_Exists(path.c_str())) throw std::runtime_error("Error reading birdfile");
      throw;
    }
  }
  display.message(UpdaterDisplayInterface::Info, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  return _load_checked(path);
}

bool Updater::prepare_bird(BirdUse use, const std::string& bird_file, uint32_t serial, uint32_t build,
                           BirdFile& bird) {
  std::string why;
  try {
    // The live loader's file was chosen, and said nothing, by the fingerprint.
    if (use == BirdUse::LiveLoader)
      bird = _load_checked(bird_file);
    else
      bird = load_bird(use == BirdUse::Update ? "Updating" : "Recovering", bird_file, serial, build,
                       use == BirdUse::Recovery);
    why = _missing_blocks(bird, use);
  } catch (const std::runtime_error& e) {
    why = e.what();
  }
  if (!why.empty() && use == BirdUse::LiveLoader) {
    // The fingerprint's caller says its line, and this cause after it.
    Log::log(DEBUG_APP, "%s\n", why.c_str());
    cause = why;
    return false;
  }
  // A store that could not be opened was said by load_bird, and left the
  // file unloaded, with no cause of its own.
  if (!why.empty() || bird.blockCount == 0) {
    display.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
    if (!why.empty()) display.message(UpdaterDisplayInterface::Error, "%s", why.c_str());
    return false;
  }
  return _fit_to_unit(display, bird, use, serial);
}
