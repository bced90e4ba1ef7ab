#pragma once
// A BIRD firmware file: a "bird" header, a format version and one zlib stream
// holding the block container (declared block count, the blocks, a trailing
// checksum). The object unpacks the file once and answers questions about its
// blocks; the block records point into the unpacked buffer it owns.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct BirdBlock {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t length = 0;          // payload length as stored
  uint32_t address = 0;         // load address of loader and firmware blocks, else 0
  uint8_t* data = nullptr;  // first payload byte inside the owner's buffer
};

class BirdFile {
 public:
  enum BLOCK_TYPE : uint8_t {
    BLOCK_LOADER = 0,
    BLOCK_FIRMWARE = 1,
    BLOCK_SERIAL_LOCATION = 2,
    BLOCK_INFO = 4,
    BLOCK_LOADER_ENTRY = 5,
  };

  static constexpr uint32_t BIRD_FILE_SIGNATURE = 0x62697264;  // "bird"
  static constexpr uint32_t BIRD_FILE_VERSION = 0x0101;
  static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
  static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
  static constexpr uint32_t BIRD_FILE_HEADER_SIZE = 6;
  static constexpr uint32_t INFO_FIELD_SIZE = 16;
  static constexpr uint32_t INFO_BLOCK_SIZE = 64;
  // Where an i.MX recovery starts the loader when the file does not say.
  static constexpr uint32_t DEFAULT_LOADER_ENTRY = 0x20000400;
  // Largest file Load reads, and largest container it unpacks. The largest
  // flash a module's loader writes is 16 MiB and a packed file is smaller
  // than its images, so no real firmware file comes near; anything bigger is
  // refused before a byte of it is read.
  static constexpr uint64_t MAX_FILE_SIZE = 64ull * 1024 * 1024;
  static constexpr uint64_t MAX_CONTAINER_SIZE = 64ull * 1024 * 1024;

  BirdFile();
  // Loads the file; throws std::runtime_error("Failed to load bird data").
  explicit BirdFile(const std::string& path);
  ~BirdFile();
  BirdFile(BirdFile&& other) noexcept;
  BirdFile& operator=(BirdFile&& other) noexcept;
  BirdFile(const BirdFile&) = delete;
  BirdFile& operator=(const BirdFile&) = delete;

  bool Load();
  // True when the file starts with the signature and a version with two
  // nonzero bytes; the rest of the file is not examined.
  static bool VerifyFile(const std::string& path);

  // Any type number, listed ones or not (BLOCK_TYPE is 8 bits wide).
  std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
  bool FindSerialNumberOffsets();
  bool ReplaceSerialNumber(uint32_t serial);
  bool DecodeFirmwareBlocks(const uint32_t key[4]);
  bool ReplaceVectorChecksum();
  bool ValidateModel(const char* name) const;
  bool ValidateSerialNumber(uint32_t serial) const;
  uint32_t GetSerialNumber() const;
  uint32_t GetBuild() const;
  std::string GetVersion() const;
  // Model field with its trailing blanks removed; empty without an information block.
  std::string GetModel() const;
  // Entry address of the loader: the first loader-entry block, or DEFAULT_LOADER_ENTRY.
  uint32_t GetLoaderEntry() const;
  bool DumpBlocks(BLOCK_TYPE type) const;
  // Why the file must not be sent to a module or chip, in words for the
  // user (the first thing found wrong); empty when every check that can be
  // made on the file passes: it loaded, its header has the signature and a
  // version with two nonzero bytes, its container adds up, and its loader
  // and firmware blocks hold a load address and at least one image byte
  // and fit the 32-bit address space.
  std::string Problem() const;
  bool ValidateData(const void* pattern, size_t length) const;

  // Big-endian readers of the container.
  static uint32_t GetInt(const uint8_t* p);
  static uint16_t GetShort(const uint8_t* p);

  std::string filename;
  uint32_t signature = 0;
  uint32_t version = 0;
  uint32_t checksum = 0;
  uint32_t blockCount = 0;
  std::vector<BirdBlock> blocks;
  bool hasSerialBlock = false;
  uint32_t serialAddress = 0;
  uint32_t descriptorAddress = 0;
  std::unique_ptr<uint8_t[]> data;
  uint32_t dataSize = 0;

  // What the last scan found: the declared block count and whether the
  // container added up (count and sizes). A file that does not add up still loads.
  uint32_t declaredBlockCount = 0;
  bool containerConsistent = false;

 private:
  // The first thing found wrong while loading, in words for the user.
  std::string problem;

  // Takes the header and unpacks the container of the file's bytes.
  bool Unpack(const std::vector<uint8_t>& raw);
  // Keeps `what` unless something was found wrong before.
  void Note(const std::string& what);
  bool ScanBlocks();
  const BirdBlock* InfoBlock() const;
  // Field `index` (0..3) of the information block, cut to `limit` characters
  // and to the block's payload; empty when absent.
  std::string InfoField(unsigned index, size_t limit) const;
  void Reset();
};
