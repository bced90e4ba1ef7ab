// Recovery through the chip's boot ROM and the chip fingerprint: an LPC17xx
// is asked over its serial ISP port and programmed through it; an i.MX
// RT1050 gets a live loader through its serial download protocol, which then
// answers as a module and takes the firmware like a running loader.
#include <algorithm>
#include <string>
#include <vector>

#include "app/Updater.h"
#include "common/Log.h"
#include "common/aDirectory.h"
#include "module/Module.h"
#include "module/SystemClass.h"
#include "platform/aSystemError.h"
#include "platform/aTime.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/NXPSerial.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader_unix.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"

using namespace Corvanex::Tessarion;

namespace {

// System entity option holding the chip's unique identifier, read with
// subindex 0 to 3.
constexpr uint8_t systemUniqueIdentifier = 39;

// Which boot ROM answered the fingerprint.
constexpr uint8_t CHIP_IMX = 1;
constexpr uint8_t CHIP_LPC = 2;

// Fingerprint and recovery of an LPC both talk to the boot ROM at this rate.
constexpr uint32_t RECOVERY_BAUD = 115200;
// The LPC boot ROM erases and prepares all of its 30 sectors.
constexpr int32_t LAST_SECTOR = 29;
// Where an LPC17xx's initial stack pointer may point (one past the top of
// a RAM bank included, as the stack grows down): its 32 KB of local SRAM
// and its 32 KB of AHB SRAM.
struct LpcRam {
  uint32_t start, end;
};
constexpr LpcRam LPC_RAM[] = {{0x10000000, 0x10008000}, {0x2007C000, 0x20084000}};
// Its 512 KB of flash, where the reset vector must point.
constexpr uint32_t LPC_FLASH_END = 0x80000;
// The vector table words the boot ROM sums: 0 to 7, word 7 making the sum zero.
constexpr uint32_t VECTOR_WORDS = 8;
// The port text that names the i.MX boot ROM's USB HID port.
const char* const USB_PORT = "USB";

// `openError` gets why the port could not be opened (aErrNone when it was).
bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fp, aErr& openError) {
  NXPSerialClass isp;
  aErr err = isp.Connect(port.c_str(), baud);
  openError = err;
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  if ((err = isp.Sync()) != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  std::copy(isp.DeviceID(), isp.DeviceID() + 4, fp.words);
  return true;
}

// Why the serial port `port` could not be opened (`err`), with the system's
// words, and what to do.
std::string _port_cause(const std::string& port, aErr err) {
  const char* system = aSystemError_LastText();
  if (err == aErrNotFound)
    return "Serial port " + port + " does not exist (" + system +
           "): check its name; ls /dev/serial/by-id/ lists the serial ports attached";
  if (err == aErrPermission)
    return "Serial port " + port + " may not be opened by this user (" + system +
           "): join the dialout group (sudo adduser $USER dialout), then log in again";
  return "Serial port " + port + " cannot be opened (" + system + "): name a serial device";
}

// Writes the loader blocks of `bird` into the i.MX's RAM through its boot
// ROM and starts the loader.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& /*display*/, BirdFile& bird, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader sdp;
  if (port == USB_PORT)
    sdp.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
  else
    sdp.setLoader(new Serial_SDPLoader(port.c_str()));  // `port` outlives `sdp`
  if (sdp.init() != SDP_OK) {
    Log::log(DEBUG_Updater, "%s\n", sdp.lastError().c_str());
    return aErrNotReady;
  }
  int number = 0;
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_LOADER)) {
    // A block too short for its load address is skipped (and logged) by
    // writeLoaderBlock.
    if (block.length >= 4)
      Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, size_t(block.length - 4),
               int(block.address));
    const std::vector<uint8_t> payload(block.data, block.data + block.length);
    if (sdp.writeLoaderBlock(payload, number) != SDP_OK) {
      Log::log(DEBUG_Updater, "%s\n", sdp.lastError().c_str());
      return aErrConnection;
    }
    ++number;
  }
  sdp.startLoader(bird.GetLoaderEntry());
  return aErrNone;
}

