/*
 * Implements the store item: finding an entry of a folder by name text, writing a file through a
 * temporary beside it, reading a checked BIRD file, and removing temporaries left by processes
 * that ended. The search and the sweep both run aDirectory_List with a callback and a record
 * passed as its user pointer. An item is built by its constructor, which loads its settings at
 * once, so an item filled by a search arrives with its settings read.
 */
#include "store/UpdaterStoreItem.h"

#include <cstdio>
#include <stdexcept>
#include <vector>
#include <unistd.h>

#include "common/Log.h"
#include "common/aDirectory.h"
#include "platform/aFile.h"

namespace {

// The text after the last "/", or the whole path when it has none: "a/b/1201" gives "1201".
std::string entryName(const char* path) {
  std::string p(path);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Returning false stops the listing at the first match; true goes on to the next entry.
bool _find_item(const aDirectoryListData* entry, void* user) {
  auto* result = static_cast<result_t*>(user);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
           entry->isDirectory ? 1 : 0, static_cast<int>(entry->size), result->search.c_str());
  std::string name = entryName(entry->path);
  if (name == "." || name == "..") return true;
  // The entry's own name is searched, not its path: a parent folder whose
  // name happens to hold the text must not make every entry match.
  if (name.find(result->search) == std::string::npos) return true;
  result->found = true;
  if (result->item != nullptr) {
    std::string path(entry->path);
    auto slash = path.rfind('/');
    // The parent is everything before the last "/", so the item's Path() rebuilds the listed path.
    // A path without "/" gets an empty parent, and IsValid is then false.
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    *result->item = UpdaterStoreItem(parent, name, entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
  }
  return false;
}

// Accepts a single path component only.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool UpdaterStore_SearchFolder(const std::string& folder, result_t& result) {
  // Reset first, so a reused record cannot report an old match.
  result.found = false;
  aErr err = aDirectory_List(folder.c_str(), _find_item, &result);
  // A listing error counts as not found, even when the callback already matched.
  if (err != aErrNone) result.found = false;
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
           result.search.c_str());
  return result.found;
}

UpdaterStoreItem::UpdaterStoreItem() = default;

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& itemName, store_item_t itemKind)
    : basePath(base), name(itemName), kind(itemKind) {
  settings.Load(BuildPath(basePath, name, KeyValueStore::DEFAULT_FILENAME).c_str());
}

bool UpdaterStoreItem::IsValid() const { return !basePath.empty() && !name.empty(); }

std::string UpdaterStoreItem::Path() const { return BuildPath(basePath, name); }

bool UpdaterStoreItem::FileExists(const std::string& fileName) const {
  result_t result;
  result.search = fileName;
  return UpdaterStore_SearchFolder(Path(), result);
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const void* data, size_t count) const {
  // Null data is refused even when count is 0.
  if (data == nullptr) return aErrNotFound;
  // Only a file of this folder: a name with a separator could reach anywhere.
  // Refused as a file that cannot be opened.
  if (!isPlainName(fileName)) return aErrNotFound;
  const std::string target = BuildPath(basePath, name, fileName);
  // The temporary sits in the same folder as the target, so rename replaces the target in one
  // step.
  const std::string tmp = BuildPath(basePath, name, UpdaterStore_TemporaryName("file"));
  aFileRef file = aFile_Open(tmp.c_str(), aFileModeWriteOnly);
  if (file == nullptr) return aErrNotFound;
  size_t written = 0;
  // A count of 0 writes nothing and leaves an empty file.
  aErr err = count ? aFile_Write(file, data, count, &written) : aErrNone;
  aErr closeErr = aFile_Close(&file);
  // A write error is kept over a close error; the close result counts only when the write
  // succeeded.
  if (err == aErrNone) err = closeErr;
  // The rename happens only after a complete write and close, so a failure leaves the old target
  // untouched. On any failure the temporary is deleted.
  if (err == aErrNone && rename(tmp.c_str(), target.c_str()) != 0) err = aErrIO;
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing %s\n", err, target.c_str());
    aFile_Delete(tmp.c_str());
  }
  return err;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
  const std::string path = BuildPath(basePath, name, fileName);
  // The file is checked before it is constructed, so a file not shaped like a BIRD file throws
  // "Invalid bird" first.
  if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
  BirdFile bird(path);
  const std::string problem = bird.Problem();
  if (!problem.empty()) throw std::runtime_error(path + ": " + problem);
  return bird;
}

namespace {

// The process that wrote a temporary file of the store (".tmp.WHAT.PID.N"),
// or 0 for a name of another shape.
long _writer_of(const std::string& name) {
  if (name.rfind(".tmp.", 0) != 0) return 0;
  const size_t last = name.rfind('.');
  // This finds the "." before the last one. For ".tmp.file.1234.7" the two dots are at 9 and 14,
  // so the pid is "1234". In ".tmp.1234.7" the earlier dot is at 4, which leaves no WHAT, and 0 is
  // returned.
  const size_t before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
  if (before == std::string::npos || before <= 4) return 0;  // no WHAT between ".tmp." and the pid
  const std::string pid = name.substr(before + 1, last - before - 1);
  // At most nine digits, so the value always fits std::stol.
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stol(pid);
}

bool _collect_leftovers(const aDirectoryListData* entry, void* user) {
  const std::string name = entryName(entry->path);
  const long pid = _writer_of(name);
  // A process that is gone can finish nothing: its file is a leftover.
  if (pid > 0 && pid != long(getpid()) && !aDirectory_Exists(("/proc/" + std::to_string(pid)).c_str()))
    static_cast<std::vector<std::string>*>(user)->push_back(entry->path);
  return true;
}

}  // namespace

// Paths are collected first and deleted only after the listing ends, so the folder is not changed
// while it is listed.
void UpdaterStoreItem::RemoveLeftovers() const {
  std::vector<std::string> leftovers;
  aDirectory_List(Path().c_str(), _collect_leftovers, &leftovers);
  for (const std::string& path : leftovers) {
    Log::log(DEBUG_Updater, "UpdaterStore: removing %s, left by a process that ended\n", path.c_str());
    aFile_Delete(path.c_str());
  }
}
