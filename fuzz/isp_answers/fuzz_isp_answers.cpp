// What an LPC17xx boot ROM sends back is outside input: answer lines, return
// codes, number lines, uuencoded data lines and checksums. Each operation of
// the ISP client runs against a stream whose "chip" answers from the fuzz
// input; the uuencoding helpers are driven directly. Nothing may crash, read
// or write out of bounds or hang, and results stay within their promises.
//
// Byte 0: bits 0-3 the operation, bits 4-6 make every n-th read of the
// stream "not ready" (n = 2 to 8; 0: never), bit 7 whether the chip echoes.
// Byte 1: a size for the data operations. The rest is what the chip sends,
// as answers of a length byte and that many bytes: each thing the host
// sends has the chip send its next answer (what the host has not read of
// the answers before is still on the line). When the host has read all
// there is, the line has ended, so that no read waits out a time-out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/aStream.h"
#include "recovery/NXPSerial.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Chip {
  const uint8_t* script = nullptr;
  size_t size = 0;
  size_t next = 0;         // the next answer's length byte
  std::vector<uint8_t> line;  // sent by the chip, not yet read
  size_t read = 0;         // of line
  unsigned notReadyEvery = 0;  // 0: never
  unsigned reads = 0;
};

aErr chipGet(uint8_t* byte, void* reference) {
  auto* chip = static_cast<Chip*>(reference);
  if (chip->notReadyEvery != 0 && ++chip->reads % chip->notReadyEvery == 0) return aErrNotReady;
  if (chip->read >= chip->line.size()) return aErrEOF;
  *byte = chip->line[chip->read++];
  return aErrNone;
}

// The host sent something: the chip sends its next answer.
aErr chipWrite(const uint8_t*, uint64_t, void* reference) {
  auto* chip = static_cast<Chip*>(reference);
  if (chip->next < chip->size) {
    const size_t length = std::min<size_t>(chip->script[chip->next], chip->size - chip->next - 1);
    const uint8_t* answer = chip->script + chip->next + 1;
    chip->line.insert(chip->line.end(), answer, answer + length);
    chip->next += 1 + length;
  }
  return aErrNone;
}

aErr chipPut(const uint8_t* byte, void* reference) { return chipWrite(byte, 1, reference); }

// Input is always "there": the client's waits end at once.
aErr chipWait(uint64_t, void*) { return aErrNone; }

// The helpers on their own: a line decodes into at most `room` bytes, and
// whatever is encoded decodes back to itself.
void uuLines(const uint8_t* bytes, size_t size, size_t room) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  text = text.substr(0, text.find('\0'));
  std::vector<uint8_t> out(room + 1, 0xEE);
  const size_t got = NXPSerialClass::uudecode(out.data(), room, text.c_str());
  check(got <= room && got <= 63);  // a count character stands for 63 at most
  check(out[room] == 0xEE);
  check(NXPSerialClass::GetErrorText(text.c_str()) != nullptr);

  const size_t count = size % (NXPSerialClass::MAX_BYTES_PER_LINE + 1);
  char line[64];
  const size_t length = NXPSerialClass::uuencode(line, bytes, count);
  check(length == (count == 0 ? 1 : 1 + (count + 2) / 3 * 4) && std::strlen(line) == length);
  if (count > 0) {
    uint8_t back[NXPSerialClass::MAX_BYTES_PER_LINE];
    check(NXPSerialClass::uudecode(back, sizeof back, line) == count && std::memcmp(back, bytes, count) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const unsigned every = (mode >> 4) & 7;
  Chip chip;
  chip.script = data + 2;
  chip.size = size - 2;
  chip.notReadyEvery = every == 0 ? 0u : every + 1;
  // Multiples of 4 up to 1 KB for reads and writes; up to 4 KB for a chunk.
  const uint32_t words = (data[1] % 64u + 1) * 4;

  aStreamRef stream = aStream_Create(chipGet, chipPut, chipWrite, nullptr, &chip);
  check(stream != nullptr && aStream_SetWaitProc(stream, chipWait) == aErrNone);
  NXPSerialClass isp;
  check(isp.Attach(stream, 115200) == aErrNone);

  std::vector<uint8_t> image(4096);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  if ((mode & 0x80) == 0) isp.SetEcho(false);  // its answer comes from the input too
  switch (mode & 0x0F) {
    case 0: isp.Sync(); break;
    case 1:
      if (isp.GetDeviceID() == aErrNone) check(isp.DeviceID() != nullptr);
      break;
    case 2: { int64_t part = -1; isp.GetPartNumber(&part); break; }
    case 3: { uint8_t major = 0, minor = 0; isp.GetBootLoaderVersion(&major, &minor); break; }
    case 4: isp.Unlock(); break;
    case 5: isp.Prepare(0, 29); break;
    case 6: isp.Erase(16, 29); break;
    case 7: isp.Write(NXPSerialClass::WRITE_ADDRESS, words, image.data()); break;
    case 8: {
      std::vector<uint8_t> buffer(words + 1, 0xEE);
      isp.Read(0, words, buffer.data());
      check(buffer[words] == 0xEE);
      break;
    }
    case 9: isp.ProgramChunk(0x10000, image.data(), data[1] * 16u + 1); break;
    case 10: isp.CopyToFlash(0x10000, NXPSerialClass::WRITE_ADDRESS, 1024); break;
    case 11: isp.SetBaudRate(57600); break;
    default: uuLines(data + 2, size - 2, data[1] % 64u); break;
  }
  isp.Disconnect();
  check(!isp.Connected());
  return 0;
}
