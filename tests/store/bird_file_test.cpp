// BirdFile against files made by birdtool: every block type, every broken
// container, the serial-number writer, the descrambler and the checks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "StoreTestUtil.h"
#include "common/Fingerprint.h"
#include "store/BirdFile.h"
#include "support/BirdFixture.h"
#include "support/Process.h"

using storetest::LogCapture;
using tstest::makeBird;
using tstest::TempDir;

namespace {

// Deterministic filler of n bytes that steps by 7 and shifts again every 256 bytes, so different
// seeds give different images and a wrong offset shows up in a byte comparison; for seed 1 the
// first bytes are 1, 8 and 15.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// Writes the bytes into the temporary folder and returns the path with an "@" in front, the form
// these tests give birdtool for an image read from a file, as in "0x1000:@path".
std::string writeImage(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  tstest::writeFile(dir.file(name), std::string(bytes.begin(), bytes.end()));
  return "@" + dir.file(name);
}

// Drops the four big-endian load-address bytes at the front of a loader or firmware payload and
// returns the image that follows them.
std::vector<uint8_t> image(const BirdBlock& b) { return std::vector<uint8_t>(b.data + 4, b.data + b.length); }

}  // namespace

TEST(BirdFile, LoadsEveryBlockTypeInFileOrder) {
  TempDir dir;
  auto loaderImg = pattern(300, 1), fwImg = pattern(1024, 2);
  // The options give six blocks in this order: loader, firmware with flags 5, information, serial
  // location, loader entry, and a raw type-7 block with flags 2. The table of expected values
  // below follows the same order.
  std::string path = makeBird(dir.file("all.bird"),
                              {"--loader", "0x10000000:" + writeImage(dir, "l.bin", loaderImg),
                               "--firmware", "0x00001000:" + writeImage(dir, "f.bin", fwImg) + ":5",
                               "--info", "1200", "2.10.7 (beta)", "0000ABCD", "ABC",
                               "--serial-location", "0x1100", "0x1200",
                               "--loader-entry", "0x20000800",
                               "--raw", "7:text=hello:2"});
  // The capture starts before the constructor so that the log lines of the load itself are
  // recorded.
  LogCapture log(DEBUG_BirdFile);
  BirdFile bird(path);

  EXPECT_EQ(bird.filename, path);
  EXPECT_EQ(bird.signature, BirdFile::BIRD_FILE_SIGNATURE);
  EXPECT_EQ(bird.version, 0x0101u);
  ASSERT_EQ(bird.blockCount, 6u);
  ASSERT_EQ(bird.blocks.size(), 6u);
  EXPECT_TRUE(bird.containerConsistent);

  struct Expect { uint8_t type, flags; uint32_t length, address; };
  // The lengths include the 4 address bytes of loader and firmware payloads: 300 + 4 = 304 and
  // 1024 + 4 = 1028. The information block is four 16-byte fields (64), the serial location two
  // 32-bit addresses (8), the loader entry one word (4) and the raw text "hello" 5 bytes.
  const Expect expect[] = {{0, 0, 304, 0x10000000}, {1, 5, 1028, 0x1000}, {4, 0, 64, 0},
                           {2, 0, 8, 0},            {5, 0, 4, 0},         {7, 2, 5, 0}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bird.blocks[i].type, expect[i].type);
    EXPECT_EQ(bird.blocks[i].flags, expect[i].flags);
    EXPECT_EQ(bird.blocks[i].length, expect[i].length);
    EXPECT_EQ(bird.blocks[i].address, expect[i].address);
    // Every payload lies inside the object's own buffer.
    EXPECT_GE(bird.blocks[i].data, bird.data.get());
    EXPECT_LE(bird.blocks[i].data + bird.blocks[i].length, bird.data.get() + bird.dataSize);
  }
  EXPECT_EQ(image(bird.blocks[0]), loaderImg);
  EXPECT_EQ(image(bird.blocks[1]), fwImg);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bird.blocks[5].data), 5), "hello");

  auto fw = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].data, bird.blocks[1].data);  // copies share the payload
  // A type with no block in the file gives an empty list, not a failure.
  EXPECT_TRUE(bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(3)).empty());
  // A type number that has no name.
  ASSERT_EQ(bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(7)).size(), 1u);
  EXPECT_EQ(bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(7))[0].data, bird.blocks[5].data);

  EXPECT_TRUE(bird.hasSerialBlock);
  // The serial location block holds two big-endian addresses, here 0x1100 for the serial word and
  // 0x1200 for its descriptor.
  EXPECT_EQ(bird.serialAddress, 0x1100u);
  EXPECT_EQ(bird.descriptorAddress, 0x1200u);
  EXPECT_EQ(bird.GetBuild(), 1200u);
  // The version keeps only the text before the first space of its field, so "2.10.7 (beta)" reads
  // as "2.10.7". The serial field is read in base 16, so "0000ABCD" gives 0xABCD.
  EXPECT_EQ(bird.GetVersion(), "2.10.7");
  EXPECT_EQ(bird.GetSerialNumber(), 0xABCDu);
  EXPECT_EQ(bird.GetModel(), "ABC");
  EXPECT_EQ(bird.GetLoaderEntry(), 0x20000800u);

  // birdtool's checksum is a CRC-32 of the block bytes; the loader only keeps it.
  const uint8_t* blocksStart = bird.data.get() + 4;
  // The CRC leaves out the container's leading 4-byte block count and its trailing 4-byte
  // checksum, hence the start at data + 4 and the length dataSize - 8.
  uint32_t crc = crc32(0L, blocksStart, bird.dataSize - 8);
  EXPECT_EQ(bird.checksum, crc);

  std::string text = log.text();
  EXPECT_NE(text.find("BIRDFILE: Loading File [" + path + "]\n"), std::string::npos);
  EXPECT_NE(text.find("BIRDFILE:\t\t File reports 6 blocks\n"), std::string::npos);
  // Each block is logged as its type and flags in two hex digits and its length in decimal, so the
  // firmware block prints 01, 05 and 1028.
  EXPECT_NE(text.find("BIRDFILE:\t\t 01   05   1028\n"), std::string::npos);
  EXPECT_NE(text.find("BIRDFILE:\t\t \t[2.10.7 (beta)   ]\n"), std::string::npos);
  // The offsets are logged in decimal: 0x1100 is 4352 and 0x1200 is 4608.
  EXPECT_NE(text.find("BIRDFILE: Offsets: Serial number: 4352, Descriptor: 4608\n"), std::string::npos);
  char sumLine[64];
  snprintf(sumLine, sizeof sumLine, "BIRDFILE:\t\t File checksum %08X\n", crc);
  EXPECT_NE(text.find(sumLine), std::string::npos);
  EXPECT_EQ(text.find("mismatch"), std::string::npos);
}

