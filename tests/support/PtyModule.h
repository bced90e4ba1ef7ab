#pragma once
// A module played by the test at the far end of a pseudo-terminal: a Module
// connects to it through a SERIAL specifier naming the terminal, so every
// byte the host sends can be read exactly and every answer written exactly.
// Answers sent while a call waits for them come from the test thread; the
// call itself runs on another (see Async).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/aLink.h"
#include "module/Module.h"
#include "support/PtyPair.h"

namespace tstest {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const Bytes& bytes) {
  std::string out;
  char b[4];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof b, "%02X ", v);
    out += b;
  }
  return out;
}

class PtyModule {
 public:
  // The Module uses `address`; automatic networking as asked.
  explicit PtyModule(uint8_t address = 2, bool networkingMode = false)
      : module(address, networkingMode, 0), serial_(nextSerial()) {}

  // A SERIAL specifier for the terminal, under a serial number of its own
  // (links to one serial number are shared).
  linkSpec spec() const {
    linkSpec s{};
    s.type = SERIAL;
    s.serialNumber = serial_;
    s.baudRate = 115200;
    snprintf(s.portName, sizeof s.portName, "%s", pty.slavePath().c_str());
    return s;
  }

  // Connects the Module and takes the route request a started link sends.
  ::testing::AssertionResult connect() {
    if (!pty.ok()) return ::testing::AssertionFailure() << "no pseudo-terminal";
    aErr err = module.connectFromSpec(spec());
    if (err != aErrNone) return ::testing::AssertionFailure() << "connect: " << err;
    return expect({0xAF, 0x01, 0x01});
  }

  // Up to n bytes the host sent, waiting at most `ms`.
  Bytes read(size_t n, int ms = 2000) {
    std::string got = pty.receive(n, ms);
    return Bytes(got.begin(), got.end());
  }
  // The next bytes the host sends must be exactly these.
  ::testing::AssertionResult expect(const Bytes& bytes, int ms = 2000) {
    Bytes got = read(bytes.size(), ms);
    if (got == bytes) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << hex(bytes) << "got " << hex(got);
  }
  // Nothing more arrives within `ms`.
  ::testing::AssertionResult quiet(int ms = 300) {
    Bytes got = read(1, ms);
    if (got.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected " << hex(got);
  }
  void send(const Bytes& bytes) { ASSERT_TRUE(pty.send(std::string(bytes.begin(), bytes.end()))); }

  PtyPair pty;
  Corvanex::Tessarion::Module module;

 private:
  static uint32_t nextSerial() {
    static std::atomic<uint32_t> serial{0x7E570000};
    return ++serial;
  }
  uint32_t serial_;
};

// Runs a call on its own thread, so that the test thread can answer it.
inline std::future<aErr> Async(std::function<aErr()> call) { return std::async(std::launch::async, std::move(call)); }

}  // namespace tstest
