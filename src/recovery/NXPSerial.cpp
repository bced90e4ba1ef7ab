/*
 * Drives a chip's serial boot loader with text commands over an aStream: each command is a CR LF
 * line, the chip may echo it, and a return-code line follows. Connect or Attach gives the object a
 * stream, which it owns and destroys in Disconnect. Sync does the handshake or finds a chip
 * already synchronised, and sets the echo flag that every later echo and code read depends on.
 * Commands go out through SendCommand, which first drops stale input, and answers come back
 * through GetLine, with time-outs sized from baudRate by AnswerMs. Write and Read move data as
 * uuencoded lines in checksummed blocks, and ProgramChunk chains a RAM write, Prepare and
 * CopyToFlash.
 */
#include "recovery/NXPSerial.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/aProtocol.h"
#include "platform/aStreamSerial.h"
#include "platform/aTime.h"

// Indexed by the chip's return code; GetErrorText falls back to the entry at MAX_ERROR for a line
// it cannot place in the table.
const char* const NXPSerialClass::ERROR_TEXT[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Start, size and number of each sector: sixteen of 0x1000 bytes, then fourteen of 0x8000; the
// entry numbered 30 ends SectorFromAddress's scan.
const NXPSector NXPSerialClass::NXP_LPC17XX_sectors[NXPSerialClass::SECTOR_COUNT + 1] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};


namespace {

// Every wait for the chip allows what the chip needs (the line time of the
// bytes, and its flash work) plus this much for the host: a loaded host may
// run the reader, or the far side of the line, late.
constexpr uint32_t HOST_SLACK_MS = 2000;
// The handshake's answers get less: no answer to '?' means no LPC in its
// handshake, and the probe for a chip already synchronised follows.
constexpr uint32_t HANDSHAKE_SLACK_MS = 300;
// How long a chip already synchronised may take to answer the probe.
constexpr uint32_t PROBE_MS = 1000;
// Input counts as over once the line stays quiet this long.
constexpr uint32_t QUIET_MS = 50;
// Discarding input ends after this long even if the line never goes quiet.
constexpr uint32_t DISCARD_LIMIT_MS = 2000;
// Room for an answer line: a return code, a number, or a checksum answer.
constexpr uint32_t ANSWER_BYTES = 32;

// "Sending:[48 0D] [H\r]": the bytes in hexadecimal, then as characters.
void trace(const char* prefix, const uint8_t* bytes, size_t count, const char* suffix) {
  // With the trace bit off, nothing is formatted.
  if ((Log::package_bitmask.load() & DEBUG_NXPSerial_SR) == 0) return;
  std::string hex, chars;
  char item[8];
  for (size_t i = 0; i < count; ++i) {
    // Bytes 'H' and '\r' give the hex "48 0D" and the characters "H\r".
    std::snprintf(item, sizeof item, "%s%02X", i ? " " : "", bytes[i]);
    hex += item;
    if (bytes[i] == '\r') chars += "\\r";
    else if (bytes[i] == '\n') chars += "\\n";
    else if (bytes[i] < 0x20 || bytes[i] >= 0x7F) chars += ' ';
    else chars += static_cast<char>(bytes[i]);
  }
  Log::log(DEBUG_NXPSerial_SR, "%s%s] [%s]%s", prefix, hex.c_str(), chars.c_str(), suffix);
}

const uint8_t* bytesOf(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// The only copy lengths CopyToFlash accepts, and the sizes CopyLength rounds up to.
bool validCopyCount(uint32_t count) { return count == 256 || count == 512 || count == 1024 || count == 4096; }

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

// Disconnect destroys the stream, so a stream handed to Attach goes with this object.
NXPSerialClass::~NXPSerialClass() { Disconnect(); }

aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
  // Any earlier stream is destroyed before the new one is made.
  Disconnect();
  // The first rate of the table that is at least the one asked for; 9600
  // for a rate above the table.
  constexpr int32_t last = static_cast<int32_t>(aSERIAL_BAUD_COUNT) - 1;
  int32_t code = 2;
  static_assert(aSERIAL_BAUD_RATES[2] == 9600, "the fallback rate");
  if (baud <= aSERIAL_BAUD_RATES[last]) {
    // The loop stops at the first rate not below the request, never past the last entry, so a rate
    // between two entries rounds up to the higher one.
    for (code = 0; code < last && aSERIAL_BAUD_RATES[code] < baud; ++code) {
    }
  }
  // The rate actually used, from which WAIT_TIME_MS sizes every wait.
  baudRate = aSERIAL_BAUD_RATES[code];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port ? port : "",
           static_cast<int>(code), static_cast<int>(baudRate));
  aErr err = aStream_CreateSerial(port, code, 0, 0, 0, &stream);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port ? port : "", aError_GetErrorText(err));
    // A null stream makes each later call answer aErrConnection.
    stream = nullptr;
  }
  return err;
}

