// Module and Link: the connect rules, automatic networking, raw packets,
// information queries and the packet log, against a module played byte for
// byte over a pseudo-terminal and against tessarion-sim over TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "common/aLink.h"
#include "common/aVersion.h"
#include "module/I2CClass.h"
#include "module/Module.h"
#include "module/SystemClass.h"
#include "support/Process.h"
#include "support/PtyModule.h"
#include "support/TessarionSim.h"
#include "support/WaitUntil.h"

using namespace Corvanex::Tessarion;
using namespace std::chrono_literals;
using tstest::Async;
using tstest::Bytes;

namespace {

const Bytes kAddressQuery{0xAD, 0x00};

linkSpec tcpSpec(uint16_t port) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.ipAddress = tstest::TessarionSim::loopback();
  spec.port = port;
  return spec;
}

TEST(LinkConfig, DefaultsAndName) {
  Link link("front panel");
  EXPECT_STREQ(link.getName(), "front panel");
  QuonetConfig config;
  ASSERT_EQ(link.getConfig(&config), aErrNone);
  EXPECT_EQ(config.enabled, 1);
  EXPECT_EQ(config.fallback, 1);
  EXPECT_EQ(config.localOnly, 1);
  EXPECT_EQ(config.port, 0);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&config.networkInterface);
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x7F, 0x00, 0x00, 0x01}));
  EXPECT_EQ(link.getConfig(nullptr), aErrParam);

  std::string longName(1500, 'n');
  Link named(longName.c_str());
  EXPECT_EQ(strlen(named.getName()), 1024u);
  Link unnamed(nullptr);
  EXPECT_STREQ(unnamed.getName(), "");

  linkSpec spec{};
  EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(link.getStatus(), aLINK_PACKETERROR);
  Link withSpec(tcpSpec(1), "Link");
  ASSERT_EQ(withSpec.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.port, 1u);
}

// Specifiers that cannot become a link; none leaves a link behind.
TEST(LinkConnect, SpecifiersThatDoNotConnect) {
  linkSpec quonet{};
  quonet.type = QUONET;
  quonet.ipAddress = tstest::TessarionSim::loopback();
  quonet.port = 1;
  linkSpec unknown{};
  unknown.type = static_cast<linkType>(7);
  linkSpec usb{};
  usb.type = USB;
  usb.serialNumber = usb.usbId = 0x12345678;
  linkSpec noPort{};
  noPort.type = SERIAL;
  noPort.baudRate = 115200;
  snprintf(noPort.portName, sizeof noPort.portName, "/nonexistent/ttyTS9");
  linkSpec unterminated = noPort;
  memset(unterminated.portName, 'x', sizeof unterminated.portName);

  QuonetConfig direct;
  direct.enabled = 0;
  struct {
    const char* name;
    linkSpec spec;
    aErr result;
  } const cases[] = {
      {"QUONET while networking is off", quonet, aErrConfiguration},
      {"unknown link type", unknown, aErrMode},
      {"USB without a link server", usb, aErrConnection},
      {"serial port that is not there", noPort, aErrConnection},
      {"serial port name without an end", unterminated, aErrParam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.spec, "Link");
    ASSERT_EQ(link.setConfig(direct), aErrNone);
    EXPECT_EQ(link.connect(), c.result);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getStatus(), aLINK_PACKETERROR);
    // Nothing stands in the way of another try.
    EXPECT_EQ(link.connect(), c.result);
  }

  Link bare("Link");
  EXPECT_EQ(bare.connect(), aErrConfiguration);
}

TEST(ModuleConnect, SerialNumberZeroDoesNothing) {
  Module module(2, 0);
  EXPECT_EQ(module.connect(USB, 0), aErrParam);
  EXPECT_EQ(module.connect(TCPIP, 0), aErrParam);
  EXPECT_FALSE(module.isConnected());
  linkSpec spec{};
  EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(module.getStatus(), aLINK_PACKETERROR);
}

