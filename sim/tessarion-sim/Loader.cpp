/*
 * Simulates a module's loader command. handle() splits each request by its sub-command byte into
 * the INIT, DATA, PREPARE, SUM, WRITE, LOAD and REBOOT steps, or into the option-10 byte-array
 * path when the get or set bit is set. The bytes received since the last PREPARE form the block in
 * hand. While the old firmware runs, that block is kept as loader code; while the new loader runs,
 * WRITE puts it into flash_. Flash time, restarts and dropped connections are only recorded, in
 * busyMs_, restart_ and drop_, until the caller takes them, and restarted() must follow each taken
 * restart to switch between loader and firmware.
 */
#include "Loader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "EventLog.h"
#include "Identity.h"
#include "Wire.h"

namespace tsim {

namespace {

// LoaderStep uses the same values as these sub-command bytes, so handle() can compare d[1] with a
// LoaderStep. kReply is the sub-command of the status replies to PREPARE, SUM and WRITE.
constexpr std::uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6, kReply = 7;
constexpr std::uint8_t kErrMode = 7;
// kGet and kSet are the operation bits of a UEI option byte. A set's reply carries the option ORed
// with kSetReply, and kErrorReply marks the index byte of a refusal.
constexpr std::uint8_t kGet = 0x40, kSet = 0x80, kSetReply = 0xC0, kErrorReply = 0x80;
constexpr std::size_t kDataMax = 26;

using Bytes = std::vector<std::uint8_t>;

// Builds the three-byte status reply of WRITE; PREPARE and SUM build theirs inline because they
// carry extra bytes after the code.
Bytes status(std::uint8_t code) { return {Loader::kCommand, kReply, code}; }

const char* loadReplyName(LoadReply r) {
  switch (r) {
    case LoadReply::Before: return "before";
    case LoadReply::After: return "after";
    case LoadReply::None: return "none";
  }
  return "?";
}

}  // namespace

const char* stepName(LoaderStep step) {
  switch (step) {
    case LoaderStep::Init: return "init";
    case LoaderStep::Data: return "data";
    case LoaderStep::Load: return "load";
    case LoaderStep::Prepare: return "prepare";
    case LoaderStep::Sum: return "sum";
    case LoaderStep::Write: return "write";
  }
  return "?";
}

Loader::Loader() : train_(kBlockMax) {}

// Requests shorter than two bytes get no answer. The late fault is checked only after a step that
// breaks out of the switch, so REBOOT and unknown sub-commands are never late, and the delay adds
// to any flash time the step itself charged.
void Loader::handle(const Bytes& d, std::vector<Bytes>& replies) {
  if (d.size() < 2) {
    event("loader short %zu", d.size());
    return;
  }
  if (d[1] & (kGet | kSet)) {
    dataUEI(d, replies);
    return;
  }
  switch (d[1]) {
    case kInit:
      closeBlock();
      event("loader init base 0x%08X", options_.loadBase);
      // INIT answers the load base most significant byte first: 0x10000000 goes out as 10 00 00
      // 00.
      replies.push_back({kCommand, kInit, std::uint8_t(options_.loadBase >> 24), std::uint8_t(options_.loadBase >> 16),
                         std::uint8_t(options_.loadBase >> 8), std::uint8_t(options_.loadBase)});
      break;
    case kData: data(d, replies); break;
    case kLoad: load(replies); break;
    case kPrepare: prepare(d, replies); break;
    case kSum: sum(replies); break;
    case kWrite: write(d, replies); break;
    case kReboot: reboot(); return;
    default: event("loader unknown %02x", d[1]); return;
  }
  if (d[1] == std::uint8_t(faults_.lateStep) && countDown(faults_.lateCount)) {
    event("fault late reply %s %d ms", stepName(faults_.lateStep), kLateMs);
    busyMs_ += kLateMs;
  }
}

// Only sectors not already in erased_ count, and however many there are, the range costs one
// kEraseMs. With instantFlash the sectors are still recorded as erased, so later WRITEs in the
// same block charge nothing for them either.
void Loader::erase(std::uint64_t from, std::uint64_t to) {
  std::size_t erasing = 0;
  std::uint64_t first = 0;
  for (std::uint64_t sector : sectorsOf(from, to)) {
    if (!erased_.insert(sector).second) continue;
    if (erasing++ == 0) first = sector;
  }
  if (erasing == 0 || options_.instantFlash) return;
  event("loader erase %zu sectors from 0x%08llX %d ms", erasing, static_cast<unsigned long long>(first), kEraseMs);
  busyMs_ += kEraseMs;
}

// Fires on exactly the Nth call. With fault 3 the first call takes it from 3 to 2 and the second
// from 2 to 1, both answering false; the third takes it from 1 to 0 and answers true. After that
// the fault stays at 0, which is off, and negative values never fire.
bool Loader::countDown(int& fault) {
  if (fault <= 0) return false;
  return --fault == 0;
}

// A block counts as loader code only while the old firmware runs and none of it has been written;
// a later block at the same address replaces the earlier one. Either way the block in hand is
// dropped afterwards.
void Loader::closeBlock() {
  if (prepared_ && !runningLoader_ && written_ == 0 && !received_.empty()) {
    event("loader code 0x%08X %zu bytes held", blockAddress_, received_.size());
    heldLoader_[blockAddress_] = received_;
  }
  prepared_ = false;
  received_.clear();
}

void Loader::prepare(const Bytes& d, std::vector<Bytes>& replies) {
  // A short PREPARE gets the error status with a zero block size.
  if (d.size() < 7) {
    event("loader prepare short %zu", d.size());
    replies.push_back({kCommand, kReply, kErrShortCommand, 0, 0});
    return;
  }
  // Closing first keeps the previous block as loader code before its address is replaced.
  closeBlock();
  const std::uint32_t address = std::uint32_t(d[3]) << 24 | std::uint32_t(d[4]) << 16 | std::uint32_t(d[5]) << 8 | d[6];
  prepared_ = true;
  blockAddress_ = address;
  address_ = address;
  written_ = 0;
  // erased_ is reset for each PREPARE, so a new block pays again for sectors an earlier block
  // erased.
  erased_.clear();
  // Before LOAD the old firmware takes the block into RAM as loader code.
  if (runningLoader_) erase(address, std::uint64_t(address) + 1);
  // The state above is already set, so DATA and WRITE still work after a muted PREPARE; only the
  // host's answer is missing.
  if (countDown(faults_.mutePrepare)) {
    // The block is prepared; only the answer is lost.
    event("fault prepare 0x%08X unanswered", address);
    return;
  }
  event("loader prepare 0x%08X flags %u", address, d[2]);
  // The block size goes big-endian after a zero status: 4096 goes out as 10 00.
  replies.push_back({kCommand, kReply, 0, std::uint8_t(options_.blockSize >> 8), std::uint8_t(options_.blockSize)});
}

void Loader::data(const Bytes& d, std::vector<Bytes>& replies) {
  const std::size_t n = d.size() - 2;
  auto refuse = [&](const char* why) {
    event("loader data refused: %s", why);
    replies.push_back({kCommand, kData, 0});
  };
  if (!prepared_) return refuse("no block prepared");
  if (n == 0 || n > kDataMax) return refuse("no bytes");
  if (received_.size() + n > kBlockMax) return refuse("block longer than 64 KiB");
  // Besides answering one short, this fault drops the bytes, so the block in hand stays as it was.
  if (countDown(faults_.badDataCount)) {
    event("fault data count %zu answered %zu", n, n - 1);
    replies.push_back({kCommand, kData, std::uint8_t(n - 1)});
    return;
  }
  // Counted only while the new loader runs. The request gets no answer and its bytes are not kept;
  // the caller drops the connection once it takes drop_.
  if (runningLoader_ && countDown(faults_.dropAfterData)) {
    event("fault drop in the firmware stage");
    drop_ = true;
    return;
  }
  received_.insert(received_.end(), d.begin() + 2, d.end());
  event("loader data %zu", n);
  replies.push_back({kCommand, kData, std::uint8_t(n)});
}

void Loader::sum(std::vector<Bytes>& replies) {
  if (!prepared_) {
    event("loader sum refused: no block prepared");
    replies.push_back({kCommand, kReply, kErrMode, 0, 0, 0, 0});
    return;
  }
  std::uint32_t s = 0;
  // The sum wraps at 32 bits; the bytes 01 FF give 0x00000100.
  for (std::uint8_t b : received_) s += b;
  // Unlike countDown, this spoils each of the next N SUMs. A positive count drops by one each
  // time, and -1 is never decremented, so every SUM goes wrong.
  const bool wrong = faults_.badSums != 0;
  if (faults_.badSums > 0) --faults_.badSums;
  if (wrong) {
    event("fault sum 0x%08X answered 0x%08X", s, s + 1);
    ++s;
  } else {
    event("loader sum 0x%08X of %zu bytes", s, received_.size());
  }
  replies.push_back({kCommand, kReply, 0, std::uint8_t(s >> 24), std::uint8_t(s >> 16), std::uint8_t(s >> 8),
                     std::uint8_t(s)});
}

void Loader::write(const Bytes& d, std::vector<Bytes>& replies) {
  if (d.size() < 4) {
    event("loader write short %zu", d.size());
    replies.push_back(status(kErrShortCommand));
    return;
  }
  // The count is big-endian: 01 00 asks for 256 bytes.
  const std::size_t count = std::size_t(d[2]) << 8 | d[3];
  if (!prepared_) {
    event("loader write refused: no block prepared");
    replies.push_back(status(kErrMode));
    return;
  }
  // A refused block is gone; the host prepares it again.
  if (count == 0 || count != received_.size()) {
    event("loader write refused: %zu asked, %zu received", count, received_.size());
    received_.clear();
    replies.push_back(status(kErrSize));
    return;
  }
  // address_ is 64 bits, so the end of the range cannot wrap. A range ending past 2^32, or one
  // that flash_.write refuses, is answered as out of range.
  if (address_ + count > 0x100000000ull || !flash_.write(std::uint32_t(address_), received_)) {
    event("loader write refused: 0x%08llX %zu outside the flash", static_cast<unsigned long long>(address_), count);
    received_.clear();
    replies.push_back(status(kErrRange));
    return;
  }
  erase(address_, address_ + count);
  // Programming time rounds up to whole 256-byte units: 300 bytes cost 2 × kProgramMsPer256.
  if (!options_.instantFlash) busyMs_ += int((count + 255) / 256) * kProgramMsPer256;
  event("loader write 0x%08llX %zu", static_cast<unsigned long long>(address_), count);
  // The next WRITE of the same PREPARE continues right after these bytes. The nonzero written_
  // keeps closeBlock from taking the block as loader code.
  address_ += count;
  written_ += std::uint32_t(count);
  received_.clear();
  replies.push_back(status(0));
}

void Loader::load(std::vector<Bytes>& replies) {
  // Closing first keeps the last loader block before the restart takes heldLoader_.
  closeBlock();
  event("load %zu loader blocks, reply %s", heldLoader_.size(), loadReplyName(faults_.loadReply));
  if (faults_.loadReply == LoadReply::Before) replies.push_back({kCommand, kLoad});
  // A reply held this way moves to held_ in restarted() and goes out only through takeHeldReplies.
  if (faults_.loadReply == LoadReply::After) heldOverRestart_.push_back({kCommand, kLoad});
  // Nothing restarts here: the caller sees restart_ through takeRestart and must then call
  // restarted().
  next_ = Next::Loader;
  restart_ = true;
}

void Loader::reboot() {
  closeBlock();
  // The block in hand is closed before this check, so even an ignored REBOOT ends it.
  if (faults_.rebootStays) {
    event("fault reboot ignored");
    return;
  }
  event("reboot into flash");
  next_ = Next::Firmware;
  restart_ = true;
}

// A whole block as one byte-array set of option 10, answered once after
// its last packet.
void Loader::dataUEI(const Bytes& d, std::vector<Bytes>& replies) {
  // The low six bits of d[1] are the option and the low five bits of d[2] are the index; a set's
  // reply option gets 0xC0 ORed in.
  const std::uint8_t option = d[1] & 0x3F, index = d.size() > 2 ? d[2] & 0x1F : 0;
  const bool get = (d[1] & kGet) != 0, set = (d[1] & kSet) != 0;
  const std::uint8_t replyOption = get ? option : std::uint8_t(option | kSetReply);
  auto refuse = [&](std::uint8_t code) {
    event("loader uei refused %u", code);
    replies.push_back({kCommand, replyOption, std::uint8_t(index | kErrorReply), code});
  };
  // The checks run in a fixed order, so a request with several faults gets the first code that
  // applies.
  if (!options_.ueiData) return refuse(kErrUnimplemented);
  if (d.size() < 4) return refuse(kErrShortCommand);
  if (index != 0) return refuse(kErrInvalidEntity);
  if (option != kOptData || get || !set) return refuse(kErrInvalidOption);
  // More means the train is still arriving and nothing is answered yet. A failed train is answered
  // with the receiver's error and then forgotten.
  switch (train_.feed(d)) {
    case ByteArrayReceiver::Step::More:
      return;
    case ByteArrayReceiver::Step::Failed:
      refuse(train_.error());
      train_.reset();
      return;
    case ByteArrayReceiver::Step::Done:
      break;
  }
  const Bytes bytes = train_.bytes();
  train_.reset();
  // The train is consumed before these checks, so a complete train that arrives with no prepared
  // block is refused and lost.
  if (!prepared_) return refuse(kErrMode);
  if (received_.size() + bytes.size() > kBlockMax) return refuse(kErrOverrun);
  received_.insert(received_.end(), bytes.begin(), bytes.end());
  event("loader uei %zu bytes", bytes.size());
  replies.push_back({kCommand, replyOption, index});
}

// A request for both get and set is a parameter error. Any index but 0, or a module without
// ueiData, reports the entity missing.
std::uint8_t Loader::ueiCode(std::uint8_t option, std::uint8_t index, std::uint8_t operation) const {
  if (!options_.ueiData || index != 0) return kErrInvalidEntity;
  if (operation == (kGet | kSet)) return kErrParam;
  // Option 10 only takes sets.
  if (option != kOptData || operation == kGet) return kErrInvalidOption;
  return 0;
}

// std::exchange returns the flag or the time and resets it, so each restart, busy period and drop
// is seen by one take only.
bool Loader::takeRestart() { return std::exchange(restart_, false); }
int Loader::takeBusyMs() { return std::exchange(busyMs_, 0); }
bool Loader::takeDrop() { return std::exchange(drop_, false); }

// Swapping leaves held_ empty, so each held reply goes out once.
std::vector<Bytes> Loader::takeHeldReplies() {
  std::vector<Bytes> r;
  r.swap(held_);
  return r;
}

std::optional<ImageId> Loader::restarted() {
  // A partial byte-array train does not survive a restart. The block in hand is also dropped,
  // though closeBlock may keep it as loader code.
  closeBlock();
  train_.reset();
  for (auto& r : heldOverRestart_) held_.push_back(std::move(r));
  heldOverRestart_.clear();
  const Next next = next_;
  // Resetting to Same means a restart not caused by LOAD or REBOOT changes nothing below.
  next_ = Next::Same;
  if (next == Next::Loader) {
    // The new loader replaces any started before it, and heldLoader_ is cleared because a
    // moved-from map's contents are unspecified. From now on PREPARE erases, and blocks are
    // written instead of held.
    startedLoader_ = std::move(heldLoader_);
    heldLoader_.clear();
    runningLoader_ = true;
    event("running the new loader (%zu blocks)", startedLoader_.size());
    return std::nullopt;
  }
  if (next != Next::Firmware) return std::nullopt;
  runningLoader_ = false;
  bool malformed = false;
  // imageId reports through its argument whether an id was present but unreadable. With no id, the
  // caller keeps its identity.
  std::optional<ImageId> id = flash_.imageId(malformed);
  if (id) event("running firmware build %u version %u.%u.%u", id->build, id->major, id->minor, id->patch);
  else event("running firmware without %s image id: identity kept", malformed ? "a readable" : "an");
  return id;
}

bool writeState(const std::string& path, std::uint32_t serial, std::uint32_t build, std::uint32_t version,
                const Loader& loader, std::string& error) {
  // Writing to path.tmp and renaming it over path leaves path holding either the previous state or
  // a complete new one.
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) {
    error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  std::fprintf(f, "serial %08X\nbuild %u\nversion %s\nrunning %s\n", serial, build, versionText(version).c_str(),
               loader.runningLoader() ? "loader" : "firmware");
  // Maps iterate in address order, and each segment becomes one line, such as "flash 0x00001000 3
  // 0102FF".
  auto region = [f](const char* name, const std::map<std::uint32_t, std::vector<std::uint8_t>>& segments) {
    for (const auto& [address, bytes] : segments) {
      std::fprintf(f, "%s 0x%08X %zu ", name, address, bytes.size());
      for (std::uint8_t b : bytes) std::fprintf(f, "%02X", b);
      std::fputc('\n', f);
    }
  };
  region("loader-held", loader.heldLoader());
  region("loader-started", loader.startedLoader());
  region("flash", loader.flash().segments());
  // Write errors are checked before fclose. On any failure the error text uses the current errno
  // and the temporary file is removed.
  const bool ok = std::fflush(f) == 0 && !std::ferror(f);
  if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  event("state written %s", path.c_str());
  return true;
}

}  // namespace tsim