// The stream becomes this object's to destroy; baud is taken as given and only sizes the waits.
aErr NXPSerialClass::Attach(aStreamRef given, uint32_t baud) {
  Disconnect();
  if (!aVALIDSTREAM(given)) return aErrParam;
  stream = given;
  baudRate = baud;
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  if (stream != nullptr) aStream_Destroy(&stream);
  stream = nullptr;
  return aErrNone;
}

// ---------------------------------------------------------------- bytes

aErr NXPSerialClass::readByte(uint8_t* byte) {
  if (stream == nullptr) return aErrConnection;
  return aStream_Read(stream, byte, 1);
}

// Retries while the read reports aErrNotReady, waiting on the stream for the time left; a byte or
// any other error returns at once, and at the deadline the aErrNotReady itself is returned.
aErr NXPSerialClass::readByteBy(uint8_t* byte, uint64_t deadline, const char* waitMark) {
  for (;;) {
    aErr err = readByte(byte);
    if (err != aErrNotReady) return err;
    const uint64_t now = aTime_GetMSTicks();
    // The read comes before the deadline test, so a byte already waiting is taken even with a
    // deadline already past; DiscardInput(0) relies on this.
    if (now >= deadline) return err;
    if (waitMark != nullptr) Log::log(DEBUG_NXPSerial_SR, "%s", waitMark);
    // A stream without a wait operation is polled once a millisecond.
    if (aStream_Wait(stream, deadline - now) == aErrUnimplemented) aTime_MSSleep(1);
  }
}

// Reads until no byte comes within quietMs or DISCARD_LIMIT_MS passes; with quietMs 0 it takes
// only the bytes already waiting.
void NXPSerialClass::DiscardInput(uint32_t quietMs) {
  const uint64_t limit = aTime_GetMSTicks() + DISCARD_LIMIT_MS;
  size_t dropped = 0;
  uint8_t b = 0;
  while (aTime_GetMSTicks() < limit && readByteBy(&b, aTime_GetMSTicks() + quietMs, nullptr) == aErrNone) ++dropped;
  if (dropped > 0) Log::log(DEBUG_NXPSerial_E, "Dropped %d stale bytes\n", static_cast<int>(dropped));
}

// At 9600 baud, 32 bytes and no work: (32 × 9000 + 18000) / 9600 + 1 = 32 ms, plus HOST_SLACK_MS,
// so 2032 ms.
uint32_t NXPSerialClass::AnswerMs(uint32_t bytes, uint32_t workMs) const {
  return WAIT_TIME_MS(bytes, baudRate) + workMs + HOST_SLACK_MS;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t n, size_t* matched) {
  Log::log(DEBUG_NXPSerial_E, "GetEcho([%.*s] %d, ...)\n", static_cast<int>(n), expected, static_cast<int>(n));
  Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
  const uint64_t deadline = aTime_GetMSTicks() + AnswerMs(static_cast<uint32_t>(n), 0);
  size_t got = 0;
  aErr err = aErrNone;
  while (got < n) {
    uint8_t b = 0;
    err = readByteBy(&b, deadline, ".");
    if (err != aErrNone) break;
    // A byte that does not match is dropped without ending the wait, so noise before the echo is
    // passed over; only matches count toward n.
    if (b == static_cast<uint8_t>(expected[got])) {
      Log::log(DEBUG_NXPSerial_E, " %02X", b);
      ++got;
    } else {
      Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", b, static_cast<uint8_t>(expected[got]));
    }
  }
  Log::log(DEBUG_NXPSerial_E, "]\n");
  if (matched != nullptr) *matched = got;
  return err;
}

// Waits for all but the text's last byte; a line feed left behind is passed over by GetLine as a
// leading '\n'.
void NXPSerialClass::ReadEcho(const char* text, size_t len) {
  if (len <= 1) return;
  size_t matched = 0;
  GetEcho(text, len - 1, &matched);
  if (matched < len - 1)
    Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
             static_cast<int>(len));
}

