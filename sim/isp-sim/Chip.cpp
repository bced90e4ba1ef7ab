/*
 * Simulates a microcontroller boot ROM's serial programming protocol over a byte stream: the '?'
 * autobaud handshake, the "Synchronized" and crystal lines, then one-letter text commands. Bytes
 * enter through feed, byte() echoes them and builds lines, line() dispatches on state_, and
 * command() parses, runs and answers through code() and say(), with takeOutput handing the text to
 * the host. Erase and copy change flash at once but keep the chip busy until tick passes
 * busyUntil_, and bytes arriving meanwhile wait in fifo_. RAM writes and reads travel as uuencoded
 * lines with a decimal checksum per block, and faults_ can silence the chip, replace a result code
 * or force resends.
 */
#include "Chip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace isp {

namespace {

// Base addresses of the two 32 KiB RAM windows that ram() maps onto localRam_ and ahbRam_.
constexpr uint32_t LOCAL_RAM = 0x10000000;
constexpr uint32_t AHB_RAM = 0x2007C000;
constexpr uint32_t RAM_SIZE = 32 * 1024;
// The boot ROM keeps its own variables in the first 512 bytes of local RAM;
// the host may not write there.
constexpr uint32_t ROM_RESERVED = 0x200;
// A block's checksum follows after 20 data lines or at the end of the transfer, so one block
// carries at most 20 * 45 = 900 bytes; bytes past MAX_LINE are dropped, but the line still ends at
// its '\n'.
constexpr int LINES_PER_CHECKSUM = 20;
constexpr size_t BYTES_PER_LINE = 45;
constexpr size_t MAX_LINE = 256;

// Compares offsets instead of adding, so nothing wraps: address 0xFFFFFFFC with count 8 against
// start 0 fails, where address + count would wrap to 4 and pass.
bool inside(uint32_t address, uint32_t count, uint32_t start, uint32_t size) {
  return address >= start && count <= size && address - start <= size - count;
}

// Decimal only: no sign, no hex, at most 10 digits, so stoull cannot throw, and "4294967296" is
// refused by the bound check.
bool number(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::stoull(text);
  if (v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Plain byte sum modulo 2^32, the checksum both transfer directions use.
uint32_t sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  while (n--) s += *p++;
  return s;
}

// enc writes 0 as '`' rather than a space; dec masks to six bits, so both ' ' and '`' decode to 0,
// and enc(45) is 'M'.
char enc(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }
unsigned dec(char c) { return static_cast<unsigned>((static_cast<unsigned char>(c) - 32) & 0x3F); }

}  // namespace

// Sixteen 4 KiB sectors, then 32 KiB ones: sector 16 starts at 0x10000 and sector 17 at 0x18000.
uint32_t sectorStart(int sector) {
  return sector < 16 ? static_cast<uint32_t>(sector) * 0x1000 : 0x10000 + static_cast<uint32_t>(sector - 16) * 0x8000;
}
uint32_t sectorSize(int sector) { return sector < 16 ? 0x1000 : 0x8000; }
// Inverse of sectorStart: 0x12345 lies in sector 16; -1 past the flash.
int sectorOf(uint32_t address) {
  if (address >= FLASH_SIZE) return -1;
  if (address < 0x10000) return static_cast<int>(address / 0x1000);
  return 16 + static_cast<int>((address - 0x10000) / 0x8000);
}

// The length character comes first, then four characters per three bytes, the last group padded
// with zeros: 4 bytes give '$' and 8 characters.
std::string uuencode(const uint8_t* data, size_t count) {
  std::string s;
  s += enc(static_cast<unsigned>(count));
  for (size_t i = 0; i < count; i += 3) {
    unsigned b0 = data[i], b1 = i + 1 < count ? data[i + 1] : 0, b2 = i + 2 < count ? data[i + 2] : 0;
    unsigned word = (b0 << 16) | (b1 << 8) | b2;
    for (int shift = 18; shift >= 0; shift -= 6) s += enc((word >> shift) & 0x3F);
  }
  return s;
}

// Refuses a count of 0, above 45 or above room, so a line can never carry more than the transfer
// still needs. The length must be exactly 1 + 4 * groups, and padding bytes of the last group are
// dropped; out is used only on true.
bool uudecode(const std::string& line, size_t room, std::vector<uint8_t>& out) {
  out.clear();
  if (line.empty()) return false;
  size_t count = dec(line[0]);
  if (count == 0 || count > BYTES_PER_LINE || count > room) return false;
  size_t groups = (count + 2) / 3;
  if (line.size() != 1 + groups * 4) return false;
  for (size_t g = 0; g < groups; ++g) {
    unsigned word = 0;
    for (int k = 0; k < 4; ++k) {
      char c = line[1 + g * 4 + k];
      if (c < 0x20 || c > 0x60) return false;
      word = (word << 6) | dec(c);
    }
    for (int k = 2; k >= 0 && out.size() < count; --k) out.push_back(static_cast<uint8_t>(word >> (8 * k)));
  }
  return true;
}

Chip::Chip(const Identity& identity, const Faults& faults, const Timing& timing)
    : id_(identity), faults_(faults), timing_(timing), flash_(FLASH_SIZE, 0xFF), localRam_(RAM_SIZE), ahbRam_(RAM_SIZE) {
  // RAM holds whatever it held at power-on: not zeros, not erased flash.
  uint32_t x = 0x2545F491;
  // A fixed-seed xorshift, local RAM first, then AHB RAM, so every Chip starts with the same
  // contents and runs repeat.
  for (auto* r : {&localRam_, &ahbRam_})
    for (auto& b : *r) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
}

// Clears protocol state, pending flash work and queued bytes, but keeps flash, RAM, baud_ and the
// commands_ and checksums_ counters, so fault positions keep counting across resets.
void Chip::reset(bool ispPin) {
  state_ = State::Autobaud;
  echo_ = true;
  unlocked_ = false;
  std::memset(prepared_, 0, sizeof prepared_);
  line_.clear();
  block_.clear();
  blockLines_ = 0;
  blockBad_ = false;
  expectChecksum_ = false;
  busy_ = false;
  held_.clear();
  heldEvent_.clear();
  fifo_.clear();
  lost_ = 0;
  out_.clear();
  // A low ISP pin forces the handshake even over valid user code.
  if (!ispPin && validUserCode()) {
    state_ = State::Running;
    event("reset: valid user code, it runs");
  } else {
    event(ispPin ? "reset: ISP pin low, boot ROM handshake" : "reset: no valid user code, boot ROM handshake");
  }
}

// Valid when the first eight words sum to zero modulo 2^32; erased flash sums to 0xFFFFFFF8, so a
// blank chip enters the handshake.
bool Chip::validUserCode() const {
  uint32_t total = 0;
  for (int i = 0; i < 8; ++i) {
    uint32_t word;
    std::memcpy(&word, flash_.data() + 4 * i, 4);
    total += word;
  }
  return total == 0;
}

// Swapping empties out_, so each call returns only the text produced since the last one.
std::string Chip::takeOutput() {
  std::string s;
  s.swap(out_);
  return s;
}

// A byte that starts flash work makes the rest of the same call queue; once UART_FIFO bytes wait,
// later ones are only counted in lost_.
void Chip::feed(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!busy_) {
      byte(bytes[i]);
    } else if (fifo_.size() < UART_FIFO) {
      fifo_ += static_cast<char>(bytes[i]);
    } else {
      ++lost_;
    }
  }
}

