#pragma once
// The loader that runs inside a module, spoken to through the upgrade
// command (0x5F): initialise, prepare a block, send its bytes (short data
// packets, or one byte-array UEI), have the sum compared, write the block,
// start a freshly sent loader, reboot. Each step is one request and, except
// for the reboot, one reply awaited with the raw-packet receive (1 s).
//
// The replies to PREPARE, SUM and WRITE look alike (5F 07), so a reply that
// comes after its wait would be taken for the next step's. Before each
// request the loader answers still queued are dropped; after a reply that
// did not come, an echo is sent first and awaited: the loader answers in
// order, so once the echo is back, whatever it still owed has come too.
//
// An entity lives for one transfer on the caller's stack; init binds it to
// the module before any other call. Results are aErr codes: aErrTimeout,
// aErrPacket (a reply missing or wrong), aErrConnection, aErrInvalidOption
// (the loader refused), aErrParam (a block too short for its address),
// aErrResource (no module or link).
#include <cstdint>

#include "app/UpdaterDisplayInterface.h"
#include "common/aError.h"
#include "common/aPacket.h"
#include "common/aProtocol.h"
#include "module/Entity.h"

namespace Corvanex::Tessarion {
class Module;
}

class UpdaterEntity : public Corvanex::Tessarion::EntityClass {
 public:
  // The upgrade command and its sub-commands (cmdUPGRADE, val_UPGRADE_*)
  // are named in common/aProtocol.h.

  // Block bytes per DATA packet: 0x5F and the sub-command fill the rest of
  // a packet's 28 data bytes.
  static constexpr uint32_t DATA_CHUNK = aPACKETMAXDATA - 2;
  // Sends of one DATA chunk whose answered count keeps differing before the
  // block transfer gives up with aErrPacket: a loader that never takes it
  // must not hold the update forever.
  static constexpr int DATA_SENDS = 10;
  // Attempts of each kind in _reconnect.
  static constexpr int RECONNECT_ATTEMPTS = 5;
  // Pause between two looks at the link after REBOOT.
  static constexpr uint32_t REBOOT_POLL_MS = 250;
  // Longest wait for the link to drop after REBOOT.
  static constexpr uint32_t REBOOT_WAIT_MS = 30000;
  // After a reply that did not come: how long the echo sent behind it may
  // take before the next request goes anyway.
  static constexpr uint32_t SETTLE_WAIT_MS = 3000;

  UpdaterEntity();
  ~UpdaterEntity() override;

  // Stores the settings, clears uei_data and binds the entity to `module`
  // (not owned) with the upgrade command and `index`.
  void init(Corvanex::Tessarion::Module* module, uint8_t index, bool validate_sum, bool no_reboot_wait);

  // INIT; aErrPacket for a reply without the 4-byte load base.
  aErr LoaderInit();
  // PREPARE for a block payload (4 address bytes, then the image) with the
  // block's flags; on success blockSize holds the size the loader takes per
  // written block.
  aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize);
  // LOAD: starts the loader blocks sent. An unanswered LOAD means the module
  // is restarting: reconnects and awaits the answer once more (aErrTimeout
  // when it does not come).
  aErr LoaderStart();
  // The image of a loader block (after its address) in one block transfer;
  // nothing is written.
  aErr LoaderTransfer(const uint8_t* data, uint32_t length);
  // The image of a firmware block in transfers of blockSize bytes, each
  // written, with a progress bar on the display.
  aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
  // WRITE of the `count` bytes just sent (at most 65535).
  aErr FirmwareWrite(uint32_t count);
  // REBOOT, then a spinner while the link stays up (one pass with
  // no_reboot_wait), REBOOT_WAIT_MS at most. The send's result.
  aErr LoaderReboot(UpdaterDisplayInterface& display);
  // Whether the module takes a whole block as one byte-array UEI: 0 sets
  // uei_data. The module's answer.
  aErr CheckUEIDataSupport();
  // Enables pooled packets on the module's link when the module's protocol
  // features ask for it (bit 31).
  aErr CheckPooledPacketsSupport();

 protected:
  // Sends `length` bytes as DATA packets (or one UEI with uei_data), then
  // SUM when validate_sum is set. `blocks` counts the packets taken.
  aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks);
  // The whole block as one byte-array UEI; `sum` adds up its bytes.
  aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& blocks, uint32_t& sum);
  // The block as DATA packets of DATA_CHUNK bytes at most, each answered
  // with the count the loader took; a chunk answered with another count is
  // sent again (DATA_SENDS sends at most). `sum` adds up the bytes taken.
  // aErrPacket for a missing answer or a chunk never taken; a send error or
  // aErrCancel as it is.
  aErr _block_transfer_data(const uint8_t* data, uint32_t length, uint32_t& blocks, uint32_t& sum);
  // One DATA request carrying the `n` bytes at `chunk`; the send's result.
  aErr _send_data_chunk(const uint8_t* chunk, uint32_t n);
  // SUM, and the loader's sum and status compared with `sum`:
  // aErrInvalidOption when they differ, aErrPacket without an answer.
  aErr _block_transfer_sum(uint32_t sum, uint32_t blocks);
  // After the module restarted under the updater's feet: reconnects from the
  // stored specifier, then by the default serial number over the transport
  // the module was connected by; RECONNECT_ATTEMPTS each, delayMs apart.
  aErr _reconnect(uint32_t delayMs);
  // The first inbound packet that starts 5F `sub`: `reply` holds its data
  // bytes (0x5F first), `length` their count. One that does not come is
  // owed: the loader may still send it.
  aErr _await(uint8_t sub, uint8_t (&reply)[aPACKETMAXDATA], uint8_t& length);
  // Before a request: when a reply is owed, _settle_owed_reply; then every
  // loader answer queued is dropped.
  void _drop_stale_replies();
  // An echo sent and awaited (SETTLE_WAIT_MS at most): the loader answers in
  // order, so once it is back, the reply owed has come too.
  void _settle_owed_reply();

  Corvanex::Tessarion::Module* module = nullptr;
  bool validate_sum = true;
  bool no_reboot_wait = false;
  bool uei_data = false;
  // A reply did not come in time and may still come.
  bool reply_owed = false;
  // The wait bound after REBOOT; REBOOT_WAIT_MS unless a test shortens it.
  uint32_t reboot_wait_ms = REBOOT_WAIT_MS;
};