// Unlike SendCommand it drops no input first, so it can be used inside a transfer whose answers
// are still due.
aErr NXPSerialClass::Send(const char* text, bool checkEcho) {
  if (stream == nullptr) return aErrConnection;
  size_t len = std::strlen(text);
  trace("Sending:[", bytesOf(text), len, "\n");
  aErr err = aStream_Write(stream, bytesOf(text), len);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (checkEcho) ReadEcho(text, len);
  return err;
}

aErr NXPSerialClass::SendCommand(const char* text, uint32_t waitMs) {
  if (stream == nullptr) return aErrConnection;
  // Whatever is on the line now answers nothing asked since: a late answer
  // to a command that already failed must not pass for this one's.
  DiscardInput(0);
  size_t len = std::strlen(text);
  trace("Sending:[", bytesOf(text), len, "\n");
  aErr err = aStream_Write(stream, bytesOf(text), len);
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial, "SendCommand() wait for command completion [%d ms]\n", static_cast<int>(waitMs));
    aTime_MSSleep(waitMs);
  }
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  // Echoes are read only while the echo flag is on; otherwise the command's echo would be taken
  // for its answer.
  if (echo) ReadEcho(text, len);
  return err;
}

// Stores bytes until CR LF, a full buffer or the deadline; the count and the text include the CR
// LF, and the result is the last read's, so a timed-out line answers aErrNotReady.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, uint32_t budgetMs) {
  const uint64_t deadline = aTime_GetMSTicks() + budgetMs;
  size_t n = 0;
  bool cr = false, term = false;
  aErr err = aErrNone;
  // n + 1 < size keeps a byte for the terminator.
  while (n + 1 < size && !term) {
    uint8_t b = 0;
    err = readByteBy(&b, deadline, ".");
    if (err != aErrNone) break;
    if (b == '\n' && n == 0) {  // the rest of an echo or of the line before
      Log::log(DEBUG_NXPSerial_SR, ",");
      continue;
    }
    buffer[n++] = static_cast<char>(b);
    // Only a CR followed at once by LF ends the line; any other byte between them clears the CR.
    if (b == '\r') cr = true;
    else if (b == '\n' && cr) term = true;
    else cr = false;
  }
  if (size > 0) buffer[n] = '\0';
  if (count != nullptr) *count = n;
  trace("GetLine() Received: [", bytesOf(buffer), n, "");
  Log::log(DEBUG_NXPSerial_SR, " %d %s [%s]\n", static_cast<int>(n), term ? "term" : "non-term",
           aError_GetErrorText(err));
  return err;
}

// Reads at most n bytes (size - 1 without expected text), taking them as they come; a mismatch
// with expected is only logged and the byte still stored.
aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected, size_t n) {
  // With size 0 there would be no room for the terminator.
  if (size == 0) return aErrParam;
  size_t limit = expected != nullptr ? n : size - 1;
  if (limit > size - 1) limit = size - 1;
  // For the 14-byte sync reply at 9600 baud: (14 × 9000 + 18000) / 9600 + 1 = 16 ms, plus 20, so
  // 36 ms, and the deadline is 336 ms away.
  uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(n), baudRate) + 20;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(n),
           static_cast<int>(baudRate), static_cast<int>(wait));
  // The whole answer is due within `wait`; it is taken as it arrives rather
  // than after a fixed sleep, with slack for a late host.
  const uint64_t deadline = aTime_GetMSTicks() + wait + HANDSHAKE_SLACK_MS;
  size_t stored = 0, received = 0;
  bool cr = false, term = false;
  aErr err = aErrNone;
  while (stored < limit && !term) {
    uint8_t b = 0;
    err = readByteBy(&b, deadline, nullptr);
    if (err != aErrNone) break;
    ++received;
    // Only the very first byte received is checked here, so a line end left from before is dropped
    // once.
    if (received == 1 && (b == '\n' || b == '\r')) {
      Log::log(DEBUG_NXPSerial_E, b == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
      continue;
    }
    // Zero bytes among the first three received are dropped, whatever their place.
    if (b == 0 && received <= 3) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      continue;
    }
    if (expected != nullptr && stored < n && static_cast<uint8_t>(expected[stored]) != b)
      Log::log(DEBUG_NXPSerial_E,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
               static_cast<int>(stored), b, b >= 0x20 && b < 0x7F ? b : ' ', expected[stored],
               static_cast<uint8_t>(expected[stored]));
    buffer[stored++] = static_cast<char>(b);
    if (b == '\r') cr = true;
    else if (b == '\n' && cr) term = true;
    else cr = false;
  }
  // stored never exceeds size - 1, so the terminator fits.
  buffer[stored] = '\0';
  if (count != nullptr) *count = stored;
  trace("Response: [", bytesOf(buffer), stored, "\n");
  return err;
}

