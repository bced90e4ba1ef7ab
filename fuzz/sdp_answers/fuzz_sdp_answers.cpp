// What an i.MX boot ROM answers is outside input. Each operation of the
// serial download protocol (status check, image write, fingerprint, jump)
// runs against a transport that answers from the fuzz input; the answers are
// taken apart by the real transports' code: HID reports as HID_SDPLoader
// keeps them, serial bytes as they come, and each transport's own
// getDataFromBuffer. Nothing may crash or read out of bounds, every result is
// one the operation documents, and a failure always says why.
//
// Byte 0: bit 0 the transport (HID or serial), bits 1-2 the operation,
// bits 3-5 after how many packets writes start to fail (0: never). Byte 1:
// the image size in 64-byte steps (image writes). The rest is the answers:
// for each read, one count byte (HID: reports, at most 3; serial: bytes),
// then the reports (a length byte, up to 65 bytes each) or the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader_unix.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Script {
  const uint8_t* bytes;
  size_t size;
  size_t next = 0;
  uint8_t take() { return next < size ? bytes[next++] : 0; }
  size_t left() const { return size - next; }
};

// A transport whose device answers from the script; the decoding is the
// real transport's.
class ScriptedTransport : public SDPLoader_Interface {
 public:
  ScriptedTransport(Script& script, bool hid, unsigned failAfter)
      : script_(script), hid_(hid), failAfter_(failAfter), hidCodec_(IMX1050::VID, IMX1050::PID), serialCodec_(nullptr) {}

  bool init() override { return true; }

  long writeData(const std::vector<uint8_t>& packet) override {
    check(!packet.empty() && (packet[0] == 1 || packet[0] == 2));
    check(packet[0] == 1 ? packet.size() == MAX_COMMAND_BYTES : packet.size() <= MAX_WRITE_BYTES + 1);
    ++writes_;
    if (failAfter_ != 0 && writes_ > failAfter_) {
      error_ = "scripted write failure";
      return writes_ % 2 ? -1 : static_cast<long>(packet.size() / 2);
    }
    return static_cast<long>(packet.size());
  }

  long readData(std::vector<uint8_t>& answer, int) override {
    const size_t before = answer.size();
    const uint8_t count = script_.take();
    if (hid_) {
      for (unsigned r = 0; r < count % 4u && script_.left() > 0; ++r) {
        uint8_t report[MAX_READ_BYTES];
        const size_t length = std::min<size_t>(script_.take() % (MAX_READ_BYTES + 1), script_.left());
        for (size_t i = 0; i < length; ++i) report[i] = script_.take();
        HID_SDPLoader::appendReport(answer, report, length);
      }
    } else {
      for (unsigned i = 0; i < count && script_.left() > 0; ++i) answer.push_back(script_.take());
    }
    return static_cast<long>(answer.size() - before);
  }

  bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned offset, uint32_t& value) override {
    return hid_ ? hidCodec_.getDataFromBuffer(answer, offset, value)
                : serialCodec_.getDataFromBuffer(answer, offset, value);
  }

 private:
  Script& script_;
  bool hid_;
  unsigned failAfter_;
  unsigned writes_ = 0;
  HID_SDPLoader hidCodec_;       // never opened: only its decoding is used
  Serial_SDPLoader serialCodec_;  // likewise
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  Script script{data + 2, size - 2};
  SDPLoader loader;
  check(loader.setLoader(new ScriptedTransport(script, mode & 1, (mode >> 3) & 7)));
  check(loader.init() == SDP_OK);

  int result = SDP_OK;
  switch ((mode >> 1) & 3) {
    case 0: {
      uint64_t fingerprint = 0;
      result = loader.getFingerprint(&fingerprint);
      check(result == SDP_OK || result == SDP_NO_ANSWER || result == SDP_BAD_REGISTER);
      break;
    }
    case 1: {
      std::vector<uint8_t> image(static_cast<size_t>(data[1]) * 64, 0x5A);
      result = loader.writeLoader(image, IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
      check(result == SDP_OK || result == SDP_NO_ANSWER || result == SDP_ANSWER_DURING_WRITE ||
            result == SDP_WRITE_FAILED);
      break;
    }
    case 2: {
      // A loader block from a file: a load address, then the image.
      std::vector<uint8_t> block(data[1] % 8, 0x20);
      block.resize(block.size() + data[1] / 8 * 16, 0xA5);
      result = loader.writeLoaderBlock(block, 1);
      check(result == SDP_OK || result == SDP_NO_ANSWER || result == SDP_ANSWER_DURING_WRITE ||
            result == SDP_WRITE_FAILED);
      break;
    }
    case 3:
      loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
      check(loader.lastError().empty());
      break;
  }
  check((result == SDP_OK) == loader.lastError().empty());
  return 0;
}