TEST(BirdFile, WithoutSerialOrInfoBlocksGivesNeutralAnswers) {
  TempDir dir;
  // A single 64-byte firmware block and nothing else. Each accessor for the missing blocks must
  // return its zero or empty value instead of failing.
  BirdFile bird(makeBird(dir.file("plain.bird"), {"--firmware", "0:fill=64"}));
  EXPECT_FALSE(bird.hasSerialBlock);
  EXPECT_EQ(bird.serialAddress, 0u);
  EXPECT_EQ(bird.descriptorAddress, 0u);
  EXPECT_FALSE(bird.FindSerialNumberOffsets());
  EXPECT_EQ(bird.GetSerialNumber(), 0u);
  EXPECT_EQ(bird.GetBuild(), 0u);
  EXPECT_EQ(bird.GetVersion(), "");
  // With no information block there is no model field, so even the empty prefix does not match
  // here, unlike in a file that has one.
  EXPECT_FALSE(bird.ValidateModel(""));
  // Without a loader entry block, the entry falls back to the class's default constant.
  EXPECT_EQ(bird.GetLoaderEntry(), BirdFile::DEFAULT_LOADER_ENTRY);
}

// Broken containers: what loads, what is kept, and what the log says.
struct BrokenCase {
  const char* name;
  std::vector<std::string> args;
  // What Load must return; false also means the constructor throws for this file.
  bool loads;
  // The number of blocks kept after parsing, which may differ from the count the file declares.
  uint32_t blockCount;
  // A substring that must appear somewhere in the captured log.
  const char* logLine;
};

class BirdFileBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BirdFileBroken, LoadsWhatFitsAndLogsTheMismatch) {
  const BrokenCase& c = GetParam();
  TempDir dir;
  std::string path = makeBird(dir.file("broken.bird"), c.args);
  LogCapture log(DEBUG_BirdFile);
  // Load is called directly on a default object with only the filename set, so a failed load shows
  // as a false result rather than as the constructor's exception.
  BirdFile bird;
  bird.filename = path;
  EXPECT_EQ(bird.Load(), c.loads);
  EXPECT_EQ(bird.blockCount, c.blockCount);
  EXPECT_EQ(bird.blocks.size(), c.blockCount);
  // A failed load keeps no data, and the constructor, which loads at once, throws
  // std::runtime_error for the same file.
  if (!c.loads) {
    EXPECT_EQ(bird.dataSize, 0u);
    EXPECT_THROW(BirdFile{path}, std::runtime_error);
  } else {
    // A container that unpacks but does not add up still loads with the blocks that fit, and is
    // marked inconsistent.
    EXPECT_FALSE(bird.containerConsistent);
  }
  EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
}

