// The USB stream; see unix_streamusb.h.
#include "platform/unix_streamusb.h"

#include <cstdio>
#include <new>

#include "common/aDebugging.h"
#include "platform/tsusb_driver.h"

namespace {

// The record behind a stream's reference; check holds aUSBSTREAM_CHECK from creation until
// sUsbDelete clears it, and every callback refuses a record without it.
struct UsbStream {
  uint32_t serialNumber = 0;
  tsusb_device* device = nullptr;
  uint16_t check = 0;
};

// Gives back the record only when the reference is non-null and carries the mark; each callback
// then answers aErrParam instead of touching the device.
UsbStream* sRecord(void* reference) {
  auto* s = static_cast<UsbStream*>(reference);
  return s != nullptr && s->check == aUSBSTREAM_CHECK ? s : nullptr;
}

aErr sUsbGet(uint8_t* byte, void* reference) {
  UsbStream* s = sRecord(reference);
  if (s == nullptr) return aErrParam;
  return tsusb_get_from_device(s->device, byte);
}

aErr sUsbWrite(const uint8_t* bytes, uint64_t count, void* reference) {
  UsbStream* s = sRecord(reference);
  if (s == nullptr) return aErrParam;
  return tsusb_write_to_device(s->device, bytes, count);
}

// A put is a one-byte write, so both go through the same device call.
aErr sUsbPut(const uint8_t* byte, void* reference) { return sUsbWrite(byte, 1, reference); }

aErr sUsbWait(uint64_t ms, void* reference) {
  UsbStream* s = sRecord(reference);
  if (s == nullptr) return aErrParam;
  return tsusb_wait_on_device(s->device, ms);
}

aErr sUsbDelete(void* reference) {
  UsbStream* s = sRecord(reference);
  if (s == nullptr) return aErrParam;
  // The stream goes whatever the close says (its owner cannot keep it), so
  // the record and the device go with it; the close's code is reported.
  const aErr closed = tsusb_close_tessarion_device(s->device);
  tsusb_destroy(&s->device);
  s->check = 0;
  delete s;
  return closed;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream) {
  if (stream == nullptr || serialNumber == 0) return aErrParam;
  *stream = nullptr;
  // The kernel driver is used when it is installed for this serial number; otherwise the device is
  // reached through libusb.
  const uint32_t mode = tsusb_is_kernel_driver_installed(serialNumber) ? TSUSB_ACCESS_KERNEL : TSUSB_ACCESS_LIBUSB;
  auto* record = new (std::nothrow) UsbStream;
  if (record == nullptr) return aErrMemory;
  record->serialNumber = serialNumber;
  record->check = aUSBSTREAM_CHECK;
  record->device = tsusb_create_usb(mode);
  if (record->device == nullptr) {
    delete record;
    return aErrResource;
  }
  char serial[16];
  // Eight upper-case hex digits, zero-padded: serial number 0x1A2B opens "00001A2B".
  std::snprintf(serial, sizeof serial, "%08X", serialNumber);
  const aErr opened = tsusb_open_tessarion_device(record->device, serial);
  if (opened != aErrNone) {
    aTRACE(aDEBUG_USB, "usb %s: no stream: %s\n", serial, aError_GetErrorText(opened));
    tsusb_destroy(&record->device);
    delete record;
    return opened;
  }
  aStreamRef created = aStream_Create(sUsbGet, sUsbPut, sUsbWrite, sUsbDelete, record);
  // The device is open by now, so this path closes it before destroying it, unlike the open
  // failure above.
  if (created == nullptr) {
    tsusb_close_tessarion_device(record->device);
    tsusb_destroy(&record->device);
    delete record;
    return aErrMemory;
  }
  aStream_SetWaitProc(created, sUsbWait);
  *stream = created;
  return aErrNone;
}

bool aStream_IsLibusbUSB(aStreamRef stream) {
  // Comparing the get callback tells a stream made here from any other before its reference is
  // read as a UsbStream.
  if (!aVALIDSTREAM(stream) || stream->get != sUsbGet) return false;
  const UsbStream* s = sRecord(stream->reference);
  return s != nullptr && s->device->accessMode == TSUSB_ACCESS_LIBUSB;
}
