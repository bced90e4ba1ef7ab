#pragma once
// The i.MX RT1050 boot ROM in serial download mode as its USB HID device
// (1FC9:0130) shows through hidraw: command reports (id 1) and data reports
// (id 2) in, the security-mode report (id 3) and the status report (id 4)
// out. The protocol itself is sdp-sim's ROM. A jump to a written image
// starts the live loader: the HID device goes, and the loader appears as a
// USB module under the serial number ACCFABBE (the main program does that
// when takeJump says so).
#include <umockdev.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Module.h"
#include "Rom.h"
#include "Testbed.h"
#include "UsbModule.h"

namespace CLI {
class App;
}

namespace usbsim {

struct HidRomSettings {
  std::string fuse0 = "0A1B2C3D";    // unique-id fuse words (OCOTP)
  std::string fuse1 = "4E5F6071";
  std::string uniqueId;              // the live loader's option 39, W0,W1,W2,W3 (default fuse0,fuse1,0,0)
  bool habClosed = false;
  std::string writeStatus;           // fault: status after an image write (hexadecimal)
  std::uint8_t loaderModel = 4;      // model code the live loader reports
  std::string loaderState;           // the live loader's state file
};

void addHidRomOptions(CLI::App& app, HidRomSettings& settings);

// sdp-sim's ROM with the settings' fuse words, security mode and write
// status, and the live loader's unique identifier; null (and why) when the
// settings are not valid.
std::unique_ptr<sdpsim::Rom> makeRom(const HidRomSettings& settings, std::array<std::uint32_t, 4>& uniqueId,
                                     sdpsim::Rom::Jump jump, std::string& error);

class HidRom {
 public:
  HidRom(const HidRomSettings& settings, int wakeFd);
  ~HidRom();
  HidRom(const HidRom&) = delete;
  HidRom& operator=(const HidRom&) = delete;

  // Checks the settings, makes the hidraw node and announces the device.
  bool plug(Bus& bus, std::string& error);
  void unplug();
  // True once, after the host jumped to a written image.
  bool takeJump();
  const HidRomSettings& settings() const { return settings_; }
  // Gives the live loader what the chip tells it: its unique identifier.
  void prepareLiveLoader(tsim::ModuleIdentity& id) const;

 private:
  static gboolean onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  static gboolean onRead(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  static gboolean onWrite(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  void ioctl(UMockdevIoctlClient* client);
  void read(UMockdevIoctlClient* client);
  void write(UMockdevIoctlClient* client);
  void queueAnswer(const std::vector<std::uint8_t>& answer);
  std::string records(int bus, int address) const;

  HidRomSettings settings_;
  int wakeFd_;
  std::array<std::uint32_t, 4> uniqueId_{};
  std::unique_ptr<sdpsim::Rom> rom_;
  UMockdevIoctlBase* handler_ = nullptr;
  ReadyNode node_;
  Testbed* testbed_ = nullptr;
  std::string sysPath_;

  std::mutex lock_;
  bool plugged_ = false;
  bool jumped_ = false;
  std::deque<std::vector<std::uint8_t>> reports_;
};

}  // namespace usbsim