// Still busy until nowUs reaches busyUntil_.
void Chip::tick(uint64_t nowUs) {
  if (!busy_ || nowUs < busyUntil_) return;
  busy_ = false;
  out_ += held_;
  held_.clear();
  if (!heldEvent_.empty()) event(heldEvent_);
  heldEvent_.clear();
  if (lost_ > 0) event("overrun: " + std::to_string(lost_) + " bytes lost while busy");
  lost_ = 0;
  // What waited in the FIFO is read now; it may start more flash work.
  std::string waiting;
  waiting.swap(fifo_);
  // The clock is set before the queued bytes are replayed, so flash work they start is timed from
  // now and may queue the rest again.
  setNow(nowUs);
  feed(reinterpret_cast<const uint8_t*>(waiting.data()), waiting.size());
}

void Chip::byte(uint8_t b) {
  switch (state_) {
    // Until the handshake, every byte but '?' is ignored and nothing is echoed.
    case State::Autobaud:
      if (b == '?') {
        say("Synchronized\r\n");
        state_ = State::SyncWord;
        line_.clear();
        event("sync");
      }
      return;
    case State::Running:
    case State::Silent:
      // The user code runs, or the chip hangs: nothing answers until a reset.
      return;
    default:
      // A '?' after the handshake is no handshake: it is taken like any
      // other byte of a command or data line.
      break;
  }
  // The echo goes out before the line is handled, so the host sees its own line before the answer.
  if (echo_) out_ += static_cast<char>(b);
  if (b == '\n') {
    std::string text = line_;
    line_.clear();
    // Accepts both "\n" and "\r\n" endings.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    line(text);
  } else if (line_.size() < MAX_LINE) {
    line_ += static_cast<char>(b);
  }
}