// ---------------------------------------------------------------- commands

bool NXPSerialClass::CodeOk(const char* line) const {
  size_t len = std::strlen(line);
  if (echo && len >= 3) return line[len - 3] == '0';
  return line[0] == '0';
}

// Sends a command and checks the return-code line, which comes once the
// chip's `workMs` of flash work is done.
aErr NXPSerialClass::Command(const char* text, const char* who, bool logBadCode, uint32_t workMs) {
  aErr err = SendCommand(text, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "%sError Sending command [%.*s] [%s]\n", who, static_cast<int>(std::strlen(text)) - 2,
             text, aError_GetErrorText(err));
    return err;
  }
  char line[ANSWER_BYTES];
  size_t n = 0;
  // The line's budget covers 32 bytes of line time, the chip's flash work and the host slack.
  err = GetLine(line, sizeof line, &n, AnswerMs(ANSWER_BYTES, workMs));
  // An empty line is a time-out whether the read timed out or ended without error; other stream
  // errors pass through.
  if (n == 0) {
    Log::log(DEBUG_NXPSerial, "%sNo response to [%.*s] [%s]\n", who, static_cast<int>(std::strlen(text)) - 2, text,
             aError_GetErrorText(err));
    return err == aErrNotReady ? aErrTimeout : (err == aErrNone ? aErrTimeout : err);
  }
  // Any refused command becomes aErrParam; the chip's reason is only logged.
  if (!CodeOk(line)) {
    if (logBadCode) Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", who, GetErrorText(line));
    return aErrParam;
  }
  return aErrNone;
}

// One line holding a number, read with automatic base.
aErr NXPSerialClass::NumberLine(uint32_t* value) {
  char line[ANSWER_BYTES];
  size_t n = 0;
  aErr err = GetLine(line, sizeof line, &n, AnswerMs(ANSWER_BYTES, 0));
  // A line without its line feed is a time-out if the read failed, or a parse error if it filled
  // the buffer.
  if (n == 0 || line[n - 1] != '\n') return err == aErrNone ? aErrParse : aErrTimeout;
  char* end = nullptr;
  // Base 0 reads "0x10" as hex, "010" as octal and "16" as decimal; the result is cut to 32 bits.
  unsigned long v = std::strtoul(line, &end, 0);
  if (end == line) {
    Log::log(DEBUG_NXPSerial, "Expected a number, got [%.*s]\n", static_cast<int>(n) - 2, line);
    return aErrParse;
  }
  *value = static_cast<uint32_t>(v);
  return aErrNone;
}

aErr NXPSerialClass::Sync() {
  aErr err = Handshake();
  if (err == aErrNone) return err;
  bool heard = false;
  if (Resume(&heard) == aErrNone) return aErrNone;
  // Something answered but not as a synchronised chip: it may have been
  // part-way through the handshake, which the probe's line end cut short.
  if (!heard) return err;
  // Any answer to the probe is dropped before the second handshake, so it is not read as the sync
  // reply.
  DiscardInput(QUIET_MS);
  return Handshake();
}

// Sends '?', expects "Synchronized\r\n", sends it back, then the crystal line; the chip's echo of
// each is read before its "OK". Most mismatches are only logged; only a wrong final OK fails with
// aErrParse.
aErr NXPSerialClass::Handshake() {
  static const char SYNC[] = "Synchronized\r\n";
  char buf[64];
  size_t n = 0;
  aErr err = Send("?", false);
  if (err != aErrNone) return err;
  err = Response(buf, sizeof buf, &n, SYNC, 14);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             aError_GetErrorText(err), buf);
    return err;
  }
  // A wrong sync reply is logged and the handshake goes on.
  if (std::strncmp(buf, SYNC, 14) != 0) Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buf);

  if ((err = Send(SYNC, false)) != aErrNone) return err;
  Response(buf, sizeof buf, &n, SYNC, 13);  // the echo, up to its line feed
  // Cleared so the "OK" test below cannot see the echo's leftovers.
  std::memset(buf, 0, sizeof buf);
  // This read's error is overwritten below, so only the crystal step decides the result.
  err = Response(buf, sizeof buf, &n, "OK\r\n", 4);
  if (std::strncmp(buf, "OK", 2) != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buf, "OK\r\n");

  char crystal[16];
  // CRYSTAL_DEFAULT × 1000, rounded: a value of 12.0 sends "12000\r\n".
  std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(std::lround(CRYSTAL_DEFAULT * 1000.0f)));
  if ((err = Send(crystal, false)) != aErrNone) return err;
  // The echo is read up to but not including its line feed.
  Response(buf, sizeof buf, &n, crystal, std::strlen(crystal) - 1);
  err = Response(buf, sizeof buf, &n, "OK\r\n", 4);
  if (err == aErrNone && std::strncmp(buf, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buf, "OK\r\n");
    return aErrParse;
  }
  // The chip echoed each line above, so the flag follows on success.
  if (err == aErrNone) echo = true;
  return err;
}

