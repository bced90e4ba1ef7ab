#pragma once
// The LPC17xx boot ROM's serial in-system-programming side as the chip
// behaves: autobaud handshake, echo, unlock, sector prepare/erase, RAM
// writes and reads in uuencoded lines with checksums, copy RAM to flash,
// go, and the identification commands; erases and copies take the chip's
// time, and the chip stays synchronised until it is reset. Bytes go in
// through feed(); what the chip sends comes out of takeOutput(). The
// transport (a pseudo-terminal, pacing, the reset line) is main.cpp's
// business.
//
// The simulator has its own uuencoding and protocol code, written from the
// chip's side, so that it and the updater's client check each other.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace isp {

constexpr uint32_t FLASH_SIZE = 512 * 1024;
constexpr int SECTORS = 30;
constexpr uint32_t UNLOCK_CODE = 23130;

// Return codes of the boot ROM.
enum Code : int {
  CMD_SUCCESS = 0,
  INVALID_COMMAND = 1,
  SRC_ADDR_ERROR = 2,
  DST_ADDR_ERROR = 3,
  SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5,
  COUNT_ERROR = 6,
  INVALID_SECTOR = 7,
  SECTOR_NOT_BLANK = 8,
  SECTOR_NOT_PREPARED = 9,
  COMPARE_ERROR = 10,
  BUSY = 11,
  PARAM_ERROR = 12,
  ADDR_ERROR = 13,
  ADDR_NOT_MAPPED = 14,
  CMD_LOCKED = 15,
  INVALID_CODE = 16,
  INVALID_BAUD_RATE = 17,
  INVALID_STOP_BIT = 18,
};

// Start address and size of a flash sector (4 KB sectors 0-15, 32 KB 16-29).
uint32_t sectorStart(int sector);
uint32_t sectorSize(int sector);
// The sector holding a flash address, or -1 past the flash.
int sectorOf(uint32_t address);

// One uuencoded line (no line end) of at most 45 bytes.
std::string uuencode(const uint8_t* data, size_t count);
// Decodes one line; false when it is malformed or longer than `room`.
bool uudecode(const std::string& line, size_t room, std::vector<uint8_t>& out);

struct Faults {
  // Checksums are numbered from 1 over the whole run. Those numbered from
  // resendAt on, resendTimes of them, are refused (W) or sent wrong (R).
  unsigned resendAt = 0;
  unsigned resendTimes = 1;
  // Commands are numbered from 1 over the whole run (the handshake, data
  // lines and checksums are not commands). From the silentAt-th on the chip
  // answers nothing, not even an echo, until the host resets it.
  unsigned silentAt = 0;
  // The wrongCodeAt-th command is not carried out and answers wrongCode.
  unsigned wrongCodeAt = 0;
  int wrongCode = BUSY;
};

struct Identity {
  uint32_t serial[4] = {0x1A2B3C4D, 0x00C0FFEE, 0x5EED0123, 0x89ABCDEF};
  uint32_t partId = 0x26013F37;
  unsigned bootMajor = 4, bootMinor = 1;
};

// How long the chip is busy with flash work, in microseconds: zero for
// both makes a chip that answers at once (for unit tests).
struct Timing {
  uint64_t eraseUsPerSector = 105000;  // sector erase time, the data sheet's maximum
  uint64_t programUsPer256 = 1050;     // programming time of one 256-byte page, its maximum
};

class Chip {
 public:
  Chip(const Identity& identity, const Faults& faults, const Timing& timing);

  // Bytes from the host.
  void feed(const uint8_t* bytes, size_t count);
  // Bytes for the host since the last call.
  std::string takeOutput();

  // A reset: echo on, locked, nothing prepared, any flash work cut short;
  // flash and RAM stay. With the ISP entry pin held low (`ispPin`) the
  // chip always enters its boot ROM's handshake; without it, it starts the
  // user code when sector 0 holds a valid vector table (words 0-7 sum to
  // zero) and enters the handshake only when it does not.
  void reset(bool ispPin);
  // Whether words 0-7 of flash sum to zero, the boot ROM's test for code
  // it may start.
  bool validUserCode() const;

  // The clock, in microseconds since any fixed point: setNow before feed,
  // and tick once tickDue has come, so that flash work takes its time.
  // While the chip is busy it sends nothing and keeps only the first
  // UART_FIFO bytes it receives; the rest are lost.
  static constexpr size_t UART_FIFO = 16;
  void setNow(uint64_t nowUs) { nowUs_ = nowUs; }
  void tick(uint64_t nowUs);
  // When tick() next has something to do, or 0.
  uint64_t tickDue() const { return busy_ ? busyUntil_ : 0; }

  // Called with one line of text for each event worth reporting (handshake,
  // commands and their codes, faults, go).
  void onEvent(std::function<void(const std::string&)> f) { event_ = std::move(f); }
  // Called after every change of the flash.
  void onFlashChange(std::function<void()> f) { flashChanged_ = std::move(f); }

  std::vector<uint8_t>& flash() { return flash_; }
  // Line rate set by the B command (0 until one is given).
  uint32_t baud() const { return baud_; }

 private:
  enum class State { Autobaud, SyncWord, Crystal, Command, WriteData, ReadWait, Running, Silent };

  void byte(uint8_t b);
  // Microseconds of flash work a successful command takes.
  uint64_t workUs(char op, const std::vector<std::string>& args) const;
  void line(const std::string& text);
  void command(const std::string& text);
  int run(char op, const std::vector<std::string>& args);
  void writeLine(const std::string& text);
  void readAnswer(const std::string& text);
  void sendReadBlock();
  void say(const std::string& text) { (busy_ ? held_ : out_) += text; }
  void code(int c) { say(std::to_string(c) + "\r\n"); }
  void event(const std::string& text) {
    if (event_) event_(text);
  }

  uint8_t* ram(uint32_t address, uint32_t count, bool forWrite);
  const uint8_t* memory(uint32_t address, uint32_t count);

  Identity id_;
  Faults faults_;
  Timing timing_;
  State state_ = State::Autobaud;
  bool echo_ = true;
  bool unlocked_ = false;
  bool prepared_[SECTORS] = {};
  uint32_t baud_ = 0;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> localRam_;  // 0x10000000, 32 KB
  std::vector<uint8_t> ahbRam_;    // 0x2007C000, 32 KB
  std::string line_;
  std::string out_;
  unsigned commands_ = 0;
  unsigned checksums_ = 0;

  // The W or R transfer in progress.
  uint32_t xferAddress_ = 0, xferCount_ = 0, xferDone_ = 0;
  std::vector<uint8_t> block_;  // bytes of the current block (W: received; R: sent)
  int blockLines_ = 0;
  bool blockBad_ = false;
  bool expectChecksum_ = false;
  uint32_t readBlock_ = 0;      // R: bytes in the block last sent
  std::string after_;           // what a command sends after its return code

  uint64_t nowUs_ = 0;
  bool busy_ = false;
  uint64_t busyUntil_ = 0;
  std::string held_;        // what the chip sends once its flash work is done
  std::string heldEvent_;   // reported then too
  std::string fifo_;        // bytes received while busy
  size_t lost_ = 0;         // bytes that did not fit in the FIFO

  std::function<void(const std::string&)> event_;
  std::function<void()> flashChanged_;
};

}  // namespace isp