TEST(ModuleConnect, ConnectedLinkRefusesChangesUntilDisconnected) {
  tstest::PtyModule end;
  ASSERT_TRUE(end.connect());
  Module& module = end.module;
  Link* link = module.getLink();
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.getStatus(), aLINK_RUNNING);

  EXPECT_EQ(link->connect(), aErrConnection);
  EXPECT_EQ(module.connectFromSpec(end.spec()), aErrBusy);
  EXPECT_EQ(link->setLinkSpecifier(end.spec()), aErrBusy);
  QuonetConfig config;
  config.fallback = 0;
  EXPECT_EQ(module.setConfig(config), aErrMode);
  EXPECT_TRUE(end.quiet());

  EXPECT_EQ(module.disconnect(), aErrNone);
  EXPECT_TRUE(end.expect({0xAF, 0x01, 0x00}));
  EXPECT_FALSE(module.isConnected());
  EXPECT_EQ(module.getStatus(), aLINK_PACKETERROR);
  EXPECT_EQ(link->setLinkSpecifier(end.spec()), aErrNone);
  EXPECT_EQ(module.setConfig(config), aErrNone);
  QuonetConfig back;
  ASSERT_EQ(module.getConfig(&back), aErrNone);
  EXPECT_EQ(back.fallback, 0);
  EXPECT_EQ(module.getConfig(nullptr), aErrParam);

  // The stored specifier connects again.
  EXPECT_EQ(module.reconnect(), aErrNone);
  EXPECT_TRUE(end.expect({0xAF, 0x01, 0x01}));
  EXPECT_TRUE(module.isConnected());
}

