// Beacon interface guard; see zBeaconInterface.h.
#include "common/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>

#include "common/aDebugging.h"
#include "platform/aMutex.h"

namespace {

// The holder-checking mutex of the platform layer: a relock by the holder is
// refused rather than deadlocking, and only the holder can release it.
aMutexRef sLock() {
  static aMutexRef lock = aMutex_Create("beacon interface");
  return lock;
}

// Written and read only while the lock is held (or before any beacon exists).
std::string& sBackup() {
  static std::string backup;
  return backup;
}

// Whether the calling thread holds the lock, so that a restore by a thread
// that does not hold it changes nothing.
thread_local bool sHeld = false;

bool sTake() {
  if (sHeld) {
    aTRACE(aDEBUG_BEACONLOCK, "beacon interface: lock refused to its holder\n");
    return false;
  }
  aErr err = aMutex_Lock(sLock());
  if (err == aErrNone) sHeld = true;
  aTRACE(aDEBUG_BEACONLOCK, "beacon interface: lock %s (%d)\n", err == aErrNone ? "taken" : "refused",
         static_cast<int>(err));
  return err == aErrNone;
}

void sRelease() {
  // A thread that does not hold the lock leaves the mutex alone.
  if (!sHeld) {
    aTRACE(aDEBUG_BEACONLOCK, "beacon interface: release by a thread that does not hold the lock\n");
    return;
  }
  aErr err = aMutex_Unlock(sLock());
  if (err == aErrNone) sHeld = false;
  aTRACE(aDEBUG_BEACONLOCK, "beacon interface: lock %s (%d)\n", err == aErrNone ? "released" : "not held",
         static_cast<int>(err));
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// A beacon reads the setting while it is configured, and its configure
// answer reaches the caller (who holds the lock until then) through
// libzmq's lock-free pipes, which the thread sanitizer cannot see. A later
// change of the setting, freeing the text the beacon read, is therefore
// reported as a race although the answer orders it.
// libzmq itself is not built for the sanitizer, and the pipes by which it
// hands a block from one thread to another (an endpoint to its I/O thread
// when a socket binds or connects, a frame's data to the thread that
// receives it) are invisible to it: every ZeroMQ connection would be
// reported. So what libzmq does through the C library (copies, allocations,
// frees, socket calls) is not watched (called_from_lib), while every access
// of our own code still is, also to memory libzmq allocated: two of our
// threads that touch one socket's frames are reported. With libzmq's calls
// goes the order its locks would give; where our code relies on a ZeroMQ
// signal for order (an actor's end before its record is freed), an atomic of
// its own says so. CZMQ's beacon actor sends the record that another thread
// put in a frame and passed to it through libzmq (zsys_udp_send).
// The suppressions are the whole process's; this file is linked into every
// program of the library, so they are kept here. libusb is not built for the
// sanitizer either: when the in-pipe's transfer reaps the out-pipe's, the
// out-pipe learns of its completion from a flag that libusb reads without a
// lock, and its freeing of the transfer is reported as racing with the
// reaper's earlier use of the transfer's mutex.
extern "C" const char* __tsan_default_suppressions() {
  return "race:zsys_set_interface\n"
         "called_from_lib:libzmq.so.5\n"
         "race:zsys_udp_send\n"
         "race:libusb_free_transfer\n";
}
#endif

bool zBeaconInterface_accepts(const char* interfaceText) {
  if (interfaceText == nullptr) return false;
  if (interfaceText[0] == '\0' || strcmp(interfaceText, "*") == 0) return true;
  in_addr address{};
  return inet_pton(AF_INET, interfaceText, &address) == 1;
}

bool zBeaconInterface_setAndLock(const char* interfaceText) {
  if (!zBeaconInterface_accepts(interfaceText) || !sTake()) return false;
  zsys_set_interface(interfaceText);
  return true;
}

void zBeaconInterface_unlock() { sRelease(); }

bool zBeaconInterface_backupSetAndLock(const char* interfaceText) {
  if (!zBeaconInterface_accepts(interfaceText) || !sTake()) return false;
  std::string& backup = sBackup();
  if (backup.capacity() < zBEACON_BACKUP_CAPACITY) backup.reserve(zBEACON_BACKUP_CAPACITY);
  backup.assign(zsys_interface());
  zsys_set_interface(interfaceText);
  return true;
}

void zBeaconInterface_restoreAndUnlock() {
  if (!sHeld) return;
  zsys_set_interface(sBackup().c_str());
  sRelease();
}

std::string zBeaconInterface_get() { return zsys_interface(); }

std::string zBeaconInterface_getAndLock() {
  if (!sTake()) return "";
  return zsys_interface();
}

// Read without the lock: meant for the holder, or for when no beacon is being
// started.
std::string zBeaconInterface_getBackup() { return sBackup(); }

std::string zBeaconInterface_getBackupAndLock() {
  std::string& backup = sBackup();
  if (backup.capacity() < zBEACON_BACKUP_CAPACITY) backup.reserve(zBEACON_BACKUP_CAPACITY);
  if (!sTake()) return "";
  return backup;
}