// Sets heard on any non-empty line; only an exact "0\r\n" within PROBE_MS counts as a synchronised
// chip.
aErr NXPSerialClass::Resume(bool* heard) {
  Log::log(DEBUG_NXPSerial, "No handshake: probing for a chip already synchronised\n");
  // The line end finishes the command line the '?' began (or one an
  // interrupted run left), which the chip refuses; "A 1" then answers
  // CMD_SUCCESS whatever the echo was, and turns the echo on.
  aErr err = Send("\r\nA 1\r\n", false);
  if (err != aErrNone) return err;
  const uint64_t deadline = aTime_GetMSTicks() + PROBE_MS;
  char line[ANSWER_BYTES];
  size_t n = 0;
  for (uint64_t now = aTime_GetMSTicks(); now < deadline; now = aTime_GetMSTicks()) {
    // Each line gets the time left; an empty line means nothing more came before the deadline.
    GetLine(line, sizeof line, &n, static_cast<uint32_t>(deadline - now));
    if (n == 0) break;
    *heard = true;
    // Echoed lines and the refusal of the line before are passed over.
    if (std::strcmp(line, "0\r\n") == 0) {
      echo = true;
      // A late answer of the interrupted run would pair with the next command.
      DiscardInput(QUIET_MS);
      Log::log(DEBUG_NXPSerial, "The chip was synchronised already; echo on\n");
      return aErrNone;
    }
  }
  return aErrTimeout;
}

aErr NXPSerialClass::GetDeviceID() {
  // After the return code come four number lines, stored in deviceId in order.
  aErr err = Command("N\r\n", "GetDeviceID() ", true, 0);
  if (err != aErrNone) return err;
  for (int i = 0; i < 4; ++i) {
    if ((err = NumberLine(&deviceId[i])) != aErrNone) {
      Log::log(DEBUG_NXPSerial, "GetDeviceID() word %d missing [%s]\n", i, aError_GetErrorText(err));
      return err;
    }
  }
  Log::log(DEBUG_NXPSerial, "Device serial number: %08X %08X %08X %08X\n", deviceId[0], deviceId[1], deviceId[2],
           deviceId[3]);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t* part) {
  if (part == nullptr) return aErrParam;
  aErr err = Command("J\r\n", "GetPartNumber() ", true, 0);
  if (err != aErrNone) return err;
  uint32_t v = 0;
  if ((err = NumberLine(&v)) != aErrNone) return err;
  *part = v;
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor) {
  if (major == nullptr || minor == nullptr) return aErrParam;
  aErr err = Command("K\r\n", "GetBootLoaderVersion() ", true, 0);
  if (err != aErrNone) return err;
  uint32_t a = 0, b = 0;
  // Major comes first, then minor, each cut to 8 bits.
  if ((err = NumberLine(&a)) != aErrNone || (err = NumberLine(&b)) != aErrNone) return err;
  *major = static_cast<uint8_t>(a);
  *minor = static_cast<uint8_t>(b);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
  return aErrNone;
}

aErr NXPSerialClass::Unlock() {
  char cmd[32];
  std::snprintf(cmd, sizeof cmd, "U %u\r\n", UNLOCK_CODE);
  return Command(cmd, "Unlock() ", true, 0);
}

// The flag changes only after the answer, so this command's own echo is read with the old setting.
aErr NXPSerialClass::SetEcho(bool on) {
  char cmd[16];
  std::snprintf(cmd, sizeof cmd, "A %d\r\n", on ? 1 : 0);
  aErr err = Command(cmd, "SetEcho() ", true, 0);
  if (err == aErrNone) echo = on;
  return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t baud) {
  char cmd[32];
  // Neither the host stream's rate nor baudRate changes here, so later waits still use the old
  // rate.
  std::snprintf(cmd, sizeof cmd, "B %u %d\r\n", baud, 1);
  return Command(cmd, "SetBaudRate() ", true, 0);
}