// The data-size cases fit remaining = container size − 4 count bytes − bytes of whole blocks
// parsed − 4 checksum bytes. A 16-byte firmware block takes 25 bytes (1 type byte, 4 length, 4
// address, 16 image), so a container cut to 37 gives 37 − 4 − 25 − 4 = 4, an empty one gives −8,
// and a missing checksum gives −4. Zlib failures are logged by code: −3 is Z_DATA_ERROR and −5 is
// Z_BUF_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Cases, BirdFileBroken,
    ::testing::Values(
        BrokenCase{"DeclaresMoreBlocks", {"--firmware", "0:fill=16", "--firmware", "0x100:fill=16", "--declared-count", "3"},
                   true, 2, "BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"},
        BrokenCase{"DeclaresFewerBlocks", {"--firmware", "0:fill=16", "--firmware", "0x100:fill=16", "--declared-count", "1"},
                   true, 2, "BIRDFILE: Block parsing mismatch in number of blocks. (2 != 1)\n"},
        BrokenCase{"BlockRunsPastTheEnd", {"--firmware", "0:fill=16", "--firmware", "0x100:fill=16", "--overrun", "100"},
                   true, 1, "BIRDFILE: Block parsing mismatch in data size. (25 bytes remaining)\n"},
        BrokenCase{"BytesLeftOver", {"--firmware", "0:fill=16", "--trailing", "3"},
                   true, 1, "BIRDFILE: Block parsing mismatch in data size. (3 bytes remaining)\n"},
        BrokenCase{"NoChecksum", {"--firmware", "0:fill=16", "--no-checksum"},
                   true, 1, "BIRDFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n"},
        BrokenCase{"PayloadCut", {"--firmware", "0:fill=16", "--raw", "3:fill=10", "--no-checksum", "--container-size", "37"},
                   true, 1, "BIRDFILE: Block parsing mismatch in data size. (4 bytes remaining)\n"},
        BrokenCase{"ContainerWithoutCount", {"--firmware", "0:fill=16", "--container-size", "2"},
                   true, 0, "BIRDFILE: Block parsing mismatch in data size. (-6 bytes remaining)\n"},
        BrokenCase{"EmptyContainer", {"--firmware", "0:fill=16", "--container-size", "0"},
                   true, 0, "BIRDFILE: Block parsing mismatch in data size. (-8 bytes remaining)\n"},
        BrokenCase{"CountOnly", {"--firmware", "0:fill=16", "--container-size", "4"},
                   true, 0, "BIRDFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n"},
        BrokenCase{"BadZlib", {"--firmware", "0:pattern=200", "--bad-zlib"},
                   false, 0, "BIRDFILE: Error (-3) decompressing bird file.\n"},
        BrokenCase{"NotCompressed", {"--firmware", "0:pattern=200", "--compression", "none"},
                   false, 0, "BIRDFILE: Error (-3) decompressing bird file.\n"},
        BrokenCase{"UnpacksToMoreThanEightTimes", {"--firmware", "0:fill=65536"},
                   false, 0, "BIRDFILE: Error (-5) decompressing bird file.\n"},
        BrokenCase{"HeaderOnly", {"--firmware", "0:fill=16", "--truncate", "6"},
                   false, 0, "decompressing bird file.\n"},
        BrokenCase{"CutShort", {"--firmware", "0:pattern=500", "--truncate", "100"},
                   false, 0, "decompressing bird file.\n"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

TEST(BirdFile, MissingFileFailsWithItsLogLine) {
  TempDir dir;
  LogCapture log(DEBUG_BirdFile);
  BirdFile bird;
  bird.filename = dir.file("absent.bird");
  // A missing file is a false result with its own log line.
  EXPECT_FALSE(bird.Load());
  EXPECT_NE(log.text().find("BIRDFILE: BIRD file not found [" + dir.file("absent.bird") + "]\n"), std::string::npos);
  try {
    // The constructor throws this fixed message for any path that does not load, including a
    // directory.
    BirdFile b(dir.path());  // a directory is no file
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to load bird data");
  }
}

TEST(BirdFile, VerifyFileLooksAtTheHeaderOnly) {
  TempDir dir;
  struct Case { std::string bytes; bool ok; };
  // Only the first six bytes are checked: the lower-case "bird" and two version bytes, and in
  // these cases the file passes only when both version bytes are non-zero. Five bytes, an empty
  // file or an upper-case signature fail.
  const Case cases[] = {
      {std::string("bird\x01\x01", 6), true},
      {std::string("bird\x01\x01garbage", 13), true},
      {std::string("bird\x02\x07", 6), true},  // the version is not compared
      {std::string("bird\x01\x00", 6), false},
      {std::string("bird\x00\x01", 6), false},
      {std::string("bird\x01", 5), false},
      {std::string("BIRD\x01\x01", 6), false},
      {std::string(), false},
  };
  // Each case rewrites the same file, so VerifyFile sees only that case's bytes.
  for (const auto& c : cases) {
    tstest::writeFile(dir.file("v.bird"), c.bytes);
    EXPECT_EQ(BirdFile::VerifyFile(dir.file("v.bird")), c.ok) << testing::PrintToString(c.bytes);
  }
  LogCapture log(DEBUG_BirdFile);
  // A path that cannot be opened gives false and a log line, not an exception.
  EXPECT_FALSE(BirdFile::VerifyFile(dir.file("absent.bird")));
  EXPECT_NE(log.text().find("BIRDFILE: Error - cannot open bird file: '" + dir.file("absent.bird") + "'\n"),
            std::string::npos);
}

TEST(BirdFile, VersionIsNotCheckedByTheLoad) {
  TempDir dir;
  std::string path = makeBird(dir.file("v.bird"), {"--firmware", "0:fill=16", "--format-version", "0x0100"});
  // VerifyFile refuses version 01 00, yet the constructor loads the same file and keeps the
  // version as read.
  EXPECT_FALSE(BirdFile::VerifyFile(path));
  BirdFile bird(path);
  EXPECT_EQ(bird.version, 0x0100u);
  EXPECT_EQ(bird.blockCount, 1u);
}

TEST(BirdFile, ShortInformationBlockIsReadWithinItsBounds) {
  TempDir dir;
  struct Case { int length; uint32_t build; const char* version; uint32_t serial; const char* model; };
  // The four information fields are 16 bytes each, at offsets 0, 16, 32 and 48, and only the first
  // `length` bytes are read. At 20 bytes the version field holds just "2.10", at 38 the serial
  // field just "0000AB" (0xAB), and at 51 the model just "MOD". At 10 the build field is cut, but
  // "1234" still fits.
  const Case cases[] = {
      {0, 0, "", 0, ""},          {10, 1234, "", 0, ""},         {20, 1234, "2.10", 0, ""},
      {38, 1234, "2.10.7", 0xAB, ""}, {51, 1234, "2.10.7", 0xABCD, "MOD"}, {64, 1234, "2.10.7", 0xABCD, "MODEL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    BirdFile bird(makeBird(dir.file("s.bird"), {"--firmware", "0:fill=16", "--info", "1234", "2.10.7", "0000ABCD",
                                                "MODEL", "--info-length", std::to_string(c.length)}));
    EXPECT_EQ(bird.GetBuild(), c.build);
    EXPECT_EQ(bird.GetVersion(), c.version);
    EXPECT_EQ(bird.GetSerialNumber(), c.serial);
    EXPECT_EQ(bird.GetModel(), c.model);
    // ValidateModel("MODEL") holds only when the whole model lies within the block.
    EXPECT_EQ(bird.ValidateModel("MODEL"), std::string(c.model) == "MODEL");
  }
}

