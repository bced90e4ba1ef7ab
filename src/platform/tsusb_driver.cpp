// The process's libusb context, module identification and the USB driver
// layer; see tsusb_driver.h.
#include "platform/tsusb_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/aDebugging.h"
#include "platform/aFile.h"

// Keeps one libusb context per process behind a mutex, tells modules apart from other USB devices,
// and drives one module per tsusb_device record through either libusb or the kernel driver's node.
// A record is made in state CREATED, opened by serial string, then moves bytes with write and get,
// and ends with close and destroy. The libusb read path buffers one IN transfer in inBuffer and
// hands it out a byte at a time; wait fills that same buffer, so the next get finds the bytes.
// Consecutive libusb I/O errors are counted in the record, and after the fifth the state becomes
// FAILED, which later libusb reads and writes report as aErrIO.
static libusb_context* _libusbContext = nullptr;
static std::mutex _libusbContextLock;

// The context is made lazily under the lock, so two threads calling at once create only one; a
// failed libusb_init leaves the pointer null and the next call tries again.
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

// Takes the same lock as creation so the two cannot interleave; handles opened on the old context
// are not closed here.
void Tessarion_libusb_exit() {
  std::lock_guard<std::mutex> hold(_libusbContextLock);
  if (_libusbContext != nullptr) libusb_exit(_libusbContext);
  _libusbContext = nullptr;
}

// Example: product 0x0123 passes and 0x8123 fails the bit-15 test; a device whose descriptor
// cannot be read counts as not a module.
bool is_tessarion_device(libusb_device* device) {
  if (device == nullptr) return false;
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  return descriptor.idVendor == MODULE_USB_VENDOR_ID && (descriptor.idProduct & 0x8000) == 0;
}

namespace {

// The node path of a module's kernel driver.
void sKernelNodePath(const char* serial, char* path, size_t size) {
  // snprintf stops at size, so an overlong serial gives a shortened path rather than an overrun.
  std::snprintf(path, size, "/dev/tessarion.%s", serial);
}

// Zeroing first and copying at most size-1 bytes keeps the field terminated even for a serial of
// 255 characters or more.
void sCopySerial(tsusb_device* device, const char* serial) {
  std::memset(device->serial, 0, sizeof device->serial);
  std::strncpy(device->serial, serial, sizeof device->serial - 1);
}

// The first four I/O errors in a row are not reported; the fifth fails the
// device, which then reports aErrIO until it is closed. Anything else ends
// the run of errors. An absorbed write error reports success (the bytes
// went: a write that left bytes behind reports aErrWrite, not aErrIO); an
// absorbed read error reports that no byte came.
aErr _handleErrorTolerance(tsusb_device* device, aErr result, bool reading) {
  // FAILED is tested before the result, so once the device has failed even a success comes back as
  // aErrIO.
  if (device->state.load() == TSUSB_STATE_FAILED) return aErrIO;
  if (result != aErrIO) {
    device->ioErrors = 0;
    return result;
  }
  // before is the run length ahead of this error: with TSUSB_ABSORBED_IO_ERRORS 4, errors arriving
  // with before 0 to 3 are absorbed and the fifth (before 4) fails the device. The counter stops
  // at 255 instead of wrapping to 0.
  const uint8_t before = device->ioErrors.load();
  device->ioErrors = static_cast<uint8_t>(before < UINT8_MAX ? before + 1 : before);
  if (before < TSUSB_ABSORBED_IO_ERRORS) {
    aTRACE(aDEBUG_USB, "usb %s: I/O error %u absorbed\n", device->serial, before + 1u);
    return reading ? aErrNotReady : aErrNone;
  }
  aTRACE(aDEBUG_USB, "usb %s: I/O error %u: device failed\n", device->serial, before + 1u);
  device->state = TSUSB_STATE_FAILED;
  return aErrIO;
}

// The state's answer when the device cannot move bytes; aErrNone in state 4.
aErr sStateCheck(const tsusb_device* device) {
  // FAILED and any unknown value fall to the default and give aErrIO.
  switch (device->state.load()) {
    case TSUSB_STATE_READY:
      return aErrNone;
    case TSUSB_STATE_CLOSED:
      return aErrConnection;
    case TSUSB_STATE_CREATED:
    case TSUSB_STATE_OPENED:
      return aErrNotReady;
    default:
      return aErrIO;
  }
}

// One IN transfer into the IN buffer: aErrNone with bytes available,
// aErrNotReady when none came (a time-out or a cleared stall), aErrIO.
aErr sFillInBuffer(tsusb_device* device, unsigned timeoutMs) {
  aErr err = sStateCheck(device);
  if (err != aErrNone) return err;
  int moved = 0;
  // One transfer asks for the whole buffer; libusb can report bytes moved together with
  // LIBUSB_ERROR_TIMEOUT, so a time-out that still moved bytes counts as data.
  const int r = libusb_bulk_transfer(device->handle, device->inEndpoint, device->inBuffer, sizeof device->inBuffer,
                                     &moved, timeoutMs);
  if ((r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_TIMEOUT) && moved > 0) {
    // The clamp keeps available within inBuffer whatever count libusb returns.
    device->available = moved > TSUSB_IN_BUFFER_SIZE ? TSUSB_IN_BUFFER_SIZE : moved;
    device->readPosition = device->inBuffer;
    return aErrNone;
  }
  if (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_TIMEOUT) return aErrNotReady;
  // The stall is cleared so the next transfer can run; the clear's own result is not looked at,
  // and the read reports no data, which also ends the run of I/O errors.
  if (r == LIBUSB_ERROR_PIPE) {
    aTRACE(aDEBUG_USB, "usb %s: IN endpoint stalled; clearing\n", device->serial);
    libusb_clear_halt(device->handle, device->inEndpoint);
    return aErrNotReady;
  }
  aTRACE(aDEBUG_USB, "usb %s: IN transfer failed: %s\n", device->serial, libusb_error_name(r));
  return aErrIO;
}

// The caller must have checked available > 0; nothing here bounds the read position.
uint8_t sTakeByte(tsusb_device* device) {
  --device->available;
  return *device->readPosition++;
}

}  // namespace

