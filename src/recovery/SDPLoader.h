#pragma once
// The i.MX RT1050 boot ROM's serial download protocol: a status check, the
// write of a memory image, a jump to an image and a register read, spoken
// through a transport (USB HID or a serial port) that moves whole packets.
//
// A packet is a byte vector whose first byte is the HID report id: 1 for a
// command, 2 for data. Command fields are big-endian.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

constexpr size_t MAX_COMMAND_BYTES = 17;  // report id and 16 command bytes
constexpr size_t MAX_READ_BYTES = 65;     // report id and 64 bytes
constexpr size_t MAX_WRITE_BYTES = 1024;  // image bytes per data packet

// Status word the ROM gives once an image write has completed.
constexpr uint32_t SDP_WRITE_COMPLETE = 0x88888888;
// The ROM's acknowledgement value.
constexpr uint32_t SDP_ACK = 0xF0F0F0F0;

// Results of the protocol operations.
enum SDPResult : int {
  SDP_OK = 0,
  SDP_NO_TRANSPORT = 1,
  SDP_NO_ANSWER = 2,          // the status check got no answer
  SDP_ANSWER_DURING_WRITE = 3,
  SDP_WRITE_FAILED = 4,       // final status not "write complete", or the data did not go out
  SDP_INIT_FAILED = 6,
  SDP_BAD_REGISTER = 7,       // a register answer that cannot be decoded
};

// A transport of whole packets. Implementations: HID_SDPLoader (USB HID)
// and Serial_SDPLoader (a serial port).
class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // Opens the device; true when it can be used.
  virtual bool init() = 0;
  // Sends a packet; the number of bytes written, or -1.
  virtual long writeData(const std::vector<uint8_t>& packet) = 0;
  // Appends what the ROM answers within the time-out; the number of bytes appended.
  virtual long readData(std::vector<uint8_t>& answer, int timeoutMs) = 0;
  // ORs the answer's 32-bit little-endian word at offset 0 to 15 into `value`;
  // false when the answer does not hold it.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned offset, uint32_t& value) = 0;
  // True for a byte stream (a serial line), on which the ROM reads a command
  // as the next 16 bytes, whenever they come: bytes of something else sent
  // before (another boot ROM's probe, a run cut short) stay at the front of
  // the next command. Report-framed transports (HID) have no such bytes.
  virtual bool byteStream() const { return false; }

  // Why the last operation of this transport failed; empty when none did.
  const std::string& lastError() const { return error_; }

 protected:
  std::string error_;
};

class SDPLoader {
 public:
  SDPLoader() = default;
  ~SDPLoader();
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership of the transport; false (and not taken) when it is null
  // or a transport was set before.
  bool setLoader(SDPLoader_Interface* transport);
  // SDP_OK, SDP_NO_TRANSPORT, or SDP_INIT_FAILED.
  int init();
  // Writes the image to `address`: SDP_OK, SDP_NO_ANSWER,
  // SDP_ANSWER_DURING_WRITE or SDP_WRITE_FAILED (also SDP_NO_TRANSPORT).
  int writeLoader(std::vector<uint8_t> image, uint32_t address);
  // Writes one loader block of a firmware file: a 4-byte load address, most
  // significant byte first, then the image. A block too short to hold the
  // address is skipped with a log line and answers SDP_OK.
  int writeLoaderBlock(const std::vector<uint8_t>& payload, int number);
  // The start address a loader-entry block gives (its first four bytes, most
  // significant first), or the default when it is missing or shorter.
  static uint32_t loaderEntry(const std::vector<uint8_t>* entryPayload);

  // Sends the jump to the image vector table at `address`; a started image
  // need not answer, so nothing is examined.
  void startLoader(uint32_t address);
  // Fuse word 0 into the low and fuse word 1 into the high half of *value:
  // SDP_OK, SDP_NO_ANSWER or SDP_BAD_REGISTER (also SDP_NO_TRANSPORT).
  int getFingerprint(uint64_t* value);

  // A sentence saying why the last operation failed; empty after a success.
  const std::string& lastError() const { return error_; }

  // Command packets, 17 bytes each, report id first.
  static std::vector<uint8_t> _createStatusPacket();
  static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t size);
  static std::vector<uint8_t> _createJumpPacket(uint32_t address);
  static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);
  // Data packets for an image: report id 2 and up to MAX_WRITE_BYTES bytes each.
  static std::vector<std::vector<uint8_t>> _createDataPackets(const std::vector<uint8_t>& image);

 private:
  bool _isConnectionAlive();
  // Clears the last error, then: SDP_OK when a transport is set and the ROM
  // answers its status check, else SDP_NO_TRANSPORT or SDP_NO_ANSWER with
  // the reason kept.
  int _checkRomAnswers();
  bool _readRegister(uint32_t address, uint32_t& value);
  void _fail(const std::string& why);

  SDPLoader_Interface* loader = nullptr;
  std::string error_;
};
