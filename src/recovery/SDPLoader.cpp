/*
 * SDPLoader drives the boot ROM through the transport it owns: setLoader hands it over, init opens
 * it, and writeLoader and getFingerprint each begin with a status check before sending their own
 * commands. Command packets are built by helpers as a report id, a big-endian type and fields,
 * padded with zeros to MAX_COMMAND_BYTES. Answers are decoded only through the transport's
 * getDataFromBuffer. Every failure path stores a sentence in error_ through _fail, which appends
 * the transport's own last error when it has one.
 */
#include "recovery/SDPLoader.h"

#include <algorithm>
#include <cstdio>

#include "common/Log.h"

namespace {

constexpr uint8_t REPORT_COMMAND = 1;
constexpr uint8_t REPORT_DATA = 2;
constexpr uint16_t CMD_READ_REGISTER = 0x0101;
constexpr uint16_t CMD_WRITE_FILE = 0x0404;
constexpr uint16_t CMD_STATUS = 0x0505;
constexpr uint16_t CMD_JUMP = 0x0B0B;
constexpr uint8_t FORMAT_32BIT = 0x20;
// Status checks tried on a report-framed transport; a byte stream gets COMMAND_BYTES tries
// instead.
constexpr int STATUS_ATTEMPTS = 5;
// Bytes of a command on a serial line (the report id is not sent).
constexpr size_t COMMAND_BYTES = MAX_COMMAND_BYTES - 1;
constexpr int ANSWER_TIMEOUT_MS = 100;

// Most significant byte first: 0x0404 appends 0x04, 0x04.
void _putBE16(std::vector<uint8_t>& p, uint16_t v) {
  p.push_back(static_cast<uint8_t>(v >> 8));
  p.push_back(static_cast<uint8_t>(v));
}

void _putBE32(std::vector<uint8_t>& p, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(v >> shift));
}

// Every command is padded with zero bytes to the command report's size.
std::vector<uint8_t> _fillCommand(std::vector<uint8_t> p) {
  // The longest packet built here is 12 bytes (id, type, address, format, count), so this only
  // pads it. A status packet {1, 5, 5} becomes those three bytes and fourteen zeros.
  p.resize(MAX_COMMAND_BYTES, 0);
  return p;
}

std::vector<uint8_t> _command(uint16_t type) {
  std::vector<uint8_t> p{REPORT_COMMAND};
  _putBE16(p, type);
  return p;
}

void _printBuffer(const std::vector<uint8_t>& bytes) {
  // One call per line keeps the log readable when it is long.
  std::string line;
  // Holds at most two hex digits, a space and the terminator, since each value is one byte.
  char b[4];
  for (uint8_t c : bytes) {
    std::snprintf(b, sizeof b, "%X ", c);
    line += b;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", line.c_str());
}

}  // namespace

std::vector<uint8_t> SDPLoader::_createStatusPacket() { return _fillCommand(_command(CMD_STATUS)); }

// Layout: id 1, type 0x0404, address (4 bytes), format 0x20, byte count (4 bytes), then zero
// padding to 17 bytes.
std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t size) {
  std::vector<uint8_t> p = _command(CMD_WRITE_FILE);
  _putBE32(p, address);
  p.push_back(FORMAT_32BIT);
  _putBE32(p, size);
  return _fillCommand(p);
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
  std::vector<uint8_t> p = _command(CMD_JUMP);
  _putBE32(p, address);
  return _fillCommand(p);
}

// Same layout as the write command, with a fixed count of 4 bytes, one 32-bit register.
std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
  std::vector<uint8_t> p = _command(CMD_READ_REGISTER);
  _putBE32(p, address);
  p.push_back(FORMAT_32BIT);
  _putBE32(p, 4);
  return _fillCommand(p);
}

// A 2500-byte image gives packets of 1024, 1024 and 452 image bytes, each one byte longer for the
// report id. An empty image gives no packets.
std::vector<std::vector<uint8_t>> SDPLoader::_createDataPackets(const std::vector<uint8_t>& image) {
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; at < image.size(); at += MAX_WRITE_BYTES) {
    size_t n = std::min(MAX_WRITE_BYTES, image.size() - at);
    std::vector<uint8_t> p{REPORT_DATA};
    p.insert(p.end(), image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + n));
    packets.push_back(std::move(p));
  }
  return packets;
}

