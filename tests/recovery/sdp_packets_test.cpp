// The serial download protocol's packets and answer decoding, without a
// device: command layouts, data packet sizes, the HID and serial answer
// rules, and the loader's transport ownership and start-up results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/aStreamSerial.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader_unix.h"
#include "support/Process.h"
#include "support/PtyPair.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes zeros(size_t n) { return Bytes(n, 0); }
// Appends b to a copy of a and returns it; the cases use it to write a packet as its header
// followed by its zero padding.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each expected packet is 17 bytes: report id 1, the command type twice, the address big-endian,
// 0x20, the count big-endian, then zeros. The size check therefore holds MAX_COMMAND_BYTES to 17.
// For example, the register read asks 4 bytes at 0x401F4420.
TEST(SdpPackets, CommandLayouts) {
  struct Case {
    const char* name;
    Bytes packet;
    Bytes expected;
  } cases[] = {
      {"status", SDPLoader::_createStatusPacket(), cat({0x01, 0x05, 0x05}, zeros(14))},
      {"write file", SDPLoader::_createWriteFilePacket(0x20000000, 0x1234),
       {0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0}},
      {"write file, all bytes of both fields", SDPLoader::_createWriteFilePacket(0xA1B2C3D4, 0x05060708),
       {0x01, 0x04, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0x20, 0x05, 0x06, 0x07, 0x08, 0, 0, 0, 0, 0}},
      {"jump", SDPLoader::_createJumpPacket(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS),
       cat({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}, zeros(10))},
      {"read register", SDPLoader::_create4ByteReadRegisterPacket(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET),
       {0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x20, 0x20, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The separate size check reports a wrong length by itself, before the byte-by-byte
    // comparison.
    EXPECT_EQ(c.packet.size(), MAX_COMMAND_BYTES) << c.name;
    EXPECT_EQ(c.packet, c.expected) << c.name;
  }
}

// Each data packet is report id 2 followed by at most 1024 image bytes. For example, 2500 bytes
// split as 1024 + 1024 + 452, giving packets of 1025, 1025 and 453. An empty image gives no packet
// at all.
TEST(SdpPackets, ImageGoesOutInDataPacketsOf1024Bytes) {
  struct Case {
    size_t imageBytes;
    std::vector<size_t> packetBytes;  // with the report id
  } cases[] = {
      {2500, {1025, 1025, 453}},
      {1024, {1025}},
      {1025, {1025, 2}},
      {1, {2}},
      {0, {}},
  };
  for (const Case& c : cases) {
    Bytes image(c.imageBytes);
    // Filling with i * 7 + 3 makes neighbouring bytes differ, so a dropped, repeated or reordered
    // chunk fails the comparison of the rejoined image.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    auto packets = SDPLoader::_createDataPackets(image);
    ASSERT_EQ(packets.size(), c.packetBytes.size()) << c.imageBytes;
    Bytes joined;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].size(), c.packetBytes[i]) << c.imageBytes << " packet " << i;
      EXPECT_EQ(packets[i][0], 2) << c.imageBytes << " packet " << i;
      // Skipping each packet's report id and joining the rest must give back the image exactly.
      joined.insert(joined.end(), packets[i].begin() + 1, packets[i].end());
    }
    EXPECT_EQ(joined, image) << c.imageBytes;
  }
}

// An HID answer: report 3 (id and 4 bytes of security mode) then report 4
// (id and 64 bytes), the status word first.
Bytes hidAnswer(uint32_t status) {
  // Index 5 holds report 4's id. The status then fills bytes 6 to 9, low byte first, and 0xEE pads
  // the answer to ANSWER_BYTES, which the cases hold to 70.
  Bytes a{3, 0x56, 0x78, 0x78, 0x56, 4};
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<uint8_t>(status >> (8 * i)));
  a.resize(HID_SDPLoader::ANSWER_BYTES, 0xEE);
  return a;
}

// A serial answer has no report ids: four security-mode bytes, then the status at bytes 4 to 7,
// padded with 0xEE to size.
Bytes serialAnswer(uint32_t status, size_t size = 8) {
  Bytes a{0x56, 0x78, 0x78, 0x56};
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<uint8_t>(status >> (8 * i)));
  a.resize(size, 0xEE);
  return a;
}

