/*
 * Drives a module's built-in loader through the upgrade command, one request and at most one reply
 * per step, so that callers can initialise, prepare, send, check, write, start and reboot in turn.
 * Every request except REBOOT first goes through _drop_stale_replies, and every awaited reply goes
 * through _await (or setUEI), which sets reply_owed on a timeout. The next request then clears
 * that debt with an echo before sending, so a late answer cannot be read as its own. A firmware
 * block flows from FirmwareTransfer through _block_transfer into DATA packets or one UEI, then an
 * optional SUM, then FirmwareWrite. init must run first, since every step reads module.
 */
#include "app/UpdaterEntity.h"

#include <cstring>

#include "app/Interrupt.h"
#include "app/Updater.h"
#include "common/Log.h"
#include "common/aPacket.h"
#include "module/Module.h"
#include "module/SystemClass.h"
#include "platform/aTime.h"

using namespace Corvanex::Tessarion;

namespace {

// A loader block payload starts with its 4-byte load address.
constexpr uint32_t ADDRESS_BYTES = 4;
// Pause after each failed reconnect attempt in LoaderStart; with two passes of RECONNECT_ATTEMPTS
// tries, sleeping alone can reach 10 × 500 = 5000 ms.
constexpr uint32_t RECONNECT_DELAY_MS = 500;
constexpr const char* REBOOT_LABEL = "Verifying Update";
// The echoes sent to settle the loader start with the mark, then a number
// of their own.
constexpr uint8_t ECHO_MARK = 0x5E;
// Numbers the echoes, so that an earlier echo's late answer is not taken
// for a later one's (the main thread's only).
uint32_t settle_echoes = 0;

// Reads four bytes big-endian, so 12 34 56 78 gives 0x12345678; the caller must make sure four
// bytes are there.
uint32_t _be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

UpdaterEntity::UpdaterEntity() = default;

UpdaterEntity::~UpdaterEntity() = default;

// Clears uei_data and reply_owed, so CheckUEIDataSupport only takes effect when called after init,
// and no debt carries over from an earlier use.
void UpdaterEntity::init(Module* module_, uint8_t index, bool validate_sum_, bool no_reboot_wait_) {
  module = module_;
  validate_sum = validate_sum_;
  no_reboot_wait = no_reboot_wait_;
  uei_data = false;
  reply_owed = false;
  EntityClass::init(module_, cmdUPGRADE, index);
}

// The buffer is both the match pattern and the result: it is primed with 5F and `sub` at a length
// of 2, then receivePacket overwrites it with the matching packet. Only a timeout marks a reply as
// owed; other errors do not.
aErr UpdaterEntity::_await(uint8_t sub, uint8_t (&reply)[aPACKETMAXDATA], uint8_t& length) {
  reply[0] = cmdUPGRADE;
  reply[1] = sub;
  length = 2;
  const aErr err = receivePacket(reply, &length, reply);
  if (err == aErrTimeout) reply_owed = true;
  return err;
}

// Without a module or link this returns at once and leaves reply_owed set. The owed reply is
// settled before the drop, so both the late reply and the echo's answer are already queued when
// the drop runs. Any packet starting 5F is dropped, along with late answers to earlier settling
// echoes; only the loader count is logged.
void UpdaterEntity::_drop_stale_replies() {
  Link* link = module ? module->getLink() : nullptr;
  if (!link) return;
  if (reply_owed) _settle_owed_reply();
  const uint8_t address = module->getModuleAddress();
  uint32_t dropped = 0;
  const uint8_t loaderReply[] = {cmdUPGRADE};
  link->dropPackets(address, loaderReply, sizeof loaderReply, &dropped);
  const uint8_t echoReply[] = {cmdECHO, ECHO_MARK};
  link->dropPackets(address, echoReply, sizeof echoReply, nullptr);
  if (dropped > 0) Log::log(DEBUG_Network_FIRM, "NETWORK: Dropped %u stale loader replies.\n", dropped);
}

// reply_owed is cleared up front, so an echo that also goes unanswered does not force another
// settle before every later request. The outcome is only logged and never returned. For n = 3, the
// token is 5E 00 00 00 03.
void UpdaterEntity::_settle_owed_reply() {
  reply_owed = false;
  const uint32_t n = ++settle_echoes;
  const uint8_t token[] = {ECHO_MARK, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  bool answered = false;
  if (sendPacket(cmdECHO, sizeof token, token) == aErrNone) {
    const uint64_t start = aTime_GetMSTicks();
    aErr err = aErrTimeout;
    while (err == aErrTimeout && aTime_GetMSTicks() - start < SETTLE_WAIT_MS) {
      // Rebuilt on each pass because receivePacket writes the received packet over the pattern.
      // The whole token is matched, so an earlier echo's answer can never satisfy this wait.
      uint8_t reply[aPACKETMAXDATA] = {cmdECHO};
      std::memcpy(reply + 1, token, sizeof token);
      uint8_t length = 1 + sizeof token;
      err = receivePacket(reply, &length, reply);
    }
    answered = err == aErrNone;
  }
  Log::log(DEBUG_Network_FIRM, answered ? "NETWORK: Loader answered an echo after a missed reply.\n"
                                        : "NETWORK: Loader did not answer an echo after a missed reply.\n");
}

// The reply must carry at least six bytes; the load base in bytes 2 to 5 is only logged.
aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  const uint8_t request[] = {val_UPGRADE_INIT};
  _drop_stale_replies();
  aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKETMAXDATA];
  uint8_t length = 0;
  if ((err = _await(val_UPGRADE_INIT, reply, length)) != aErrNone) return err;
  if (length <= 5) return aErrPacket;
  const uint32_t base = _be32(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
  return aErrNone;
}

// The request is the sub-command, the flags and the block's four address bytes as they stand.
// blockSize is only logged on entry, and it is left untouched on any failure.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length), flags, blockSize);
  if (!data || length < ADDRESS_BYTES) {
    Log::log(0, "NETWORK: Block of %u bytes has no room for its load address.\n", length);
    return aErrParam;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
           flags, data[0], data[1], data[2], data[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(_be32(data)));
  const uint8_t request[] = {val_UPGRADE_PREPARE, flags, data[0], data[1], data[2], data[3]};
  _drop_stale_replies();
  aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKETMAXDATA];
  uint8_t replyLength = 0;
  if ((err = _await(val_UPGRADE_REPLY, reply, replyLength)) != aErrNone) return err;
  // A reply too short to carry the size is no answer to rely on either.
  if (replyLength < 5 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  // Bytes 3 and 4 are big-endian, so a reply of 5F 07 00 01 00 gives a block size of 256.
  blockSize = uint16_t(reply[3] << 8 | reply[4]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return aErrNone;
}

// The first wait's error is not kept: any failure leads to a reconnect. Every later failure,
// including a cancel during the reconnect, comes back as aErrTimeout.
aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  const uint8_t request[] = {val_UPGRADE_LOAD};
  _drop_stale_replies();
  aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKETMAXDATA];
  uint8_t length = 0;
  if (_await(val_UPGRADE_LOAD, reply, length) == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // No answer: the module is restarting into the new loader, and its link
  // may have gone with it.
  if ((err = _reconnect(RECONNECT_DELAY_MS)) != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  if ((err = _await(val_UPGRADE_LOAD, reply, length)) != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  reply_owed = false;  // it came
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
  return aErrNone;
}

// `blocks` is not reset here and keeps adding from the caller's value. The sum covers only bytes
// the loader accepted, and it is compared by SUM only when validate_sum is set.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t sum = 0;
  aErr err = aErrNone;
  if (uei_data) {
    if ((err = _block_transfer_uei_helper(data, length, blocks, sum)) != aErrNone) return err;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(length), int(length));
  } else if ((err = _block_transfer_data(data, length, blocks, sum)) != aErrNone) {
    return err;
  }
  return validate_sum ? _block_transfer_sum(sum, blocks) : aErrNone;
}

// If DATA_CHUNK is 26, then 60 bytes go out as 26, 26 and 8. `sends` counts tries of the current
// chunk and returns to zero once a chunk is taken.
aErr UpdaterEntity::_block_transfer_data(const uint8_t* data, uint32_t length, uint32_t& blocks, uint32_t& sum) {
  uint32_t sent = 0;
  aErr err = aErrNone;
  int sends = 0;  // of the chunk in hand
  while (sent < length && err == aErrNone) {
    if (Interrupt_Requested()) return aErrCancel;
    const uint32_t n = length - sent < DATA_CHUNK ? length - sent : DATA_CHUNK;
    if ((err = _send_data_chunk(data + sent, n)) != aErrNone) return err;
    ++sends;
    uint8_t reply[aPACKETMAXDATA];
    uint8_t replyLength = 0;
    // Uses break rather than return, so the final "transferred" log still reports how far the
    // transfer got.
    if (_await(val_UPGRADE_DATA, reply, replyLength) != aErrNone) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
      err = aErrPacket;
      break;
    }
    // The count is a single byte, and a reply too short to carry it counts as 0, which never
    // matches a chunk of one or more bytes.
    const uint32_t count = replyLength >= 3 ? reply[2] : 0;
    if (count != n) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", int(count), int(n));
      // Below the limit, continue sends the same chunk again; at the limit, err ends the loop
      // through its condition.
      if (sends >= DATA_SENDS) {
        Log::log(0, "\nNETWORK: Loader did not take %d bytes in %d sends; giving up.\n", int(n), sends);
        err = aErrPacket;
      }
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) sum += data[sent + i];
    sent += n;
    sends = 0;
    ++blocks;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n),
             int(length - sent), int(length));
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(sent), int(length));
  return err;
}

