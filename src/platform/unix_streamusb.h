#pragma once
// A module attached by USB as a stream, opened by its serial number: through
// the kernel driver's node "/dev/tessarion.%08X" when it exists, otherwise
// through libusb (the module's vendor interface, found by the serial string).
//
// get hands out the bytes of one IN transfer one by one; with none left it
// makes a new transfer, which waits up to 1 s (libusb) or answers at once
// (kernel node). The stream's wait (aStream_Wait) sleeps until input comes
// or the time-out passes, so a reader need not poll.
#include <cstdint>

#include "common/aError.h"
#include "common/aStream.h"

#define aUSBSTREAM_CHECK ((uint16_t)0xDEAD)

// aErrParam (no out address, serial number 0), aErrMemory, aErrResource (no
// device record: no libusb), or the open's error (tsusb_driver.h: aErrNotFound,
// aErrBusy, aErrPermission, aErrConfiguration, ...). *stream is null on failure.
aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream);

// True for a live USB stream reached through libusb. Its writes are bounded
// (a write gives up after ten failed transfers of 50 ms), so a sender may
// write to it itself; the kernel node's writes wait for room far longer.
bool aStream_IsLibusbUSB(aStreamRef stream);
