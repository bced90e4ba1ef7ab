// Discover-and-connect: a module found by serial number or by model over the
// network, and the fallback between the direct USB path and the networked
// (link server) path. Discovery sends multicast, so every test runs in a
// private network namespace. These tests run without usb-sim, so the host
// has no USB modules and the USB scan finds nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/aDebugging.h"
#include "common/aLink.h"
#include "module/Link.h"
#include "module/Module.h"
#include "support/NetNamespace.h"
#include "support/TessarionSim.h"

using namespace Corvanex::Tessarion;
using tstest::NetNamespace;

namespace {

constexpr uint32_t SERVED_SERIAL = 0x005E12E0;

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The link area's trace, captured from standard error while it lives.
class LinkTrace {
 public:
  LinkTrace() {
    testing::internal::CaptureStderr();
    aTessarionDebuggingLevel = aDEBUG_LINK;
    aTessarionDebuggingEnable = 1;
  }
  ~LinkTrace() {
    aTessarionDebuggingEnable = 0;
    aTessarionDebuggingLevel = 0;
    if (!collected_) testing::internal::GetCapturedStderr();
  }
  // Everything traced so far; ends the capture.
  std::string collect() {
    collected_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool collected_ = false;
};

// The module's own link, over a serial line to tessarion-sim. (A USB module
// would have its USB link here; there is none in these tests.) A link server made for
// this serial number serves that link.
struct ModuleOnSerialLine {
  std::unique_ptr<tstest::TessarionSim> sim;
  uint32_t link = 0;

  ModuleOnSerialLine() {
    tstest::SimOptions o;
    o.tcp = false;
    o.pty = true;
    o.args = {"--serial", "5E12E0", "--model", "19", "--heartbeat-ms", "0"};
    sim = std::make_unique<tstest::TessarionSim>(o);
    EXPECT_TRUE(sim->ready()) << sim->out();
    link = aLink_CreateSerial(SERVED_SERIAL, sim->ptyPath().c_str(), 115200);
    EXPECT_NE(link, 0u);
  }
  ~ModuleOnSerialLine() { aLink_Destroy(&link); }
};

TEST(DiscoverAndConnect, UsbFindingNothingFallsBackToQuonetOnce) {
  TS_IN_PRIVATE_NETNS();
  ModuleOnSerialLine module;
  ASSERT_NE(module.link, 0u);

  // With networking enabled, a USB specifier is connected through a link
  // server, which is made for the module here and answers discovery.
  linkSpec usb{};
  usb.type = USB;
  usb.serialNumber = usb.usbId = SERVED_SERIAL;
  Link owner(usb, "Link");
  ASSERT_EQ(owner.connect(), aErrNone);
  QuonetConfig served;
  ASSERT_EQ(owner.getConfig(&served), aErrNone);
  EXPECT_NE(served.port, 0);
  EXPECT_EQ(served.networkInterface, tstest::TessarionSim::loopback());

  Link link("Link");
  aErr err = aErrUnknown;
  std::string trace;
  {
    LinkTrace t;
    err = link.discoverAndConnect(USB, SERVED_SERIAL, 0);
    trace = t.collect();
  }
  EXPECT_EQ(err, aErrNone) << trace;
  EXPECT_EQ(occurrences(trace, "Executing Fallback: Quonet\n"), 1u) << trace;
  EXPECT_EQ(occurrences(trace, "Executing Fallback"), 1u) << trace;
  ASSERT_TRUE(link.isConnected());
  linkSpec spec{};
  ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, QUONET);
  EXPECT_EQ(spec.serialNumber, SERVED_SERIAL);
  EXPECT_EQ(spec.model, 19u);
  EXPECT_EQ(spec.ipAddress, tstest::TessarionSim::loopback());
  EXPECT_EQ(spec.port, served.port);
  // The module answers through the server.
  const uint8_t echo[] = {0x42};
  ASSERT_EQ(link.sendPacket(2, 0x17, 1, echo), aErrNone);
  uint8_t reply[28] = {0x17, 0x42};
  uint8_t length = 2;
  EXPECT_EQ(link.receivePacket(2, reply, &length, reply), aErrNone);

