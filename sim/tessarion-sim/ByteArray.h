#pragma once
// Byte arrays travel as trains of UEI packets, in both directions: the
// UEI's first three bytes, up to 24 bytes of the array, and a sequence byte
// (0x80 while more packets follow, the packet's number modulo 128 below
// it). A full packet thus has 28 data bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsim {

constexpr std::size_t kArrayChunk = 24;
// A host numbers the packets it takes without wrapping: 128 packets at most.
constexpr std::size_t kArrayMax = 128 * kArrayChunk;

// The data bytes of each packet of a reply train; an empty array is one
// packet with only the sequence byte.
std::vector<std::vector<std::uint8_t>> byteArrayTrain(std::uint8_t command, std::uint8_t option, std::uint8_t index,
                                                      const std::vector<std::uint8_t>& bytes);

// Assembles a train a host sends. A module answers a train once, after its
// last packet: with the whole array, or with the error that broke it.
class ByteArrayReceiver {
 public:
  enum class Step { More, Done, Failed };

  ByteArrayReceiver() = default;
  // An array longer than `max` bytes breaks the train (overrun).
  explicit ByteArrayReceiver(std::size_t max) : max_(max) {}

  // Takes the data bytes of one packet of the train (at least 4).
  Step feed(const std::vector<std::uint8_t>& data);
  // After Done: the array. After Failed: the error code for the reply.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::uint8_t error() const { return error_; }
  bool inTrain() const { return inTrain_; }
  void reset();

 private:
  std::size_t max_ = kArrayMax;
  std::vector<std::uint8_t> bytes_;
  std::uint8_t next_ = 0;
  bool inTrain_ = false;
  std::uint8_t error_ = 0;  // non-zero once the train in progress is broken
};

}  // namespace tsim