// `n` must not be larger than DATA_CHUNK, since the request buffer holds exactly that many bytes;
// both callers cap it.
aErr UpdaterEntity::_send_data_chunk(const uint8_t* chunk, uint32_t n) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(n));
  uint8_t request[1 + DATA_CHUNK] = {val_UPGRADE_DATA};
  std::memcpy(request + 1, chunk, n);
  _drop_stale_replies();
  const aErr err = sendPacket(cmdUPGRADE, uint8_t(n + 1), request);
  if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
  return err;
}

// The send's result is ignored, so a failed send shows up as a missing reply, which gives
// aErrPacket. The sum is a 32-bit byte total that wraps; bytes 01 02 03 give 6, and a reply of 5F
// 07 00 00 00 00 06 is accepted.
aErr UpdaterEntity::_block_transfer_sum(uint32_t sum, uint32_t blocks) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  const uint8_t request[] = {val_UPGRADE_SUM};
  _drop_stale_replies();
  sendPacket(cmdUPGRADE, sizeof request, request);
  uint8_t reply[aPACKETMAXDATA];
  uint8_t replyLength = 0;
  if (_await(val_UPGRADE_REPLY, reply, replyLength) != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  const uint8_t status = replyLength >= 3 ? reply[2] : 0xFF;
  const uint32_t checksum = replyLength >= 7 ? _be32(reply + 3) : 0;
  if (replyLength >= 7 && status == 0 && checksum == sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
             checksum, int(blocks));
    return aErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, checksum);
  return aErrInvalidOption;
}

