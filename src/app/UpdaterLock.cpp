/*
 * Takes one advisory lock file per module serial or per port: both public calls build a lock name
 * and go through Take, which first drops any lock this object held, so an object holds at most
 * one, closed by the destructor.
 */
#include "app/UpdaterLock.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/Log.h"
#include "common/aDirectory.h"

UpdaterLock::~UpdaterLock() {
  if (file != nullptr) aFile_Close(&file);
}

bool UpdaterLock::LockModule(uint32_t serial) {
  char name[64];
  // Serial 0x1A2B gives "corvanex-updater-module-00001A2B.lock".
  snprintf(name, sizeof name, "corvanex-updater-module-%08X.lock", serial);
  return Take(name);
}

bool UpdaterLock::LockPort(const std::string& port) {
  // One port may be named by several paths (/dev/serial/by-id/...): the
  // lock is named by the one it resolves to.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(port, ec);
  // A port that resolves to no file, such as "USB", takes no lock and counts as taken.
  if (ec) return true;
  std::string name = "corvanex-updater-port" + real.string();
  // Slashes become dashes so the name stays one file in the lock folder: /dev/ttyUSB0 gives
  // "corvanex-updater-port-dev-ttyUSB0.lock".
  for (char& c : name)
    if (c == '/') c = '-';
  return Take(name + ".lock");
}

bool UpdaterLock::Take(const std::string& name) {
  if (file != nullptr) aFile_Close(&file);
  const std::string path = BuildPath(aFile_LockFolder(false), name);
  const aErr err = aFile_Lock(path.c_str(), &file);
  // Busy is the only result that returns false; every other failure goes on without a lock.
  if (err == aErrBusy) return false;
  if (err != aErrNone)
    Log::log(DEBUG_Updater, "UpdaterLock: no lock at %s (%d, %s); going on without one\n", path.c_str(), err,
             aError_GetErrorText(err));
  return true;
}