bool tsusb_is_kernel_driver_installed(uint32_t serialNumber) {
  char path[64];
  // Example: serial number 0x1A2B gives the node /dev/tessarion.00001A2B.
  std::snprintf(path, sizeof path, "/dev/tessarion.%08X", serialNumber);
  return aFile_Exists(path);
}

tsusb_device* tsusb_create_usb(uint32_t accessMode) {
  if (accessMode != TSUSB_ACCESS_LIBUSB && accessMode != TSUSB_ACCESS_KERNEL) return nullptr;
  if (accessMode == TSUSB_ACCESS_LIBUSB && Tessarion_libusb_context() == nullptr) return nullptr;
  // Non-throwing new yields null on memory shortage, matching this function's null return.
  auto* device = new (std::nothrow) tsusb_device;
  if (device == nullptr) return nullptr;
  device->accessMode = accessMode;
  std::memset(device->serial, 0, sizeof device->serial);
  device->fd = -1;
  device->handle = nullptr;
  device->state = TSUSB_STATE_CREATED;
  device->interfaceNumber = 0;
  device->outEndpoint = 0;
  device->inEndpoint = 0;
  std::memset(device->inBuffer, 0, sizeof device->inBuffer);
  device->available = 0;
  device->readPosition = device->inBuffer;
  device->ioErrors = 0;
  device->inMaxPacket = 0;
  device->outMaxPacket = 0;
  return device;
}

// The interface is released before the handle is closed; the record is deleted whatever its state,
// and a kernel node still open is closed too.
aErr tsusb_destroy(tsusb_device** device) {
  if (device == nullptr || *device == nullptr) return aErrParam;
  tsusb_device* d = *device;
  if (d->handle != nullptr) {
    libusb_release_interface(d->handle, d->interfaceNumber);
    libusb_close(d->handle);
  }
  if (d->fd >= 0) close(d->fd);
  delete d;
  *device = nullptr;
  return aErrNone;
}

