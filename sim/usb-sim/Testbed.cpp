/*
 * Wraps a umockdev testbed and provides the ready node HidRom uses. create makes the testbed and
 * keeps its root directory, which the destructor deletes recursively, and attach, add and remove
 * need a successful create first. ReadyNode is a FIFO whose unread bytes count what is waiting,
 * one per queued report, so a poll on the node finds it readable while reports wait.
 */
#include "Testbed.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace usbsim {

Testbed::~Testbed() {
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

bool Testbed::create(std::string& error) {
  testbed_ = umockdev_testbed_new();
  if (!testbed_) {
    error = "cannot make the device testbed";
    return false;
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root ? root : "";
  g_free(root);
  return true;
}

bool Testbed::attach(const std::string& devnode, UMockdevIoctlBase* handler, std::string& error) {
  GError* e = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), handler, &e)) {
    error = "cannot emulate " + devnode + ": " + (e ? e->message : "unknown error");
    if (e) g_error_free(e);
    return false;
  }
  return true;
}

bool Testbed::add(const std::string& records, std::string& error) {
  GError* e = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, records.c_str(), &e)) {
    error = std::string("cannot add a device: ") + (e ? e->message : "unknown error");
    if (e) g_error_free(e);
    return false;
  }
  return true;
}

void Testbed::remove(const std::string& sysPath) {
  // The remove uevent is sent while the device still exists in the testbed, then the device is
  // removed.
  umockdev_testbed_uevent(testbed_, sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, sysPath.c_str());
}

ReadyNode::~ReadyNode() {
  if (fd_ >= 0) close(fd_);
}

// Two lowercase hex digits per byte, no separators: {0x1F, 0xC9} gives "1fc9".
std::string recordHex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (std::uint8_t x : bytes) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// Makes every directory above the last path component and accepts ones that exist: "/a/b/c" makes
// "/a" and "/a/b". The search starts at index 1 so the leading slash yields no empty name.
bool makeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool ReadyNode::create(const std::string& path, std::string& error) {
  if (!makeParents(path)) {
    error = "cannot make the folder of " + path;
    return false;
  }
  // Any old node at path is removed first, so mkfifo does not fail with EEXIST.
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0666) != 0) {
    error = "mkfifo " + path + ": " + std::strerror(errno);
    return false;
  }
  // Read and write: opening never blocks, and a client that writes finds a reader.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  // One page: then a single byte makes the pipe full, so not writable.
  fcntl(fd_, F_SETPIPE_SZ, 4096);
  reapable_ = true;
  return true;
}

// Reapable means no marker byte: turning it off writes one byte, and turning it on drains every
// byte in the pipe, report bytes included.
void ReadyNode::setReapable(bool reapable) {
  if (fd_ < 0 || reapable == reapable_) return;
  reapable_ = reapable;
  std::uint8_t b = 0;
  if (reapable) {
    while (read(fd_, &b, 1) == 1) {
    }
  } else {
    (void)!write(fd_, &b, 1);
  }
}

// addReport and takeReport move the count by one byte each; with no FIFO open they do nothing.
void ReadyNode::addReport() {
  std::uint8_t b = 0;
  if (fd_ >= 0) (void)!write(fd_, &b, 1);
}

void ReadyNode::takeReport() {
  std::uint8_t b = 0;
  if (fd_ >= 0) (void)!read(fd_, &b, 1);
}

}  // namespace usbsim
