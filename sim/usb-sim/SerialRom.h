#pragma once
// The i.MX RT1050 boot ROM on its serial port instead of USB: a
// pseudo-terminal that the host opens as the port. The protocol is the same
// without report ids (sdp-sim's ROM); a jump to a written image starts the
// same live loader on USB.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "EventLoop.h"
#include "HidRom.h"
#include "Rom.h"

namespace usbsim {

class SerialRom {
 public:
  using Jump = std::function<void()>;
  SerialRom(tsim::EventLoop& loop, const HidRomSettings& settings, Jump jump);
  ~SerialRom();
  SerialRom(const SerialRom&) = delete;
  SerialRom& operator=(const SerialRom&) = delete;

  // Opens the pseudo-terminal with a symbolic link to it at `linkPath`.
  bool open(const std::string& linkPath, std::string& error);
  const std::array<std::uint32_t, 4>& uniqueId() const { return uniqueId_; }

 private:
  void onReadable(short revents);

  tsim::EventLoop& loop_;
  HidRomSettings settings_;
  Jump jump_;
  std::array<std::uint32_t, 4> uniqueId_{};
  std::unique_ptr<sdpsim::Rom> rom_;
  int master_ = -1, slave_ = -1;
  std::string linkPath_;
};

}  // namespace usbsim
