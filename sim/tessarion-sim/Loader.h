#pragma once
// The loader command set (command 0x5F): a host sends the loader blocks of a
// firmware file into the running firmware and starts them (LOAD, the module
// restarts into the new loader), then prepares, sends, sums and writes the
// firmware blocks into flash and reboots the module into them (REBOOT).
//
//   INIT     5F 00               -> 5F 00 b3 b2 b1 b0 (load base)
//   DATA     5F 01 d1..dn (1-26) -> 5F 01 n (0: nothing taken)
//   LOAD     5F 02               -> 5F 02, before or after the restart, or none
//   PREPARE  5F 03 fl a3 a2 a1 a0-> 5F 07 status s1 s0 (block size)
//   SUM      5F 04               -> 5F 07 status c3 c2 c1 c0 (byte sum)
//   WRITE    5F 05 hi lo         -> 5F 07 status
//   REBOOT   5F 06               -> none; restarts into the flash image
//   option 10 (byte-array set)   -> the bytes of a whole block in one train
//
// Status codes are the module's result codes. The flash takes its time
// (Flash.h): PREPARE in the loader erases the prepared sector, WRITE erases
// the sectors it reaches first and programs; the module answers nothing
// else meanwhile (the host's requests wait, in order). The bytes received since the
// last PREPARE or WRITE are the block in hand: SUM sums them, WRITE puts them
// into flash at the prepared address (which then moves on by the count).
// Before the first LOAD the module runs its old firmware, which keeps what it
// receives as loader code instead (a firmware file's loader blocks are sent
// but never written).
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "ByteArray.h"
#include "Flash.h"

namespace tsim {

enum class LoadReply { Before, After, None };

// The requests that have an answer, by sub-command.
enum class LoaderStep : std::uint8_t { Init = 0, Data = 1, Load = 2, Prepare = 3, Sum = 4, Write = 5 };
const char* stepName(LoaderStep step);

struct LoaderOptions {
  std::uint32_t loadBase = 0x10000000;  // answered to INIT
  std::uint16_t blockSize = 4096;       // answered to PREPARE
  bool ueiData = false;                 // offers option 10, whole blocks as one byte-array train
  bool instantFlash = false;            // erasing and programming take no time (for unit tests)
  std::string stateFile;                // written at every restart and at exit when set
};

// Faults of the loader. Counts run from the moment a fault is set; 0 is off.
struct LoaderFaults {
  LoadReply loadReply = LoadReply::Before;
  int badDataCount = 0;   // the Nth DATA is answered with a count one short, and not taken
  int badSums = 0;        // the next N SUMs answer the sum plus one; -1: every SUM
  int mutePrepare = 0;    // the Nth PREPARE is taken but not answered
  int dropAfterData = 0;  // the Nth DATA the new loader gets is not answered: the connection drops
  bool rebootStays = false;  // REBOOT neither restarts nor drops: the old firmware answers on
  LoaderStep lateStep = LoaderStep::Init;
  int lateCount = 0;      // the Nth request of lateStep is answered kLateMs late
};

class Loader {
 public:
  static constexpr std::uint8_t kCommand = 0x5F;
  static constexpr std::uint8_t kOptData = 10;
  // The largest block a host can send: what a 16-bit block size allows, and
  // a loader block, which goes whole.
  static constexpr std::size_t kBlockMax = 64 * 1024;
  // The protocol feature (system option 45) that lets hosts pool packets.
  static constexpr std::uint32_t kFeaturePooledPackets = 0x80000000u;
  // How late a late answer comes: well after the 1000 ms a host waits.
  static constexpr int kLateMs = 1500;

  Loader();

  LoaderOptions& options() { return options_; }
  LoaderFaults& faults() { return faults_; }

  // Handles a request of this command; appends the replies' data bytes.
  void handle(const std::vector<std::uint8_t>& request, std::vector<std::vector<std::uint8_t>>& replies);

  // What the information query "has UEI" reports for an option of this
  // command (operation 0x40 get, 0x80 set, 0 either): 0 when the module has it.
  std::uint8_t ueiCode(std::uint8_t option, std::uint8_t index, std::uint8_t operation) const;

  // Whether the module is to restart (LOAD, REBOOT), or its host connection
  // to drop (a fault), now that the replies are out. Each is taken once.
  bool takeRestart();
  bool takeDrop();
  // How long the request just handled keeps the module busy before its
  // answers go out (flash work, a late answer); taken once.
  int takeBusyMs();
  // Replies held over a restart, once it is done: sent when the host speaks again.
  std::vector<std::vector<std::uint8_t>> takeHeldReplies();

  // The module restarted: it runs what the restart was for. After REBOOT the
  // identity of the flash image, when it has one.
  std::optional<ImageId> restarted();

  bool runningLoader() const { return runningLoader_; }
  const Flash& flash() const { return flash_; }
  // Loader code received and not yet started, and the loader running, by address.
  const std::map<std::uint32_t, std::vector<std::uint8_t>>& heldLoader() const { return heldLoader_; }
  const std::map<std::uint32_t, std::vector<std::uint8_t>>& startedLoader() const { return startedLoader_; }

 private:
  enum class Next { Same, Loader, Firmware };

  void prepare(const std::vector<std::uint8_t>& d, std::vector<std::vector<std::uint8_t>>& replies);
  void data(const std::vector<std::uint8_t>& d, std::vector<std::vector<std::uint8_t>>& replies);
  void sum(std::vector<std::vector<std::uint8_t>>& replies);
  void write(const std::vector<std::uint8_t>& d, std::vector<std::vector<std::uint8_t>>& replies);
  void load(std::vector<std::vector<std::uint8_t>>& replies);
  void reboot();
  void dataUEI(const std::vector<std::uint8_t>& d, std::vector<std::vector<std::uint8_t>>& replies);
  // Closes the block in hand; unwritten bytes received by the old firmware
  // are loader code.
  void closeBlock();
  bool countDown(int& fault);
  // Erases the sectors of [from, to) not erased since the PREPARE (one
  // erase, however many consecutive sectors).
  void erase(std::uint64_t from, std::uint64_t to);

  LoaderOptions options_;
  LoaderFaults faults_;
  Flash flash_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> heldLoader_, startedLoader_;
  ByteArrayReceiver train_;

  bool prepared_ = false;
  std::uint64_t address_ = 0;       // where the next WRITE goes (past 32 bits: nowhere)
  std::uint32_t blockAddress_ = 0;  // the prepared address
  std::uint32_t written_ = 0;       // bytes written since the PREPARE
  std::set<std::uint64_t> erased_;  // sectors erased since the PREPARE
  int busyMs_ = 0;
  std::vector<std::uint8_t> received_;
  bool runningLoader_ = false;

  bool restart_ = false;
  bool drop_ = false;
  Next next_ = Next::Same;
  std::vector<std::vector<std::uint8_t>> heldOverRestart_, held_;
};

// Writes the module's state to a file (through a temporary file renamed into
// place): identity, what it runs, the loader code and the flash as written,
// one item a line, bytes in hexadecimal:
//   serial 1234ABCD / build 1000 / version 1.0.0 / running firmware|loader
//   loader-held|loader-started|flash 0xADDRESS LENGTH HEX
bool writeState(const std::string& path, std::uint32_t serial, std::uint32_t build, std::uint32_t version,
                const Loader& loader, std::string& error);

}  // namespace tsim
