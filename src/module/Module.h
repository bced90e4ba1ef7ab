#pragma once
// A Module is the program's handle on one device module: its address on the
// packet network, its model code, whether it adopts the address it reports
// (automatic networking), and the Link that connects to it.
//
// With automatic networking on, every successful connect (discoverAndConnect,
// connectFromSpec, reconnect) asks the module for its address, up to four
// times, and adopts a non-zero answer; a module that never answers makes the
// connect fail with aErrNotReady while the link stays up.
#include <cstdint>
#include <memory>

#include "common/aError.h"
#include "common/discover.h"
#include "module/Link.h"

namespace Corvanex::Tessarion {

class Module {
 public:
  // Automatic networking on. `model` picks a module when connecting without
  // a serial number (0: any).
  Module(uint8_t address, uint8_t model);
  Module(uint8_t address, bool networkingMode, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // aErrParam for serial number 0; else discoverAndConnect.
  aErr connect(linkType type, uint32_t serialNumber);
  // Link::discoverAndConnect with this module's model.
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  // aErrBusy when connected; else stores the specifier and connects.
  aErr connectFromSpec(const linkSpec& spec);
  // Connects to a module routed behind `linkModule`, an already connected
  // module, sharing its link (through its link server when its networking is
  // enabled). Success at once when already connected. On success automatic
  // networking is turned off and the address stays as set (the routed
  // module's). aErrParam for null; else the first failing step's code.
  aErr connectThroughLinkModule(Module* linkModule);
  // Connects again from the stored specifier.
  aErr reconnect();
  aErr disconnect();
  bool isConnected() const;
  // The link status (aLINK_* of common/aLink.h); aLINK_PACKETERROR without a link.
  uint32_t getStatus() const;

  uint8_t getModuleAddress() const;
  void setModuleAddress(uint8_t address);
  void setNetworkingMode(bool networkingMode);
  // The Link, owned by the Module.
  Link* getLink();
  // No Link: aErrNotReady; else the Link's.
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr getConfig(QuonetConfig* config) const;
  aErr setConfig(const QuonetConfig& config);

  // Information queries (command 0x49) to the module's address. Each needs
  // a connected Link (aErrConnection) and fails with the Link's errors
  // (aErrTimeout when no reply comes).
  // The firmware build number; aErrInitialization without a Link, aErrParam
  // for null, aErrSize for a reply of the wrong length.
  aErr getBuild(uint32_t* build);
  // Whether the module has the UEI: aErrNone, or the module's code for it.
  // aErrParam (before sending) for flags with any of 0x3F set or with both
  // 0x40 and 0x80; aErrUnknown for a reply that does not answer this query.
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  // Counts and groups; the output is 0 unless the reply answers this query
  // (aErrUnknown otherwise). aErrParam for null.
  aErr classQuantity(uint8_t entityClass, uint8_t* count);
  aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count);
  aErr entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group);
  // Echo test (command 0x17) of up to 27 bytes: aErrIO unless the same bytes
  // come back; aErrParam for more than 27 bytes or null data with a length.
  aErr debug(const uint8_t* data, uint8_t length);

  // No Link: aErrConfiguration; else the Link's.
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

 private:
  // Asks the module for its address and adopts a new non-zero one.
  aErr autoNetwork();
  // Sends an information query and takes the reply that starts with 0x49.
  aErr infoQuery(const uint8_t* arguments, uint8_t count, uint8_t* reply, uint8_t* length);
  // An information query whose reply echoes the `count` query bytes and
  // adds one value byte; *value is 0 unless it succeeds.
  aErr infoValue(const uint8_t* query, uint8_t count, uint8_t* value);

  std::unique_ptr<Link> link;
  uint8_t moduleAddress;
  bool networkingMode;
  uint8_t model;
};

}  // namespace Corvanex::Tessarion
