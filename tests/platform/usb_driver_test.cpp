// The USB driver layer and the USB stream against simulated devices: the
// real libusb, run by usb-sim against emulated usbfs devices whose far end is
// tessarion-sim's module. Each test runs itself again under usb-sim with the
// devices it needs; the control port switches faults and reports what the
// device saw.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/discover.h"
#include "platform/tsusb_driver.h"
#include "platform/unix_streamusb.h"
#include "support/PtyPair.h"
#include "support/UsbSim.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using tstest::usbSimControl;

namespace {

const uint8_t kSync[2] = {0xAD, 0x00};

// Takes bytes from the stream until `n` came, a read failed with anything
// but "not ready", or the bound passed.
std::vector<uint8_t> readBytes(aStreamRef stream, size_t n, std::chrono::milliseconds bound = 3000ms) {
  std::vector<uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    uint8_t b = 0;
    aErr err = aStream_Read(stream, &b, 1);
    if (err == aErrNone) got.push_back(b);
    else if (err != aErrNotReady) break;
  }
  return got;
}

// The module answers a sync packet with its address (2) and length 0.
void expectSyncAnswer(aStreamRef stream) {
  ASSERT_EQ(aStream_Write(stream, kSync, sizeof kSync), aErrNone);
  EXPECT_EQ(readBytes(stream, 2), (std::vector<uint8_t>{0x02, 0x00}));
}

struct Opened {
  aStreamRef stream = nullptr;
  ~Opened() {
    if (stream) aStream_Destroy(&stream);
  }
};

}  // namespace

// Which serial strings and product ids make a module that a stream opens.
TEST(UsbStream, OpensAModuleByTheEightDigitsOfItsSerialString) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "0000ABCD:19", "--module", "ABCDEF1:5", "--module",
                   "123456789:6", "--module", "40F5849A:19:product=8013", "--module", "abcdef12:7");
  const struct {
    uint32_t serial;
    aErr expected;
  } cases[] = {
      {0x0000ABCD, aErrNone},      // leading zeros are digits of the string
      {0x0ABCDEF1, aErrNotFound},  // seven characters name no module
      {0x23456789, aErrNotFound},  // nor do nine
      {0x40F5849A, aErrNotFound},  // product id with bit 15 set: not a module
      {0xABCDEF12, aErrNone},      // letters in either case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    Opened o;
    ASSERT_EQ(aStream_CreateUSB(c.serial, &o.stream), c.expected);
    if (c.expected == aErrNone) expectSyncAnswer(o.stream);
    else EXPECT_EQ(o.stream, nullptr);
  }
  aStreamRef none = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0, &none), aErrParam);
  EXPECT_EQ(aStream_CreateUSB(0x0000ABCD, nullptr), aErrParam);
}

TEST(UsbDiscovery, ListsModulesWithEightDigitSerialsAndProductIdsBelow0x8000) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "0000ABCD:19", "--module", "ABCDEF1:5", "--module",
                   "123456789:6", "--module", "40F5849A:19:product=8013", "--module", "abcdef12:7", "--module",
                   "13572468:19:product=0013");
  std::set<std::pair<uint32_t, uint32_t>> found;
  auto collect = [](const linkSpec* spec, bool* accepted, void* reference) {
    static_cast<std::set<std::pair<uint32_t, uint32_t>>*>(reference)->insert({spec->serialNumber, spec->model});
    EXPECT_EQ(spec->type, USB);
    EXPECT_EQ(spec->usbId, spec->serialNumber);
    *accepted = true;
    return true;
  };
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &found, 0), 3);
  EXPECT_EQ(found, (std::set<std::pair<uint32_t, uint32_t>>{{0x0000ABCD, 19}, {0xABCDEF12, 7}, {0x13572468, 0x13}}));
}

struct ChunkCase {
  const char* packet;
  size_t count;
  const char* sizes;  // the OUT transfers the device saw
};

class UsbWriteChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(UsbWriteChunks, AreAtMostThePacketSizeAnd511WhereThatWouldBe512) {
  const ChunkCase& c = GetParam();
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", std::string("0000C0DE:19:packet=") + c.packet);
  Opened o;
  ASSERT_EQ(aStream_CreateUSB(0x0000C0DE, &o.stream), aErrNone);
  const std::vector<uint8_t> bytes(c.count, 0);
  ASSERT_EQ(aStream_Write(o.stream, bytes.data(), bytes.size()), aErrNone);
  EXPECT_EQ(usbSimControl("out-sizes 0000C0DE"), std::string("ok ") + c.sizes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UsbWriteChunks,
                         ::testing::Values(ChunkCase{"512", 1000, "511 489"}, ChunkCase{"64", 130, "64 64 2"},
                                           ChunkCase{"1024", 1536, "1024 511 1"}, ChunkCase{"512", 511, "511"}));

TEST(UsbStream, ClearsAStalledEndpointAndGoesOn) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "5EED0001:19");
  Opened o;
  ASSERT_EQ(aStream_CreateUSB(0x5EED0001, &o.stream), aErrNone);
  // IN: the read that meets the stall reports no byte; the halt is cleared.
  ASSERT_EQ(usbSimControl("stall 5EED0001 in"), "ok");
  uint8_t b = 0;
  EXPECT_EQ(aStream_Read(o.stream, &b, 1), aErrNotReady);
  expectSyncAnswer(o.stream);
  // OUT: the write clears the halt and sends again.
  ASSERT_EQ(usbSimControl("stall 5EED0001 out"), "ok");
  expectSyncAnswer(o.stream);
  EXPECT_EQ(usbSimControl("out-sizes 5EED0001"), "ok 2 2");
}

// Transfers that end part-way with a time-out, as a device that stops
// sending (or taking) in the middle makes them: the bytes an IN transfer
// brought before its time-out are handed out, and the rest follows in the
// next transfer; an OUT transfer that took nothing is sent again, once.
TEST(UsbStream, TransfersEndedPartWayLoseNothing) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "5EED0006:19:packet=8");
  Opened o;
  ASSERT_EQ(aStream_CreateUSB(0x5EED0006, &o.stream), aErrNone);
  // An echo of 20 bytes comes back as 23: the IN transfer brings two whole
  // packets and then nothing until the host's 1000 ms time-out.
  std::vector<uint8_t> echo = {0x02, 21, 0x17};
  for (uint8_t i = 0; i < 20; ++i) echo.push_back(uint8_t(0xA0 + i));
  ASSERT_EQ(usbSimControl("partial 5EED0006 in 1"), "ok");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(aStream_Write(o.stream, echo.data(), echo.size()), aErrNone);
  EXPECT_EQ(readBytes(o.stream, echo.size()), echo);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "the part-way transfer waited for its time-out";
  // OUT: the first transfer of a write is taken by nobody; it is sent again.
  ASSERT_EQ(usbSimControl("partial 5EED0006 out 1"), "ok");
  expectSyncAnswer(o.stream);
  EXPECT_EQ(usbSimControl("out-sizes 5EED0006"), "ok 8 8 7 2");
  EXPECT_EQ(usbSimControl("partial 5EED0006 sideways 1"), "error usage: partial SERIAL in|out COUNT");
}

TEST(UsbStream, AbsorbsFourIoErrorsInARowAndFailsAtTheFifth) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "5EED0002:19");
  Opened o;
  ASSERT_EQ(aStream_CreateUSB(0x5EED0002, &o.stream), aErrNone);
  uint8_t b = 0;
  ASSERT_EQ(usbSimControl("fail 5EED0002 in 4"), "ok");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(aStream_Read(o.stream, &b, 1), aErrNotReady) << i;
  // A good transfer ends the run of errors.
  expectSyncAnswer(o.stream);
  ASSERT_EQ(usbSimControl("fail 5EED0002 in 4"), "ok");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(aStream_Read(o.stream, &b, 1), aErrNotReady) << i;
  expectSyncAnswer(o.stream);
  // Failed OUT transfers are retried, ten at most, and are no I/O errors.
  ASSERT_EQ(usbSimControl("fail 5EED0002 out 9"), "ok");
  expectSyncAnswer(o.stream);
  ASSERT_EQ(usbSimControl("fail 5EED0002 out 10"), "ok");
  EXPECT_EQ(aStream_Write(o.stream, kSync, sizeof kSync), aErrWrite);
  expectSyncAnswer(o.stream);
  // Five in a row: the fifth is reported and the device stays failed.
  ASSERT_EQ(usbSimControl("fail 5EED0002 in 5"), "ok");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(aStream_Read(o.stream, &b, 1), aErrNotReady) << i;
  EXPECT_EQ(aStream_Read(o.stream, &b, 1), aErrIO);
  EXPECT_EQ(aStream_Read(o.stream, &b, 1), aErrIO);
  EXPECT_EQ(aStream_Write(o.stream, kSync, sizeof kSync), aErrIO);
  EXPECT_EQ(aStream_Wait(o.stream, 1000), aErrNone);  // get has the failure to report
  // A new stream is a new start.
  aStream_Destroy(&o.stream);
  ASSERT_EQ(aStream_CreateUSB(0x5EED0002, &o.stream), aErrNone);
  expectSyncAnswer(o.stream);
}

