#pragma once
// Guards CZMQ's process-wide beacon interface setting. A zbeacon reads the
// setting when it is configured, so whoever starts a beacon on a chosen
// interface sets the setting, configures the beacon and restores or releases
// the setting while holding one lock.
//
// An interface text is accepted when it is an IPv4 dotted address, "" or "*".
// The lock-taking calls return false for any other text and then take
// nothing; after a true result the caller calls the matching release. The
// lock is not recursive: a thread that already holds it is refused (false)
// instead of blocking on itself.
#include <string>

// Capacity of the saved setting, reserved before it is first filled so that
// saving never allocates while the lock is held.
#define zBEACON_BACKUP_CAPACITY 100

// True when the text may be given to the lock-taking calls.
bool zBeaconInterface_accepts(const char* interfaceText);

// Takes the lock and sets the beacon interface.
bool zBeaconInterface_setAndLock(const char* interfaceText);
// Releases the lock (a thread that does not hold it changes nothing).
void zBeaconInterface_unlock();
// As setAndLock, but first saves the current setting.
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);
// Sets the beacon interface back to the saved setting and releases the lock.
void zBeaconInterface_restoreAndUnlock();

// The current setting.
std::string zBeaconInterface_get();
// The current setting, read after taking the lock (release with unlock);
// "" when the calling thread already holds the lock and nothing was taken.
std::string zBeaconInterface_getAndLock();
// The setting saved by the last backup.
std::string zBeaconInterface_getBackup();
// The saved setting, read after taking the lock (release with unlock).
std::string zBeaconInterface_getBackupAndLock();
