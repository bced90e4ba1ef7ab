#pragma once
// A chip's fingerprint: the key under which the update server keeps recovery
// images. It sits below the update-server client, the recovery protocols and
// the application, which all pass it around.
#include <cstdint>

// Four 32-bit words that identify a chip; printed word 0 first.
struct Fingerprint {
  uint32_t words[4] = {0, 0, 0, 0};
};