aErr NXPSerialClass::Prepare(int32_t first, int32_t last) {
  if (last < first) return aErrParam;
  char cmd[32];
  std::snprintf(cmd, sizeof cmd, "P %d %d\r\n", first, last);
  return Command(cmd, "", true, 0);
}

aErr NXPSerialClass::Erase(int32_t first, int32_t last) {
  if (last < first) return aErrParam;
  char cmd[32];
  std::snprintf(cmd, sizeof cmd, "E %d %d\r\n", first, last);
  // Erase work grows with the sector count: sectors 16 to 17 allow 2 × SECTOR_ERASE_MS.
  return Command(cmd, "", true, static_cast<uint32_t>(last - first + 1) * SECTOR_ERASE_MS);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
  // The flash address must be a multiple of 256 and the count one of the four copy sizes.
  if (flash % 256 != 0 || !validCopyCount(count)) return aErrParam;
  char cmd[48];
  std::snprintf(cmd, sizeof cmd, "C %u %u %u\r\n", flash, ram, count);
  // Pages of 256 bytes times PAGE_PROGRAM_US, rounded up to whole ms: 4096 bytes allow 16 ×
  // PAGE_PROGRAM_US µs.
  const uint32_t workMs = static_cast<uint32_t>((uint64_t{count} / 256 * PAGE_PROGRAM_US + 999) / 1000);
  return Command(cmd, "", true, workMs);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  char cmd[32];
  std::snprintf(cmd, sizeof cmd, "G %u T\r\n", address);
  // No return code is read: only the echo, when the echo flag is on.
  return SendCommand(cmd, 0);
}

// After the return code, data goes in blocks of at most LINES_PER_CHECKSUM lines, each block
// followed by its byte sum; "OK" moves on, "RESEND" sends the same block again, anything else ends
// with aErrIO.
aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
  if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
  char cmd[48];
  std::snprintf(cmd, sizeof cmd, "W %u %u\r\n", address, count);
  aErr err = SendCommand(cmd, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", "W", aError_GetErrorText(err));
    return err;
  }
  // Holds the answer lines and each uuencoded line with its CR LF and terminator.
  char line[80];
  size_t n = 0;
  GetLine(line, sizeof line, &n, AnswerMs(ANSWER_BYTES, 0));
  if (n == 0) {
    Log::log(DEBUG_NXPSerial, "Write() no response to the command\n");
    return aErrTimeout;
  }
  if (!CodeOk(line)) {
    Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", GetErrorText(line));
    return aErrParam;
  }

  // Counted over the whole transfer, not per block.
  int failures = 0;
  uint32_t blockStart = 0;
  while (blockStart < count) {
    uint32_t pos = blockStart;
    uint32_t wire = 0;  // bytes of the block on the line, which the chip reads before it answers
    for (int lines = 0; lines < LINES_PER_CHECKSUM && pos < count; ++lines) {
      // The last line of the transfer may be shorter than MAX_BYTES_PER_LINE.
      uint32_t chunk = count - pos < MAX_BYTES_PER_LINE ? count - pos : MAX_BYTES_PER_LINE;
      size_t len = uuencode(line, data + pos, chunk);
      line[len++] = '\r';
      line[len++] = '\n';
      line[len] = '\0';
      if ((err = Send(line, echo)) != aErrNone) return err;
      pos += chunk;
      // The encoded length with CR LF, the bytes the chip must read before it can answer the
      // checksum.
      wire += static_cast<uint32_t>(len);
    }
    // The sum is over the raw bytes of the block, not the encoded text: bytes 01 02 03 04 send
    // "10\r\n".
    uint32_t s = sum(data + blockStart, pos - blockStart);
    Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%u)\n", s, s);
    char sumLine[24];
    std::snprintf(sumLine, sizeof sumLine, "%u\r\n", s);
    if ((err = Send(sumLine, echo)) != aErrNone) return err;
    uint64_t started = aTime_GetMSTicks();
    // The chip answers only after reading the whole block, so its line time counts too.
    GetLine(line, sizeof line, &n, AnswerMs(wire + static_cast<uint32_t>(std::strlen(sumLine)) + ANSWER_BYTES, 0));
    Log::log(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n",
             static_cast<int>(aTime_GetMSTicks() - started));
    // The sum line's echo was read by Send, and its line feed is passed over by GetLine.
    if (std::strcmp(line, "OK\r\n") == 0) {
      blockStart = pos;
      Log::log(DEBUG_NXPSerial, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", pos, count,
               100.0 * pos / count);
    } else if (std::strcmp(line, "RESEND\r\n") == 0) {
      if (++failures >= MAX_READ_RETRY) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return aErrTimeout;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
      return aErrIO;
    }
  }
  return aErrNone;
}

