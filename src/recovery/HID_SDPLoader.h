#pragma once
// The boot ROM's serial download protocol over USB HID (hidapi, hidraw).
// Reports: 1 command, 2 data, 3 security mode, 4 status or register value.
#include <cstdint>
#include <vector>

#include "recovery/SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  HID_SDPLoader(uint16_t vid, uint16_t pid);
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  bool init() override;
  long writeData(const std::vector<uint8_t>& packet) override;
  long readData(std::vector<uint8_t>& answer, int timeoutMs) override;
  // Counts only an answer of exactly 70 bytes (report 3 kept as 5 bytes,
  // report 4 as 65); the word at offset k is bytes 6 + k to 9 + k.
  bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned offset, uint32_t& value) override;

  // Appends one report of `length` bytes as the answer keeps it: the
  // security-mode report (id 3) as its id and 4 bytes, any other whole.
  static void appendReport(std::vector<uint8_t>& answer, const uint8_t* report, size_t length);

  // Size of a whole answer: report 3 (5 bytes) and report 4 (65 bytes).
  static constexpr size_t ANSWER_BYTES = 70;
  // Reports taken in one readData at most, so a device that never stops
  // sending cannot hold the reader.
  static constexpr int MAX_REPORTS_PER_READ = 64;

 private:
  hid_device_* handle = nullptr;
  uint16_t vid;
  uint16_t pid;
};