void Chip::line(const std::string& text) {
  switch (state_) {
    case State::SyncWord:
      // Any other line sends the host back to autobaud and a fresh '?'.
      if (text == "Synchronized") {
        say("OK\r\n");
        state_ = State::Crystal;
      } else {
        event("sync refused [" + text + "]");
        state_ = State::Autobaud;
      }
      break;
    case State::Crystal: {
      uint32_t khz = 0;
      // Any decimal value is accepted; it is only logged.
      if (number(text, khz)) {
        say("OK\r\n");
        state_ = State::Command;
        event("synchronized crystal " + text + " kHz");
      } else {
        event("crystal refused [" + text + "]");
        state_ = State::Autobaud;
      }
      break;
    }
    case State::Command:
      command(text);
      break;
    case State::WriteData:
      writeLine(text);
      break;
    case State::ReadWait:
      readAnswer(text);
      break;
    default:
      break;
  }
}

void Chip::command(const std::string& text) {
  // Empty lines are neither answered nor counted toward the fault positions.
  if (text.empty()) return;
  ++commands_;
  if (faults_.silentAt != 0 && commands_ == faults_.silentAt) {
    event("fault silent at command " + std::to_string(commands_) + " [" + text + "]");
    // The echo of the command is already out; the chip says nothing more.
    state_ = State::Silent;
    return;
  }
  if (faults_.wrongCodeAt != 0 && commands_ == faults_.wrongCodeAt) {
    event("fault code " + std::to_string(faults_.wrongCode) + " for command " + std::to_string(commands_) + " [" +
          text + "]");
    // The command is not run; only the faulty code is sent.
    code(faults_.wrongCode);
    return;
  }
  std::istringstream in(text);
  std::string op;
  in >> op;
  std::vector<std::string> args;
  for (std::string a; in >> a;) args.push_back(a);
  // Cleared first so text from an earlier command is never sent after this one's code.
  after_.clear();
  // Multi-letter operations such as "RR" get INVALID_COMMAND.
  int c = op.size() == 1 ? run(op[0], args) : INVALID_COMMAND;
  const std::string report = "command [" + text + "] " + std::to_string(c);
  const uint64_t work = c == CMD_SUCCESS ? workUs(op[0], args) : 0;
  if (work > 0) {
    // The flash changed at once; the answer comes when the work is done.
    busy_ = true;
    busyUntil_ = nowUs_ + work;
    heldEvent_ = report;
  } else {
    event(report);
  }
  code(c);
  say(after_);
  // The code and any after_ text go out before the first read block.
  if (c == CMD_SUCCESS && op == "R") sendReadBlock();
}

// Only a successful erase or copy takes time: "E 3 5" costs 3 * eraseUsPerSector, and a 4096-byte
// copy costs 16 * programUsPer256.
uint64_t Chip::workUs(char op, const std::vector<std::string>& args) const {
  uint32_t a = 0, b = 0;
  if (op == 'E' && args.size() == 2 && number(args[0], a) && number(args[1], b) && b >= a)
    return (b - a + 1) * timing_.eraseUsPerSector;
  if (op == 'C' && args.size() == 3 && number(args[2], a)) return a / 256 * timing_.programUsPer256;
  return 0;
}