TEST(BirdFile, InformationFieldsAreReadAsTheirTypes) {
  TempDir dir;
  struct Case { std::string build, version, serial; uint32_t b; std::string v; uint32_t s; };
  // build, version and serial are the texts birdtool writes; b, v and s are what the accessors
  // must return. "12x4" stops at the x and gives 12. The serial keeps at most 8 characters, so
  // "00ab12cdEF" is read as 00ab12cd, 0xAB12CD. A minus sign, a bare "0x" or text with no digits
  // gives 0.
  const Case cases[] = {
      {"1234", "2.10.7 (beta)", "0000ABCD", 1234, "2.10.7", 0xABCD},
      {"99528558", "1.0", "FFFFFFFF", 99528558, "1.0", 0xFFFFFFFF},
      {"12x4", "123456789012345678", "00ab12cdEF", 12, "123456789012345", 0xAB12CD},  // 15 and 8 characters at most
      {"abc", "", "xyz", 0, "", 0},
      {"99999999999", "v", "1", 0, "v", 1},  // a build beyond 32 bits is no build
      // Read as the C library reads numbers: white space and "+" first, "0x" in base 16.
      {" \t+77", "v", "0x00ABCD", 77, "v", 0xABCD},
      {"\n\v\f\r5", "v", "  +1f zz", 5, "v", 0x1F},
      {"-5", "v", "0xZ", 0, "v", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    BirdFile bird(makeBird(dir.file("i.bird"), {"--info", c.build, c.version, c.serial, "M"}));
    EXPECT_EQ(bird.GetBuild(), c.b);
    EXPECT_EQ(bird.GetVersion(), c.v);
    EXPECT_EQ(bird.GetSerialNumber(), c.s);
    // The comparison is with exactly the parsed value, so one more must fail.
    EXPECT_TRUE(bird.ValidateSerialNumber(c.s));
    EXPECT_FALSE(bird.ValidateSerialNumber(c.s + 1));
  }
}

TEST(BirdFile, ValidateModelIsAPrefixTestOfTheTrimmedField) {
  TempDir dir;
  BirdFile bird(makeBird(dir.file("m.bird"), {"--info", "1", "1.0", "0", "ABC"}));
  LogCapture log(DEBUG_BirdFile);
  EXPECT_TRUE(bird.ValidateModel("ABC"));
  EXPECT_TRUE(bird.ValidateModel("AB"));
  EXPECT_TRUE(bird.ValidateModel(""));
  EXPECT_FALSE(bird.ValidateModel("ABCD"));
  // Trailing spaces of the padded field are trimmed before the prefix test, so "ABC " is longer
  // than the field and fails. The test is case-sensitive, and a null pointer fails.
  EXPECT_FALSE(bird.ValidateModel("ABC "));
  EXPECT_FALSE(bird.ValidateModel("abc"));
  EXPECT_FALSE(bird.ValidateModel(nullptr));
  EXPECT_TRUE(bird.ValidateModel(std::string("AB").c_str()));
  EXPECT_FALSE(bird.ValidateModel(std::string("ABX").c_str()));
  // The log shows the trimmed field first and the prefix second.
  EXPECT_NE(log.text().find("Model matches model number ([ABC] == [AB])\n"), std::string::npos);
}

TEST(BirdFile, ReplaceSerialNumberWritesTheWordAndTheDescriptor) {
  TempDir dir;
  auto clear = pattern(1024, 5);
  // The locations 0x100 and 0x200 are addresses, and the image loads at 0, so they index the clear
  // image directly.
  std::string path = makeBird(dir.file("g.bird"), {"--firmware", "0:" + writeImage(dir, "f.bin", clear),
                                                   "--serial-location", "0x100", "0x200"});
  BirdFile bird(path);
  LogCapture log(DEBUG_BirdFile);
  ASSERT_TRUE(bird.ReplaceSerialNumber(0x1234ABCD));

  auto expected = clear;
  const uint8_t word[] = {0xCD, 0xAB, 0x34, 0x12};  // least significant byte first
  std::copy(word, word + 4, expected.begin() + 0x100);
  const char* digits = "1234ABCD";
  for (int i = 0; i < 8; ++i) expected[0x200 + 2 * i] = static_cast<uint8_t>(digits[i]);  // high bytes stay
  EXPECT_EQ(image(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), expected);

  // The log shows the old word as it was read from the image, most significant byte first, hence
  // the reversed order of the four bytes.
  char line[96];
  snprintf(line, sizeof line, "BIRDFILE: updating serial number from %02X%02X%02X%02X ==> 1234ABCD\n", clear[0x103],
           clear[0x102], clear[0x101], clear[0x100]);
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
}

TEST(BirdFile, ReplaceSerialNumberNeverWritesOutsideABlock) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool result;
  };
  const Case cases[] = {
      // Location past the end of the only block: skipped, but a serial location counts as success.
      {"PastTheEnd", {"--firmware", "0x1000:pattern=256", "--serial-location", "0x10FE", "0"}, true},
      {"BeforeTheBlock", {"--firmware", "0x1000:pattern=256", "--serial-location", "0xFFE", "0"}, true},
      {"TopOfAddressSpace", {"--firmware", "0xFFFFFF00:pattern=256", "--serial-location", "0xFFFFFFFE", "0xFFFFFFF8"}, true},
      {"DescriptorCut", {"--firmware", "0x1000:pattern=256", "--serial-location", "0", "0x10F8"}, false},
      {"NoFirmware", {"--loader", "0:pattern=256", "--serial-location", "0x10", "0x20"}, false},
      {"FirmwareTooShortForAnAddress", {"--raw", "1:hex=AAAA", "--serial-location", "0x1", "0"}, true},
      {"ShortLocationBlock", {"--firmware", "0:pattern=256", "--raw", "2:hex=000000", }, false},
  };
  // The block at 0x1000 holds 256 image bytes and ends at 0x1100. A word at 0x10FE would reach
  // 0x1101, and one at 0xFFE starts before the block. A 16-byte descriptor at 0x10F8 would reach
  // 0x1108, and that case alone among the range cases returns false. The block at 0xFFFFFF00 ends
  // at the top of the 32-bit space, which a word at 0xFFFFFFFE would run past.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BirdFile bird(makeBird(dir.file("o.bird"), c.args));
    std::vector<uint8_t> before(bird.data.get(), bird.data.get() + bird.dataSize);
    EXPECT_EQ(bird.ReplaceSerialNumber(0x11223344), c.result);
    // Whatever the result, the whole decompressed buffer must be unchanged, byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(bird.data.get(), bird.data.get() + bird.dataSize), before);
  }
}

TEST(BirdFile, ReplaceSerialNumberUsesTheBlockThatHoldsTheLocation) {
  TempDir dir;
  // Both firmware blocks are zeros; the location 0x8010 falls only inside the one at 0x8000, so
  // only that block is written.
  BirdFile bird(makeBird(dir.file("two.bird"), {"--firmware", "0:fill=64", "--firmware", "0x8000:fill=64",
                                                "--serial-location", "0x8010", "0x8020"}));
  ASSERT_TRUE(bird.ReplaceSerialNumber(0xCAFE0001));
  auto fw = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  EXPECT_EQ(image(fw[0]), std::vector<uint8_t>(64, 0));
  auto second = image(fw[1]);
  // 0xCAFE0001, least significant byte first, puts 0x01 at image offset 0x10 and 0xCA at 0x13. The
  // descriptor's first digit 'C' lands at 0x20 and its eighth, '1', at 0x20 + 2 × 7 = 0x2E.
  EXPECT_EQ(second[0x10], 0x01);
  EXPECT_EQ(second[0x13], 0xCA);
  EXPECT_EQ(second[0x20], 'C');
  EXPECT_EQ(second[0x2E], '1');
}

TEST(BirdFile, DecodeWithZeroKeyChainsThePreviousClearByte) {
  TempDir dir;
  BirdFile bird(makeBird(dir.file("z.bird"), {"--firmware", "0x1234:hex=010203"}));
  const uint32_t zero[4] = {0, 0, 0, 0};
  EXPECT_TRUE(bird.DecodeFirmwareBlocks(zero));
  auto fw = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
  // With a zero key, each clear byte is the stored byte XOR the clear byte before it, starting
  // from 0: 01, then 02 ^ 01 = 03, then 03 ^ 03 = 00.
  EXPECT_EQ(image(fw), (std::vector<uint8_t>{0x01, 0x03, 0x00}));
  EXPECT_EQ(fw.address, 0x1234u);
  EXPECT_EQ(BirdFile::GetInt(fw.data), 0x1234u);  // the address is not touched
}

