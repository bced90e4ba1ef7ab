#pragma once
// Keeps two updater processes off one module, or one serial port, at once:
// an advisory lock per module serial number (whatever the transport: USB,
// TCP or behind a router) or per serial port, taken from a file in the
// folder for lock files (aFile_LockFolder), held while the object lives and
// dropped by the kernel when the process ends, however it ends.
#include <cstdint>
#include <string>

#include "platform/aFile.h"

class UpdaterLock {
 public:
  UpdaterLock() = default;
  ~UpdaterLock();
  UpdaterLock(const UpdaterLock&) = delete;
  UpdaterLock& operator=(const UpdaterLock&) = delete;

  // False when another process holds the module's (or the port's) lock.
  // True when this object holds it now, and also when no lock file can be
  // made at all (logged): the work then goes on unguarded, as before locks.
  // A port that is no file (the i.MX boot ROM's "USB") needs no lock.
  bool LockModule(uint32_t serial);
  bool LockPort(const std::string& port);

 private:
  bool Take(const std::string& name);
  aFileRef file = nullptr;
};