int Chip::run(char op, const std::vector<std::string>& a) {
  auto want = [&](size_t n) { return a.size() == n; };
  uint32_t v[3] = {0, 0, 0};
  // Every argument is parsed before the count is checked, so a bad number gives PARAM_ERROR even
  // with the wrong argument count; the second argument of G is text.
  for (size_t i = 0; i < a.size() && i < 3; ++i)
    if (!number(a[i], v[i]) && !(op == 'G' && i == 1)) return PARAM_ERROR;

  switch (op) {
    case 'U':
      if (!want(1)) return PARAM_ERROR;
      if (v[0] != UNLOCK_CODE) return INVALID_CODE;
      unlocked_ = true;
      return CMD_SUCCESS;
    case 'B': {
      if (!want(2)) return PARAM_ERROR;
      static const uint32_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
      bool ok = false;
      for (uint32_t r : rates) ok = ok || r == v[0];
      if (!ok) return INVALID_BAUD_RATE;
      if (v[1] != 1 && v[1] != 2) return INVALID_STOP_BIT;
      baud_ = v[0];
      return CMD_SUCCESS;
    }
    case 'A':
      if (!want(1) || v[0] > 1) return PARAM_ERROR;
      echo_ = v[0] == 1;
      return CMD_SUCCESS;
    case 'W': {
      if (!want(2)) return PARAM_ERROR;
      if (v[0] % 4 != 0) return ADDR_ERROR;
      if (v[1] == 0 || v[1] % 4 != 0) return COUNT_ERROR;
      // Writes reach RAM only, and never the ROM's reserved bytes.
      if (ram(v[0], v[1], true) == nullptr) return ADDR_NOT_MAPPED;
      xferAddress_ = v[0];
      xferCount_ = v[1];
      xferDone_ = 0;
      block_.clear();
      blockLines_ = 0;
      blockBad_ = expectChecksum_ = false;
      state_ = State::WriteData;
      return CMD_SUCCESS;
    }
    case 'R':
      if (!want(2)) return PARAM_ERROR;
      if (v[0] % 4 != 0) return ADDR_ERROR;
      if (v[1] == 0 || v[1] % 4 != 0) return COUNT_ERROR;
      if (memory(v[0], v[1]) == nullptr) return ADDR_NOT_MAPPED;
      xferAddress_ = v[0];
      xferCount_ = v[1];
      xferDone_ = 0;
      return CMD_SUCCESS;
    case 'P':
      if (!want(2)) return PARAM_ERROR;
      if (v[0] > v[1] || v[1] >= SECTORS) return INVALID_SECTOR;
      // E and C clear all prepared flags once they succeed, so each needs its own P first.
      for (uint32_t s = v[0]; s <= v[1]; ++s) prepared_[s] = true;
      return CMD_SUCCESS;
    case 'E':
      if (!want(2)) return PARAM_ERROR;
      // Checks run in order: sector range, lock, then prepared, and the first failure decides the
      // code.
      if (v[0] > v[1] || v[1] >= SECTORS) return INVALID_SECTOR;
      if (!unlocked_) return CMD_LOCKED;
      for (uint32_t s = v[0]; s <= v[1]; ++s)
        if (!prepared_[s]) return SECTOR_NOT_PREPARED;
      for (uint32_t s = v[0]; s <= v[1]; ++s)
        std::memset(flash_.data() + sectorStart(static_cast<int>(s)), 0xFF, sectorSize(static_cast<int>(s)));
      std::memset(prepared_, 0, sizeof prepared_);
      if (flashChanged_) flashChanged_();
      return CMD_SUCCESS;
    case 'I': {
      if (!want(2)) return PARAM_ERROR;
      if (v[0] > v[1] || v[1] >= SECTORS) return INVALID_SECTOR;
      uint32_t from = sectorStart(static_cast<int>(v[0]));
      uint32_t to = sectorStart(static_cast<int>(v[1])) + sectorSize(static_cast<int>(v[1]));
      for (uint32_t p = from; p < to; p += 4) {
        uint32_t word;
        std::memcpy(&word, flash_.data() + p, 4);
        if (word != 0xFFFFFFFFu) {
          // Reports the first non-blank address and its word, both in decimal.
          after_ = std::to_string(p) + "\r\n" + std::to_string(word) + "\r\n";
          return SECTOR_NOT_BLANK;
        }
      }
      return CMD_SUCCESS;
    }
    case 'C': {
      if (!want(3)) return PARAM_ERROR;
      uint32_t dst = v[0], src = v[1], n = v[2];
      if (dst % 256 != 0) return DST_ADDR_ERROR;
      if (src % 4 != 0) return SRC_ADDR_ERROR;
      if (n != 256 && n != 512 && n != 1024 && n != 4096) return COUNT_ERROR;
      if (!inside(dst, n, 0, FLASH_SIZE)) return DST_ADDR_NOT_MAPPED;
      const uint8_t* from = ram(src, n, false);
      if (from == nullptr) return SRC_ADDR_NOT_MAPPED;
      if (!unlocked_) return CMD_LOCKED;
      // Copying is checked, in order, for alignment, size, both ranges, the lock and then the
      // sectors; the destination was checked to lie in flash, so sectorOf never gives -1 here.
      for (int s = sectorOf(dst); s <= sectorOf(dst + n - 1); ++s)
        if (!prepared_[s]) return SECTOR_NOT_PREPARED;
      // Programming can only clear bits.
      for (uint32_t i = 0; i < n; ++i) flash_[dst + i] &= from[i];
      std::memset(prepared_, 0, sizeof prepared_);
      if (flashChanged_) flashChanged_();
      return CMD_SUCCESS;
    }
    case 'M': {
      if (!want(3)) return PARAM_ERROR;
      if (v[0] % 4 != 0 || v[1] % 4 != 0) return ADDR_ERROR;
      if (v[2] == 0 || v[2] % 4 != 0) return COUNT_ERROR;
      const uint8_t* x = memory(v[0], v[2]);
      const uint8_t* y = memory(v[1], v[2]);
      if (x == nullptr || y == nullptr) return ADDR_NOT_MAPPED;
      for (uint32_t i = 0; i < v[2]; ++i)
        if (x[i] != y[i]) {
          // The offset of the first difference, rounded down to a word.
          after_ = std::to_string(i & ~3u) + "\r\n";
          return COMPARE_ERROR;
        }
      return CMD_SUCCESS;
    }
    case 'G': {
      if (!want(2)) return PARAM_ERROR;
      if (a[1] != "T") return PARAM_ERROR;
      if (!unlocked_) return CMD_LOCKED;
      // G needs an even address with four mapped bytes; the chip then stops answering until a
      // reset.
      if (v[0] % 2 != 0 || memory(v[0], 4) == nullptr) return ADDR_ERROR;
      state_ = State::Running;
      event("go " + std::to_string(v[0]));
      return CMD_SUCCESS;
    }
    case 'N':
      if (!want(0)) return PARAM_ERROR;
      for (uint32_t w : id_.serial) after_ += std::to_string(w) + "\r\n";
      return CMD_SUCCESS;
    case 'J':
      if (!want(0)) return PARAM_ERROR;
      after_ = std::to_string(id_.partId) + "\r\n";
      return CMD_SUCCESS;
    case 'K':
      if (!want(0)) return PARAM_ERROR;
      after_ = std::to_string(id_.bootMajor) + "\r\n" + std::to_string(id_.bootMinor) + "\r\n";
      return CMD_SUCCESS;
    default:
      return INVALID_COMMAND;
  }
}