// Every interface and alternate setting of configuration 0 is scanned for the vendor class,
// subclass and protocol; a later matching setting overwrites the interface number and endpoints of
// an earlier one, and within a setting the last bulk or interrupt endpoint of each direction wins.
int find_usb_endpoints(tsusb_device* device) {
  if (device == nullptr || device->handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_device* usb = libusb_get_device(device->handle);
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(usb, &descriptor) != LIBUSB_SUCCESS) return LIBUSB_ERROR_NOT_FOUND;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_config_descriptor(usb, 0, &config) != LIBUSB_SUCCESS || config == nullptr)
    return LIBUSB_ERROR_NOT_FOUND;
  bool in = false, out = false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      if (alt.bInterfaceClass != TSUSB_INTERFACE_CLASS || alt.bInterfaceSubClass != TSUSB_INTERFACE_SUBCLASS ||
          alt.bInterfaceProtocol != TSUSB_INTERFACE_PROTOCOL)
        continue;
      device->interfaceNumber = alt.bInterfaceNumber;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
        // Bit 1 set: bulk or interrupt.
        if ((endpoint.bmAttributes & 0x02) == 0) continue;
        const int size = libusb_get_max_packet_size(usb, endpoint.bEndpointAddress);
        // A negative libusb error or a size above 16 bits is stored as 0, which the writer turns
        // into 64-byte chunks.
        const uint16_t maxPacket = size > 0 && size <= UINT16_MAX ? static_cast<uint16_t>(size) : 0;
        if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          device->inEndpoint = endpoint.bEndpointAddress;
          device->inMaxPacket = maxPacket;
          in = true;
        } else {
          device->outEndpoint = endpoint.bEndpointAddress;
          device->outMaxPacket = maxPacket;
          out = true;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  // Both directions are needed: a setting with only an IN endpoint yields LIBUSB_ERROR_NOT_FOUND,
  // although interfaceNumber and inEndpoint have already been written into the record.
  return in && out ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// A module counts as refused only when libusb_open fails with LIBUSB_ERROR_ACCESS; modules that
// open are closed again at once and other failures are skipped. The loop stops once max entries
// are filled, so max 0 lists none.
aErr tsusb_find_refused_modules(tsusb_refused_module* modules, size_t max, size_t* count) {
  if (modules == nullptr || count == nullptr) return aErrParam;
  *count = 0;
  libusb_context* context = Tessarion_libusb_context();
  libusb_device** list = nullptr;
  const ssize_t n = context != nullptr ? libusb_get_device_list(context, &list) : -1;
  for (ssize_t i = 0; i < n && *count < max; ++i) {
    if (!is_tessarion_device(list[i])) continue;
    libusb_device_handle* handle = nullptr;
    const int r = libusb_open(list[i], &handle);
    if (r == LIBUSB_SUCCESS) {
      libusb_close(handle);
      continue;
    }
    if (r != LIBUSB_ERROR_ACCESS) continue;
    libusb_device_descriptor descriptor;
    libusb_get_device_descriptor(list[i], &descriptor);
    modules[*count].bus = libusb_get_bus_number(list[i]);
    modules[*count].address = libusb_get_device_address(list[i]);
    modules[*count].product = descriptor.idProduct;
    ++*count;
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  return aErrNone;
}

// The serial string is only readable through an open handle, so every module is opened in turn;
// the first case-insensitive match ends the search whether or not its interface can be claimed. A
// module that cannot be opened is skipped, so it reads as aErrNotFound.
aErr tsusb_open_tessarion_USBlib_device(tsusb_device* device, const char* serial) {
  if (device == nullptr || serial == nullptr) return aErrParam;
  if (device->accessMode != TSUSB_ACCESS_LIBUSB) return aErrMode;
  if (device->handle != nullptr) return aErrBusy;
  libusb_context* context = Tessarion_libusb_context();
  libusb_device** list = nullptr;
  const ssize_t count = context != nullptr ? libusb_get_device_list(context, &list) : -1;
  aErr result = aErrNotFound;
  for (ssize_t i = 0; i < count; ++i) {
    if (!is_tessarion_device(list[i])) continue;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) continue;
    libusb_device_descriptor descriptor;
    // The buffer is zeroed and filled with one byte to spare, so the string stays terminated for
    // strcasecmp.
    unsigned char text[TSUSB_SERIAL_TEXT_SIZE] = {0};
    const bool match = libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
                       descriptor.iSerialNumber != 0 &&
                       libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                          sizeof text - 1) > 0 &&
                       strcasecmp(reinterpret_cast<const char*>(text), serial) == 0;
    if (!match) {
      libusb_close(handle);
      continue;
    }
    sCopySerial(device, serial);
    device->handle = handle;
    // OPENED marks the handle as held while endpoints are looked up; READY follows only once the
    // interface is claimed.
    device->state = TSUSB_STATE_OPENED;
    if (find_usb_endpoints(device) != 0) {
      result = aErrConfiguration;
    } else {
      const int r = libusb_claim_interface(handle, device->interfaceNumber);
      if (r == LIBUSB_SUCCESS) {
        device->state = TSUSB_STATE_READY;
        // A fresh claim starts a new error run and drops any stale IN bytes.
        device->ioErrors = 0;
        device->available = 0;
        device->readPosition = device->inBuffer;
        result = aErrNone;
      } else if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_NO_DEVICE) {
        result = aErrBusy;
      } else if (r == LIBUSB_ERROR_ACCESS) {
        result = aErrPermission;
      } else {
        result = aErrUnknown;
      }
    }
    if (result != aErrNone) {
      aTRACE(aDEBUG_USB, "usb %s: found but not opened: %s\n", serial, aError_GetErrorText(result));
      libusb_close(handle);
      device->handle = nullptr;
    }
    break;
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  // Any failure, no match or no context included, leaves state CLOSED, which later libusb reads
  // and writes report as aErrConnection.
  if (result != aErrNone) device->state = TSUSB_STATE_CLOSED;
  return result;
}