TEST(BirdFile, DecodeUndoesBirdtoolScramblingPerBlock) {
  TempDir dir;
  auto loaderImg = pattern(100, 9), a = pattern(1000, 3), b = pattern(37, 200);
  const std::vector<std::string> key = {"0x01234567", "0x89ABCDEF", "0xDEADBEEF", "0x00000042"};
  std::vector<std::string> args = {"--loader", "0x10000000:" + writeImage(dir, "l.bin", loaderImg),
                                   "--firmware", "0:" + writeImage(dir, "a.bin", a),
                                   "--firmware", "0x4000:" + writeImage(dir, "b.bin", b), "--scramble"};
  // The same four words go to birdtool as the scrambling key and, below, to DecodeFirmwareBlocks.
  args.insert(args.end(), key.begin(), key.end());
  BirdFile bird(makeBird(dir.file("s.bird"), args));
  auto fw = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  EXPECT_NE(image(fw[0]), a);  // scrambled on disk

  const uint32_t words[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x00000042};
  // Decoding works in place on the loaded buffer, so the block records taken before it show the
  // clear bytes afterwards.
  bird.DecodeFirmwareBlocks(words);
  EXPECT_EQ(image(fw[0]), a);
  EXPECT_EQ(image(fw[1]), b);
  EXPECT_EQ(image(bird.FindBlocks(BirdFile::BLOCK_LOADER)[0]), loaderImg);  // loaders are never scrambled

  // A chip's fingerprint gives the key as its words.
  BirdFile byPrint(dir.file("s.bird"));
  Fingerprint print;
  std::copy(words, words + 4, print.words);
  EXPECT_TRUE(byPrint.DecodeFirmwareBlocks(print.words));
  EXPECT_EQ(image(byPrint.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), a);
  EXPECT_EQ(image(byPrint.FindBlocks(BirdFile::BLOCK_FIRMWARE)[1]), b);

  // Another chip's key gives something else.
  BirdFile other(dir.file("s.bird"));
  // Only the last word differs, and only by one, yet that is enough to change the first firmware
  // image.
  const uint32_t wrong[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x00000043};
  other.DecodeFirmwareBlocks(wrong);
  EXPECT_NE(image(other.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), a);
}

TEST(BirdFile, ShortFirmwareBlocksAreHandledWithoutReadingPastThem) {
  TempDir dir;
  // Three blocks: a type-1 block of 2 bytes, too short for an address, so its address reads as 0;
  // an empty type-0 block; and a firmware block with a one-byte image.
  BirdFile bird(makeBird(dir.file("short.bird"), {"--raw", "1:hex=0102", "--raw", "0:text=", "--firmware", "0:hex=AB"}));
  ASSERT_EQ(bird.blockCount, 3u);
  EXPECT_EQ(bird.blocks[0].address, 0u);
  EXPECT_EQ(bird.blocks[1].length, 0u);
  const uint32_t key[4] = {1, 2, 3, 4};
  // DecodeFirmwareBlocks still reports success with these blocks.
  EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
  EXPECT_EQ(bird.blocks[0].data[0], 0x01);  // too short to have an image
  // No firmware block here has the 32 image bytes that eight vector words need, and the result is
  // false.
  EXPECT_FALSE(bird.ReplaceVectorChecksum());
  const uint8_t needle[] = {0x01, 0x02};
  // The 2-byte payload of the first block is searched as it stands.
  EXPECT_TRUE(bird.ValidateData(needle, 2));
}

TEST(BirdFile, ReplaceVectorChecksumMakesTheFirstEightWordsSumToZero) {
  TempDir dir;
  BirdFile bird(makeBird(dir.file("vec.bird"), {"--firmware", "0:pattern=512,7", "--firmware", "0x8000:pattern=64,8"}));
  std::vector<uint8_t> secondBefore = image(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[1]);
  LogCapture log(DEBUG_BirdFile);
  // The new word makes the eight little-endian words at the start of the image add up to 0 modulo
  // 2^32, which the loop below checks again with unsigned wrap-around.
  EXPECT_TRUE(bird.ReplaceVectorChecksum());
  auto fw = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const uint8_t* img = fw[0].data + 4;
  uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    sum += uint32_t(img[4 * i]) | uint32_t(img[4 * i + 1]) << 8 | uint32_t(img[4 * i + 2]) << 16 |
           uint32_t(img[4 * i + 3]) << 24;
  }
  EXPECT_EQ(sum, 0u);
  EXPECT_EQ(image(fw[1]), secondBefore);  // only the block loaded at 0 holds the vectors
  EXPECT_NE(log.text().find("BIRDFILE: updating vector checksum from "), std::string::npos);
}

TEST(BirdFile, ValidateDataFindsThePatternAnywhereInAFirmwarePayload) {
  TempDir dir;
  BirdFile bird(makeBird(dir.file("d.bird"), {"--loader", "0:text=NEEDLE", "--firmware", "0x41424344:text=xxNEEDLEyyEND"}));
  LogCapture log(DEBUG_BirdFile);
  // Lengths come from strlen, so each pattern is searched without its terminating null.
  auto has = [&](const char* s) { return bird.ValidateData(reinterpret_cast<const uint8_t*>(s), strlen(s)); };
  EXPECT_TRUE(has("NEEDLE"));
  EXPECT_TRUE(has("END"));   // the very end of the payload
  // The address 0x41424344 is stored big-endian at the front of the payload, and its four bytes
  // are the ASCII codes of A, B, C and D.
  EXPECT_TRUE(has("ABCD"));  // the address bytes are part of the search
  EXPECT_FALSE(has("NEEDLEX"));
  // The payload is 4 address bytes and 13 text bytes, 17 in all, which is shorter than this
  // 22-byte pattern.
  EXPECT_FALSE(has("xxNEEDLEyyEND!!!!!!!!!"));  // longer than the payload
  std::string text = log.text();
  EXPECT_NE(text.find("BIRDFILE: looking for data pattern in [" + dir.file("d.bird") + "]\n"), std::string::npos);
  // NEEDLE starts at payload offset 6, after the 4 address bytes and "xx". The loader's own
  // NEEDLE, at offset 4, is not the one reported.
  EXPECT_NE(text.find("Found data at 6\n"), std::string::npos);
}