void Chip::writeLine(const std::string& text) {
  if (!expectChecksum_) {
    std::vector<uint8_t> bytes;
    // room shrinks as lines arrive, so uudecode refuses any line that would overrun the count.
    size_t room = xferCount_ - xferDone_ - block_.size();
    if (uudecode(text, room, bytes)) {
      block_.insert(block_.end(), bytes.begin(), bytes.end());
    } else {
      blockBad_ = true;
      event("bad data line [" + text + "]");
    }
    // A refused line still counts toward the 20, so after bad lines the checksum is expected with
    // fewer bytes.
    ++blockLines_;
    if (blockLines_ == LINES_PER_CHECKSUM || xferDone_ + block_.size() >= xferCount_) expectChecksum_ = true;
    return;
  }
  ++checksums_;
  uint32_t given = 0;
  bool ok = number(text, given) && !blockBad_ && given == sum(block_.data(), block_.size());
  // Forces RESEND for checksums resendAt to resendAt + resendTimes - 1: with 3 and 2, checksums 3
  // and 4; checksums_ counts read blocks too.
  if (ok && faults_.resendAt != 0 && checksums_ >= faults_.resendAt &&
      checksums_ < faults_.resendAt + faults_.resendTimes) {
    event("fault resend checksum " + std::to_string(checksums_));
    ok = false;
  }
  event("checksum " + std::to_string(checksums_) + (ok ? " OK" : " RESEND") + " lines " +
        std::to_string(blockLines_) + " bytes " + std::to_string(block_.size()));
  if (ok) {
    // W checked the whole range for writing, so this pointer is never null.
    std::memcpy(ram(xferAddress_ + xferDone_, static_cast<uint32_t>(block_.size()), true), block_.data(),
                block_.size());
    xferDone_ += static_cast<uint32_t>(block_.size());
    say("OK\r\n");
  } else {
    // The block is dropped and xferDone_ stays put, so the host resends the same lines.
    say("RESEND\r\n");
  }
  block_.clear();
  blockLines_ = 0;
  blockBad_ = expectChecksum_ = false;
  if (xferDone_ >= xferCount_) state_ = State::Command;
}

