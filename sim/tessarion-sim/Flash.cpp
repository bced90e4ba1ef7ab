/*
 * Holds the flash as segments in a map keyed by start address, kept apart so that no two overlap
 * or touch. write merges a new range with every segment it overlaps or abuts, and pads the gaps
 * with 0xFF. imageId scans each segment for the tag and parses each record it finds with
 * parseImageId, which steps through the text with the helpers readNumber and expect. sectorsOf
 * maps an address range to erase sectors.
 */
#include "Flash.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tsim {

namespace {

// The record's longest form: tag, "build=" and ten digits, " version="
// and three parts of three digits.
constexpr std::size_t kImageIdMax = 64;

// Reads at most ten digits, so the value stays far below the 64-bit limit. It fails when there is
// no digit or the value exceeds max; for example, "300" with max 255 fails.
bool readNumber(const std::string& text, std::size_t& at, std::uint64_t max, std::uint64_t& out) {
  const std::size_t start = at;
  out = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 10) {
    out = out * 10 + std::uint64_t(text[at] - '0');
    ++at;
  }
  return at > start && out <= max;
}

bool expect(const std::string& text, std::size_t& at, const char* word) {
  const std::size_t n = std::strlen(word);
  if (text.compare(at, n, word) != 0) return false;
  at += n;
  return true;
}

}  // namespace

// For example, from 0xF000 to 0x11000 gives 0xF000 (a 4 KiB sector ending at 64 KiB) and 0x10000
// (the first 32 KiB sector).
std::vector<std::uint64_t> sectorsOf(std::uint64_t from, std::uint64_t to) {
  constexpr std::uint64_t kSmallArea = 64 * 1024, kSmall = 4 * 1024, kLarge = 32 * 1024;
  auto start = [](std::uint64_t a) {
    return a < kSmallArea ? a / kSmall * kSmall : kSmallArea + (a - kSmallArea) / kLarge * kLarge;
  };
  std::vector<std::uint64_t> sectors;
  for (std::uint64_t s = start(from); s < to; s += s < kSmallArea ? kSmall : kLarge) sectors.push_back(s);
  return sectors;
}

std::optional<ImageId> parseImageId(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t n = std::min(size, kImageIdMax);
  const auto* end = std::find(bytes, bytes + n, std::uint8_t(0));
  // The whole record must be consumed (at == text.size()), so any character after the patch number
  // rejects it.
  if (end == bytes + n) return std::nullopt;  // no terminating NUL within reach
  const std::string text(bytes, end);
  std::size_t at = 0;
  std::uint64_t build = 0, major = 0, minor = 0, patch = 0;
  if (!expect(text, at, kImageIdTag) || !expect(text, at, "build=") || !readNumber(text, at, 0xFFFFFFFFu, build) ||
      !expect(text, at, " version=") || !readNumber(text, at, 255, major) || !expect(text, at, ".") ||
      !readNumber(text, at, 255, minor) || !expect(text, at, ".") || !readNumber(text, at, 255, patch) ||
      at != text.size())
    return std::nullopt;
  return ImageId{std::uint32_t(build), std::uint8_t(major), std::uint8_t(minor), std::uint8_t(patch)};
}

bool Flash::write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return true;
  const std::uint64_t end = std::uint64_t(address) + bytes.size();
  // An end of exactly 2^32 is still allowed: the bytes end at the last address.
  if (end > 0x100000000ull) return false;

  // Merge with every segment that overlaps or touches [address, end).
  std::uint64_t lo = address, hi = end;
  // upper_bound gives the first segment starting after address. The one before it joins the merge
  // if it reaches address, and the >= makes a segment that merely touches count as well.
  auto first = segments_.upper_bound(address);
  if (first != segments_.begin()) {
    auto prev = std::prev(first);
    if (prev->first + std::uint64_t(prev->second.size()) >= address) first = prev;
  }
  auto last = first;
  // Because of <=, a segment starting exactly at end also joins. For example, with segments
  // [0,100) and [200,250), a write of [100,200) folds all three into [0,250).
  while (last != segments_.end() && last->first <= end) {
    lo = std::min<std::uint64_t>(lo, last->first);
    hi = std::max<std::uint64_t>(hi, last->first + std::uint64_t(last->second.size()));
    ++last;
  }
  std::size_t others = size();
  for (auto it = first; it != last; ++it) others -= it->second.size();
  // The merged span hi-lo already includes the folded segments, so their sizes are taken out of
  // the total first to avoid counting them twice.
  if (others + (hi - lo) > kCapacity) return false;

  // A new key is needed when no folded segment starts at lo, which means the write itself begins
  // lowest.
  if (first == last || first->first != lo) {
    first = segments_.emplace_hint(first, std::uint32_t(lo), std::vector<std::uint8_t>{});
  }
  // The segment at the lowest address grows in place (appending writes, the
  // common case, copy only their own bytes); the others are folded into it.
  std::vector<std::uint8_t>& merged = first->second;
  // Resizing pads with 0xFF, the erased value, so the gaps between folded segments read as never
  // written.
  merged.resize(hi - lo, 0xFF);
  for (auto it = std::next(first); it != last; ++it)
    std::copy(it->second.begin(), it->second.end(), merged.begin() + std::ptrdiff_t(it->first - lo));
  // The new bytes are copied last, so they overwrite older contents where they overlap.
  std::copy(bytes.begin(), bytes.end(), merged.begin() + std::ptrdiff_t(address - lo));
  segments_.erase(std::next(first), last);
  return true;
}

std::size_t Flash::size() const {
  std::size_t n = 0;
  for (const auto& [_, bytes] : segments_) n += bytes.size();
  return n;
}

// Segments are visited in address order, so the first well-formed record wins. After a failed tag
// the search resumes one byte later, so `malformed` may be true even when a record is returned.
std::optional<ImageId> Flash::imageId(bool& malformed) const {
  malformed = false;
  const std::size_t tagLength = std::strlen(kImageIdTag);
  for (const auto& [_, bytes] : segments_) {
    auto at = bytes.begin();
    while ((at = std::search(at, bytes.end(), kImageIdTag, kImageIdTag + tagLength)) != bytes.end()) {
      const std::size_t offset = std::size_t(at - bytes.begin());
      if (auto id = parseImageId(bytes.data() + offset, bytes.size() - offset)) return id;
      malformed = true;
      ++at;
    }
  }
  return std::nullopt;
}

}  // namespace tsim