// The UEI reply is awaited inside setUEI, so its timeout is marked as owed here the same way
// _await does it. `blocks` is overwritten with 1 rather than added to, and the sum grows only on
// success.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& blocks,
                                               uint32_t& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
  uei record{};
  record.type = ueiTypeBytes;
  record.value.bytes = const_cast<uint8_t*>(data);  // only read: the request's payload
  record.length = length;
  _drop_stale_replies();
  aErr err = setUEI(val_UPGRADE_DATA_UEI, &record);
  if (err == aErrTimeout) reply_owed = true;
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
    return err;
  }
  for (uint32_t i = 0; i < length; ++i) sum += data[i];
  blocks = 1;
  return aErrNone;
}

// Strips the four address bytes, keeps the block count only locally and sends no WRITE.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
  if (!data || length < ADDRESS_BYTES) {
    Log::log(0, "NETWORK: Loader block of %u bytes has no room for its load address.\n", length);
    return aErrParam;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", _be32(data),
           int(length - ADDRESS_BYTES));
  uint32_t counter = 0;
  return _block_transfer(data + ADDRESS_BYTES, length - ADDRESS_BYTES, counter);
}

// The progress fraction counts the address bytes as done. For example, with length 1028 and
// blockSize 512, it reads 516/1028 ≈ 0.50 after the first block and 1.0 after the second.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (!data || length < ADDRESS_BYTES) {
    Log::log(0, "NETWORK: Firmware block of %u bytes has no room for its load address.\n", length);
    return aErrParam;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", _be32(data),
           int(length - ADDRESS_BYTES));
  uint32_t remaining = length - ADDRESS_BYTES;
  // A loader that names no block size would have the loop below send
  // nothing, forever.
  if (remaining > 0 && blockSize == 0) {
    Log::log(0, "NETWORK: Loader gave no block size for the firmware.\n");
    return aErrParam;
  }
  const uint8_t* position = data + ADDRESS_BYTES;
  uint32_t counter = 0;
  // Log::timestamped is switched off here and is not restored by this method.
  Log::timestamped = false;
  display.display_progress(true);
  aErr err = aErrNone;
  while (remaining > 0 && err == aErrNone) {
    if (Interrupt_Requested()) {
      err = aErrCancel;
      break;
    }
    const uint32_t n = remaining < blockSize ? remaining : blockSize;
    if ((err = _block_transfer(position, n, counter)) != aErrNone) break;
    remaining -= n;
    position += n;
    ++counter;
    display.update_progress(double(length - remaining) / double(length), nullptr);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n), int(remaining),
             int(length));
    // Each block is written as soon as it is sent; a failed write ends the loop through its
    // condition, after the progress bar has already moved.
    err = FirmwareWrite(n);
  }
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining), int(length));
  // An interrupted transfer is the user's doing, and said by the update.
  if (err != aErrNone && err != aErrCancel) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", int(count));
  // FirmwareTransfer never reaches this limit, because blockSize is 16 bits.
  if (count > 0xFFFF) return aErrParam;  // the request carries 16 bits
  const uint8_t request[] = {val_UPGRADE_WRITE, uint8_t(count >> 8), uint8_t(count)};
  _drop_stale_replies();
  aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
    return err;
  }
  uint8_t reply[aPACKETMAXDATA];
  uint8_t length = 0;
  // A timeout, a short reply and a refusal all give aErrInvalidOption.
  if (_await(val_UPGRADE_REPLY, reply, length) != aErrNone || length < 3 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

// Neither drops stale replies nor awaits an answer, since none is expected; the result is that of
// the send, even when the link stays up.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const uint8_t request[] = {val_UPGRADE_REBOOT};
  aErr result = sendPacket(cmdUPGRADE, sizeof request, request);
  if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  const uint64_t start = aTime_GetMSTicks();
  // Each pass sleeps before checking, so the wait can go past reboot_wait_ms by up to one poll;
  // with no_reboot_wait it lasts a single 250 ms pass. A missing or disconnected module skips the
  // loop.
  while (module && module->isConnected()) {
    aTime_MSSleep(REBOOT_POLL_MS);
    display.update_spinner(true, REBOOT_LABEL);
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    if (no_reboot_wait) break;
    if (aTime_GetMSTicks() - start >= reboot_wait_ms) {
      // A module that restarts without closing its connection looks the
      // same as one that ignored REBOOT: the build it answers with after
      // the update tells them apart.
      Log::log(DEBUG_Network_FIRM, "NETWORK: The link was still up %u ms after REBOOT.\n", reboot_wait_ms);
      break;
    }
  }
  display.update_spinner(false, REBOOT_LABEL);
  return result;
}

