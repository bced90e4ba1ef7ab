#pragma once
// The module's firmware flash, as a map of the address ranges that writes
// have touched (the rest reads as never written). The loader's WRITEs land
// here; after a reboot the module runs what it finds: the image identity
// record tells it its new build and version.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsim {

// The text record a test image carries so that the module knows what it
// runs (birdtool create --marker BUILD VERSION puts it in):
//   "TS-IMAGE-ID build=1200 version=2.10.7" and a NUL byte.
// The build is decimal, the version MAJOR.MINOR.PATCH with each part 0..255.
struct ImageId {
  std::uint32_t build = 0;
  std::uint8_t major = 0, minor = 0, patch = 0;
};
constexpr const char* kImageIdTag = "TS-IMAGE-ID ";

// Reads a record that starts at `text` (at most `size` bytes available);
// nothing when it is not a well-formed record.
std::optional<ImageId> parseImageId(const std::uint8_t* text, std::size_t size);

// How long the flash takes, as an LPC17xx's on-chip flash does (figures and
// sources in README.md, "Loader"): an erase of a sector, or of several
// consecutive sectors at once, and programming per 256 bytes begun.
constexpr int kEraseMs = 100;
constexpr int kProgramMsPer256 = 1;
// The sectors the range [from, to) touches, by their first addresses: 4 KiB
// sectors in the first 64 KiB, 32 KiB sectors above.
std::vector<std::uint64_t> sectorsOf(std::uint64_t from, std::uint64_t to);

class Flash {
 public:
  // More than any module holds; a host that writes past it is refused.
  static constexpr std::size_t kCapacity = 16u << 20;

  // Writes the bytes at the address. False (and nothing written) when they
  // would run past the 32-bit address space or the capacity.
  bool write(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

  // The written ranges, contiguous writes merged, keyed by start address.
  const std::map<std::uint32_t, std::vector<std::uint8_t>>& segments() const { return segments_; }
  std::size_t size() const;

  // The identity record at the lowest address, if any; `malformed` tells
  // whether a tag was found whose record could not be read.
  std::optional<ImageId> imageId(bool& malformed) const;

 private:
  std::map<std::uint32_t, std::vector<std::uint8_t>> segments_;
};

}  // namespace tsim
