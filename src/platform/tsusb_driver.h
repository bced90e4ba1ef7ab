#pragma once
// The USB side of the modules: the process's one libusb context, the test of
// whether a device is a module, and the driver layer (tsusb_*) that opens one
// module by its serial string and moves bytes through its vendor interface,
// either through libusb or through the kernel driver's device node
// "/dev/tessarion.%08X" when that node exists.
#include <libusb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/aError.h"

// The USB vendor id under which the modules enumerate. Every USB search and
// open matches this one constant.
constexpr uint16_t MODULE_USB_VENDOR_ID = 0x3A7E;

// The module's vendor interface: class, subclass and protocol of the
// alternate setting that carries the packet stream.
constexpr uint8_t TSUSB_INTERFACE_CLASS = 0xFF;
constexpr uint8_t TSUSB_INTERFACE_SUBCLASS = 0x88;
constexpr uint8_t TSUSB_INTERFACE_PROTOCOL = 0x10;

// Access modes of a device record.
constexpr uint32_t TSUSB_ACCESS_KERNEL = 0;
constexpr uint32_t TSUSB_ACCESS_LIBUSB = 1;

// Device record states.
constexpr uint32_t TSUSB_STATE_CREATED = 1;
constexpr uint32_t TSUSB_STATE_CLOSED = 2;  // also after a failed open
constexpr uint32_t TSUSB_STATE_OPENED = 3;
constexpr uint32_t TSUSB_STATE_READY = 4;   // interface claimed
constexpr uint32_t TSUSB_STATE_FAILED = 5;  // five I/O errors in a row

constexpr int TSUSB_SERIAL_TEXT_SIZE = 256;
constexpr int TSUSB_IN_BUFFER_SIZE = 1024;
// Transfer time-outs: a write chunk, and an IN transfer of a read.
constexpr unsigned TSUSB_WRITE_TIMEOUT_MS = 50;
constexpr unsigned TSUSB_READ_TIMEOUT_MS = 1000;
// A write gives up after this many failed transfers.
constexpr int TSUSB_WRITE_FAILURES = 10;
// The first four I/O errors in a row are absorbed; the fifth fails the device.
constexpr uint8_t TSUSB_ABSORBED_IO_ERRORS = 4;
// Kernel path: system writes per device write at most.
constexpr int TSUSB_KERNEL_WRITES = 1000;

// One open module. The link's reader (its in-pipe, or an await reading for
// itself) calls get (and wait) while one writer at a time (a sender or the
// out-pipe) calls write: the IN buffer belongs to the reader; the state and
// the error counter are shared, hence atomic.
struct tsusb_device {
  uint32_t accessMode;
  char serial[TSUSB_SERIAL_TEXT_SIZE];
  int fd;                          // kernel path; -1 when none
  libusb_device_handle* handle;    // libusb path; null when none
  std::atomic<uint32_t> state;
  uint8_t interfaceNumber;
  uint8_t outEndpoint;
  uint8_t inEndpoint;
  uint8_t inBuffer[TSUSB_IN_BUFFER_SIZE];
  int32_t available;               // unread bytes in inBuffer
  uint8_t* readPosition;           // next byte to hand out
  std::atomic<uint8_t> ioErrors;   // consecutive I/O errors
  uint16_t inMaxPacket;
  uint16_t outMaxPacket;
};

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

// A module attached by USB that this process may not open: its device node
// refuses (permission), so its serial string cannot be read and no search
// by serial number finds it.
struct tsusb_refused_module {
  uint8_t bus;
  uint8_t address;  // the device number on its bus: /dev/bus/usb/BUS/ADDRESS
  uint16_t product;
};
// Lists up to `max` such modules (vendor MODULE_USB_VENDOR_ID); *count gets
// how many were listed. aErrParam for null arguments; aErrNone otherwise,
// also when libusb cannot start (then none are listed).
aErr tsusb_find_refused_modules(tsusb_refused_module* modules, size_t max, size_t* count);

// True when the kernel driver's node "/dev/tessarion.%08X" exists.
bool tsusb_is_kernel_driver_installed(uint32_t serialNumber);

// A new record in state 1 for TSUSB_ACCESS_LIBUSB or TSUSB_ACCESS_KERNEL;
// null for another mode, for lack of memory, or (libusb) without a context.
tsusb_device* tsusb_create_usb(uint32_t accessMode);
// Closes a libusb handle still open, frees the record and clears *device.
// aErrParam for null.
aErr tsusb_destroy(tsusb_device** device);

// Opens the module whose serial string is `serial` (eight hexadecimal
// digits; letters match in either case) by the record's access mode.
// libusb: aErrNotFound (no such module, or none that could be opened),
// aErrConfiguration (no vendor interface with an IN and an OUT endpoint),
// aErrBusy (claimed elsewhere, or gone), aErrPermission, aErrUnknown.
// Kernel: aErrBusy, aErrIO.
aErr tsusb_open_tessarion_device(tsusb_device* device, const char* serial);
// Writes all bytes, in chunks of at most the OUT maximum packet size (511
// where that is 512). aErrWrite when ten transfers failed before all went;
// aErrConnection (closed), aErrNotReady (not claimed), aErrIO (failed).
aErr tsusb_write_to_device(tsusb_device* device, const uint8_t* bytes, uint64_t count);
// Hands out one byte: aErrNone with it, aErrNotReady when none came within
// the IN transfer's time-out (or an I/O error was absorbed), aErrIO once the
// device failed; aErrConnection (closed).
aErr tsusb_get_from_device(tsusb_device* device, uint8_t* byte);
// Waits up to `ms` for input without handing any out: aErrNone when get has
// something to answer (bytes, or an error it will report), aErrTimeout when
// nothing came. Reader side only, like get.
aErr tsusb_wait_on_device(tsusb_device* device, uint64_t ms);
// libusb: releases the interface and closes the handle; kernel: closes the
// node (aErrCancel, and the node kept, when that fails).
aErr tsusb_close_tessarion_device(tsusb_device* device);

// 0 when the vendor interface with a bulk or interrupt IN and OUT endpoint
// was found in configuration 0 (its number and the endpoints are recorded);
// a negative libusb code otherwise.
int find_usb_endpoints(tsusb_device* device);

// The access-mode variants; each answers aErrMode for a record of the other
// mode (or, kernel I/O, without an open node).
aErr tsusb_open_tessarion_USBlib_device(tsusb_device* device, const char* serial);
aErr tsusb_write_to_USBlib_device(tsusb_device* device, const uint8_t* bytes, uint64_t count);
aErr tsusb_get_from_USBlib_device(tsusb_device* device, uint8_t* byte);
aErr tsusb_close_tessarion_USBlib_device(tsusb_device* device);
aErr tsusb_open_tessarion_kernel_device(tsusb_device* device, const char* serial);
aErr tsusb_write_to_kernel_device(tsusb_device* device, const uint8_t* bytes, uint64_t count);
aErr tsusb_get_from_kernel_device(tsusb_device* device, uint8_t* byte);
aErr tsusb_close_tessarion_kernel_device(tsusb_device* device);
