#pragma once
// One folder or file of the local store: its parent path, its own name, its
// kind, and the settings file that belongs to it (name/.settings).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/aError.h"
#include "store/BirdFile.h"
#include "store/KeyValueStore.h"

typedef enum : uint8_t {
  STORE_ITEM_FILE = 0,
  STORE_ITEM_DIRECTORY = 1,
  STORE_ITEM_NONE = 2,
} store_item_t;

class UpdaterStoreItem {
 public:
  // An empty item of kind STORE_ITEM_NONE with empty settings.
  UpdaterStoreItem();
  // Loads (or, for a folder, creates) basePath/name/.settings.
  UpdaterStoreItem(const std::string& basePath, const std::string& name, store_item_t kind);

  // Both the parent path and the name are set.
  bool IsValid() const;
  // basePath/name.
  std::string Path() const;
  // True when an entry of the item's folder has fileName in its own name.
  bool FileExists(const std::string& fileName) const;
  // Writes the bytes to basePath/name/fileName through a temporary file that
  // replaces the old file only once complete. aErrNotFound for null data, a
  // file that cannot be created, or a name that is not a plain file name of
  // this folder (empty, ".", "..", or holding "/"); else the result of the write.
  aErr WriteFile(const std::string& fileName, const void* data, size_t count) const;
  // The BIRD file basePath/name/fileName. Throws std::runtime_error
  // "Invalid bird <path>" when it does not start like one, the BirdFile
  // constructor's error when it cannot be loaded, and "<path>: <problem>"
  // when it fails a check of BirdFile::Problem.
  BirdFile ReadBirdFile(const std::string& fileName) const;
  // Removes the temporary files (UpdaterStore_TemporaryName) that processes
  // which no longer run left in the item's folder: a download or save that
  // was killed part way.
  void RemoveLeftovers() const;

  // The parent path, the item's own name, its kind, and its settings (which
  // the caller changes and saves through KeyValueStore's operations).
  const std::string& BasePath() const { return basePath; }
  const std::string& Name() const { return name; }
  store_item_t Kind() const { return kind; }
  KeyValueStore& Settings() { return settings; }
  const KeyValueStore& Settings() const { return settings; }

 private:
  std::string basePath;
  std::string name;
  store_item_t kind = STORE_ITEM_NONE;
  KeyValueStore settings;
};

// The search record of a folder listing: the text searched for, whether an
// entry matched, and the item to fill with the match (may be null).
struct result_t {
  bool found = false;
  std::string search;
  UpdaterStoreItem* item = nullptr;
};

// Lists the folder and stops at the first entry whose own name (not its
// path) holds result.search; fills result.item with it when one is given.
// False when nothing matched or the folder cannot be listed.
bool UpdaterStore_SearchFolder(const std::string& folder, result_t& result);
