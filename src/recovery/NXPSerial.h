#pragma once
// Client of the LPC17xx boot ROM's serial in-system-programming protocol:
// ASCII commands ending in "\r\n", decimal return codes, and data carried in
// uuencoded lines with a checksum after every 20 lines.
//
// Every wait for the chip is bounded in time (monotonic clock): each answer
// gets what the chip needs for it (the line time of its bytes, and for an
// erase or a copy the flash work) plus slack for a loaded host, and the
// reader sleeps on the port until input comes. A silent chip ends an
// operation with an error instead of a hang.
//
// A chip stays synchronised until it is reset, so Sync also finds one that
// an earlier run left in command mode, whatever its echo: it sends "?" and,
// when no handshake answers, "\r\nA 1\r\n" (and, when that draws something
// other than a return code, "?" once more). Nothing else goes to a port on
// which no LPC answers.
#include <cstddef>
#include <cstdint>

#include "common/aError.h"
#include "common/aStream.h"

// One row of a flash sector map.
struct NXPSector {
  uint32_t start;
  uint32_t size;
  int32_t number;
};

class NXPSerialClass {
 public:
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz, announced as 14746 kHz
  static constexpr int MAX_BYTES_PER_LINE = 45;
  static constexpr int LINES_PER_CHECKSUM = 20;
  static constexpr int MAX_READ_RETRY = 3;  // failed checksum rounds per transfer
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;  // RAM staging buffer for flash copies
  static constexpr int MAX_ERROR = 20;
  static constexpr uint32_t MAX_COPY_LENGTH = 4096;
  static constexpr int SECTOR_COUNT = 30;
  // The code the boot ROM wants with "U" before it erases or writes flash.
  static constexpr uint32_t UNLOCK_CODE = 23130;
  // The chip's flash work, the maxima of the LPC17xx data sheet's flash
  // characteristics: erasing one sector, and programming one 256-byte page.
  static constexpr uint32_t SECTOR_ERASE_MS = 105;
  static constexpr uint32_t PAGE_PROGRAM_US = 1050;

  static const char* const ERROR_TEXT[MAX_ERROR + 1];
  // 30 sectors and an end row (start 0xFFFFFFFF, size 0, number 30).
  static const NXPSector NXP_LPC17XX_sectors[SECTOR_COUNT + 1];

  NXPSerialClass();
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  aErr Connect(const char* port, uint32_t baud);
  // Talks over a stream made by the caller instead of a serial port, timing
  // answers as for `baud`; the stream is taken over (destroyed by
  // Disconnect). aErrParam for an invalid stream.
  aErr Attach(aStreamRef stream, uint32_t baud);
  aErr Disconnect();

  aErr Sync();
  aErr GetDeviceID();
  aErr GetPartNumber(int64_t* part);
  aErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);
  aErr Unlock();
  aErr SetEcho(bool on);
  aErr SetBaudRate(uint32_t baud);
  aErr Prepare(int32_t first, int32_t last);
  aErr Erase(int32_t first, int32_t last);
  aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
  aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
  aErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
  aErr ExecuteFrom(uint32_t address);

  // Programs one chunk of at most MAX_COPY_LENGTH bytes into flash at
  // `flash` (a multiple of 256): the chunk goes to WRITE_ADDRESS padded with
  // 0xFF up to CopyLength(count), every sector the copy touches is prepared,
  // and the padded length is copied. Padding keeps stale RAM out of flash
  // (flash bits only clear, so stale bytes would spoil whatever is written
  // there next) and lets a count that is not a multiple of 4 through.
  // aErrParam for a count of 0 or above MAX_COPY_LENGTH.
  aErr ProgramChunk(uint32_t flash, const uint8_t* data, uint32_t count);

  bool Connected() const { return stream != nullptr; }
  bool Echo() const { return echo; }
  uint32_t BaudRate() const { return baudRate; }
  const uint32_t* DeviceID() const { return deviceId; }

  // Class-level helpers.
  static int32_t SectorFromAddress(uint32_t address);
  static uint32_t CopyLength(uint32_t count);
  static const char* GetErrorText(const char* line);
  static uint32_t WAIT_TIME_MS(uint32_t count, uint32_t baud);
  static uint32_t sum(const uint8_t* bytes, size_t count);
  // One uuencoded line of at most 45 bytes into `line` (room for 62
  // characters and the terminator); returns its length, or 0 for a count
  // above 45.
  static size_t uuencode(char* line, const uint8_t* data, size_t count);
  // Decodes one line (without its line end); the byte count, or 0 when it
  // does not fit `room` or the line is shorter than its count says.
  static size_t uudecode(uint8_t* out, size_t room, const char* text);

 private:
  aErr readByte(uint8_t* byte);
  // One byte, sleeping on the port until one comes or `deadline` (monotonic
  // ms) passes; aErrNotReady then. `waitMark` is traced for each wait.
  aErr readByteBy(uint8_t* byte, uint64_t deadline, const char* waitMark);
  // Drops input until the line stays quiet for `quietMs` (0: what is
  // already there).
  void DiscardInput(uint32_t quietMs);
  // Milliseconds to allow for an answer: `bytes` at the line rate, the
  // chip's `workMs`, and the host's slack.
  uint32_t AnswerMs(uint32_t bytes, uint32_t workMs) const;
  // The autobaud handshake of a chip fresh from reset.
  aErr Handshake();
  // Finds a chip already in command mode; `heard` tells whether anything
  // answered at all.
  aErr Resume(bool* heard);
  aErr SendCommand(const char* text, uint32_t waitMs);
  aErr Send(const char* text, bool checkEcho);
  aErr GetEcho(const char* expected, size_t n, size_t* matched);
  // Takes the chip's echo of the `len` bytes of `text` just sent (all but its
  // line end); a short echo is logged, not an error.
  void ReadEcho(const char* text, size_t len);
  // One line, within `budgetMs`.
  aErr GetLine(char* buffer, size_t size, size_t* count, uint32_t budgetMs);
  aErr Response(char* buffer, size_t size, size_t* count, const char* expected, size_t n);
  bool CodeOk(const char* line) const;
  aErr Command(const char* text, const char* who, bool logBadCode, uint32_t workMs);
  aErr NumberLine(uint32_t* value);

  aStreamRef stream = nullptr;
  bool echo = true;
  uint32_t baudRate = 0;
  uint32_t deviceId[4] = {0, 0, 0, 0};
};