aErr tsusb_write_to_USBlib_device(tsusb_device* device, const uint8_t* bytes, uint64_t count) {
  if (device == nullptr || (bytes == nullptr && count > 0)) return aErrParam;
  if (device->accessMode != TSUSB_ACCESS_LIBUSB) return aErrMode;
  aErr result = sStateCheck(device);
  if (result == aErrNone) {
    // A device that reports no packet size still gets bounded chunks.
    const uint64_t maxChunk = device->outMaxPacket != 0 ? device->outMaxPacket : 64;
    uint64_t sent = 0;
    int failures = 0;
    while (sent < count && failures < TSUSB_WRITE_FAILURES) {
      // Example: 1000 bytes with a 64-byte packet size go out as fifteen 64-byte chunks and one of
      // 40.
      uint64_t chunk = count - sent < maxChunk ? count - sent : maxChunk;
      // A 512-byte transfer would need a zero-length packet after it.
      if (chunk == 512) chunk = 511;
      int moved = 0;
      const int r = libusb_bulk_transfer(device->handle, device->outEndpoint, const_cast<uint8_t*>(bytes + sent),
                                         static_cast<int>(chunk), &moved, TSUSB_WRITE_TIMEOUT_MS);
      // Bytes a timed-out transfer did move have reached the module: they
      // are not sent twice.
      if (moved > 0) sent += static_cast<uint64_t>(moved) < chunk ? static_cast<uint64_t>(moved) : chunk;
      // A transfer that succeeded but moved nothing counts as a failure, so a device that keeps
      // taking zero bytes still ends the loop after TSUSB_WRITE_FAILURES tries.
      if (r == LIBUSB_SUCCESS && moved > 0) continue;
      ++failures;
      if (r == LIBUSB_ERROR_PIPE) {
        aTRACE(aDEBUG_USB, "usb %s: OUT endpoint stalled; clearing\n", device->serial);
        // A failed clear sets aErrIO, which stands only if the remaining bytes still all go;
        // otherwise aErrWrite below replaces it.
        if (libusb_clear_halt(device->handle, device->outEndpoint) != LIBUSB_SUCCESS) result = aErrIO;
      }
    }
    if (sent < count) {
      aTRACE(aDEBUG_USB, "usb %s: write of %llu bytes stopped after %llu\n", device->serial,
             static_cast<unsigned long long>(count), static_cast<unsigned long long>(sent));
      result = aErrWrite;
    }
  }
  // Only aErrIO enters the error run (and may come back as aErrNone); aErrWrite and the state
  // answers end the run.
  return _handleErrorTolerance(device, result, false);
}

