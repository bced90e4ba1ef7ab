/*
 * Puts a simulated module behind an emulated USB device and keeps the two in step. Bus gives each
 * plug-in a fresh bus and address. plug builds a new UsbDevice from the settings, and unplug parks
 * the old one in gone_. poll turns the device's claim, release and data events into Session calls,
 * while send passes the session's bytes back to the device. restart disconnects the session,
 * reboots the module, unplugs, and plugs in again from a loop timer.
 */
#include "UsbModule.h"

#include <cstdio>

#include "EventLog.h"

namespace usbsim {

// Device numbers 2 to 127 on buses 1, 2, ...: number 1 is a root hub's.
void Bus::next(int& bus, int& address) {
  // Count 0 gives bus 1, address 2; count 125 gives bus 1, address 127; count 126 moves on to bus
  // 2, address 2.
  bus = 1 + count_ / 126;
  address = 2 + count_ % 126;
  ++count_;
}

UsbModule::UsbModule(tsim::EventLoop& loop, Bus& bus, int wakeFd, std::unique_ptr<tsim::Module> module,
                     tsim::Faults& faults, const UsbModuleSettings& settings)
    : loop_(loop),
      bus_(bus),
      wakeFd_(wakeFd),
      module_(std::move(module)),
      session_(std::make_unique<tsim::Session>(loop, *module_, faults, *this, settings.heartbeatMs)),
      settings_(settings),
      pluggedSerial_(module_->identity().serial) {
  // LOAD, REBOOT and the reset call restart the module once their answers are out.
  module_->setResetHandler([this] {
    // restart disconnects the session and reboots the module, so it runs from the loop rather than
    // inside the handler, which the module is still executing.
    loop_.after(std::chrono::milliseconds(0), [this] { restart(settings_.restartMs); });
  });
}

UsbModule::~UsbModule() {
  // The pending timer's callback captures this, so it must not fire after destruction.
  if (restartTimer_) loop_.cancel(restartTimer_);
  session_->disconnected();
}

std::string UsbModule::serialText() const {
  // A module keeps its string until it runs firmware of another unit.
  if (module_->identity().serial == pluggedSerial_) return settings_.serialText;
  char text[16];
  // A serial of 0x1A2B becomes "00001A2B".
  std::snprintf(text, sizeof text, "%08X", module_->identity().serial);
  return text;
}

bool UsbModule::plug(std::string& error) {
  UsbIdentity usb;
  usb.vendor = 0x3A7E;
  usb.product = settings_.product;
  usb.manufacturer = "Corvanex";
  usb.productName = "Tessarion module";
  usb.serial = serialText();
  usb.maxPacket = settings_.maxPacket;
  int bus = 0, address = 0;
  bus_.next(bus, address);
  // Each plug-in gets a new device, so busy and partial-transfer faults are set again from the
  // settings.
  device_ = std::make_unique<UsbDevice>(usb, wakeFd_);
  device_->setBusy(settings_.busy);
  device_->cutTransfers(true, settings_.partialIn);
  device_->cutTransfers(false, settings_.partialOut);
  if (!device_->plug(bus_.testbed(), bus, address, settings_.denied, error)) return false;
  tsim::event("plugged %s at %s", usb.serial.c_str(), device_->devnode().c_str());
  return true;
}

void UsbModule::unplug() {
  if (!device_) return;
  tsim::event("unplugged %s", device_->identity().serial.c_str());
  device_->unplug(bus_.testbed());
  // Kept alive instead of destroyed, because a process may still hold the old node open.
  gone_.push_back(std::move(device_));
}

void UsbModule::restart(int ms) {
  tsim::event("restart %d", ms);
  session_->disconnected();
  module_->reboot();
  unplug();
  // A second restart replaces the first one's timer, so the device is plugged in only once.
  if (restartTimer_) loop_.cancel(restartTimer_);
  restartTimer_ = loop_.after(std::chrono::milliseconds(ms), [this] {
    restartTimer_ = 0;
    std::string error;
    if (!plug(error)) tsim::event("cannot plug in again: %s", error.c_str());
  });
}

void UsbModule::poll() {
  // Events of unplugged devices are taken and dropped so they do not pile up.
  for (auto& old : gone_) old->takeEvents();
  if (!device_) return;
  for (UsbDevice::Event& e : device_->takeEvents()) {
    switch (e.kind) {
      case UsbDevice::Event::Claimed:
        session_->connected();
        break;
      case UsbDevice::Event::Released:
        session_->disconnected();
        break;
      case UsbDevice::Event::Data:
        session_->bytesIn(e.bytes.data(), e.bytes.size());
        break;
    }
    // A restart on the way unplugged the device under us.
    if (!device_) return;
  }
}

void UsbModule::send(const std::vector<std::uint8_t>& bytes) {
  if (device_) device_->send(bytes);
}

void UsbModule::drop() {
  // Pulling the cable: the module loses power and comes back.
  restart(settings_.restartMs);
}

}  // namespace usbsim