TEST(ModuleConnect, AutomaticNetworkingAdoptsTheAnsweredAddress) {
  tstest::PtyModule end(2, true);
  ASSERT_TRUE(end.pty.ok());
  auto connect = Async([&] { return end.module.connectFromSpec(end.spec()); });
  EXPECT_TRUE(end.expect({0xAF, 0x01, 0x01}));
  EXPECT_TRUE(end.expect(kAddressQuery));
  end.send({0x06, 0x00});
  EXPECT_EQ(connect.get(), aErrNone);
  EXPECT_EQ(end.module.getModuleAddress(), 6);
  EXPECT_TRUE(end.quiet());

  // Asked directly, the Link gives the address and 0 when nobody answers.
  uint8_t address = 99;
  auto ask = Async([&] { return end.module.getLink()->getModuleAddress(&address); });
  EXPECT_TRUE(end.expect(kAddressQuery));
  end.send({0x08, 0x00});
  EXPECT_EQ(ask.get(), aErrNone);
  EXPECT_EQ(address, 8);
  EXPECT_EQ(end.module.getLink()->getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(end.module.getLink()->getModuleAddress(nullptr), aErrParam);
}

TEST(ModuleConnect, ModuleThatNeverAnswersItsAddress) {
  tstest::PtyModule end(2, true);
  ASSERT_TRUE(end.pty.ok());
  auto connect = Async([&] { return end.module.connectFromSpec(end.spec()); });
  EXPECT_TRUE(end.expect({0xAF, 0x01, 0x01}));
  for (int attempt = 0; attempt < 4; ++attempt) EXPECT_TRUE(end.expect(kAddressQuery, 3000)) << attempt;
  EXPECT_EQ(connect.get(), aErrNotReady);
  EXPECT_TRUE(end.quiet());
  EXPECT_TRUE(end.module.isConnected());
  EXPECT_EQ(end.module.getModuleAddress(), 2);

  // Without automatic networking the same connect asks nothing.
  tstest::PtyModule plain(2, false);
  ASSERT_TRUE(plain.connect());
  EXPECT_TRUE(plain.quiet());
}

// sendPacket frames a packet as address, length, command, data, where the length counts the
// command byte as well: 27 data bytes give a length of 0x1C, which is 28.
TEST(RawPackets, SendLimits) {
  tstest::PtyModule end;
  Link* link = end.module.getLink();
  Bytes data(27);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  // Before the link is connected a send gives aErrConnection.
  EXPECT_EQ(link->sendPacket(2, 0x30, 1, data.data()), aErrConnection);
  ASSERT_TRUE(end.connect());

  EXPECT_EQ(link->sendPacket(4, 0x30, 27, data.data()), aErrNone);
  Bytes wire{0x04, 0x1C, 0x30};
  wire.insert(wire.end(), data.begin(), data.end());
  EXPECT_TRUE(end.expect(wire));

  // 28 data bytes would push the length to 29, past the limit of 27 data bytes, so aErrParam.
  // Addresses 3 and 0 give aErrPacket, and a null data pointer with a non-zero count gives
  // aErrParam. The quiet check shows that none of them sent anything.
  Bytes tooLong(28, 0);
  EXPECT_EQ(link->sendPacket(4, 0x30, 28, tooLong.data()), aErrParam);
  EXPECT_EQ(link->sendPacket(3, 0x30, 1, data.data()), aErrPacket);
  EXPECT_EQ(link->sendPacket(0, 0x30, 1, data.data()), aErrPacket);
  EXPECT_EQ(link->sendPacket(4, 0x30, 1, nullptr), aErrParam);
  EXPECT_TRUE(end.quiet());
  // With no data bytes a null pointer is accepted, and the packet is just the address, a length of
  // 1 and the command.
  EXPECT_EQ(link->sendPacket(4, 0x31, 0, nullptr), aErrNone);
  EXPECT_TRUE(end.expect({0x04, 0x01, 0x31}));
}

// receivePacket takes the first queued packet whose data begins with the given bytes, whichever
// address sent it. It returns that packet's data without the address and length bytes.
TEST(RawPackets, ReceiveMatchesLeadingBytesFromAnyAddress) {
  tstest::PtyModule end;
  Link* link = end.module.getLink();
  // The buffer starts with the bytes to match, {0x49, 0x05}, and length 2 says how many of them
  // count. On return, length holds the size of the data that was taken.
  uint8_t buffer[28] = {0x49, 0x05};
  uint8_t length = 2;
  EXPECT_EQ(link->receivePacket(2, buffer, &length, buffer), aErrConnection);
  ASSERT_TRUE(end.connect());

  // The packet from address 4 differs in its second data byte (0x06 against 0x05). The match skips
  // it and takes the one from address 6, giving a length of 4.
  end.send({0x04, 0x03, 0x49, 0x06, 0x01});  // not matched: stays queued
  end.send({0x06, 0x04, 0x49, 0x05, 0x03, 0x02});
  // The match and the buffer may be one array.
  ASSERT_EQ(link->receivePacket(2, buffer, &length, buffer), aErrNone);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x49, 0x05, 0x03, 0x02}));

  // Zero leading bytes match anything, so the older packet that was skipped above is taken now.
  length = 0;  // no leading bytes: the oldest packet
  ASSERT_EQ(link->receivePacket(2, nullptr, &length, buffer), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x49, 0x06, 0x01}));

  // Matching the single byte 0x49 with the queue empty times out. Address 5 is refused with
  // aErrPacket, and a null length or a null buffer gives aErrParam.
  length = 1;
  EXPECT_EQ(link->receivePacket(2, buffer, &length, buffer), aErrTimeout);
  EXPECT_EQ(link->receivePacket(5, buffer, &length, buffer), aErrPacket);
  EXPECT_EQ(link->receivePacket(2, buffer, nullptr, buffer), aErrParam);
  EXPECT_EQ(link->receivePacket(2, buffer, &length, nullptr), aErrParam);
  // A match longer than the 28 data bytes a packet can hold is refused.
  length = 29;
  EXPECT_EQ(link->receivePacket(2, buffer, &length, buffer), aErrParam);
}

// One information query: what the host must send, what the module answers,
// and what the call gives.
struct QueryCase {
  const char* name;
  std::function<aErr(Module&, uint32_t& out)> call;
  Bytes request;  // empty: nothing may be sent
  Bytes reply;
  aErr result;
  // The value the call leaves in its output. Calls that have no output of their own leave it at
  // the 0 the loop starts with.
  uint32_t out;
};