void Chip::sendReadBlock() {
  // The block starts where the last acknowledged one ended: a 1000-byte read sends 900 bytes, then
  // 100.
  const uint8_t* from = memory(xferAddress_ + xferDone_, xferCount_ - xferDone_);
  uint32_t n = 0;
  for (int lines = 0; lines < LINES_PER_CHECKSUM && xferDone_ + n < xferCount_; ++lines) {
    size_t chunk = std::min<size_t>(BYTES_PER_LINE, xferCount_ - xferDone_ - n);
    say(uuencode(from + n, chunk) + "\r\n");
    n += static_cast<uint32_t>(chunk);
  }
  ++checksums_;
  uint32_t s = sum(from, n);
  if (faults_.resendAt != 0 && checksums_ >= faults_.resendAt && checksums_ < faults_.resendAt + faults_.resendTimes) {
    event("fault wrong checksum " + std::to_string(checksums_));
    // A wrong checksum makes the host answer RESEND, so the same block goes out again.
    s += 1;
  }
  say(std::to_string(s) + "\r\n");
  readBlock_ = n;
  state_ = State::ReadWait;
}

// OK moves past the block, RESEND repeats it, and any other line ends the read and is run as a
// command.
void Chip::readAnswer(const std::string& text) {
  if (text == "OK") {
    xferDone_ += readBlock_;
    if (xferDone_ >= xferCount_) state_ = State::Command;
    else sendReadBlock();
  } else if (text == "RESEND") {
    sendReadBlock();
  } else {
    state_ = State::Command;
    command(text);
  }
}

uint8_t* Chip::ram(uint32_t address, uint32_t count, bool forWrite) {
  // Reads see all local RAM, but writes start 0x200 in: W 268435456 is refused while R 268435456 4
  // is not. A span crossing both windows fails.
  uint32_t lowest = forWrite ? LOCAL_RAM + ROM_RESERVED : LOCAL_RAM;
  if (inside(address, count, lowest, LOCAL_RAM + RAM_SIZE - lowest)) return localRam_.data() + (address - LOCAL_RAM);
  if (inside(address, count, AHB_RAM, RAM_SIZE)) return ahbRam_.data() + (address - AHB_RAM);
  return nullptr;
}

// Flash at 0 is tried first, then either RAM window, read-only mapping.
const uint8_t* Chip::memory(uint32_t address, uint32_t count) {
  if (inside(address, count, 0, FLASH_SIZE)) return flash_.data() + address;
  return ram(address, count, false);
}

}  // namespace isp