// Deletes the transport taken over by setLoader; null when none was set.
SDPLoader::~SDPLoader() { delete loader; }

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
  // A second transport is refused, so the owned one is never replaced or leaked.
  if (transport == nullptr || loader != nullptr) return false;
  loader = transport;
  return true;
}

void SDPLoader::_fail(const std::string& why) {
  error_ = why;
  // For example "the boot ROM's port could not be opened (reason)", with the transport's reason in
  // the parentheses.
  if (loader != nullptr && !loader->lastError().empty()) error_ += " (" + loader->lastError() + ")";
}

int SDPLoader::init() {
  error_.clear();
  if (loader == nullptr) {
    _fail("no boot-ROM transport was set");
    return SDP_NO_TRANSPORT;
  }
  if (!loader->init()) {
    _fail("the boot ROM's port could not be opened");
    return SDP_INIT_FAILED;
  }
  return SDP_OK;
}

// On a byte stream the ROM may hold the first bytes of a command already
// (see SDPLoader_Interface::byteStream): then every status command is read
// from the wrong byte on and goes unanswered. After each status check that
// brought nothing back, COMMAND_BYTES - 1 filler bytes move the ROM's next
// command boundary one byte back (the commands they complete have no valid
// type, and the ROM ignores them), so within COMMAND_BYTES checks one status
// command starts on a boundary, whatever the ROM held.
bool SDPLoader::_isConnectionAlive() {
  const bool byteStream = loader->byteStream();
  // On a byte stream COMMAND_BYTES is 16, enough for every offset a held partial command can
  // leave.
  const int attempts = byteStream ? int(COMMAND_BYTES) : STATUS_ATTEMPTS;
  bool quiet = false;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The first check sends no filler, and a check that drew a garbled answer adds none before the
    // next one. If the ROM holds 5 bytes, each quiet round lowers that to 4, 3 and so on, and the
    // sixth status command falls on a boundary.
    if (byteStream && quiet) {
      std::vector<uint8_t> filler(COMMAND_BYTES, 0);
      filler[0] = REPORT_COMMAND;  // not sent on a serial line
      long written = loader->writeData(filler);
      Log::log(DEBUG_iMXSerial, "Realign: %zd filler bytes\n", static_cast<ssize_t>(written));
    }
    std::vector<uint8_t> packet = _createStatusPacket();
    long written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
    _printBuffer(packet);
    std::vector<uint8_t> answer;
    long got = loader->readData(answer, ANSWER_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    _printBuffer(answer);
    uint32_t status = 0;
    // Any decodable answer counts as a live ROM; the status value itself is not examined.
    if (loader->getDataFromBuffer(answer, 0, status)) return true;
    // Filler follows only a check with no bytes at all.
    quiet = answer.empty();
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::_checkRomAnswers() {
  error_.clear();
  if (loader == nullptr) {
    _fail("no boot-ROM transport was set");
    return SDP_NO_TRANSPORT;
  }
  if (!_isConnectionAlive()) {
    _fail("the boot ROM did not answer the status check");
    return SDP_NO_ANSWER;
  }
  return SDP_OK;
}

int SDPLoader::writeLoader(std::vector<uint8_t> image, uint32_t address) {
  // The status check's code is returned unchanged, with its reason already in error_.
  if (int rc = _checkRomAnswers(); rc != SDP_OK) return rc;
  std::vector<uint8_t> command = _createWriteFilePacket(address, static_cast<uint32_t>(image.size()));
  long res = loader->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(res));
  _printBuffer(command);
  // Only a negative result counts here as a failed send of the command.
  if (res < 0) {
    _fail("the write command could not be sent");
    return SDP_WRITE_FAILED;
  }

  int total = 0;
  int loop = 0;
  long position = 0;
  for (const std::vector<uint8_t>& packet : _createDataPackets(image)) {
    std::vector<uint8_t> early;
    // A zero time-out polls. Any byte the ROM sends before the last data packet aborts the
    // transfer.
    long got = loader->readData(early, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    if (got > 0) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      _fail("the boot ROM answered in the middle of the image transfer");
      return SDP_ANSWER_DURING_WRITE;
    }
    res = loader->writeData(packet);
    // The report id is not image data: total and position count image bytes only. min keeps a
    // transport that also counts the id from adding 1025 per full packet.
    long payload = static_cast<long>(packet.size()) - 1;
    if (res > 0) total += static_cast<int>(std::min(res, payload));
    position += payload;
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             static_cast<ssize_t>(res), total, loop, position, static_cast<ssize_t>(packet.size()));
    ++loop;
    // A packet that did not go out whole leaves the ROM counting bytes that
    // will never come; sending more would only wait out each refusal again.
    if (res < payload) {
      _fail("the image did not go out whole: " + std::to_string(total) + " of " + std::to_string(image.size()) +
            " bytes sent");
      Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
      return SDP_WRITE_FAILED;
    }
  }

  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  std::vector<uint8_t> answer;
  // The transfer succeeds only on a decodable answer equal to SDP_WRITE_COMPLETE within
  // ANSWER_TIMEOUT_MS.
  loader->readData(answer, ANSWER_TIMEOUT_MS);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(answer);
  uint32_t status = 0;
  if (loader->getDataFromBuffer(answer, 0, status) && status == SDP_WRITE_COMPLETE) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return SDP_OK;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  char why[120];
  // Separates silence, an answer getDataFromBuffer cannot decode, and a decoded status other than
  // write complete.
  if (answer.empty()) {
    std::snprintf(why, sizeof why, "the boot ROM did not confirm the image write");
  } else if (!loader->getDataFromBuffer(answer, 0, status)) {
    std::snprintf(why, sizeof why, "the boot ROM's answer to the image write is malformed (%zu bytes)", answer.size());
  } else {
    std::snprintf(why, sizeof why, "the boot ROM refused the image write (status 0x%08X)", status);
  }
  _fail(why);
  return SDP_WRITE_FAILED;
}