TEST(InformationQueries, RepliesOfEveryShape) {
  // Wraps a three-argument Module query, taken as a member-function pointer, into a QueryCase
  // call. The output byte starts at 0xEE, so an expected 0 proves that a failed query cleared it.
  auto count = [](aErr (Module::*query)(uint8_t, uint8_t, uint8_t*), uint8_t a, uint8_t b) {
    return [=](Module& m, uint32_t& out) {
      uint8_t v = 0xEE;
      aErr e = (m.*query)(a, b, &v);
      out = v;
      return e;
    };
  };
  // Same shape as count, for the two-argument classQuantity: a failing case expecting 0 shows the
  // call overwrote 0xEE.
  auto classCount = [](Module& m, uint32_t& out) {
    uint8_t v = 0xEE;
    aErr e = m.classQuantity(3, &v);
    out = v;
    return e;
  };
  // A reply counts only when it matches the request. A build reply needs all four value bytes,
  // read most significant first into 0x01020304. A UEI reply must repeat the request's bytes
  // before the flags; its last byte 0x00 gives aErrNone and 29 gives aErrInvalidOption. A quantity
  // reply must repeat the query byte and the class. Mismatches give aErrUnknown, flags 0xC0 and
  // 0x01 are refused before sending, and an echo that returns different or fewer bytes gives
  // aErrIO.
  const QueryCase cases[] = {
      {"build", [](Module& m, uint32_t& out) { return m.getBuild(&out); }, {0x02, 0x02, 0x49, 0xFF},
       {0x02, 0x06, 0x49, 0xFF, 0x01, 0x02, 0x03, 0x04}, aErrNone, 0x01020304},
      {"build reply of five bytes", [](Module& m, uint32_t& out) { return m.getBuild(&out); },
       {0x02, 0x02, 0x49, 0xFF}, {0x02, 0x05, 0x49, 0xFF, 0x01, 0x02, 0x03}, aErrSize, 0},
      {"UEI present", [](Module& m, uint32_t&) { return m.hasUEI(3, 8, 0, 0x40); },
       {0x02, 0x06, 0x49, 0x01, 0x03, 0x08, 0x00, 0x40}, {0x02, 0x06, 0x49, 0x01, 0x03, 0x08, 0x00, 0x00}, aErrNone,
       0},
      {"UEI absent", [](Module& m, uint32_t&) { return m.hasUEI(3, 63, 0, 0x80); },
       {0x02, 0x06, 0x49, 0x01, 0x03, 0x3F, 0x00, 0x80}, {0x02, 0x06, 0x49, 0x01, 0x03, 0x3F, 0x00, 29},
       aErrInvalidOption, 0},
      {"UEI reply about another entity", [](Module& m, uint32_t&) { return m.hasUEI(3, 8, 0, 0); },
       {0x02, 0x06, 0x49, 0x01, 0x03, 0x08, 0x00, 0x00}, {0x02, 0x06, 0x49, 0x01, 0x03, 0x08, 0x01, 0x00},
       aErrUnknown, 0},
      {"UEI flags 0xC0", [](Module& m, uint32_t&) { return m.hasUEI(3, 8, 0, 0xC0); }, {}, {}, aErrParam, 0},
      {"UEI flags 0x01", [](Module& m, uint32_t&) { return m.hasUEI(3, 8, 0, 0x01); }, {}, {}, aErrParam, 0},
      {"class quantity", classCount, {0x02, 0x03, 0x49, 0x04, 0x03}, {0x02, 0x04, 0x49, 0x04, 0x03, 0x02}, aErrNone,
       2},
      {"class quantity answered by another query", classCount, {0x02, 0x03, 0x49, 0x04, 0x03},
       {0x02, 0x05, 0x49, 0x05, 0x03, 0x00, 0x02}, aErrUnknown, 0},
      {"class quantity of another class", classCount, {0x02, 0x03, 0x49, 0x04, 0x03},
       {0x02, 0x04, 0x49, 0x04, 0x08, 0x02}, aErrUnknown, 0},
      {"subclass quantity", count(&Module::subClassQuantity, 3, 1), {0x02, 0x04, 0x49, 0x05, 0x03, 0x01},
       {0x02, 0x05, 0x49, 0x05, 0x03, 0x01, 0x04}, aErrNone, 4},
      {"subclass quantity too short", count(&Module::subClassQuantity, 3, 1), {0x02, 0x04, 0x49, 0x05, 0x03, 0x01},
       {0x02, 0x04, 0x49, 0x05, 0x03, 0x01}, aErrUnknown, 0},
      {"entity group", count(&Module::entityGroup, 8, 2), {0x02, 0x04, 0x49, 0x06, 0x08, 0x02},
       {0x02, 0x05, 0x49, 0x06, 0x08, 0x02, 0x07}, aErrNone, 7},
      {"no reply", classCount, {0x02, 0x03, 0x49, 0x04, 0x03}, {}, aErrTimeout, 0},
      {"echo", [](Module& m, uint32_t&) { const uint8_t d[] = {1, 2}; return m.debug(d, 2); },
       {0x02, 0x03, 0x17, 0x01, 0x02}, {0x02, 0x03, 0x17, 0x01, 0x02}, aErrNone, 0},
      {"echo of other bytes", [](Module& m, uint32_t&) { const uint8_t d[] = {1, 2}; return m.debug(d, 2); },
       {0x02, 0x03, 0x17, 0x01, 0x02}, {0x02, 0x03, 0x17, 0x01, 0x03}, aErrIO, 0},
      {"echo cut short", [](Module& m, uint32_t&) { const uint8_t d[] = {1, 2}; return m.debug(d, 2); },
       {0x02, 0x03, 0x17, 0x01, 0x02}, {0x02, 0x02, 0x17, 0x01}, aErrIO, 0},
      {"echo of 28 bytes", [](Module& m, uint32_t&) { const uint8_t d[28] = {}; return m.debug(d, 28); }, {}, {},
       aErrParam, 0},
  };
  // All cases share one connected module. Each call runs on another thread while the test checks
  // its request and plays its reply.
  tstest::PtyModule end;
  ASSERT_TRUE(end.connect());
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t out = 0;
    auto call = Async([&] { return c.call(end.module, out); });
    // An empty request means the call must fail before sending anything, and 100 ms of silence is
    // taken as proof.
    if (c.request.empty()) {
      EXPECT_TRUE(end.quiet(100));
    } else {
      EXPECT_TRUE(end.expect(c.request));
    }
    // With no reply played, the call has to run out its own wait; "no reply" expects aErrTimeout.
    if (!c.reply.empty()) end.send(c.reply);
    EXPECT_EQ(call.get(), c.result);
    EXPECT_EQ(out, c.out);
  }
}

