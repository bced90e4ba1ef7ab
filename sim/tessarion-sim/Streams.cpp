/*
 * Answers stream-entity requests and builds sample data. handle checks index, option and size,
 * stores the enable value and reports refusals with the error bit on the index byte; nextSample
 * numbers each sample from a counter that reset clears.
 */
#include "Streams.h"

#include "EventLog.h"
#include "Wire.h"

namespace tsim {

namespace {
constexpr std::uint8_t kGet = 0x40;
constexpr std::uint8_t kSet = 0x80;
constexpr std::uint8_t kSetReply = 0xC0;
// Same bit as kSet, but set on the index byte of a refusal.
constexpr std::uint8_t kErrorReply = 0x80;
constexpr std::uint8_t kSampleIndex = 0x40;
}  // namespace

std::vector<std::uint8_t> StreamEntity::handle(const std::vector<std::uint8_t>& d) {
  if (d.size() < 3) {
    event("stream short %zu", d.size());
    return {};
  }
  // For example, d[1] of 0x81 is a set of option 1.
  const std::uint8_t option = d[1] & 0x3F, index = d[2] & 0x1F;
  const bool get = (d[1] & kGet) != 0, set = (d[1] & kSet) != 0;
  const std::uint8_t replyOption = get ? option : std::uint8_t(option | kSetReply);
  auto error = [&](std::uint8_t code) {
    event("stream refused %02x %02x %02x", d[0], d[1], d[2]);
    return std::vector<std::uint8_t>{kCommand, replyOption, std::uint8_t(index | kErrorReply), code};
  };
  if (index != 0) return error(kErrInvalidEntity);
  // A request with both get and set flags, or neither, is refused.
  if (option != kOptEnable || get == set) return error(kErrInvalidOption);
  if (get) {
    if (d.size() != 3) return error(kErrSize);
    return {kCommand, option, index, std::uint8_t(value_ >> 24), std::uint8_t(value_ >> 16), std::uint8_t(value_ >> 8),
            std::uint8_t(value_)};
  }
  if (d.size() != 7) return error(kErrSize);
  // Big-endian: bytes 00 00 00 05 give value 5, which switches streaming on.
  value_ = std::uint32_t(d[3]) << 24 | std::uint32_t(d[4]) << 16 | std::uint32_t(d[5]) << 8 | d[6];
  enabled_ = value_ != 0;
  event("stream %s", enabled_ ? "on" : "off");
  return {kCommand, replyOption, index};
}

std::vector<std::uint8_t> StreamEntity::nextSample() {
  // The first sample carries count 1; the count wraps to 0 after 2^32 - 1.
  const std::uint32_t n = ++count_;
  return {kCommand, kOptEnable, kSampleIndex, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
          std::uint8_t(n)};
}

}  // namespace tsim
