#include "ByteArray.h"

#include <algorithm>

#include "Wire.h"

namespace tsim {

namespace {
constexpr std::uint8_t kMore = 0x80;
}  // namespace

std::vector<std::vector<std::uint8_t>> byteArrayTrain(std::uint8_t command, std::uint8_t option, std::uint8_t index,
                                                      const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> train;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kArrayChunk, bytes.size() - at);
    const bool more = at + n < bytes.size();
    std::vector<std::uint8_t> d{command, option, index};
    d.insert(d.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    d.push_back(std::uint8_t((more ? kMore : 0) | (train.size() & 0x7F)));
    train.push_back(std::move(d));
    at += n;
  } while (at < bytes.size());
  return train;
}

ByteArrayReceiver::Step ByteArrayReceiver::feed(const std::vector<std::uint8_t>& data) {
  const std::uint8_t sequence = data.back() & 0x7F;
  const bool more = (data.back() & kMore) != 0;
  if (inTrain_ && sequence == next_) {
    // The next packet (numbers wrap after 127).
  } else if (sequence == 0) {
    // A first packet starts a new train, whatever was left of an older one.
    reset();
    inTrain_ = true;
  } else {
    // A missing or repeated packet breaks the train; it is answered once,
    // when its last packet comes.
    inTrain_ = true;
    if (!error_) error_ = kErrPacket;
  }
  if (!error_) {
    if (bytes_.size() + (data.size() - 4) > max_) error_ = kErrOverrun;
    else bytes_.insert(bytes_.end(), data.begin() + 3, data.end() - 1);
  }
  next_ = std::uint8_t((sequence + 1) & 0x7F);
  if (more) return Step::More;
  inTrain_ = false;
  return error_ ? Step::Failed : Step::Done;
}

void ByteArrayReceiver::reset() {
  bytes_.clear();
  next_ = 0;
  inTrain_ = false;
  error_ = 0;
}

}  // namespace tsim