aErr tsusb_get_from_USBlib_device(tsusb_device* device, uint8_t* byte) {
  if (device == nullptr || byte == nullptr) return aErrParam;
  if (device->accessMode != TSUSB_ACCESS_LIBUSB) return aErrMode;
  aErr result = aErrNone;
  // The IN buffer is refilled only when empty; while bytes remain, get makes no USB transfer.
  if (device->available <= 0) result = sFillInBuffer(device, TSUSB_READ_TIMEOUT_MS);
  // Example: on the third failed IN transfer in a row the counter goes from 2 to 3 and the caller
  // sees aErrNotReady; the fifth sets FAILED.
  result = _handleErrorTolerance(device, result, true);
  if (result == aErrNone) *byte = sTakeByte(device);
  return result;
}

// Leaves the record CLOSED; a record with no handle (never opened, or already closed) gets
// aErrMode instead.
aErr tsusb_close_tessarion_USBlib_device(tsusb_device* device) {
  if (device == nullptr) return aErrParam;
  if (device->accessMode != TSUSB_ACCESS_LIBUSB || device->handle == nullptr) return aErrMode;
  libusb_release_interface(device->handle, device->interfaceNumber);
  libusb_close(device->handle);
  device->handle = nullptr;
  device->interfaceNumber = 0;
  device->inEndpoint = 0;
  device->outEndpoint = 0;
  device->available = 0;
  device->state = TSUSB_STATE_CLOSED;
  return aErrNone;
}

// The kernel path tracks the open node by fd alone and does not move the record's state to READY.
aErr tsusb_open_tessarion_kernel_device(tsusb_device* device, const char* serial) {
  if (device == nullptr || serial == nullptr) return aErrParam;
  if (device->accessMode != TSUSB_ACCESS_KERNEL) return aErrMode;
  if (device->fd >= 0) return aErrBusy;
  sCopySerial(device, serial);
  char path[TSUSB_SERIAL_TEXT_SIZE + 32];
  sKernelNodePath(device->serial, path, sizeof path);
  // Non-blocking: a read with nothing waiting must come back at once, as the
  // driver's does; and the node must never become a controlling terminal.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    aTRACE(aDEBUG_USB, "usb %s: %s: %s\n", serial, path, std::strerror(errno));
    // Any open failure other than EBUSY, a missing node included, is reported as aErrIO.
    return errno == EBUSY ? aErrBusy : aErrIO;
  }
  device->fd = fd;
  return aErrNone;
}

