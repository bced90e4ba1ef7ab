#pragma once
// The boot ROM's serial download protocol over a serial port: packets go
// out without their report id, at 115200 baud, 8N1, raw.
#include <cstdint>
#include <vector>

#include "recovery/SDPLoader.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // The path is not copied: the caller keeps it alive.
  explicit Serial_SDPLoader(const char* path);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  bool init() override;
  // Writes every byte after the report id. A port that takes nothing is
  // tried again every millisecond, for WRITE_REFUSED_LIMIT_MS at most; then
  // the count so far is answered and lastError() says why.
  long writeData(const std::vector<uint8_t>& packet) override;
  // With a time-out, waits until the line has carried every byte written
  // (their line time at BAUD after the port took them) and then the
  // time-out; takes what has arrived (READ_LIMIT bytes at most).
  long readData(std::vector<uint8_t>& answer, int timeoutMs) override;
  // Counts an answer of at least (k + 2) * 4 bytes; the word at offset k is
  // bytes 4 + k to 7 + k.
  bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned offset, uint32_t& value) override;
  bool byteStream() const override { return true; }

  static constexpr int WRITE_REFUSED_LIMIT_MS = 2000;
  static constexpr size_t READ_LIMIT = 64 * 1024;
  // The settle time after opening, before the line is cleared.
  static constexpr int SETTLE_MS = 1000;
  // The boot ROM's line rate (8N1).
  static constexpr uint32_t BAUD = 115200;

 private:
  PrivateSerial_SDPLoader* p;
};
