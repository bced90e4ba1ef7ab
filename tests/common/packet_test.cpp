// Packet records: construction, copies, UEI accessors and byte assembly.
#include <gtest/gtest.h>

#include <vector>

#include "common/aPacket.h"

namespace {

// Owns one packet for the length of a test. The null check lets it hold the result of a create
// that was refused, and aPacket_Destroy also clears the pointer it is given.
struct PacketHolder {
  aPacket* p = nullptr;
  explicit PacketHolder(aPacket* packet) : p(packet) {}
  ~PacketHolder() {
    if (p) aPacket_Destroy(&p);
  }
};

TEST(Packet, CreateIsZeroedAndValid) {
  PacketHolder h(aPacket_Create());
  // A fresh packet passes the validity check with every field at zero, and with nothing received
  // it does not count as complete.
  ASSERT_TRUE(aVALIDPACKET(h.p));
  EXPECT_EQ(h.p->received, 0);
  EXPECT_EQ(h.p->address, 0);
  EXPECT_EQ(h.p->dataSize, 0);
  for (uint8_t b : h.p->data) EXPECT_EQ(b, 0);
  EXPECT_FALSE(aPacket_IsComplete(h.p));
}

TEST(Packet, CreateWithDataAndCopy) {
  const uint8_t bytes[28] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                             15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
  PacketHolder full(aPacket_CreateWithData(8, 28, bytes));
  ASSERT_TRUE(aVALIDPACKET(full.p));
  // The received count covers the address byte, the length byte and the payload: 1 + 1 + 28 = 30.
  EXPECT_EQ(full.p->received, 30);
  EXPECT_TRUE(aPacket_IsComplete(full.p));
  PacketHolder copy(aPacket_Copy(full.p));
  ASSERT_TRUE(aVALIDPACKET(copy.p));
  EXPECT_NE(copy.p, full.p);
  EXPECT_EQ(copy.p->address, 8);
  EXPECT_EQ(copy.p->dataSize, 28);
  EXPECT_EQ(0, memcmp(copy.p->data, bytes, 28));
  // The wire image starts at the address field.
  const uint8_t* wire = &copy.p->address;
  EXPECT_EQ(wire[0], 8);
  EXPECT_EQ(wire[1], 28);
  EXPECT_EQ(wire[29], 28);

  // A zero length with a non-null buffer gives a complete packet, but a null buffer is refused
  // even when the length is zero.
  PacketHolder empty(aPacket_CreateWithData(6, 0, bytes));
  ASSERT_TRUE(aVALIDPACKET(empty.p));
  EXPECT_TRUE(aPacket_IsComplete(empty.p));

  EXPECT_EQ(aPacket_CreateWithData(6, 0, nullptr), nullptr);
  // A short payload into a fresh packet.
  const uint8_t uei[3] = {0x49, 0x01, 0x02};
  PacketHolder text(aPacket_CreateWithData(0x0A, 3, uei));
  ASSERT_TRUE(aVALIDPACKET(text.p));
  EXPECT_EQ(text.p->dataSize, 3);
  EXPECT_EQ(text.p->data[0], 0x49);
  EXPECT_EQ(text.p->data[2], 0x02);
  EXPECT_EQ(aPacket_CreateWithData(6, 29, bytes), nullptr);
  EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
  // A by-value copy with its check field cleared fails aVALIDPACKET, so aPacket_Copy refuses it.
  aPacket dead = *full.p;
  dead.check = 0;
  EXPECT_EQ(aPacket_Copy(&dead), nullptr);
}

// The command is data[0] taken whole (0x83). The option is data[1] & 0x3F, so 0xFF gives 0x3F, and
// the index is data[2] & 0x1F, giving 0x1F. Each accessor needs its byte to be inside dataSize, or
// it returns aErrPacket.
TEST(Packet, UeiAccessorsMaskAndCheckLength) {
  const uint8_t uei[3] = {0x83, 0xFF, 0xFF};
  PacketHolder h(aPacket_CreateWithData(4, 3, uei));
  uint8_t v = 0;
  EXPECT_EQ(aPacket_GetCmd(h.p, &v), aErrNone);
  EXPECT_EQ(v, 0x83);
  EXPECT_EQ(aPacket_GetOption(h.p, &v), aErrNone);
  EXPECT_EQ(v, 0x3F);
  EXPECT_EQ(aPacket_GetIndex(h.p, &v), aErrNone);
  EXPECT_EQ(v, 0x1F);
  EXPECT_EQ(aPacket_GetCmd(h.p, nullptr), aErrParam);
  EXPECT_EQ(aPacket_GetCmd(nullptr, &v), aErrPacket);

  PacketHolder two(aPacket_CreateWithData(4, 2, uei));
  EXPECT_EQ(aPacket_GetOption(two.p, &v), aErrNone);
  EXPECT_EQ(aPacket_GetIndex(two.p, &v), aErrPacket);
  PacketHolder none(aPacket_CreateWithData(4, 0, uei));
  EXPECT_EQ(aPacket_GetCmd(none.p, &v), aErrPacket);
}

struct AssemblyCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // Needs exactly one entry per fed byte; the test asserts that the sizes match.
  std::vector<aErr> results;  // one per byte
  bool complete;
  // Left at -1, the received count is not checked.
  int received = -1;  // the byte count afterwards, when checked
};

class PacketAssembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(PacketAssembly, FeedsBytes) {
  const AssemblyCase& c = GetParam();
  PacketHolder h(aPacket_Create());
  // Reset first, so every case starts from the same zeroed packet.
  ASSERT_EQ(aPacket_Reset(h.p), aErrNone);
  ASSERT_EQ(c.bytes.size(), c.results.size());
  for (size_t i = 0; i < c.bytes.size(); i++)
    EXPECT_EQ(aPacket_AddByte(h.p, c.bytes[i]), c.results[i]) << "byte " << i;
  EXPECT_EQ(aPacket_IsComplete(h.p), c.complete);
  if (c.received >= 0) {
    EXPECT_EQ(h.p->received, c.received);
  }
}

// Address 2 and length 28 are followed by 29 payload bytes. The first 30 bytes fill the header and
// the payload, so only the 31st, an extra byte, gets aErrOverrun.
std::vector<uint8_t> sOverlong() {
  std::vector<uint8_t> bytes = {2, 28};
  for (int i = 0; i < 29; i++) bytes.push_back(static_cast<uint8_t>(i));
  return bytes;
}
std::vector<aErr> sOverlongResults() {
  std::vector<aErr> results(30, aErrNone);
  results.push_back(aErrOverrun);
  return results;
}

// Address, a refused length of 29, then 29 more bytes: the 28 that fit the
// payload are taken, the 31st byte overruns, and the packet never completes.
std::vector<uint8_t> sAfterRefusedLength() {
  std::vector<uint8_t> bytes = {2, 29};
  for (int i = 0; i < 29; i++) bytes.push_back(static_cast<uint8_t>(i));
  return bytes;
}
// The refused length byte still counts toward received. The 28 data bytes are then taken, and the
// 31st byte overruns, leaving received at 31.
std::vector<aErr> sAfterRefusedLengthResults() {
  std::vector<aErr> results = {aErrNone, aErrPacket};
  for (int i = 0; i < 28; i++) results.push_back(aErrNone);
  results.push_back(aErrOverrun);
  return results;
}
// Each of 30 zero bytes is refused but counted. The 31st returns aErrOverrun instead of
// aErrPacket.
std::vector<aErr> sThirtyRefusedThenOverrun() {
  std::vector<aErr> results(30, aErrPacket);
  results.push_back(aErrOverrun);
  return results;
}

