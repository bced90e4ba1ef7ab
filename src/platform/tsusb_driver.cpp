// The process's libusb context and module identification; see tsusb_driver.h.
#include "platform/tsusb_driver.h"

#include <mutex>

#include "common/aDebugging.h"

static libusb_context* _libusbContext = nullptr;
static std::mutex _libusbContextLock;

libusb_context* Tessarion_libusb_context() {
  std::lock_guard<std::mutex> hold(_libusbContextLock);
  if (_libusbContext == nullptr) {
    libusb_context* context = nullptr;
    const int result = libusb_init(&context);
    if (result != LIBUSB_SUCCESS) {
      aTRACE(aDEBUG_USB, "usb: libusb_init failed: %d\n", result);
      return nullptr;
    }
    // Ignored when LIBUSB_DEBUG has fixed the level: then the user asked for it.
    libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    _libusbContext = context;
  }
  return _libusbContext;
}

libusb_context* Tessarion_libusb_init() { return Tessarion_libusb_context(); }

void Tessarion_libusb_exit() {
  std::lock_guard<std::mutex> hold(_libusbContextLock);
  if (_libusbContext != nullptr) libusb_exit(_libusbContext);
  _libusbContext = nullptr;
}

bool is_tessarion_device(libusb_device* device) {
  if (device == nullptr) return false;
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  return descriptor.idVendor == MODULE_USB_VENDOR_ID && (descriptor.idProduct & 0x8000) == 0;
}
