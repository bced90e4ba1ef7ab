/*
 * Speaks to a USB HID device through hidapi: init starts the library and opens the device by
 * vendor and product id, writeData sends one report, readData gathers reports into an answer and
 * getDataFromBuffer takes a little-endian word from a whole answer. Each failure leaves its reason
 * in error_, and the handle stays open until the destructor closes it and ends the library.
 */
#include "recovery/HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdio>

#include "common/Log.h"

namespace {
constexpr uint8_t REPORT_SECURITY_MODE = 3;
constexpr size_t SECURITY_MODE_BYTES = 5;
}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product) : vid(vendor), pid(product) {}

HID_SDPLoader::~HID_SDPLoader() {
  if (handle != nullptr) hid_close(handle);
  hid_exit();
}

bool HID_SDPLoader::init() {
  error_.clear();
  if (hid_init() != 0) {
    error_ = "the HID library could not start";
    return false;
  }
  // A second init keeps the handle already open.
  if (handle == nullptr) handle = hid_open(vid, pid, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
  if (handle == nullptr) {
    char why[80];
    std::snprintf(why, sizeof why, "no USB HID device %04X:%04X could be opened", vid, pid);
    error_ = why;
    return false;
  }
  return true;
}

long HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (handle == nullptr) {
    error_ = "the HID device is not open";
    return -1;
  }
  int n = hid_write(handle, packet.data(), packet.size());
  if (n < 0) error_ = "the HID device refused a report";
  return n;
}

void HID_SDPLoader::appendReport(std::vector<uint8_t>& answer, const uint8_t* report, size_t length) {
  if (length == 0) return;
  // A 65-byte report with id 3 keeps 5 bytes; any other keeps all 65.
  size_t keep = report[0] == REPORT_SECURITY_MODE ? std::min(length, SECURITY_MODE_BYTES) : length;
  answer.insert(answer.end(), report, report + keep);
}

long HID_SDPLoader::readData(std::vector<uint8_t>& answer, int timeoutMs) {
  if (handle == nullptr) {
    error_ = "the HID device is not open";
    return 0;
  }
  size_t before = answer.size();
  uint8_t report[MAX_READ_BYTES];
  for (int i = 0; i < MAX_REPORTS_PER_READ; ++i) {
    // The first time-out or error ends the read, so the result is the bytes appended, 0 when
    // nothing came.
    int n = hid_read_timeout(handle, report, sizeof report, timeoutMs);
    if (n <= 0) break;
    appendReport(answer, report, static_cast<size_t>(n));
  }
  return static_cast<long>(answer.size() - before);
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned offset, uint32_t& value) {
  if (offset > 15 || answer.size() != ANSWER_BYTES) return false;
  size_t at = 6 + offset;
  // The word is ORed into value, so the caller must clear it first; offset 15 reads bytes 21 to
  // 24.
  value |= static_cast<uint32_t>(answer[at]) | static_cast<uint32_t>(answer[at + 1]) << 8 |
           static_cast<uint32_t>(answer[at + 2]) << 16 | static_cast<uint32_t>(answer[at + 3]) << 24;
  return true;
}