// Cases are named by their name field. For example, in byte_beyond_length, 0x06 is the address and
// 0x01 the length. 0x07 fills the payload, and 0x08 is refused because the payload is already
// full.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketAssembly,
    ::testing::Values(
        AssemblyCase{"three_data_bytes", {0x04, 0x03, 0x01, 0x02, 0x03},
                     {aErrNone, aErrNone, aErrNone, aErrNone, aErrNone}, true},
        AssemblyCase{"zero_address", {0x00}, {aErrPacket}, false, 1},
        AssemblyCase{"odd_address", {0x05}, {aErrPacket}, false},
        AssemblyCase{"length_29", {0x04, 29}, {aErrNone, aErrPacket}, false},
        AssemblyCase{"length_zero_complete_after_two", {0x06, 0x00}, {aErrNone, aErrNone}, true},
        AssemblyCase{"byte_beyond_length", {0x06, 0x01, 0x07, 0x08},
                     {aErrNone, aErrNone, aErrNone, aErrPacket}, false},
        // Without a reset, a byte after a complete empty packet is its length.
        AssemblyCase{"byte_after_empty_packet_is_a_length", {0x06, 0x00, 0x02, 0xAA},
                     {aErrNone, aErrNone, aErrNone, aErrNone}, true, 4},
        // Refused bytes still count: a later address and length are accepted,
        // and the data bytes land one position further on.
        AssemblyCase{"refused_address_then_more", {0x00, 0x04, 0x02, 0x11, 0x22},
                     {aErrPacket, aErrNone, aErrNone, aErrNone, aErrPacket}, false, 5},
        AssemblyCase{"bytes_after_refused_length", sAfterRefusedLength(),
                     sAfterRefusedLengthResults(), false, 31},
        AssemblyCase{"thirty_first_byte_overruns", sOverlong(), sOverlongResults(), false},
        AssemblyCase{"thirty_one_zero_bytes", std::vector<uint8_t>(31, 0),
                     sThirtyRefusedThenOverrun(), false, 31}),
    [](const ::testing::TestParamInfo<AssemblyCase>& info) { return info.param.name; });

// Bytes can be fed to a fresh packet without a Reset. Reset then zeroes the contents again but
// keeps the check value, so the packet stays valid.
TEST(Packet, AssemblyOfInvalidPacketAndReset) {
  EXPECT_EQ(aPacket_AddByte(nullptr, 2), aErrParam);
  EXPECT_EQ(aPacket_Reset(nullptr), aErrParam);
  PacketHolder h(aPacket_Create());
  ASSERT_EQ(aPacket_AddByte(h.p, 0x04), aErrNone);
  ASSERT_EQ(aPacket_AddByte(h.p, 0x01), aErrNone);
  ASSERT_EQ(aPacket_AddByte(h.p, 0x99), aErrNone);
  EXPECT_TRUE(aPacket_IsComplete(h.p));
  EXPECT_EQ(aPacket_Reset(h.p), aErrNone);
  EXPECT_EQ(h.p->check, aPACKETCHECK);
  EXPECT_EQ(h.p->received, 0);
  EXPECT_EQ(h.p->address, 0);
  EXPECT_EQ(h.p->dataSize, 0);
  EXPECT_EQ(h.p->data[0], 0);
}

// Once 30 bytes are in, each further byte returns aErrOverrun. After 600 more, the check value,
// header and last payload byte still hold what was first written.
TEST(Packet, FeedingPastAnOverrunNeverWrapsTheCount) {
  PacketHolder h(aPacket_Create());
  aPacket_AddByte(h.p, 0x02);
  aPacket_AddByte(h.p, 28);
  for (int i = 0; i < 28; i++) ASSERT_EQ(aPacket_AddByte(h.p, 0xA5), aErrNone);
  // Hundreds of bytes more without a reset: each is refused, nothing outside
  // the payload changes.
  for (int i = 0; i < 600; i++) ASSERT_EQ(aPacket_AddByte(h.p, 0x5A), aErrOverrun) << i;
  EXPECT_EQ(h.p->check, aPACKETCHECK);
  EXPECT_EQ(h.p->address, 0x02);
  EXPECT_EQ(h.p->dataSize, 28);
  EXPECT_EQ(h.p->data[27], 0xA5);
}

// After a length of 29 is refused, the packet never becomes complete, however many bytes follow,
// and aPacket_Copy refuses it as well.
TEST(Packet, RefusedLengthNeverCompletes) {
  PacketHolder h(aPacket_Create());
  aPacket_AddByte(h.p, 0x02);
  ASSERT_EQ(aPacket_AddByte(h.p, 29), aErrPacket);
  for (int i = 0; i < 40; i++) {
    aPacket_AddByte(h.p, 0x00);
    ASSERT_FALSE(aPacket_IsComplete(h.p)) << i;
  }
  EXPECT_EQ(aPacket_Copy(h.p), nullptr);
}

// Destroy nulls the caller's pointer. A second destroy through that null pointer, or a null
// address, returns aErrParam.
TEST(Packet, DestroyClearsPointerAndRefusesNull) {
  aPacket* p = aPacket_Create();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(aPacket_Destroy(&p), aErrNone);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(aPacket_Destroy(&p), aErrParam);
  EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

}  // namespace