// The live-loader image for `serial`: the file at `bird_file`, the device's
// latest download, or (for a device the store does not know) the latest
// build, downloaded now; put through the same checks as any file sent.
// False after saying why (a file's cause is kept for Take_Cause).
bool _live_loader_image(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store, uint32_t serial,
                        const std::string& bird_file, BirdFile& image) {
  UpdaterStoreItem item;
  std::string name;
  if (!bird_file.empty()) {
    if (serial == DEFAULT_SERIAL_NUMBER) {
      display.message(UpdaterDisplayInterface::Error,
                      "Add serial number or remove the bird filename to use a default recovery image.");
      return false;
    }
  } else if (store.FindDevice(serial, &item)) {
    name = item.Settings().GetString("LATEST_DOWNLOAD", "");
    if (name.empty()) {
      display.message(UpdaterDisplayInterface::Error,
                      "The store folder %s names no downloaded build to start as the live loader: download one with "
                      "updater -G -d %08X",
                      item.Path().c_str(), serial);
      return false;
    }
  } else {
    // The download's own progress and messages would only confuse here.
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serial, "", false, false);
    if (build != 0 && store.FindDevice(serial, &item)) name = std::to_string(build) + ".bird";
    display.mute_messages(false);
    if (name.empty()) {
      // The download's reasons were muted; without this line the run would
      // only say the chip did not answer.
      display.message(UpdaterDisplayInterface::Error, "Could not download a recovery image for [%08X]", serial);
      return false;
    }
  }
  const std::string path = bird_file.empty() ? BuildPath(item.BasePath(), item.Name(), name) : bird_file;
  return updater.prepare_bird(BirdUse::LiveLoader, path, serial, 0, image);
}

// Up to CONNECT_ATTEMPTS passes over USB, each trying the serial numbers in
// order (a zero entry is skipped), CONNECT_RETRY_MS apart.
bool _connect_live_loader(Module& module, const uint32_t (&serials)[2]) {
  for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
    for (uint32_t serial : serials) {
      if (serial == 0) continue;
      // A link left by a failed attempt would refuse the next one.
      module.disconnect();
      module.discoverAndConnect(USB, serial);
      if (module.isConnected()) return true;
    }
    aTime_MSSleep(CONNECT_RETRY_MS);
  }
  return false;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& bird_file, Fingerprint& fp, bool reset_after) {
  auto store = _createUpdaterStore(display, updater.Updater_Directory(), "_get_fingerprint_imx");
  if (!store) return false;
  if (serial == 0) serial = DEFAULT_SERIAL_NUMBER;
  BirdFile image;
  if (!_live_loader_image(display, updater, *store, serial, bird_file, image)) return false;
  if (_transfer_recovery_loader(display, image, port) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(0, 0);
  if (_disableEther(module, display) != aErrNone) return false;
  if (!_connect_live_loader(module, {serial, 0})) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  for (uint8_t i = 0; i < 4; ++i) {
    if (system.getUEI32(systemUniqueIdentifier, i, &fp.words[3 - i]) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
      return false;
    }
  }
  if (reset_after) system.reset();
  return true;
}

// Connect, unlock, erase every sector; false after saying why.
bool _prepare_lpc_flash(UpdaterDisplayInterface& display, NXPSerialClass& isp, const std::string& port,
                        uint32_t baud) {
  aErr err = isp.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_Network2, "Could not connect to %s\n", port.c_str());
    display.message(UpdaterDisplayInterface::Error, "Could not connect to %s", port.c_str());
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if ((err = isp.Unlock()) != aErrNone) {
    Log::log(DEBUG_Network2, "Could not unlock\n");
  } else {
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if ((err = isp.Prepare(0, LAST_SECTOR)) != aErrNone) {
      Log::log(DEBUG_Network2, "Could not prepare\n");
    } else {
      Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
      if ((err = isp.Erase(0, LAST_SECTOR)) != aErrNone) Log::log(DEBUG_Network2, "Could not erase\n");
    }
  }
  if (err == aErrNone) return true;
  display.message(UpdaterDisplayInterface::Error, "Recovery Error transfering data to device ==> [%d, %s]", err,
                  aError_GetErrorText(err));
  return false;
}

// One firmware image into flash at `address`, in chunks through RAM, from
// image offset `from` on (the progress counts the whole image).
aErr _program_lpc_block(UpdaterDisplayInterface& display, NXPSerialClass& isp, uint32_t address,
                        const uint8_t* image, uint32_t length, uint32_t from) {
  Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", int(length), address);
  address += from;
  for (uint32_t offset = from; offset < length;) {
    const uint32_t chunk = std::min(NXPSerialClass::MAX_COPY_LENGTH, length - offset);
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(chunk), address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(chunk), NXPSerialClass::WRITE_ADDRESS);
    // The chunk goes through RAM padded to its copy length with erased
    // bytes, so no stale RAM reaches flash.
    if (aErr err = isp.ProgramChunk(address, image + offset, chunk); err != aErrNone) return err;
    address += chunk;
    offset += chunk;
    display.update_progress(double(offset) / double(length), nullptr);
  }
  return aErrNone;
}