TEST(UsbStream, AnUnpluggedModuleFailsItsStreamAndComesBackWhenPluggedIn) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "5EED0003:19");
  Opened o;
  ASSERT_EQ(aStream_CreateUSB(0x5EED0003, &o.stream), aErrNone);
  ASSERT_EQ(usbSimControl("unplug 5EED0003"), "ok");
  uint8_t b = 0;
  // The device is gone (ENODEV): absorbed four times, then reported.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(aStream_Read(o.stream, &b, 1), aErrNotReady) << i;
  EXPECT_EQ(aStream_Read(o.stream, &b, 1), aErrIO);
  EXPECT_EQ(aStream_Write(o.stream, kSync, sizeof kSync), aErrIO);
  aStream_Destroy(&o.stream);
  EXPECT_TRUE(tstest::WaitUntil([&] { return aStream_CreateUSB(0x5EED0003, &o.stream) == aErrNotFound; }, 5000ms, 20ms));
  ASSERT_EQ(usbSimControl("plug 5EED0003"), "ok");
  ASSERT_TRUE(tstest::WaitUntil([&] { return aStream_CreateUSB(0x5EED0003, &o.stream) == aErrNone; }, 5000ms, 20ms));
  expectSyncAnswer(o.stream);
}

TEST(UsbStream, AModuleHeldElsewhereIsBusyAndOneThatMayNotBeOpenedIsNotFound) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "B5B5B5B5:19", "--busy", "B5B5B5B5", "--module",
                   "DE01DE01:19", "--denied", "DE01DE01");
  aStreamRef stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0xB5B5B5B5, &stream), aErrBusy);
  EXPECT_EQ(aStream_CreateUSB(0xDE01DE01, &stream), aErrNotFound);
  EXPECT_EQ(stream, nullptr);
  // The scan only reads the serial string, which a held module still gives.
  auto count = [](const linkSpec* spec, bool* accepted, void* reference) {
    *static_cast<uint32_t*>(reference) = spec->serialNumber;
    *accepted = true;
    return true;
  };
  uint32_t seen = 0;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, count, &seen, 0), 1);
  EXPECT_EQ(seen, 0xB5B5B5B5u);
  // A second host of the same module: the first one's claim makes it busy.
  Opened first;
  ASSERT_EQ(usbSimControl("busy B5B5B5B5 off"), "ok");
  ASSERT_EQ(aStream_CreateUSB(0xB5B5B5B5, &first.stream), aErrNone);
  EXPECT_EQ(aStream_CreateUSB(0xB5B5B5B5, &stream), aErrBusy);
}

TEST(UsbStream, WaitSleepsUntilTheModuleSendsSomething) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "5EED0004:19");
  Opened o;
  ASSERT_EQ(aStream_CreateUSB(0x5EED0004, &o.stream), aErrNone);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_Wait(o.stream, 200), aErrTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ASSERT_EQ(aStream_Write(o.stream, kSync, sizeof kSync), aErrNone);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_Wait(o.stream, 5000), aErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_EQ(readBytes(o.stream, 2), (std::vector<uint8_t>{0x02, 0x00}));
}