TEST(SdpPackets, AnswerDecoding) {
  HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
  Serial_SDPLoader serial("/dev/null");
  // hid69 and hid71 differ from a valid answer by one byte each way; both must be refused, so an
  // HID answer is decoded only at exactly 70 bytes.
  Bytes hid69 = hidAnswer(0x88888888);
  hid69.pop_back();
  Bytes hid71 = hidAnswer(0x88888888);
  hid71.push_back(0);
  Bytes serial7 = serialAnswer(0x88888888);
  serial7.pop_back();
  struct Case {
    const char* name;
    // A reference to the common interface lets one table drive both transports through
    // getDataFromBuffer.
    SDPLoader_Interface& transport;
    Bytes answer;
    unsigned offset;
    bool decoded;
    uint32_t value;
  } cases[] = {
      {"hid, 70 bytes", hid, hidAnswer(0x88888888), 0, true, 0x88888888},
      {"hid, little-endian", hid, hidAnswer(0x12345678), 0, true, 0x12345678},
      {"hid, offset 1 takes bytes 7 to 10", hid, hidAnswer(0x12345678), 1, true, 0xEE123456},
      {"hid, 69 bytes", hid, hid69, 0, false, 0},
      {"hid, 71 bytes", hid, hid71, 0, false, 0},
      {"hid, offset 16", hid, hidAnswer(0x88888888), 16, false, 0},
      {"serial, 8 bytes", serial, serialAnswer(0x88888888), 0, true, 0x88888888},
      {"serial, 7 bytes", serial, serial7, 0, false, 0},
      {"serial, offset 1 needs 12 bytes", serial, serialAnswer(0x12345678, 11), 1, false, 0},
      {"serial, offset 1", serial, serialAnswer(0x12345678, 12), 1, true, 0xEE123456},
      {"serial, longer answer", serial, serialAnswer(0xF0F0F0F0, 20), 0, true, 0xF0F0F0F0},
      {"serial, offset 16", serial, serialAnswer(0x88888888, 80), 16, false, 0},
      {"serial, nothing", serial, {}, 0, false, 0},
  };
  for (const Case& c : cases) {
    // The value starts at 0 in every case, so each failed decode must leave it untouched. In the
    // offset 1 HID case, bytes 7 to 10 are 56 34 12 EE, which read low byte first give 0xEE123456.
    uint32_t value = 0;
    EXPECT_EQ(c.transport.getDataFromBuffer(c.answer, c.offset, value), c.decoded) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  // The word is ORed into what the caller holds.
  uint32_t value = 0x00000001;
  // With the low bit already set, 0x00000001 | 0x10000000 gives 0x10000001.
  ASSERT_TRUE(serial.getDataFromBuffer(serialAnswer(0x10000000), 0, value));
  EXPECT_EQ(value, 0x10000001u);
}

// appendReport trims each full read: report 3 to its id and 4 bytes, report 4 to its id and 64
// bytes. Two reads of MAX_READ_BYTES thus make 5 + 65 = 70 bytes, the size getDataFromBuffer
// accepts.
TEST(SdpPackets, HidReportsAsTheAnswerKeepsThem) {
  Bytes report3(MAX_READ_BYTES, 0);
  report3[0] = 3;
  report3[1] = 0x12;
  report3[4] = 0x12;
  Bytes report4(MAX_READ_BYTES, 0);
  report4[0] = 4;
  report4[1] = 0x88;
  report4[2] = 0x88;
  report4[3] = 0x88;
  report4[4] = 0x88;
  Bytes answer;
  HID_SDPLoader::appendReport(answer, report3.data(), report3.size());
  EXPECT_EQ(answer.size(), 5u) << "the security-mode report is kept as its id and 4 bytes";
  HID_SDPLoader::appendReport(answer, report4.data(), report4.size());
  ASSERT_EQ(answer.size(), HID_SDPLoader::ANSWER_BYTES);
  HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
  uint32_t status = 0;
  ASSERT_TRUE(hid.getDataFromBuffer(answer, 0, status));
  EXPECT_EQ(status, 0x88888888u);

  // A short security-mode report is not padded; an empty read adds nothing.
  Bytes shortAnswer;
  // A read shorter than the trim length is kept whole (3 bytes here), and a read of length 0
  // appends nothing.
  HID_SDPLoader::appendReport(shortAnswer, report3.data(), 3);
  HID_SDPLoader::appendReport(shortAnswer, report4.data(), 0);
  EXPECT_EQ(shortAnswer, (Bytes{3, 0x12, 0}));
}

// Without a transport, init and writeLoader both return SDP_NO_TRANSPORT, init leaves a message,
// and a null transport is refused.
TEST(SdpLoader, TransportOwnershipAndStartUp) {
  SDPLoader none;
  EXPECT_EQ(none.init(), SDP_NO_TRANSPORT);
  EXPECT_FALSE(none.lastError().empty());
  EXPECT_EQ(none.writeLoader({1, 2, 3, 4}, 0x20000000), SDP_NO_TRANSPORT);
  EXPECT_FALSE(none.setLoader(nullptr));

  // The pseudo-terminal's slave gives a real terminal, so init can succeed with no device
  // attached.
  tstest::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  std::string path = pty.slavePath();
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(path.c_str())));
  // A second transport is refused and stays the caller's; the first stays in place.
  auto* second = new Serial_SDPLoader("/nonexistent/ttySDP");
  EXPECT_FALSE(loader.setLoader(second));
  // The refused transport was not taken, so the test deletes it; the accepted first one is the
  // loader's to own.
  delete second;
  EXPECT_EQ(loader.init(), SDP_OK);

  struct Case {
    const char* name;
    std::string path;
    const char* errorPart;
  };
  // A plain file opens but is no terminal, so init must fail with a different message than for a
  // missing path.
  tstest::TempDir dir;
  tstest::writeFile(dir.file("plain"), "not a terminal");
  Case cases[] = {
      {"missing path", "/nonexistent/ttySDP", "cannot open"},
      {"not a terminal", dir.file("plain"), "not a serial port"},
  };
  for (const Case& c : cases) {
    SDPLoader bad;
    // setLoader accepts any path; a bad port shows only when init opens and configures it.
    ASSERT_TRUE(bad.setLoader(new Serial_SDPLoader(c.path.c_str())));
    EXPECT_EQ(bad.init(), SDP_INIT_FAILED) << c.name;
    EXPECT_NE(bad.lastError().find(c.errorPart), std::string::npos) << c.name << ": " << bad.lastError();
  }
}