namespace {
// The caller guarantees at least four bytes: {0x20, 0x00, 0x04, 0x00} gives 0x20000400.
uint32_t _be32(const std::vector<uint8_t>& p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
}  // namespace

int SDPLoader::writeLoaderBlock(const std::vector<uint8_t>& payload, int number) {
  if (payload.size() < 4) {
    // The skip is a success, so lastError is empty afterwards.
    error_.clear();
    Log::log(DEBUG_iMXSerial, "Skipping loader block %d: %zu bytes, too short for a load address\n", number,
             payload.size());
    return SDP_OK;
  }
  // The image is everything after the 4-byte load address.
  return writeLoader(std::vector<uint8_t>(payload.begin() + 4, payload.end()), _be32(payload));
}

uint32_t SDPLoader::loaderEntry(const std::vector<uint8_t>* entryPayload) {
  if (entryPayload == nullptr || entryPayload->size() < 4) return IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
  return _be32(*entryPayload);
}

void SDPLoader::startLoader(uint32_t address) {
  error_.clear();
  if (loader == nullptr) {
    _fail("no boot-ROM transport was set");
    return;
  }
  // No status check comes first. error_ is set only when no transport exists; a failed write is
  // just logged.
  std::vector<uint8_t> packet = _createJumpPacket(address);
  long res = loader->writeData(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(res));
  _printBuffer(packet);
  std::vector<uint8_t> answer;
  // Whatever comes back within the time-out is read and thrown away.
  loader->readData(answer, ANSWER_TIMEOUT_MS);
}

// Callers must have checked that a transport is set; getFingerprint does so through
// _checkRomAnswers.
bool SDPLoader::_readRegister(uint32_t address, uint32_t& value) {
  std::vector<uint8_t> packet = _create4ByteReadRegisterPacket(address);
  long written = loader->writeData(packet);
  Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
  std::vector<uint8_t> answer;
  long got = loader->readData(answer, ANSWER_TIMEOUT_MS);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
  return loader->getDataFromBuffer(answer, 0, value);
}

int SDPLoader::getFingerprint(uint64_t* value) {
  if (int rc = _checkRomAnswers(); rc != SDP_OK) return rc;
  const uint32_t fuses[2] = {IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET,
                             IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET};
  // Zeroed first, because getDataFromBuffer ORs into its target instead of assigning it.
  uint32_t words[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (!_readRegister(fuses[i], words[i])) {
      char why[80];
      std::snprintf(why, sizeof why, "the boot ROM's answer for register 0x%08X cannot be decoded", fuses[i]);
      _fail(why);
      return SDP_BAD_REGISTER;
    }
  }
  // Bits already in *value are kept because the words are ORed in. A null value still runs both
  // reads but stores nothing.
  if (value != nullptr) *value |= static_cast<uint64_t>(words[0]) | (static_cast<uint64_t>(words[1]) << 32);
  return SDP_OK;
}