// Without a connected link these queries give aErrConnection, but a null output gives aErrParam,
// so it is checked before the connection. classQuantity also sets its output to 0 when it fails.
TEST(InformationQueries, NeedAConnectedLink) {
  Module module(2, 0);
  uint32_t build = 5;
  uint8_t count = 5;
  EXPECT_EQ(module.getBuild(&build), aErrConnection);
  EXPECT_EQ(module.getBuild(nullptr), aErrParam);
  EXPECT_EQ(module.hasUEI(3, 8, 0, 0), aErrConnection);
  EXPECT_EQ(module.classQuantity(3, &count), aErrConnection);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(module.classQuantity(3, nullptr), aErrParam);
  EXPECT_EQ(module.debug(nullptr, 0), aErrConnection);
}

// A packet log can only be enabled on a connected module; before connect the call gives
// aErrConfiguration.
TEST(PacketLog, WritesOneLinePerPacket) {
  tstest::TempDir dir;
  const std::string path = dir.file("packets.log");
  tstest::PtyModule end;
  EXPECT_EQ(end.module.enablePacketLog(path.c_str()), aErrConfiguration);
  ASSERT_TRUE(end.connect());
  ASSERT_EQ(end.module.enablePacketLog(path.c_str()), aErrNone);

  const uint8_t data[] = {0x01, 0x02};
  auto echo = Async([&] { return end.module.debug(data, 2); });
  EXPECT_TRUE(end.expect({0x02, 0x03, 0x17, 0x01, 0x02}));
  end.send({0x02, 0x03, 0x17, 0x01, 0x02});
  EXPECT_EQ(echo.get(), aErrNone);

  // There is one line per packet, each byte in hex without leading zeros and followed by a space,
  // and every line ends in CR LF. The START line comes before the packets.
  const std::string expected =
      "5 < START\r\n"
      "5 > 0x2 0x3 0x17 0x1 0x2 \r\n"
      "5 < 0x2 0x3 0x17 0x1 0x2 \r\n";
  // The file may lag behind the exchange, so it is polled for up to 3000 ms and printed if it
  // never matches.
  EXPECT_TRUE(tstest::WaitUntil([&] { return tstest::readFile(path) == expected; }, 3000ms))
      << tstest::readFile(path);
  EXPECT_EQ(end.module.disablePacketLog(), aErrNone);

  // The logger has stopped: what goes on the link now is not written.
  auto again = Async([&] { return end.module.debug(data, 2); });
  EXPECT_TRUE(end.expect({0x02, 0x03, 0x17, 0x01, 0x02}));
  end.send({0x02, 0x03, 0x17, 0x01, 0x02});
  EXPECT_EQ(again.get(), aErrNone);
  // After disablePacketLog the file is read once, straight away, and must be unchanged.
  EXPECT_EQ(tstest::readFile(path), expected);
}