// Receives lines of uuencoded data and, after each block, a checksum line; a match answers "OK"
// and moves on, a mismatch answers "RESEND" and reads the same block again, at most MAX_READ_RETRY
// times in all.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
  if (count == 0 || count % 4 != 0 || buffer == nullptr) return aErrParam;
  char cmd[48];
  std::snprintf(cmd, sizeof cmd, "R %u %u\r\n", address, count);
  aErr err = Command(cmd, "Read() ", true, 0);
  if (err != aErrNone) return err;

  int failures = 0;
  uint32_t blockStart = 0;
  char line[80];
  size_t n = 0;
  while (blockStart < count) {
    uint32_t pos = blockStart;
    for (int lines = 0; lines < LINES_PER_CHECKSUM && pos < count; ++lines) {
      // Each line may take the line time of the 80-byte buffer.
      err = GetLine(line, sizeof line, &n, AnswerMs(sizeof line, 0));
      if (n < 2 || line[n - 1] != '\n' || line[n - 2] != '\r') {
        Log::log(DEBUG_NXPSerial, "Read() incomplete data line [%s]\n", line);
        return err == aErrNone ? aErrParse : aErrTimeout;
      }
      // CR LF is cut off before decoding.
      line[n - 2] = '\0';
      // The room left bounds the decode, so a line claiming more bytes than remain gives 0 and a
      // parse error.
      size_t got = uudecode(buffer + pos, count - pos, line);
      if (got == 0) {
        Log::log(DEBUG_NXPSerial, "Read() bad data line [%s]\n", line);
        return aErrParse;
      }
      pos += static_cast<uint32_t>(got);
    }
    uint32_t expected = 0;
    if ((err = NumberLine(&expected)) != aErrNone) {
      Log::log(DEBUG_NXPSerial, "Read() no checksum [%s]\n", aError_GetErrorText(err));
      return err;
    }
    // Compared with the sum of the bytes this block decoded.
    if (expected == sum(buffer + blockStart, pos - blockStart)) {
      if ((err = Send("OK\r\n", echo)) != aErrNone) return err;
      blockStart = pos;
      Log::log(DEBUG_NXPSerial, "valid receipt of %u of %u (%.0f%%) bytes\n", pos, count, 100.0 * pos / count);
    } else {
      if (++failures >= MAX_READ_RETRY) {
        Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
        return aErrTimeout;
      }
      // The block's bytes are decoded again from blockStart.
      if ((err = Send("RESEND\r\n", echo)) != aErrNone) return err;
    }
  }
  return aErrNone;
}

// Pads the chunk with 0xFF to a copy size, writes it to RAM at WRITE_ADDRESS, prepares the sectors
// the copy covers and copies it to flash.
aErr NXPSerialClass::ProgramChunk(uint32_t flash, const uint8_t* data, uint32_t count) {
  if (count == 0 || count > MAX_COPY_LENGTH || data == nullptr) return aErrParam;
  // 300 bytes become 512; at flash 0x10000 the copy ends at 0x101FF, so only sector 16 is
  // prepared.
  const uint32_t length = CopyLength(count);
  std::vector<uint8_t> padded(length, 0xFF);
  std::memcpy(padded.data(), data, count);
  aErr err = Write(WRITE_ADDRESS, length, padded.data());
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "\t Write to RAM failed\n");
    return err;
  }
  const int32_t first = SectorFromAddress(flash);
  const int32_t last = SectorFromAddress(flash + length - 1);
  Log::log(DEBUG_NXPSerial, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
  if ((err = Prepare(first, last)) != aErrNone) {
    Log::log(DEBUG_NXPSerial, "\t Prepare failed\n");
    return err;
  }
  Log::log(DEBUG_NXPSerial, "\t Copy %u bytes from %08X to %08X\n", length, WRITE_ADDRESS, flash);
  if ((err = CopyToFlash(flash, WRITE_ADDRESS, length)) != aErrNone) {
    Log::log(DEBUG_NXPSerial, "\t Transfer to flash failed\n");
    return err;
  }
  return aErrNone;
}