// The boot ROM's port is set up as every other serial port: the same raw
// line as a module link's serial stream at 115200 baud.
TEST(SdpLoader, SerialPortSetUpIsTheSerialStreams) {
  // Each side gets its own pseudo-terminal, so the two configurations can be compared without
  // touching each other.
  tstest::PtyPair sdpPty, streamPty;
  ASSERT_TRUE(sdpPty.ok());
  ASSERT_TRUE(streamPty.ok());
  const std::string path = sdpPty.slavePath();
  Serial_SDPLoader line(path.c_str());
  ASSERT_TRUE(line.init()) << line.lastError();
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial(streamPty.slavePath().c_str(), 6, 0, 0, 0, &stream), aErrNone);

  // Terminal attributes belong to the terminal, so settings applied through the path can be read
  // back from the pair's own slave descriptor.
  struct termios sdp {}, linkLine {};
  ASSERT_EQ(tcgetattr(sdpPty.slave(), &sdp), 0);
  ASSERT_EQ(tcgetattr(streamPty.slave(), &linkLine), 0);
  EXPECT_EQ(cfgetispeed(&sdp), B115200);
  EXPECT_EQ(cfgetospeed(&sdp), B115200);
  EXPECT_EQ(sdp.c_iflag, linkLine.c_iflag);
  EXPECT_EQ(sdp.c_oflag, linkLine.c_oflag);
  EXPECT_EQ(sdp.c_cflag, linkLine.c_cflag);
  EXPECT_EQ(sdp.c_lflag, linkLine.c_lflag);
  // VMIN and VTIME of 0 make a read return at once with whatever bytes are waiting, on both lines.
  EXPECT_EQ(sdp.c_cc[VMIN], 0);
  EXPECT_EQ(sdp.c_cc[VTIME], 0);
  EXPECT_EQ(linkLine.c_cc[VMIN], 0);
  EXPECT_EQ(linkLine.c_cc[VTIME], 0);
  aStream_Destroy(&stream);
}

}  // namespace
