/*
 * Keeps one folder per device under a base directory. The constructor and AddDevice create folders
 * through ensureDirectory and throw std::runtime_error when that fails. FindDevice searches the
 * base directory by name text through UpdaterStore_SearchFolder. FindLocalBuilds first finds the
 * device's folder that way, then lists it into the caller's vector.
 */
#include "store/UpdaterStore.h"

#include <cstdio>
#include <stdexcept>

#include "common/Log.h"
#include "common/aDirectory.h"
#include "platform/aFile.h"
#include "platform/aSystemError.h"

namespace {

constexpr uint32_t FOLDER_PERMISSIONS = 0755;

// An existing directory is accepted as it is. A plain file at the path throws before any creation
// is tried, so it is never replaced.
void ensureDirectory(const std::string& path) {
  if (aDirectory_Exists(path.c_str())) {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    return;
  }
  if (aFile_Exists(path.c_str())) throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  aErr err = aDirectory_Ensure(path.c_str(), FOLDER_PERMISSIONS);
  if (err != aErrNone) {
    throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                             std::to_string(static_cast<int>(err)) + " (" + aSystemError_LastText() + ")");
  }
  Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Passed as the user pointer of aDirectory_List, so the callback can give each item its parent
// path and append it to the caller's vector.
struct BuildListing {
  std::string folder;  // the device folder: the base path of every item
  std::vector<UpdaterStoreItem>* items;
};

// Always returns true, so the whole folder is listed. Names starting with "." are skipped, which
// leaves out ".settings" and the ".tmp." files; for example, "/base/40F5849A/1201" appends an item
// named "1201".
bool _find_items(const aDirectoryListData* entry, void* user) {
  auto* listing = static_cast<BuildListing*>(user);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, entry->isDirectory ? 1 : 0,
           static_cast<int>(entry->size));
  std::string path(entry->path);
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name[0] == '.') return true;  // ".", ".." and the store's own files
  listing->items->emplace_back(listing->folder, name, entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
  return true;
}

}  // namespace

// Eight uppercase hex digits, zero padded: serial 0x31D gives "0000031D".
std::string UpdaterStore::DeviceName(uint32_t serial) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08X", serial);
  return buf;
}

UpdaterStore::UpdaterStore(const std::string& path) : basePath(path) { ensureDirectory(basePath); }

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) { return AddDevice(DeviceName(serial)); }

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
  ensureDirectory(BuildPath(basePath, name));
  // The item's constructor loads base/name/.settings.
  return UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) { return FindDevice(DeviceName(serial), item); }

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) {
  result_t result;
  result.search = name;
  result.item = item;
  // The match is on a substring of each entry's own name, so "031D" finds the folder "0000031D".
  return UpdaterStore_SearchFolder(basePath, result);
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) {
  UpdaterStoreItem device;
  // A device without a folder gives no builds but still true. A listing error is not reported
  // either.
  if (!FindDevice(serial, &device)) return true;
  BuildListing listing{device.Path(), &items};
  aDirectory_List(listing.folder.c_str(), _find_items, &listing);
  return true;
}