// ---------------------------------------------------------------- helpers

int32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  // A linear scan; an address in no sector, such as 0x80000, gives the number of the entry that
  // ends the table.
  const NXPSector* s = NXP_LPC17XX_sectors;
  for (; s->number < SECTOR_COUNT; ++s)
    if (s->start <= address && address - s->start < s->size) break;
  return s->number;
}

// Rounds up to the next copy size: 300 gives 512. A count above 4096 comes back unchanged, which
// CopyToFlash refuses.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
  if (count <= 256) return 256;
  if (count <= 512) return 512;
  if (count <= 1024) return 1024;
  if (count <= 4096) return 4096;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
  return count;
}

// The line's leading number picks the text: "9\r\n" gives SECTOR_NOT_BLANK.
const char* NXPSerialClass::GetErrorText(const char* line) {
  if (line == nullptr) return ERROR_TEXT[MAX_ERROR];
  char* end = nullptr;
  long code = std::strtol(line, &end, 0);
  // An unparsed line or a code outside 0 to MAX_ERROR gives the last entry.
  if (end == line || code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[code];
}

// Nine bit times per byte, plus two bytes' time and 1 ms; baud 0 gives 1 ms.
uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t count, uint32_t baud) {
  if (baud == 0) return 1;
  // At 115200 baud, 32 bytes give (288000 + 18000) / 115200 + 1 = 3 ms.
  return static_cast<uint32_t>((static_cast<uint64_t>(count) * 9000 + 18000) / baud + 1);
}

// A plain byte sum, wrapping at 2^32.
uint32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
  uint32_t s = 0;
  for (size_t i = 0; i < count; ++i) s += bytes[i];
  return s;
}

namespace {
// Zero becomes '`' instead of a space, so an encoded line holds no spaces.
char uuChar(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }
}  // namespace

// The first character holds the byte count and each 3 bytes become 4 characters, a short tail
// padded with zeros: 00 00 00 gives "#````". A count above MAX_BYTES_PER_LINE gives an empty line
// and 0.
size_t NXPSerialClass::uuencode(char* line, const uint8_t* data, size_t count) {
  if (count > static_cast<size_t>(MAX_BYTES_PER_LINE)) {
    line[0] = '\0';
    return 0;
  }
  size_t n = 0;
  // Count 4 gives 1 + 8 = 9 characters.
  line[n++] = uuChar(static_cast<unsigned>(count));
  for (size_t i = 0; i < count; i += 3) {
    unsigned b0 = data[i];
    unsigned b1 = i + 1 < count ? data[i + 1] : 0;
    unsigned b2 = i + 2 < count ? data[i + 2] : 0;
    line[n++] = uuChar(b0 >> 2);
    line[n++] = uuChar(((b0 & 0x03) << 4) | (b1 >> 4));
    line[n++] = uuChar(((b1 & 0x0F) << 2) | (b2 >> 6));
    line[n++] = uuChar(b2 & 0x3F);
  }
  line[n] = '\0';
  return n;
}

// Decodes one line written as uuencode writes it; returns the bytes stored, or 0 for an empty
// text, a count of 0, a count above room or too few characters.
size_t NXPSerialClass::uudecode(uint8_t* out, size_t room, const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  // The mask makes '`' decode as 0, so a line of count 0 is refused.
  size_t count = static_cast<size_t>((static_cast<unsigned char>(text[0]) - 32) & 0x3F);
  if (count == 0 || count > room) return 0;
  size_t len = std::strlen(text);
  // text[0] is not the terminator here, so len - 1 cannot wrap; "#````" has 4 characters after its
  // count, enough for 3 bytes.
  if (len - 1 < (count + 2) / 3 * 4) {
    Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
    return 0;
  }
  auto v = [&](size_t i) { return static_cast<unsigned>((static_cast<unsigned char>(text[i]) - 32) & 0x3F); };
  size_t got = 0;
  for (size_t g = 1; got < count; g += 4) {
    unsigned c0 = v(g), c1 = v(g + 1), c2 = v(g + 2), c3 = v(g + 3);
    uint8_t bytes[3] = {static_cast<uint8_t>((c0 << 2) | (c1 >> 4)), static_cast<uint8_t>((c1 << 4) | (c2 >> 2)),
                        static_cast<uint8_t>((c2 << 6) | c3)};
    // The last group may carry padding bytes; only count bytes are stored.
    for (int k = 0; k < 3 && got < count; ++k) out[got++] = bytes[k];
  }
  return got;
}