// tessarion-sim over TCP: a real module end written independently of the
// library.
TEST(ModuleOverSim, ConnectsAdoptsItsAddressAndAnswersQueries) {
  // The sim is told its address, build, model, serial, version and a 200 ms heartbeat. Each value
  // read below must match what is given here.
  tstest::SimOptions options;
  options.args = {"--address", "6",   "--build",   "4242",     "--model",        "19",
                  "--serial",  "C0FFEE", "--version", "3.1.4", "--heartbeat-ms", "200"};
  tstest::TessarionSim sim(options);
  ASSERT_TRUE(sim.ready()) << sim.out();

  Module module(2, 0);
  // Networking and fallback are off, so the module connects straight over TCP. Module(2, 0) still
  // asks for the address and adopts the sim's 6.
  QuonetConfig config;
  config.enabled = 0;
  config.fallback = 0;
  ASSERT_EQ(module.setConfig(config), aErrNone);
  ASSERT_EQ(module.connectFromSpec(tcpSpec(sim.tcpPort())), aErrNone);
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.getModuleAddress(), 6);

  uint32_t build = 0;
  EXPECT_EQ(module.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4242u);
  EXPECT_EQ(module.hasUEI(3, 8, 0, 0x40), aErrNone);
  EXPECT_EQ(module.hasUEI(5, 1, 0, 0x40), aErrInvalidEntity);
  uint8_t count = 0;
  EXPECT_EQ(module.classQuantity(3, &count), aErrNone);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(module.subClassQuantity(3, 0, &count), aErrNone);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(module.entityGroup(3, 0, &count), aErrNone);
  EXPECT_EQ(count, 0);
  // 27 bytes is the most an echo takes (28 gives aErrParam above); only the first three are
  // non-zero.
  const uint8_t data[27] = {9, 8, 7};
  EXPECT_EQ(module.debug(data, sizeof data), aErrNone);

  SystemClass system;
  system.init(&module, 0);
  uint8_t model = 0;
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 19);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, 0x00C0FFEEu);
  uint32_t version = 0;
  EXPECT_EQ(system.getVersion(&version), aErrNone);
  EXPECT_EQ(version, aVersion_Pack(3, 1, 4));
  uint8_t buffer[64];
  size_t length = 0;
  // A 40-character name travels as a byte-array train of 24 bytes and then 16, and must read back
  // whole.
  const std::string name(40, 'q');
  EXPECT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), aErrNone);
  EXPECT_EQ(system.getName(buffer, sizeof buffer, &length), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), name);
  // Heartbeats go on underneath and are answered by the link.
  EXPECT_TRUE(sim.waitForCount("heartbeat answer ok", 2, 3000ms)) << sim.out();

  EXPECT_EQ(module.disconnect(), aErrNone);
  EXPECT_FALSE(module.isConnected());
  // The sim logs the TCP close, which shows that disconnect shut the socket.
  EXPECT_TRUE(sim.waitForCount("disconnected tcp", 1, 3000ms)) << sim.out();
}