// A firmware block's image: the payload after its 4 address bytes.
uint32_t _image_length(const BirdBlock& block) { return block.length >= 4 ? block.length - 4 : 0; }

// The firmware blocks to write: those before the end marker (an image of 4
// bytes), in file order.
std::vector<BirdBlock> _lpc_blocks_to_write(const BirdFile& bird) {
  std::vector<BirdBlock> blocks;
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    if (_image_length(block) == 4) break;
    blocks.push_back(block);
  }
  return blocks;
}

uint32_t _word(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

bool _in_lpc_ram(uint32_t stack) {
  if (stack % 4 != 0) return false;
  for (const LpcRam& ram : LPC_RAM)
    if (stack > ram.start && stack <= ram.end) return true;
  return false;
}

// Before the chip is touched: the unscrambled file must hold firmware, and
// the image at address 0 a vector table the chip can start (the initial
// stack pointer in its RAM, the reset vector a Thumb address in its flash).
// The boot ROM starts user code only when words 0-7 sum to zero, so word 7
// is set to make them so, as ISP tools do. False after saying why.
bool _check_lpc_image(UpdaterDisplayInterface& display, BirdFile& bird, const Fingerprint& fp) {
  const std::vector<BirdBlock> blocks = _lpc_blocks_to_write(bird);
  const auto holdsImage = [](const BirdBlock& b) { return _image_length(b) > 0; };
  if (std::none_of(blocks.begin(), blocks.end(), holdsImage)) {
    display.message(UpdaterDisplayInterface::Error, "The recovery file holds no firmware to write");
    return false;
  }
  const auto atZero = std::find_if(blocks.begin(), blocks.end(), [](const BirdBlock& b) { return b.address == 0; });
  if (atZero == blocks.end() || _image_length(*atZero) < 4 * VECTOR_WORDS) {
    display.message(UpdaterDisplayInterface::Error, "The recovery file holds no vector table at address 0 to start the chip");
    return false;
  }
  uint8_t* table = atZero->data + 4;
  const uint32_t stack = _word(table), reset = _word(table + 4);
  if (!_in_lpc_ram(stack) || (reset & 1) == 0 || (reset & ~1u) >= LPC_FLASH_END) {
    // Unscrambling with another chip's fingerprint, or a file never
    // scrambled, gives bytes that hold no vector table.
    display.message(UpdaterDisplayInterface::Error,
                    "The recovery image is not for this chip [ %08X %08X %08X %08X ]: unscrambled with its fingerprint, "
                    "the block at address 0 holds no vector table (stack pointer 0x%08X, reset vector 0x%08X)",
                    fp.words[0], fp.words[1], fp.words[2], fp.words[3], stack, reset);
    return false;
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i + 1 < VECTOR_WORDS; ++i) total += _word(table + 4 * i);
  const uint32_t check = 0u - total;
  if (_word(table + 4 * (VECTOR_WORDS - 1)) != check) {
    Log::log(DEBUG_Updater, "Vector table word 7 set to 0x%08X so that words 0-7 sum to zero\n", check);
    for (int k = 0; k < 4; ++k) table[4 * (VECTOR_WORDS - 1) + k] = uint8_t(check >> (8 * k));
  }
  return true;
}

// The images were unscrambled and checked before this runs. The chunk that
// holds address 0, with the vector table, is written last: a recovery cut
// short leaves it erased, and the chip stays in its boot ROM.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port, uint32_t baud,
                           const Fingerprint& /*fp*/) {
  NXPSerialClass isp;
  if (!_prepare_lpc_flash(display, isp, port, baud)) return false;
  isp.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.filename.c_str());

  // The last firmware block of a recovery build is its end marker.
  const int n = int(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).size()) - 1;
  const std::vector<BirdBlock> blocks = _lpc_blocks_to_write(bird);
  std::vector<BirdBlock> deferred;
  aErr err = aErrNone;
  uint32_t total = 0;
  int i = 0;
  for (const BirdBlock& block : blocks) {
    ++i;
    const uint32_t length = _image_length(block);
    const uint32_t from = block.address == 0 ? std::min(NXPSerialClass::MAX_COPY_LENGTH, length) : 0;
    display.message(UpdaterDisplayInterface::Info, "Transferring firmware block %d of %d, %d bytes", i, n,
                    int(length));
    display.display_progress(true);
    err = _program_lpc_block(display, isp, block.address, block.data + 4, length, from);
    display.display_progress(false);
    if (err != aErrNone) break;
    if (from > 0) deferred.push_back(block);
    total += length;
  }
  for (const BirdBlock& block : deferred) {
    if (err != aErrNone) break;
    const uint32_t chunk = std::min(NXPSerialClass::MAX_COPY_LENGTH, _image_length(block));
    display.display_progress(true);
    err = _program_lpc_block(display, isp, 0, block.data + 4, chunk, 0);
    display.display_progress(false);
  }
  display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", n, int(total));
  isp.SetEcho(true);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Recovery Error transfering data to device ==> [%d, %s]", err,
                    aError_GetErrorText(err));
    return false;
  }
  display.message(UpdaterDisplayInterface::Info, "Rebooting Device");
  isp.ExecuteFrom(0);
  return true;
}

