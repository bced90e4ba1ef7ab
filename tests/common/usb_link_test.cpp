// Links over USB: aLink_CreateUSB and the link server over a USB link,
// against usb-sim's modules with the real libusb (each test runs itself
// again under usb-sim).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "common/aLink.h"
#include "platform/unix_streamusb.h"
#include "support/NetNamespace.h"
#include "support/UsbSim.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using tstest::usbSimControl;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The module's model code, asked through the link (system entity, option 8).
uint8_t modelThrough(uint32_t ref) {
  uint8_t address = 0, model = 0;
  EXPECT_EQ(_aLink_GetModuleAddress(ref, &address), aErrNone);
  EXPECT_EQ(_aLink_GetModel(ref, address, &model), aErrNone);
  return model;
}

}  // namespace

TEST(UsbLink, IsSynchronisedSharedPerSerialNumberAndReleasedWithItsLastHolder) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "40F5849A:19");
  uint32_t first = aLink_CreateUSB(0x40F5849A);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(aLink_GetStatus(first), aLINK_RUNNING);
  EXPECT_EQ(modelThrough(first), 19);
  uint32_t second = aLink_CreateUSB(0x40F5849A);
  EXPECT_EQ(second, first);
  aStreamRef other = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x40F5849A, &other), aErrBusy) << "the link holds the interface";
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(aLink_GetStatus(first), aLINK_RUNNING);
  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
  EXPECT_EQ(aLink_GetStatus(first), aLINK_NOSTREAM);
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &other), aErrNone) << "released with the last holder";
  aStream_Destroy(&other);
}

TEST(UsbLink, IsNotMadeForAModuleThatIsMissingOrHeldElsewhere) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "B5B5B5B5:19", "--busy", "B5B5B5B5");
  EXPECT_EQ(aLink_CreateUSB(0x0BADC0DE), 0u);
  EXPECT_EQ(aLink_CreateUSB(0xB5B5B5B5), 0u);
  EXPECT_EQ(aLink_CreateUSB(0), 0u);
}

// A module that does not answer the synchronisation gets no link (after
// 2 s), and its interface is free again.
TEST(UsbLink, SilentModuleGetsNoLinkAndItsInterfaceIsFreedAgain) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--silent", "--module", "5113A7ED:19");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aLink_CreateUSB(0x5113A7ED), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  aStreamRef stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x5113A7ED, &stream), aErrNone);
  aStream_Destroy(&stream);
}

// A module that restarts (pulled off the bus and plugged in again at a new
// address) fails its link's stream; a reset opens it again by serial number.
TEST(UsbLink, ResetReopensTheModuleAfterItCameBack) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "40F5849A:19");
  uint32_t ref = aLink_CreateUSB(0x40F5849A);
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(usbSimControl("restart 40F5849A 300"), "ok");
  EXPECT_TRUE(tstest::WaitUntil([&] { return aLink_GetStatus(ref) == aLINK_STREAMERROR; }, 5000ms, 10ms));
  EXPECT_EQ(aLink_Reset(ref), aErrNone);
  EXPECT_EQ(aLink_Sync(ref), aErrNone);
  EXPECT_EQ(modelThrough(ref), 19);
  aLink_Destroy(&ref);
}

// A USB stream through libusb is one a link's senders write to themselves
// (its writes are bounded); no other stream passes for one.
TEST(UsbLink, OnlyAUsbStreamThroughLibusbIsTakenForOne) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "40F5849A:19");
  aStreamRef usb = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &usb), aErrNone);
  EXPECT_TRUE(aStream_IsLibusbUSB(usb));
  aStream_Destroy(&usb);
  aStreamRef file = nullptr;
  ASSERT_EQ(aStream_CreateFileInput("/proc/self/cmdline", &file), aErrNone);
  EXPECT_FALSE(aStream_IsLibusbUSB(file));
  aStream_Destroy(&file);
  EXPECT_FALSE(aStream_IsLibusbUSB(nullptr));
}

// A sender writes its packet to a USB module itself. To a module that takes
// no OUT transfer it is back once the write gives up (ten transfers of
// 50 ms), well within a sender's wait for room (3 s), and the link serves the
// next request.
TEST(UsbLink, ASenderToAModuleThatTakesNothingIsBackWithinItsWaitForRoom) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "40F5849A:19");
  uint32_t ref = aLink_CreateUSB(0x40F5849A);
  ASSERT_NE(ref, 0u);
  uint8_t address = 0;
  ASSERT_EQ(_aLink_GetModuleAddress(ref, &address), aErrNone);
  // Exactly the transfers of one write that gives up.
  ASSERT_EQ(usbSimControl("partial 40F5849A out 10"), "ok");
  const uint8_t data[] = {0x01, 0x08};
  aPacket* p = aPacket_CreateWithData(address, sizeof data, data);
  ASSERT_NE(p, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aLink_PutPacket(ref, p), aErrNone) << "a failed write is dropped, as the out-pipe drops it";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  aPacket_Destroy(&p);
  EXPECT_EQ(modelThrough(ref), 19);
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_RUNNING);
  aLink_Destroy(&ref);
}

// An idle link waits in its stream's wait instead of polling.
TEST(UsbLink, AnIdleLinkCostsLittleProcessorTime) {
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "40F5849A:19");
  uint32_t ref = aLink_CreateUSB(0x40F5849A);
  ASSERT_NE(ref, 0u);
  const double before = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double share = (cpuSeconds() - before) / wall;
  RecordProperty("idle_cpu_percent", std::to_string(share * 100));
  EXPECT_LT(share, 0.05) << share * 100 << "% of a core";
  EXPECT_EQ(aLink_GetStatus(ref), aLINK_RUNNING);
  aLink_Destroy(&ref);
}

// The server link shares a USB module: made over a USB link it opens itself,
// served on loopback (its discovery is multicast: in a private namespace).
TEST(UsbLink, ServerLinkOpensTheUsbLinkAndServesTheModule) {
  TS_IN_PRIVATE_NETNS();
  TS_UNDER_USB_SIM("--heartbeat-ms", "0", "--module", "40F5849A:19");
  uint16_t port = 0;
  uint32_t iface = 0;
  uint32_t client = aLink_CreateServer(0x40F5849A, &port, &iface, true);
  ASSERT_NE(client, 0u);
  EXPECT_NE(port, 0);
  EXPECT_EQ(modelThrough(client), 19);
  // The module is the server's now: a direct link is refused.
  EXPECT_EQ(aLink_CreateUSB(0x40F5849A), 0u);
  aLink_Destroy(&client);
  // With the client went the server and the USB link.
  uint32_t direct = 0;
  EXPECT_TRUE(tstest::WaitUntil([&] { return (direct = aLink_CreateUSB(0x40F5849A)) != 0; }, 5000ms, 50ms));
  aLink_Destroy(&direct);
}