// A routing module with modules behind it on its bus: a routed Module shares
// the router's link (directly, or as a client of it when the router's
// networking is enabled) and talks to its own address.
TEST(ModuleOverSim, ConnectsThroughALinkModule) {
  // The sim plays a router at address 4 with routed modules 6 and 8 behind it. Module 8 is muted
  // and heartbeats are off.
  tstest::SimOptions options;
  options.args = {"--address", "4",      "--serial",       "A001",   "--routed", "6:CAFE",
                  "--routed",  "8:D00D", "--routed-mute",  "8",      "--heartbeat-ms", "0"};
  tstest::TessarionSim sim(options);
  ASSERT_TRUE(sim.ready()) << sim.out();

  // The same checks run with the router's networking off and then on. Only the routed module's
  // specifier type differs: TCPIP directly, QUONET through networking.
  for (uint8_t enabled : {0, 1}) {
    SCOPED_TRACE(enabled ? "networking enabled" : "direct");
    Module router(2, 0);
    QuonetConfig config;
    config.enabled = enabled;
    config.fallback = 0;
    ASSERT_EQ(router.setConfig(config), aErrNone);
    ASSERT_EQ(router.connectFromSpec(tcpSpec(sim.tcpPort())), aErrNone);
    EXPECT_EQ(router.getModuleAddress(), 4);

    I2CClass bus;
    bus.init(&router, 0);
    const uint8_t probe[2] = {0, 0};
    // An I2C write to bus address 6 is acknowledged. A write to 10 gives aErrNotFound, since no
    // routed module was given that address.
    EXPECT_EQ(bus.write(6, 2, probe), aErrNone);
    EXPECT_EQ(bus.write(10, 2, probe), aErrNotFound);

    // The routed module is built for address 6. Its serial 0xCAFE and its router address 4 show
    // that requests reach the module behind the router, not the router itself.
    Module routed(6, true, 0);
    ASSERT_EQ(routed.connectThroughLinkModule(&router), aErrNone);
    EXPECT_TRUE(routed.isConnected());
    EXPECT_EQ(routed.getModuleAddress(), 6);
    linkSpec spec{};
    ASSERT_EQ(routed.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, enabled ? QUONET : TCPIP);
    SystemClass system;
    system.init(&routed, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0xCAFEu);
    uint8_t routerAddress = 0;
    EXPECT_EQ(system.getRouter(&routerAddress), aErrNone);
    EXPECT_EQ(routerAddress, 4);
    // Connected already: nothing more is done, automatic networking stays off.
    EXPECT_EQ(routed.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(routed.getModuleAddress(), 6);

    // A module that acknowledges its bus address and answers nothing.
    Module mute(8, false, 0);
    // Connecting to 8 succeeds because its bus address answers, but its serial query times out
    // because the module never replies.
    ASSERT_EQ(mute.connectThroughLinkModule(&router), aErrNone);
    SystemClass muteSystem;
    muteSystem.init(&mute, 0);
    EXPECT_EQ(muteSystem.getSerialNumber(&serial), aErrTimeout);

    // Letting go of the routed modules leaves the router's link up.
    routed.disconnect();
    // Disconnecting both routed modules must not close the shared link: the router still answers
    // with its own serial, 0xA001.
    mute.disconnect();
    EXPECT_TRUE(router.isConnected());
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    EXPECT_EQ(routerSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0xA001u);
  }
}

// The failures come in order: a null router gives aErrParam, a router without a specifier gives
// aErrNotFound, and a router with a specifier that never connected gives aErrInitialization. The
// routed module stays unconnected throughout.
TEST(ModuleConnect, ThroughALinkModuleThatCannotServe) {
  Module routed(6, false, 0);
  EXPECT_EQ(routed.connectThroughLinkModule(nullptr), aErrParam);
  Module bare(2, 0);
  EXPECT_EQ(routed.connectThroughLinkModule(&bare), aErrNotFound);  // no specifier
  ASSERT_EQ(bare.getLink()->setLinkSpecifier(tcpSpec(1)), aErrNone);
  EXPECT_EQ(routed.connectThroughLinkModule(&bare), aErrInitialization);  // no link
  EXPECT_FALSE(routed.isConnected());
}

TEST(ModuleOverSim, SilentModuleFailsTheConnectButKeepsTheLink) {
  tstest::SimOptions options;
  options.args = {"--silent"};
  tstest::TessarionSim sim(options);
  ASSERT_TRUE(sim.ready()) << sim.out();
  QuonetConfig direct;
  direct.enabled = 0;

  // The two-argument module asks for its address, and the silent sim never answers. Connect
  // therefore gives aErrNotReady yet leaves the link connected, which is why it is disconnected by
  // hand.
  Module networked(2, 0);
  ASSERT_EQ(networked.setConfig(direct), aErrNone);
  EXPECT_EQ(networked.connectFromSpec(tcpSpec(sim.tcpPort())), aErrNotReady);
  EXPECT_TRUE(networked.isConnected());
  networked.disconnect();

  // Built with false, the module skips the address query and connects with aErrNone.
  Module fixed(2, false, 0);
  ASSERT_EQ(fixed.setConfig(direct), aErrNone);
  EXPECT_EQ(fixed.connectFromSpec(tcpSpec(sim.tcpPort())), aErrNone);
  EXPECT_TRUE(fixed.isConnected());
}

}  // namespace