  // A Module does the same and then learns its address through the server.
  Module networked(4, 0);
  EXPECT_EQ(networked.connect(USB, SERVED_SERIAL), aErrNone);
  EXPECT_EQ(networked.getModuleAddress(), 2);

  // Without the fallback the search ends at the empty USB bus, although
  // the module is there to be found over the network.
  Link direct("Link");
  QuonetConfig config;
  config.fallback = 0;
  ASSERT_EQ(direct.setConfig(config), aErrNone);
  {
    LinkTrace t;
    err = direct.discoverAndConnect(USB, SERVED_SERIAL, 0);
    trace = t.collect();
  }
  EXPECT_EQ(err, aErrNotFound) << trace;
  EXPECT_EQ(occurrences(trace, "Executing Fallback"), 0u) << trace;
  EXPECT_FALSE(direct.isConnected());
  EXPECT_EQ(direct.getLinkSpecifier(&spec), aErrNotFound);
}

TEST(DiscoverAndConnect, QuonetFindingNothingFallsBackToUsbOnce) {
  TS_IN_PRIVATE_NETNS();
  Module module(2, 0);
  aErr err = aErrUnknown;
  std::string trace;
  {
    LinkTrace t;
    err = module.getLink()->discoverAndConnect(QUONET, SERVED_SERIAL, 0);
    trace = t.collect();
  }
  EXPECT_EQ(err, aErrNotFound) << trace;
  EXPECT_EQ(occurrences(trace, "Executing Fallback: USB\n"), 1u) << trace;
  EXPECT_EQ(occurrences(trace, "Executing Fallback"), 1u) << trace;
  EXPECT_FALSE(module.isConnected());
}

TEST(DiscoverAndConnect, TcpModuleByNumberOrByModelNeverFallsBack) {
  TS_IN_PRIVATE_NETNS();
  tstest::TessarionSim first(
      tstest::announcingOptions(NetNamespace::VETH_B, {"--serial", "A1", "--address", "4", "--model", "13"}));
  tstest::TessarionSim second(
      tstest::announcingOptions(NetNamespace::VETH_B, {"--serial", "B2", "--address", "6", "--model", "20"}));
  ASSERT_TRUE(first.ready()) << first.out();
  ASSERT_TRUE(second.ready()) << second.out();

  // By serial number; automatic networking adopts the module's address.
  Module byNumber(2, 0);
  ASSERT_EQ(byNumber.connect(TCPIP, 0xB2), aErrNone);
  EXPECT_TRUE(byNumber.isConnected());
  EXPECT_EQ(byNumber.getModuleAddress(), 6);
  linkSpec spec{};
  ASSERT_EQ(byNumber.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.ipAddress, tstest::ipv4Address(NetNamespace::VETH_B));

  // Without a serial number, the first module of the model asked for.
  Module byModel(2, 13);
  ASSERT_EQ(byModel.discoverAndConnect(TCPIP, 0), aErrNone);
  EXPECT_EQ(byModel.getModuleAddress(), 4);
  ASSERT_EQ(byModel.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.serialNumber, 0xA1u);

  // Nothing of that model: not found, and TCP has no other path to try.
  Module noSuchModel(2, 5);
  aErr err = aErrUnknown;
  std::string trace;
  {
    LinkTrace t;
    err = noSuchModel.discoverAndConnect(TCPIP, 0);
    trace = t.collect();
  }
  EXPECT_EQ(err, aErrNotFound) << trace;
  EXPECT_EQ(occurrences(trace, "Executing Fallback"), 0u) << trace;
  EXPECT_FALSE(noSuchModel.isConnected());
}

TEST(DiscoverAndConnect, ModuleThatNeverAnswersItsAddress) {
  TS_IN_PRIVATE_NETNS();
  tstest::TessarionSim sim(tstest::announcingOptions(NetNamespace::VETH_B, {"--serial", "C3", "--silent"}));
  ASSERT_TRUE(sim.ready()) << sim.out();

  Module networked(2, 0);
  EXPECT_EQ(networked.connect(TCPIP, 0xC3), aErrNotReady);
  EXPECT_TRUE(networked.isConnected());
  networked.disconnect();

  Module fixed(2, false, 0);
  EXPECT_EQ(fixed.connect(TCPIP, 0xC3), aErrNone);
  EXPECT_TRUE(fixed.isConnected());
}

}  // namespace
