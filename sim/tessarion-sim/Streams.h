#pragma once
// The stream entity (command 0x5D). A host switches a channel on with a set
// of option 1 carrying a 32-bit value (non-zero: on, zero: off); while it is
// on, the module sends samples unasked. A sample is a packet of the same
// command whose option is below 0x40 and whose index byte carries 0x40, so
// that a host (and a link server) tells samples from answers.
#include <cstdint>
#include <vector>

namespace tsim {

class StreamEntity {
 public:
  static constexpr std::uint8_t kCommand = 0x5D;
  static constexpr std::uint8_t kOptEnable = 1;

  // Handles a request of this entity; returns the reply's data bytes.
  std::vector<std::uint8_t> handle(const std::vector<std::uint8_t>& request);

  bool enabled() const { return enabled_; }
  void disable() { enabled_ = false; }
  // How often samples go out while enabled; 0: none unless asked for.
  int periodMs() const { return periodMs_; }
  void setPeriodMs(int ms) { periodMs_ = ms; }

  // The data bytes of the next sample: the channel and a 32-bit count that
  // rises by one with every sample, so a reader sees loss and order.
  std::vector<std::uint8_t> nextSample();
  std::uint32_t samplesMade() const { return count_; }

  // What a reboot forgets.
  void reset() {
    enabled_ = false;
    count_ = 0;
  }

 private:
  bool enabled_ = false;
  std::uint32_t value_ = 0;  // the value of the last enable
  int periodMs_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace tsim