TEST(BirdFile, DumpBlocksPrintsHexAndText) {
  TempDir dir;
  BirdFile bird(makeBird(dir.file("dump.bird"), {"--raw", "7:text=AB\x01", "--firmware", "0:fill=4"}));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(bird.DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(7)));
  std::string out = testing::internal::GetCapturedStdout();
  // The dump prints a header line, then per block " \r\n", a six-digit offset, each byte as two
  // hex digits and a space, one more space, and the bytes as text with the non-printable 01 shown
  // as a space. One more newline follows the last block.
  EXPECT_EQ(out, "BIRDFILE: BLOCK DUMP [" + dir.file("dump.bird") + "]\n" + " \r\n000000: 41 42 01  AB \n\n");

  // Every block of the type, a new line every 50 bytes with the text of the line before it.
  BirdFile two(makeBird(dir.file("dump2.bird"), {"--raw", "7:text=AB\x01", "--raw", "7:fill=52,0x41", "--raw", "6:text=Z"}));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(two.DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(7)));
  out = testing::internal::GetCapturedStdout();
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "41 ";
  // The 52-byte block breaks after 50 bytes: the 50 hex pairs and their text, then "\r\n" and
  // offset 000050 for the last two bytes. The type-6 block is not printed.
  EXPECT_EQ(out, "BIRDFILE: BLOCK DUMP [" + dir.file("dump2.bird") + "]\n" + " \r\n000000: 41 42 01  AB \n" +
                     " \r\n000000: " + fifty + " " + std::string(50, 'A') + "\r\n000050: 41 41  AA\n" + "\n");
}

TEST(BirdFile, MoveHandsOverTheBufferAndItsBlocks) {
  TempDir dir;
  BirdFile a(makeBird(dir.file("m.bird"), {"--firmware", "0:pattern=100", "--info", "7", "v", "1", "M"}));
  const uint8_t* payload = a.blocks[0].data;
  BirdFile b(std::move(a));
  EXPECT_EQ(b.blocks[0].data, payload);
  EXPECT_EQ(b.GetBuild(), 7u);
  // The moved-from object is left with no blocks, no buffer and a zero count.
  EXPECT_EQ(a.blockCount, 0u);
  EXPECT_TRUE(a.blocks.empty());
  EXPECT_EQ(a.data, nullptr);
  BirdFile c;
  c = std::move(b);
  EXPECT_EQ(c.blocks[0].data, payload);
  EXPECT_EQ(c.filename, dir.file("m.bird"));
  // b was moved into c, so b's build reads 0, as for an unloaded file.
  EXPECT_EQ(b.GetBuild(), 0u);
}

// Files built byte by byte from the format's own layout, with zlib's compress
// for the container: the loader is checked against the format itself, not
// against birdtool's reading of it.
namespace {

// Builds a BIRD file from raw bytes: block adds to a running byte list and count, container wraps
// them in a count and a checksum, and file compresses a container behind the six-byte header.
class HandBuiltBird {
 public:
  // Appends x most significant byte first, the order the format uses for every 32-bit number here.
  static void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
  }
  // One block: type and flags in the first byte, big-endian payload length, payload.
  HandBuiltBird& block(uint8_t type, uint8_t flags, const std::vector<uint8_t>& payload) {
    // The type takes the low five bits and the flags the high three, so type 1 with flags 5 gives
    // 0xA1. A type of 32 or more would spill into the flags.
    blocks_.push_back(static_cast<uint8_t>(type | flags << 5));
    put32(blocks_, static_cast<uint32_t>(payload.size()));
    blocks_.insert(blocks_.end(), payload.begin(), payload.end());
    ++count_;
    return *this;
  }
  // The default of -1 writes the real count; any other value lets a test declare a count that
  // differs from the blocks present.
  std::vector<uint8_t> container(uint32_t checksum, int declared = -1) const {
    std::vector<uint8_t> c;
    put32(c, declared < 0 ? count_ : static_cast<uint32_t>(declared));
    c.insert(c.end(), blocks_.begin(), blocks_.end());
    put32(c, checksum);
    return c;
  }
  // "bird", the format version 01 01, then the zlib stream of the container.
  static std::string file(const std::vector<uint8_t>& container, uint8_t major = 1, uint8_t minor = 1) {
    // compressBound gives room for the worst case; compress then cuts packedSize to the stream's
    // true length before it is appended.
    uLongf packedSize = compressBound(container.size());
    std::vector<uint8_t> packed(packedSize);
    EXPECT_EQ(compress(packed.data(), &packedSize, container.data(), container.size()), Z_OK);
    std::string out = std::string("bird") + static_cast<char>(major) + static_cast<char>(minor);
    out.append(reinterpret_cast<const char*>(packed.data()), packedSize);
    return out;
  }

 private:
  std::vector<uint8_t> blocks_;
  uint32_t count_ = 0;
};

// Bytes that zlib cannot squeeze much, so a container stays within 8 times its packed size.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    // A linear congruential step; each byte is taken from bits 16 to 23 of the new state.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// Puts the big-endian load address in front of an image, the layout of loader and firmware
// payloads.
std::vector<uint8_t> withAddress(uint32_t address, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> v;
  HandBuiltBird::put32(v, address);
  v.insert(v.end(), image.begin(), image.end());
  return v;
}

std::vector<uint8_t> infoPayload(const std::string& build, const std::string& version, const std::string& serial,
                                 const std::string& model) {
  std::vector<uint8_t> v;
  for (const auto* f : {&build, &version, &serial, &model}) {
    std::string field = *f;
    // Each field is padded with spaces, or cut, to exactly 16 bytes, so the payload is 64 bytes of
    // build, version, serial and model.
    field.resize(16, ' ');
    v.insert(v.end(), field.begin(), field.end());
  }
  return v;
}

}  // namespace

