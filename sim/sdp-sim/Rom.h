#pragma once
// The boot ROM's side of the serial download protocol, apart from the line:
// bytes in, bytes out, and what was written where.
//
// On the serial line a command is 16 bytes: type (2, the same byte twice),
// address (4), format (1), count (4), data (4), reserved (1), big-endian.
// The ROM answers with its 4-byte security mode and a 4-byte word (status
// or register data). An image write is answered only once all its bytes
// have come.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sdpsim {

constexpr std::uint32_t HAB_OPEN = 0x56787856;
constexpr std::uint32_t HAB_CLOSED = 0x12343412;
constexpr std::uint32_t STATUS_WRITE_COMPLETE = 0x88888888;
constexpr std::uint32_t STATUS_REGISTER_WRITTEN = 0x128A8A12;
constexpr std::uint32_t STATUS_IDLE = 0xF0F0F0F0;
// Answered to a jump to an address where no image was written.
constexpr std::uint32_t STATUS_JUMP_REFUSED = 0x8D000000;

constexpr std::uint32_t OCOTP_CFG0 = 0x401F4410;
constexpr std::uint32_t OCOTP_CFG1 = 0x401F4420;

struct Faults {
  bool silent = false;               // answer nothing at all
  bool shortAnswers = false;         // every answer loses its last byte
  std::uint32_t writeStatus = STATUS_WRITE_COMPLETE;  // status after an image write
  long answerDuringWriteAt = -1;     // answer once this many image bytes came (-1: never)
};

class Rom {
 public:
  using Event = std::function<void(const std::string&)>;
  using Jump = std::function<void(std::uint32_t)>;

  Rom(std::uint32_t habMode, const Faults& faults, Event event, Jump jump)
      : hab_(habMode), faults_(faults), event_(std::move(event)), jump_(std::move(jump)) {}

  // Takes bytes from the line and answers what they complete. The bytes of
  // a command that has not come whole are kept, however long the line stays
  // quiet: the next bytes complete it (until a reset, which here is a new
  // simulator).
  std::vector<std::uint8_t> input(const std::uint8_t* bytes, std::size_t n);

  // A 32-bit register or memory word (little-endian in memory).
  void setRegister(std::uint32_t address, std::uint32_t value) { registers_[address] = value; }
  std::uint32_t readWord(std::uint32_t address) const;

  // Every completed image write, in order: address and bytes.
  struct Write {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Write>& writes() const { return writes_; }
  bool jumped() const { return jumped_; }

 private:
  void command(const std::uint8_t* c, std::vector<std::uint8_t>& out);
  void answer(std::vector<std::uint8_t>& out, std::uint32_t word);
  void answerWords(std::vector<std::uint8_t>& out, const std::vector<std::uint32_t>& words);
  bool holdsImage(std::uint32_t address) const;

  std::uint32_t hab_;
  Faults faults_;
  Event event_;
  Jump jump_;
  std::vector<std::uint8_t> pending_;  // command bytes so far
  bool inWrite_ = false;
  Write current_{};
  std::uint32_t expected_ = 0;
  bool answeredEarly_ = false;
  std::uint32_t status_ = STATUS_IDLE;
  bool jumped_ = false;
  std::vector<Write> writes_;
  std::map<std::uint32_t, std::uint32_t> registers_;
};

std::string hex32(std::uint32_t v);

}  // namespace sdpsim
