/*
 * Decodes raw I2C entity requests into reply bytes. A 4-byte packet to address 1 is the pull-up
 * switch; any other packet is a read or a write, chosen by the address's low bit. Checks run in a
 * fixed order (index, header length, size, speed, then whether occupied_ reports a module at the
 * even address), and the first one that fails answers with bit 7 set and its code. A reply echoes
 * the index and address; the count byte is 0 except for reads.
 */
#include "I2CEntity.h"

#include "EventLog.h"
#include "Wire.h"

namespace tsim {

namespace {
constexpr std::uint8_t kFailed = 0x80;
constexpr std::uint8_t kPullupAddress = 1;
constexpr std::size_t kMaxTransfer = 23;  // what fits in one packet beside the header
constexpr std::uint8_t kMaxSpeed = 3;
}  // namespace

std::vector<std::uint8_t> I2CEntity::handle(const std::vector<std::uint8_t>& d) {
  if (d.size() < 4) {
    event("i2c short %zu", d.size());
    return {};
  }
  const std::uint8_t index = d[1], address = d[2];
  auto answer = [&](std::uint8_t status, std::vector<std::uint8_t> data = {}) {
    std::vector<std::uint8_t> r{kCommand, index, address, std::uint8_t(data.size()), status};
    r.insert(r.end(), data.begin(), data.end());
    return r;
  };
  auto fail = [&](const char* what, std::uint8_t code) {
    event("i2c %s 0x%02x failed %u", what, address, code);
    return answer(std::uint8_t(kFailed | code));
  };

  if (address == kPullupAddress && d.size() == 4) {
    if (index != 0) return fail("pullup", kErrInvalidEntity);
    if (d[3] > 1) return fail("pullup", kErrRange);
    event("i2c pullup %u", d[3]);
    return answer(0);
  }
  const bool read = (address & 1) != 0;
  const char* what = read ? "read" : "write";
  if (index != 0) return fail(what, kErrInvalidEntity);
  if (d.size() < 5) return fail(what, kErrShortCommand);
  const std::size_t length = d[3];
  // A write must carry exactly its data after the 5-byte header, so length 3 needs 8 bytes; a read
  // must be exactly 5 bytes.
  if (length > kMaxTransfer || (read ? d.size() != 5 : d.size() != 5 + length)) return fail(what, kErrSize);
  if (d[4] > kMaxSpeed) return fail(what, kErrRange);
  // Nobody acknowledges an empty address.
  if (!occupied_(std::uint8_t(address & 0xFE))) return fail(what, kErrNotFound);
  event("i2c %s 0x%02x %zu", what, address, length);
  // A module behind the bus has nothing to say to a bare read: zeros.
  return read ? answer(0, std::vector<std::uint8_t>(length, 0)) : answer(0);
}

}  // namespace tsim
