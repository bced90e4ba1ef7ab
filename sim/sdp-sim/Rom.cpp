/*
 * Bytes from the host arrive through input(), which gathers them into 16-byte commands for
 * command(). A WRITE_FILE command switches input() to collecting exactly count payload bytes as
 * one Write, appended to writes_. Register writes go into a map; reads take a word from that map
 * first and otherwise from the newest image write covering each byte. Every answer is the hab_
 * word followed by any data words, low byte first, and faults_ can suppress or shorten it. After a
 * jump to an address an image covers, later bytes are ignored.
 */
#include "Rom.h"

#include <algorithm>
#include <cstdio>

namespace sdpsim {

namespace {
// command() reads bytes 0-1 as the big-endian type, 2-5 as address, 6 as format, 7-10 as count and
// 11-14 as data; byte 15 is not read.
constexpr std::size_t COMMAND_BYTES = 16;
constexpr std::uint16_t READ_REGISTER = 0x0101;
constexpr std::uint16_t WRITE_REGISTER = 0x0202;
constexpr std::uint16_t WRITE_FILE = 0x0404;
constexpr std::uint16_t STATUS = 0x0505;
constexpr std::uint16_t JUMP = 0x0B0B;
// A register read gives at most this many bytes, as one answer.
constexpr std::uint32_t MAX_READ_BYTES = 64;
// Larger image writes are refused: RAM on the chip is bounded too.
constexpr std::uint32_t MAX_IMAGE_BYTES = 16u << 20;

// Big-endian: bytes 12 34 56 78 give 0x12345678.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

// Eight uppercase digits, zero-padded: 255 gives "0x000000FF".
std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// A register counts only when its exact address matches. Otherwise each of the four bytes is
// looked up separately, newest write first, and placed little-endian; bytes no write covers stay
// zero.
std::uint32_t Rom::readWord(std::uint32_t address) const {
  auto r = registers_.find(address);
  if (r != registers_.end()) return r->second;
  // The latest image write that covers a byte holds it.
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t a = address + static_cast<std::uint32_t>(i);
    for (auto w = writes_.rbegin(); w != writes_.rend(); ++w) {
      // Comparing the offset instead of a < address + size cannot overflow near the top of the
      // address space.
      if (a >= w->address && a - w->address < w->bytes.size()) {
        word |= std::uint32_t(w->bytes[a - w->address]) << (8 * i);
        break;
      }
    }
  }
  return word;
}

bool Rom::holdsImage(std::uint32_t address) const {
  for (const Write& w : writes_) {
    if (address >= w.address && address - w.address < w.bytes.size()) return true;
  }
  return false;
}

// One data word gives 8 bytes, or 7 when shortAnswers drops the last one.
void Rom::answerWords(std::vector<std::uint8_t>& out, const std::vector<std::uint32_t>& words) {
  if (faults_.silent) return;
  std::vector<std::uint8_t> a;
  auto put = [&a](std::uint32_t w) {
    for (int i = 0; i < 4; ++i) a.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  };
  put(hab_);
  for (std::uint32_t w : words) put(w);
  if (faults_.shortAnswers) a.pop_back();
  out.insert(out.end(), a.begin(), a.end());
}

void Rom::answer(std::vector<std::uint8_t>& out, std::uint32_t word) { answerWords(out, {word}); }

// pending_ keeps a partial command across calls, so a command may arrive split over several
// inputs.
std::vector<std::uint8_t> Rom::input(const std::uint8_t* bytes, std::size_t n) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < n) {
    if (jumped_) {
      // The image runs now; the ROM hears nothing more.
      return out;
    }
    if (inWrite_) {
      // The take is capped at what the write still needs, so bytes after the payload in the same
      // buffer are parsed as commands.
      std::size_t take = std::min<std::size_t>(n - i, expected_ - current_.bytes.size());
      current_.bytes.insert(current_.bytes.end(), bytes + i, bytes + i + take);
      i += take;
      // This fires at most once per write, since answeredEarly_ is cleared by WRITE_FILE. It sends
      // status_ as the previous write left it.
      if (faults_.answerDuringWriteAt >= 0 && !answeredEarly_ &&
          current_.bytes.size() >= static_cast<std::size_t>(faults_.answerDuringWriteAt)) {
        answeredEarly_ = true;
        event_("fault answer-during-write at " + std::to_string(current_.bytes.size()));
        answer(out, status_);
      }
      if (current_.bytes.size() == expected_) {
        inWrite_ = false;
        status_ = faults_.writeStatus;
        event_("written " + hex32(current_.address) + " " + std::to_string(current_.bytes.size()));
        writes_.push_back(std::move(current_));
        current_ = {};
        answer(out, status_);
      }
      continue;
    }
    pending_.push_back(bytes[i++]);
    if (pending_.size() == COMMAND_BYTES) {
      command(pending_.data(), out);
      pending_.clear();
    }
  }
  return out;
}

void Rom::command(const std::uint8_t* c, std::vector<std::uint8_t>& out) {
  std::uint16_t type = static_cast<std::uint16_t>(c[0] << 8 | c[1]);
  std::uint32_t address = be32(c + 2);
  std::uint8_t format = c[6];
  std::uint32_t count = be32(c + 7);
  std::uint32_t data = be32(c + 11);
  switch (type) {
    case STATUS:
      event_("status");
      answer(out, status_);
      return;
    case READ_REGISTER: {
      event_("read " + hex32(address) + " " + std::to_string(count));
      // Reads are rounded up to whole words: count 5 gives words at address and address+4. A count
      // of 0 still answers one zero word.
      std::uint32_t bytes = std::min(count, MAX_READ_BYTES);
      std::vector<std::uint32_t> words;
      for (std::uint32_t at = 0; at < bytes; at += 4) words.push_back(readWord(address + at));
      if (words.empty()) words.push_back(0);
      answerWords(out, words);
      return;
    }
    case WRITE_REGISTER:
      event_("register " + hex32(address) + " " + hex32(data) + " format " + std::to_string(format));
      registers_[address] = data;
      answer(out, STATUS_REGISTER_WRITTEN);
      return;
    case WRITE_FILE:
      event_("write " + hex32(address) + " " + std::to_string(count));
      if (count > MAX_IMAGE_BYTES) {
        event_("refused: image larger than " + std::to_string(MAX_IMAGE_BYTES) + " bytes");
        answer(out, STATUS_JUMP_REFUSED);
        return;
      }
      current_ = Write{address, {}};
      expected_ = count;
      answeredEarly_ = false;
      inWrite_ = true;
      // A zero count finishes here, because input() will receive no payload to complete it.
      if (count == 0) {
        inWrite_ = false;
        status_ = faults_.writeStatus;
        event_("written " + hex32(address) + " 0");
        writes_.push_back(std::move(current_));
        current_ = {};
        answer(out, status_);
      }
      return;
    case JUMP:
      if (!holdsImage(address)) {
        event_("jump refused " + hex32(address) + ": no image there");
        answer(out, STATUS_JUMP_REFUSED);
        return;
      }
      event_("jump " + hex32(address));
      // Only the hab_ word is answered. Setting jumped_ makes input() drop the rest of the same
      // buffer.
      answerWords(out, {});
      jumped_ = true;
      jump_(address);
      return;
    // An unknown type gets no answer, only an event.
    default: {
      char b[64];
      std::snprintf(b, sizeof b, "unknown command 0x%04X", type);
      event_(b);
      return;
    }
  }
}

}  // namespace sdpsim