TEST(UsbDriver, VariantsOfTheOtherAccessModeRefuseARecord) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "5EED0005:19");
  tsusb_device* usb = tsusb_create_usb(TSUSB_ACCESS_LIBUSB);
  tsusb_device* kernel = tsusb_create_usb(TSUSB_ACCESS_KERNEL);
  ASSERT_NE(usb, nullptr);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(usb->state.load(), TSUSB_STATE_CREATED);
  uint8_t b = 0;
  EXPECT_EQ(tsusb_open_tessarion_kernel_device(usb, "5EED0005"), aErrMode);
  EXPECT_EQ(tsusb_write_to_kernel_device(usb, &b, 1), aErrMode);
  EXPECT_EQ(tsusb_get_from_kernel_device(usb, &b), aErrMode);
  EXPECT_EQ(tsusb_close_tessarion_kernel_device(usb), aErrMode);
  EXPECT_EQ(tsusb_open_tessarion_USBlib_device(kernel, "5EED0005"), aErrMode);
  EXPECT_EQ(tsusb_write_to_USBlib_device(kernel, &b, 1), aErrMode);
  EXPECT_EQ(tsusb_get_from_USBlib_device(kernel, &b), aErrMode);
  EXPECT_EQ(tsusb_close_tessarion_USBlib_device(kernel), aErrMode);
  // Before the open: not ready; after it, claimed; after the close, closed.
  EXPECT_EQ(tsusb_write_to_device(usb, &b, 1), aErrNotReady);
  ASSERT_EQ(tsusb_open_tessarion_device(usb, "5EED0005"), aErrNone);
  EXPECT_EQ(usb->state.load(), TSUSB_STATE_READY);
  EXPECT_EQ(usb->inEndpoint, 0x81);
  EXPECT_EQ(usb->outEndpoint, 0x01);
  EXPECT_EQ(usb->outMaxPacket, 512);
  EXPECT_EQ(tsusb_close_tessarion_device(usb), aErrNone);
  EXPECT_EQ(usb->state.load(), TSUSB_STATE_CLOSED);
  EXPECT_EQ(tsusb_write_to_device(usb, &b, 1), aErrConnection);
  EXPECT_EQ(tsusb_get_from_device(usb, &b), aErrConnection);
  EXPECT_EQ(tsusb_destroy(&usb), aErrNone);
  EXPECT_EQ(usb, nullptr);
  EXPECT_EQ(tsusb_destroy(&kernel), aErrNone);
  EXPECT_EQ(tsusb_destroy(&kernel), aErrParam);
  EXPECT_EQ(tsusb_create_usb(7), nullptr);
}

// The kernel driver's node, played by a pseudo-terminal linked at its path:
// the stream uses it and not libusb (no USB device exists here at all).
TEST(UsbKernelNode, TheStreamUsesTheNodeWhenItExists) {
  const uint32_t serial = 0x7E57C0DE;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/tessarion.%08X", serial);
  tstest::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);
  unlink(node);
  if (symlink(pty.slavePath().c_str(), node) != 0) GTEST_SKIP() << "cannot make " << node << " (not root)";
  struct Unlink {
    const char* path;
    ~Unlink() { unlink(path); }
  } cleanup{node};
  EXPECT_TRUE(tsusb_is_kernel_driver_installed(serial));
  EXPECT_FALSE(tsusb_is_kernel_driver_installed(serial + 1));

  Opened o;
  ASSERT_EQ(aStream_CreateUSB(serial, &o.stream), aErrNone);
  uint8_t b = 0;
  EXPECT_EQ(aStream_Read(o.stream, &b, 1), aErrNotReady);
  EXPECT_EQ(aStream_Wait(o.stream, 100), aErrTimeout);
  ASSERT_EQ(aStream_Write(o.stream, kSync, sizeof kSync), aErrNone);
  EXPECT_EQ(pty.receive(2, 2000), std::string("\xAD\x00", 2));
  ASSERT_TRUE(pty.send(std::string("\x02\x00", 2)));
  EXPECT_EQ(aStream_Wait(o.stream, 2000), aErrNone);
  EXPECT_EQ(readBytes(o.stream, 2), (std::vector<uint8_t>{0x02, 0x00}));
  // A big write goes whole through the node.
  const std::vector<uint8_t> big(3000, 0x5A);
  ASSERT_EQ(aStream_Write(o.stream, big.data(), big.size()), aErrNone);
  EXPECT_EQ(pty.receive(big.size(), 3000), std::string(big.size(), '\x5A'));
  EXPECT_EQ(aStream_Destroy(&o.stream), aErrNone);
}
