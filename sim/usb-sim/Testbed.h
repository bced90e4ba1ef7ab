#pragma once
// The emulated device tree: a umockdev testbed (a private /sys and /dev that
// the preloaded library shows to programs run under it), device records added
// and removed with their hot-plug events, and the device nodes. A node is a
// FIFO that this process holds open: the preload does not emulate poll(), so
// the FIFO's fill level is how a device tells its clients that something is
// ready (see ReadyNode).
#include <umockdev.h>

#include <cstdint>
#include <string>
#include <vector>

namespace usbsim {

class Testbed {
 public:
  Testbed() = default;
  // Removes the folder. The umockdev objects are left to the end of the
  // process: the testbed's worker thread still runs, and tearing them down
  // under it races inside the library.
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Makes the testbed (its folder under $TMPDIR) and sets UMOCKDEV_DIR.
  bool create(std::string& error);
  const std::string& root() const { return root_; }

  // Attaches a handler of ioctl, read and write calls to a device node
  // ("/dev/..."), before the device is announced.
  bool attach(const std::string& devnode, UMockdevIoctlBase* handler, std::string& error);
  // Adds devices from umockdev record text; libudev clients see them at once.
  bool add(const std::string& records, std::string& error);
  // Announces the removal of a device ("/sys/devices/...") and removes it.
  void remove(const std::string& sysPath);

  UMockdevTestbed* raw() { return testbed_; }

 private:
  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;
};

// Bytes as a device record writes a binary attribute ("H:" lines): lower-case
// hexadecimal.
std::string recordHex(const std::vector<std::uint8_t>& bytes);

// Makes the folders above `path`; false when one cannot be made.
bool makeParents(const std::string& path);

// A device node as a FIFO held open by this process. The number of bytes in
// it is what poll() shows a client: empty means writable (a usbfs node whose
// URBs can be reaped), bytes mean readable (a hidraw node with reports).
class ReadyNode {
 public:
  ReadyNode() = default;
  ~ReadyNode();
  ReadyNode(const ReadyNode&) = delete;
  ReadyNode& operator=(const ReadyNode&) = delete;

  // Makes the FIFO at `path` (replacing what is there), one page deep.
  bool create(const std::string& path, std::string& error);
  // usbfs: empty (clients may reap) or one byte (nothing to reap).
  void setReapable(bool reapable);
  // hidraw: one byte per report waiting.
  void addReport();
  void takeReport();

 private:
  int fd_ = -1;
  bool reapable_ = true;
};

}  // namespace usbsim