aErr tsusb_write_to_kernel_device(tsusb_device* device, const uint8_t* bytes, uint64_t count) {
  if (device == nullptr || (bytes == nullptr && count > 0)) return aErrParam;
  if (device->accessMode != TSUSB_ACCESS_KERNEL || device->fd < 0) return aErrMode;
  uint64_t sent = 0;
  // Each pass is one write call; with up to 10 ms of polling per empty pass, a node that never
  // takes bytes ends the loop after about ten seconds.
  for (int writes = 0; sent < count && writes < TSUSB_KERNEL_WRITES; ++writes) {
    const ssize_t n = write(device->fd, bytes + sent, count - sent);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
    // The node took nothing now: wait a little for room instead of spinning.
    pollfd p = {device->fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  // A partial write after the pass limit is reported as aErrIO.
  return sent == count ? aErrNone : aErrIO;
}

aErr tsusb_get_from_kernel_device(tsusb_device* device, uint8_t* byte) {
  if (device == nullptr || byte == nullptr) return aErrParam;
  if (device->accessMode != TSUSB_ACCESS_KERNEL || device->fd < 0) return aErrMode;
  // One system call per byte: this path keeps no local buffer and does not count errors.
  const ssize_t n = read(device->fd, byte, 1);
  if (n == 1) return aErrNone;
  if (n == 0) return aErrNotReady;
  // The driver answers EFAULT when nothing is waiting; a non-blocking node
  // answers EAGAIN.
  if (errno == EFAULT || errno == EAGAIN || errno == EINTR) return aErrNotReady;
  return aErrIO;
}

aErr tsusb_close_tessarion_kernel_device(tsusb_device* device) {
  if (device == nullptr) return aErrParam;
  if (device->accessMode != TSUSB_ACCESS_KERNEL) return aErrMode;
  if (device->fd < 0) return aErrNone;
  // EINTR counts as closed and the descriptor is forgotten; any other close error keeps fd, so a
  // later close can try again.
  if (close(device->fd) != 0 && errno != EINTR) return aErrCancel;
  device->fd = -1;
  device->state = TSUSB_STATE_CLOSED;
  return aErrNone;
}

// Any mode other than libusb takes the kernel variant, which answers aErrMode for a record that is
// not in kernel mode.
aErr tsusb_open_tessarion_device(tsusb_device* device, const char* serial) {
  if (device == nullptr) return aErrParam;
  return device->accessMode == TSUSB_ACCESS_LIBUSB ? tsusb_open_tessarion_USBlib_device(device, serial)
                                                   : tsusb_open_tessarion_kernel_device(device, serial);
}

aErr tsusb_write_to_device(tsusb_device* device, const uint8_t* bytes, uint64_t count) {
  if (device == nullptr) return aErrParam;
  return device->accessMode == TSUSB_ACCESS_LIBUSB ? tsusb_write_to_USBlib_device(device, bytes, count)
                                                   : tsusb_write_to_kernel_device(device, bytes, count);
}

aErr tsusb_get_from_device(tsusb_device* device, uint8_t* byte) {
  if (device == nullptr) return aErrParam;
  return device->accessMode == TSUSB_ACCESS_LIBUSB ? tsusb_get_from_USBlib_device(device, byte)
                                                   : tsusb_get_from_kernel_device(device, byte);
}

aErr tsusb_wait_on_device(tsusb_device* device, uint64_t ms) {
  if (device == nullptr) return aErrParam;
  // Example: a wait of 5,000,000,000 ms is cut to INT_MAX for poll and the transfer.
  const int timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  if (device->accessMode == TSUSB_ACCESS_KERNEL) {
    if (device->fd < 0) return aErrNone;  // get reports it
    pollfd p = {device->fd, POLLIN, 0};
    const int n = poll(&p, 1, timeout);
    if (n > 0) return aErrNone;  // input, or a hang-up or error that get reports
    if (n == 0) return aErrTimeout;
    return errno == EINTR ? aErrNone : aErrIO;
  }
  // Buffered bytes or a state other than READY return at once, so the following get delivers those
  // bytes or reports the state.
  if (device->available > 0 || device->state.load() != TSUSB_STATE_READY) return aErrNone;
  // The wait is an IN transfer of its own length (libusb takes 0 as "no
  // time-out"); what it brings is handed out by get.
  // Its errors count like a read's.
  const aErr filled = _handleErrorTolerance(
      device, sFillInBuffer(device, timeout < 1 ? 1u : static_cast<unsigned>(timeout)), true);
  // Nothing came (or an error was absorbed): the caller waits again.
  if (filled == aErrNotReady) return aErrTimeout;
  // Bytes, or a failure that get now reports.
  return aErrNone;
}

aErr tsusb_close_tessarion_device(tsusb_device* device) {
  if (device == nullptr) return aErrParam;
  return device->accessMode == TSUSB_ACCESS_LIBUSB ? tsusb_close_tessarion_USBlib_device(device)
                                                   : tsusb_close_tessarion_kernel_device(device);
}
