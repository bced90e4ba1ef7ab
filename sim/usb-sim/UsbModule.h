#pragma once
// A module attached by USB: tessarion-sim's module behind the bulk endpoints
// of an emulated device. A host's claim of the interface starts a session
// with the module, its release (or the end of the process holding it) ends
// it. A restart (LOAD, REBOOT, the reset call, a dropped connection) unplugs
// the device and plugs it in again after the restart time, at a new address,
// under the serial number the module then has.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "Module.h"
#include "Session.h"
#include "Testbed.h"
#include "UsbDevice.h"

namespace usbsim {

// Hands out bus and device numbers; a number is never used twice, as a node
// may still be held open by a client after its device went.
class Bus {
 public:
  explicit Bus(Testbed& testbed) : testbed_(testbed) {}
  Testbed& testbed() { return testbed_; }
  void next(int& bus, int& address);

 private:
  Testbed& testbed_;
  int count_ = 0;
};

struct UsbModuleSettings {
  std::string serialText;  // the serial string as first plugged
  std::uint16_t product = 0;
  std::uint16_t maxPacket = 512;
  bool denied = false;     // the node refuses to be opened
  bool busy = false;       // another process holds the interface
  int heartbeatMs = 1000;
  int restartMs = 300;
  // Transfers of each direction that end part-way (UsbFaults), after each plug-in.
  int partialIn = 0;
  int partialOut = 0;
};

class UsbModule : public tsim::HostLink {
 public:
  UsbModule(tsim::EventLoop& loop, Bus& bus, int wakeFd, std::unique_ptr<tsim::Module> module,
            tsim::Faults& faults, const UsbModuleSettings& settings);
  ~UsbModule() override;

  bool plug(std::string& error);
  void unplug();
  // Unplugged for `ms`, then plugged in again.
  void restart(int ms);
  // Takes the device's events (claims, bytes) on the main thread.
  void poll();

  tsim::Module& module() { return *module_; }
  tsim::Session& session() { return *session_; }
  UsbDevice* device() { return device_.get(); }
  const UsbModuleSettings& settings() const { return settings_; }
  // The serial string the device shows now.
  std::string serialText() const;

  void send(const std::vector<std::uint8_t>& bytes) override;
  void drop() override;
  const char* kind() const override { return "usb"; }

 private:
  tsim::EventLoop& loop_;
  Bus& bus_;
  int wakeFd_;
  std::unique_ptr<tsim::Module> module_;
  std::unique_ptr<tsim::Session> session_;
  UsbModuleSettings settings_;
  std::uint32_t pluggedSerial_;  // the module's serial number when first plugged
  std::unique_ptr<UsbDevice> device_;
  // Devices unplugged earlier: processes may still hold them open.
  std::vector<std::unique_ptr<UsbDevice>> gone_;
  tsim::EventLoop::TimerId restartTimer_ = 0;
};

}  // namespace usbsim