// Before the live loader is given anything to write: the file must hold
// firmware. False after saying why.
bool _check_imx_image(UpdaterDisplayInterface& display, const BirdFile& bird) {
  if (!bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) return true;
  display.message(UpdaterDisplayInterface::Error, "The recovery file holds no firmware to write");
  return false;
}

// The live loader started by the fingerprint runs: it answers as the default
// serial number or, once it knows it, as the unit's own.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial, bool try_uei) {
  Module module(0, 0);
  aErr err = _disableEther(module, display);
  if (err == aErrNone) {
    if (!_connect_live_loader(module, {DEFAULT_SERIAL_NUMBER, serial == DEFAULT_SERIAL_NUMBER ? 0 : serial})) {
      display.message(UpdaterDisplayInterface::Error, "Could not connect to device");
      return false;
    }
    err = _transfer_firmware(display, module, bird, false, try_uei);
  }
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Failed to transfer firmware");
    return false;
  }
  return true;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fp, std::string port, uint32_t serial, std::string bird_file,
                              uint32_t baud, bool reset_after) {
  aErr openError = aErrNone;
  if (_get_fingerprint_lpc(port, baud, fp, openError)) {
    chip_kind = CHIP_LPC;
    return true;
  }
  // A serial port that cannot be opened reaches no boot ROM, of either chip:
  // the i.MX path (and the download of its live loader) is not tried.
  if (openError != aErrNone && port != USB_PORT) {
    cause = _port_cause(port, openError);
    return false;
  }
  chip_kind = CHIP_IMX;
  return _get_fingerprint_imx(display, *this, port, serial, bird_file, fp, reset_after);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial,
                               std::string bird_file, bool /*override*/) {
  const uint64_t start = aTime_GetMSTicks();
  Fingerprint fp;
  if (!Get_Fingerprint(fp, port, serial, bird_file, RECOVERY_BAUD, false)) {
    display.message(UpdaterDisplayInterface::Error, "Could not get Device Identifier");
    if (const std::string why = Take_Cause(); !why.empty()) display.message(UpdaterDisplayInterface::Error, "%s", why.c_str());
    return false;
  }
  if (bird_file.empty()) {
    uint32_t server_build = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fp.words, serial, server_build, server_url.c_str())) {
      display.message(UpdaterDisplayInterface::Error, "Failed to retrieve recovery information from Corvanex server");
      return false;
    }
    if (build == 0) build = server_build;
  } else {
    build = 0;
  }

  BirdFile bird;
  if (!prepare_bird(BirdUse::Recovery, bird_file, serial, build, bird)) return false;
  // What each chip is given is checked beside its path, before it is written.
  bool done = false;
  switch (chip_kind) {
    case CHIP_IMX:
      if (!_check_imx_image(display, bird)) return false;
      done = _recover_firmware_imx(display, bird, serial, use_uei_bytes);
      break;
    case CHIP_LPC:
      // A recovery build's images are scrambled for the chip they belong to.
      bird.DecodeFirmwareBlocks(fp.words);
      if (!_check_lpc_image(display, bird, fp)) return false;
      done = _recover_firmware_lpc(display, bird, port, baud, fp);
      break;
    default:
      display.message(UpdaterDisplayInterface::Error, "Unknown device");
      return false;
  }
  display.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
  return done;
}