TEST(BirdFileHandBuilt, LoadsEveryFieldAsLaidOut) {
  TempDir dir;
  const std::vector<uint8_t> loaderCode = noise(40, 1), fwImage = noise(0x300, 2);
  HandBuiltBird hb;
  // The serial location payload is the big-endian pair 0x100 and 0x200, and the loader entry
  // payload the word 0x20000800. The last block uses a type with no name and flags 7, the largest
  // three-bit value.
  hb.block(0, 0, withAddress(0x10000000, loaderCode))
      .block(1, 5, withAddress(0x00000000, fwImage))
      .block(4, 0, infoPayload("1234", "2.10.7 (beta)", "0000ABCD", "ABC"))
      .block(2, 0, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00})
      .block(5, 0, {0x20, 0x00, 0x08, 0x00})
      .block(9, 7, {'x', 'y', 'z'});
  const std::vector<uint8_t> container = hb.container(0xCAFEBABE);
  const std::string path = dir.file("hand.bird");
  tstest::writeFile(path, HandBuiltBird::file(container));

  EXPECT_TRUE(BirdFile::VerifyFile(path));
  LogCapture log(DEBUG_BirdFile);
  BirdFile bird(path);
  // 0x62697264 is the bytes of "bird" read big-endian, matching the header that file writes.
  EXPECT_EQ(bird.signature, 0x62697264u);
  const std::string header = tstest::readFile(path).substr(0, 6);
  const auto* head = reinterpret_cast<const uint8_t*>(header.data());
  EXPECT_EQ(BirdFile::GetInt(head), BirdFile::BIRD_FILE_SIGNATURE);
  EXPECT_EQ(BirdFile::GetShort(head + 4), BirdFile::BIRD_FILE_VERSION);
  EXPECT_EQ(bird.version, 0x0101u);
  EXPECT_EQ(bird.checksum, 0xCAFEBABEu);
  EXPECT_EQ(bird.dataSize, container.size());
  // The loader's buffer is the unpacked container itself, count and checksum included.
  EXPECT_EQ(std::vector<uint8_t>(bird.data.get(), bird.data.get() + bird.dataSize), container);
  ASSERT_EQ(bird.blockCount, 6u);
  ASSERT_EQ(bird.blocks.size(), 6u);

  struct Expect { uint8_t type, flags; uint32_t length, address; };
  // The payload lengths are 40 + 4 = 44 for the loader and 0x300 + 4 = 0x304 for the firmware.
  const Expect expect[] = {{0, 0, 44, 0x10000000}, {1, 5, 0x304, 0}, {4, 0, 64, 0},
                           {2, 0, 8, 0},           {5, 0, 4, 0},     {9, 7, 3, 0}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bird.blocks[i].type, expect[i].type);
    EXPECT_EQ(bird.blocks[i].flags, expect[i].flags);
    EXPECT_EQ(bird.blocks[i].length, expect[i].length);
    EXPECT_EQ(bird.blocks[i].address, expect[i].address);
  }
  EXPECT_EQ(image(bird.blocks[0]), loaderCode);
  EXPECT_EQ(image(bird.blocks[1]), fwImage);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bird.blocks[5].data), 3), "xyz");

  EXPECT_TRUE(bird.hasSerialBlock);
  EXPECT_EQ(bird.serialAddress, 0x100u);
  EXPECT_EQ(bird.descriptorAddress, 0x200u);
  EXPECT_EQ(bird.GetBuild(), 1234u);
  EXPECT_EQ(bird.GetVersion(), "2.10.7");
  EXPECT_EQ(bird.GetSerialNumber(), 0xABCDu);
  EXPECT_TRUE(bird.ValidateSerialNumber(0xABCD));
  EXPECT_TRUE(bird.ValidateModel("ABC"));
  EXPECT_TRUE(bird.ValidateModel("AB"));
  EXPECT_TRUE(bird.ValidateModel(""));
  EXPECT_FALSE(bird.ValidateModel("ABCD"));
  EXPECT_EQ(bird.GetLoaderEntry(), 0x20000800u);
  const std::string text = log.text();
  EXPECT_NE(text.find("BIRDFILE:\t\t File reports 6 blocks\n"), std::string::npos) << text;
  // 0x304 is logged in decimal, as 772.
  EXPECT_NE(text.find("BIRDFILE:\t\t 01   05   772\n"), std::string::npos) << text;
  EXPECT_NE(text.find("BIRDFILE:\t\t 09   07   3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("BIRDFILE:\t\t File checksum CAFEBABE\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("mismatch"), std::string::npos) << text;

  // The serial word least significant byte first at image offset 0x100; the
  // eight digits into the low bytes at 0x200, 0x202 ... 0x20E.
  ASSERT_TRUE(bird.ReplaceSerialNumber(0x0012ABCD));
  std::vector<uint8_t> expected = fwImage;
  const uint8_t word[] = {0xCD, 0xAB, 0x12, 0x00};
  std::copy(word, word + 4, expected.begin() + 0x100);
  const char* digits = "0012ABCD";
  for (int i = 0; i < 8; ++i) expected[0x200 + 2 * i] = static_cast<uint8_t>(digits[i]);
  EXPECT_EQ(image(bird.blocks[1]), expected);
  EXPECT_EQ(image(bird.blocks[0]), loaderCode);  // loaders are left alone
}

TEST(BirdFileHandBuilt, HeaderAndContainerEdges) {
  TempDir dir;
  const std::string path = dir.file("edge.bird");

  // Only the header: a BIRD file by its first six bytes, with nothing to unpack.
  tstest::writeFile(path, std::string("bird\x01\x01", 6));
  EXPECT_TRUE(BirdFile::VerifyFile(path));
  {
    LogCapture log(DEBUG_BirdFile);
    BirdFile bird;
    bird.filename = path;
    // A file that is only a header fails Load with a decompression log line and keeps no data.
    EXPECT_FALSE(bird.Load());
    EXPECT_EQ(bird.dataSize, 0u);
    EXPECT_NE(log.text().find("decompressing bird file.\n"), std::string::npos) << log.text();
  }

  // Version bytes 01 00: refused by the header check, loaded all the same.
  HandBuiltBird one;
  one.block(1, 0, withAddress(0, {1, 2, 3}));
  tstest::writeFile(path, HandBuiltBird::file(one.container(0), 1, 0));
  EXPECT_FALSE(BirdFile::VerifyFile(path));
  {
    BirdFile bird(path);
    EXPECT_EQ(bird.version, 0x0100u);
    EXPECT_EQ(bird.blockCount, 1u);
    // No serial location block: nothing to write into.
    EXPECT_FALSE(bird.hasSerialBlock);
    EXPECT_EQ(bird.serialAddress, 0u);
    EXPECT_EQ(bird.descriptorAddress, 0u);
    // A zero key leaves each clear byte as the scrambled byte XOR the previous clear byte.
    const uint32_t zero[4] = {0, 0, 0, 0};
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(zero));
    EXPECT_EQ(image(bird.blocks[0]), (std::vector<uint8_t>{0x01, 0x03, 0x00}));
  }

  // Three blocks declared, two present: both kept, the count mismatch logged.
  HandBuiltBird two;
  two.block(1, 0, withAddress(0, {9})).block(7, 0, {1, 2});
  tstest::writeFile(path, HandBuiltBird::file(two.container(0, 3)));
  {
    LogCapture log(DEBUG_BirdFile);
    BirdFile bird(path);
    // Both blocks that are present are kept, even though three were declared.
    EXPECT_EQ(bird.blockCount, 2u);
    EXPECT_NE(log.text().find("BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"), std::string::npos)
        << log.text();
  }

  // A container more than 8 times its packed size does not fit the room: zlib's buffer error.
  HandBuiltBird big;
  // Twenty thousand zero bytes compress to far less than an eighth of their size, which the
  // assertion below confirms before the file is used.
  big.block(1, 0, withAddress(0, std::vector<uint8_t>(20000, 0)));
  const std::string packed = HandBuiltBird::file(big.container(0));
  // The packed length leaves out the 6 header bytes, so the comparison is with the zlib stream
  // alone.
  ASSERT_GT(big.container(0).size(), 8 * (packed.size() - 6));
  tstest::writeFile(path, packed);
  {
    LogCapture log(DEBUG_BirdFile);
    BirdFile bird;
    bird.filename = path;
    EXPECT_FALSE(bird.Load());
    EXPECT_EQ(bird.dataSize, 0u);
    EXPECT_NE(log.text().find("BIRDFILE: Error (-5) decompressing bird file.\n"), std::string::npos) << log.text();
  }
}

