#pragma once
// The one set-up of a serial port (a POSIX terminal) that every serial user
// shares: the module link's serial stream, the LPC ISP client (through that
// stream) and the i.MX serial download port.
#include <cstdint>

#include "common/aError.h"

// Puts the terminal open on `fd` in raw mode: `baud` in both directions (one
// of aSERIAL_BAUD_RATES), eight data bits (seven with charSize 1), even
// parity when `parity` is non-zero, two stop bits with stopBits 1 (else one),
// receiver on, modem control lines and breaks ignored, no input, output or
// local processing, and reads that never wait (VMIN = VTIME = 0). Then
// discards what arrived before (not what was sent: that is the far end's).
// The other settings start from the terminal's present ones.
//
// aErrParam for a rate outside the list, charSize or stopBits above 1, or a
// negative fd; aErrIO when the terminal refuses (errno says why; a
// descriptor that is not a terminal fails with ENOTTY).
aErr aSerialPort_SetRaw(int fd, uint32_t baud, uint8_t parity, uint8_t charSize, uint8_t stopBits);
