#pragma once
// The USB side shared by every user of the modules' USB devices: the
// process's one libusb context and the test of whether a device is a module.
#include <libusb.h>

#include <cstdint>

// The USB vendor id under which the modules enumerate. Every USB search and
// open matches this one constant.
constexpr uint16_t MODULE_USB_VENDOR_ID = 0x3A7E;

// The process's libusb context, made on first use under the context lock.
// Null when libusb cannot start (for example on a host without USB); a later
// call tries again. libusb's own log stays off unless LIBUSB_DEBUG asks.
libusb_context* Tessarion_libusb_context();
// The same as Tessarion_libusb_context.
libusb_context* Tessarion_libusb_init();
// Ends the context and forgets it; the next use makes a new one. Only for
// a caller that knows no device of the context is still in use.
void Tessarion_libusb_exit();

// True when the device descriptor can be read, the vendor is
// MODULE_USB_VENDOR_ID and the product id has bit 15 clear. False for null.
bool is_tessarion_device(libusb_device* device);