// What may be sent to a module is judged on the file alone: the first thing
// wrong with it, in words the user is shown; nothing for a file that passes.
struct ProblemCase {
  const char* name;
  std::vector<std::string> args;  // birdtool create arguments
  const char* problem;            // "" for none
};

class BirdFileProblem : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(BirdFileProblem, NamesTheFirstThingWrong) {
  const ProblemCase& c = GetParam();
  TempDir dir;
  BirdFile bird;
  bird.filename = makeBird(dir.file("p.bird"), c.args);
  // The result of Load is ignored: Problem must explain both a failed load and one that loaded but
  // is inconsistent.
  bird.Load();
  EXPECT_EQ(bird.Problem(), c.problem);
}

// The base file has four blocks: a loader of 49 bytes with its 5-byte header, two firmware blocks
// of 73 bytes each, and the information block. Block numbers in the messages count from 1.
const std::vector<std::string> kLoaderAndFirmware = {"--loader", "0x10000000:fill=40", "--firmware", "0:fill=64",
                                                     "--firmware", "0x8000:fill=64", "--info", "1", "1.0.0", "0", "M"};

// args is taken by value, so the shared base list is left unchanged.
std::vector<std::string> withArgs(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A wrong signature and a zero version byte give the same message. Bytes left after the checksum
// make the parser read a fifth block that does not fit. 0xFFFFFFF0 with 17 bytes puts its last
// byte at 2^32, one past the top, while 16 bytes end exactly at the top and pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, BirdFileProblem,
    ::testing::Values(
        ProblemCase{"Whole", kLoaderAndFirmware, ""},
        ProblemCase{"InformationOnly", {"--info", "1", "1.0.0", "0", "M"}, ""},
        // The container ends inside the second firmware block: 4 count bytes,
        // 49 of the loader block, 73 of the first firmware block, 22 more.
        ProblemCase{"EndsInsideTheSecondFirmwareBlock",
                    withArgs(kLoaderAndFirmware, {"--container-size", "148"}),
                    "its block container ends inside block 3 (the file is cut short or damaged)"},
        ProblemCase{"WithoutItsChecksum", withArgs(kLoaderAndFirmware, {"--no-checksum"}),
                    "its block container ends without its checksum (the file is cut short)"},
        ProblemCase{"DeclaresMoreBlocks", withArgs(kLoaderAndFirmware, {"--declared-count", "5"}),
                    "its block container declares 5 blocks but holds 4"},
        ProblemCase{"BytesAfterTheChecksum", withArgs(kLoaderAndFirmware, {"--trailing", "9"}),
                    "its block container ends inside block 5 (the file is cut short or damaged)"},
        ProblemCase{"WrongSignature", withArgs(kLoaderAndFirmware, {"--signature", "BIRD"}),
                    "it is not a BIRD file (no \"bird\" signature and format version)"},
        ProblemCase{"VersionWithAZeroByte", withArgs(kLoaderAndFirmware, {"--format-version", "0x0100"}),
                    "it is not a BIRD file (no \"bird\" signature and format version)"},
        ProblemCase{"DoesNotUnpack", withArgs(kLoaderAndFirmware, {"--bad-zlib"}),
                    "its data does not unpack (zlib error -3)"},
        ProblemCase{"FirmwareBlockWithoutAddress", {"--raw", "1:hex=010203"},
                    "its firmware block (block 1) is too short to hold its load address"},
        ProblemCase{"LoaderBlockWithoutImage", {"--firmware", "0:fill=8", "--raw", "0:hex=10000000"},
                    "its loader block (block 2) holds no image after its load address"},
        ProblemCase{"PastTheAddressSpace", {"--firmware", "0xFFFFFFF0:fill=17"},
                    "its firmware block (block 1) runs past the end of the 32-bit address space"},
        ProblemCase{"UpToTheTopOfTheAddressSpace", {"--firmware", "0xFFFFFFF0:fill=16"}, ""}),
    [](const ::testing::TestParamInfo<ProblemCase>& info) { return std::string(info.param.name); });

TEST(BirdFile, ProblemOfAFileThatIsNotThere) {
  TempDir dir;
  BirdFile bird;
  bird.filename = dir.file("absent.bird");
  EXPECT_FALSE(bird.Load());
  // A missing file and an object that was never loaded get different messages.
  EXPECT_EQ(bird.Problem(), "there is no such file");
  EXPECT_EQ(BirdFile().Problem(), "it is not loaded");
}

// A file beyond the size bound is refused before it is read, even one that
// would unpack (the bytes past its zlib stream are never looked at); a file
// of exactly the bound is read.
TEST(BirdFile, FileOverTheSizeBoundIsRefusedUnread) {
  TempDir dir;
  const std::string path = makeBird(dir.file("big.bird"), {"--firmware", "0:fill=64", "--info", "7", "1.0.0", "0", "M"});
  std::filesystem::resize_file(path, BirdFile::MAX_FILE_SIZE + 1);  // sparse: costs no disk
  LogCapture log(DEBUG_BirdFile);
  BirdFile bird;
  bird.filename = path;
  EXPECT_FALSE(bird.Load());
  EXPECT_EQ(bird.dataSize, 0u);
  // The bound is 67108864 bytes (64 MiB), and the file is refused on its size alone, one byte
  // over.
  EXPECT_EQ(bird.Problem(), "it is 67108865 bytes, more than a BIRD file may have (67108864)");
  EXPECT_NE(log.text().find("BIRDFILE: Error - " + path + " is 67108865 bytes, more than a BIRD file may have"),
            std::string::npos)
      << log.text();
  EXPECT_THROW(BirdFile{path}, std::runtime_error);

  // Exactly at the bound the file is read and loads; the zeros added after the zlib stream do not
  // stop it.
  std::filesystem::resize_file(path, BirdFile::MAX_FILE_SIZE);
  BirdFile atBound(path);
  EXPECT_EQ(atBound.GetBuild(), 7u);
}
