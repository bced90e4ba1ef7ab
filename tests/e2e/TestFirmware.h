#pragma once
// The firmware file the update tests send, and what the updater prints for
// it: one loader block and two firmware blocks (apart, so that they stay two
// flash ranges in the simulator), the build marked in the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/BirdFixture.h"
#include "support/Process.h"

namespace e2etest {

// birdtool create arguments of the test file, build `build` (version
// 2.11.4) made for `serial` (00000000: a generic build) and the model `model`.
inline std::vector<std::string> testFirmwareArgs(const std::string& serial, uint32_t build, const std::string& model) {
  const std::string b = std::to_string(build);
  return {"--loader", "0x10000000:pattern=600,1", "--firmware", "0x0:pattern=5000,2", "--firmware",
          "0x8000:pattern=3000,3", "--info", b, "2.11.4", serial, model, "--marker", b, "2.11.4"};
}

// The image of block `block` (in file order from 1) of `file`, extracted to
// `out`; with a serial number, written into its place.
inline std::string blockImage(const std::string& file, int block, const std::string& out,
                              const std::string& serial = "") {
  std::vector<std::string> args = {"extract", file, "-o", out, "--block", std::to_string(block)};
  if (!serial.empty()) args.insert(args.end(), {"--serial", serial});
  tstest::RunResult r = tstest::birdtool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return tstest::readFile(out);
}

// The lines a successful update of the test file prints, up to the time line.
inline std::vector<std::string> updateLines(const std::string& from) {
  return {"Updater (Version: 2.11.2 Apr 29 2025)",
          from,
          "Transferring loader to device",
          "Transferring loader block 1 of 1, 604 bytes",
          "Transferred 1 blocks, 604 total bytes",
          "Starting Load on Device",
          "Transferring firmware block 1 of 2, 5004 bytes",
          "Transferring firmware block 2 of 2, 3042 bytes",
          "Transferred 2 blocks, 8046 total bytes"};
}

}  // namespace e2etest