// Only ever sets uei_data; a failed check leaves whatever value init or an earlier check put
// there.
aErr UpdaterEntity::CheckUEIDataSupport() {
  if (!module) return aErrResource;
  aErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, aUEI_SET);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
  if (err == aErrNone) uei_data = true;
  return err;
}

// A module without the pooled-packets bit gets aErrNone and no change to its link.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (!module) return aErrResource;
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features), err);
  if (err != aErrNone) return err;
  if (!(features & aFEATURE_POOLED_PACKETS)) return aErrNone;
  Link* link = module->getLink();
  return link ? link->enablePooledPackets(true) : aErrConnection;
}

// Tries reconnect RECONNECT_ATTEMPTS times, then connect by the default serial number
// RECONNECT_ATTEMPTS times, checking for an interrupt before each try. It sleeps after every
// failure, including the last one, and returns the last error.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  if (!module) return aErrResource;
  // The default serial number is looked for over the transport the module
  // was reached by: a module found on the network does not come back on USB.
  linkSpec spec{};
  // Falls back to USB when the module has no link specifier to read.
  const linkType type = module->getLinkSpecifier(&spec) == aErrNone ? spec.type : USB;
  module->disconnect();
  aErr err = aErrConnection;
  for (int pass = 0; pass < 2; ++pass) {
    for (int n = 1; n <= RECONNECT_ATTEMPTS; ++n) {
      if (Interrupt_Requested()) return aErrCancel;
      if (pass == 0) {
        Log::log(DEBUG_Network2, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", n, RECONNECT_ATTEMPTS);
        err = module->reconnect();
      } else {
        Log::log(DEBUG_Network2, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", n,
                 RECONNECT_ATTEMPTS);
        err = module->connect(type, DEFAULT_SERIAL_NUMBER);
      }
      if (err == aErrNone) {
        Log::log(DEBUG_Network2, "NETWORK: Reconnected to device\n");
        return aErrNone;
      }
      Log::log(DEBUG_Network2, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMs));
      // A link made but not running (or a module that did not say its
      // address) stays until disconnected, and would refuse the next try.
      module->disconnect();
      aTime_MSSleep(delayMs);
    }
  }
  return err;
}
