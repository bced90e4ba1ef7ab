#pragma once
// A Link is the connection to one module: where the module is (its link
// specifier), how networked modules are reached (QuonetConfig), and the
// reference of the link the link engine runs for it. It finds a module by
// serial number through discovery, creates the link of the right transport,
// waits until the link runs, and carries raw packets and UEIs.
//
// A Link is in one of three states: no link, a link that does not run (the
// wait for it failed, or it failed later), and connected (the link runs).
// connect only works from the first state; disconnect always returns to it.
// The specifier and the configuration change only while not connected.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/aError.h"
#include "common/aPacket.h"
#include "common/discover.h"

namespace Corvanex::Tessarion {

struct uei;  // module/Entity.h

// The networked-module settings of one Link, copied by value.
struct QuonetConfig {
  // USB modules are reached through a local link server instead of directly,
  // and client links to link servers are allowed.
  uint8_t enabled = 1;
  // A failed discover-and-connect over USB or QUONET is tried once more over
  // the other of the two.
  uint8_t fallback = 1;
  // The link server serves this host only.
  uint8_t localOnly = 1;
  // Port of the link server (0: the server chooses); holds the server's port
  // once a server link was made.
  uint16_t port = 0;
  // IPv4 address (network order) of the link server and of network
  // discovery; holds the server's interface once a server link was made.
  uint32_t networkInterface = htonl(INADDR_LOOPBACK);
};

class Link {
 public:
  // `name` is copied (at most 1024 characters; null gives "").
  explicit Link(const char* name);
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const char* getName() const;

  // aErrNotFound when no specifier was set; aErrParam for null.
  aErr getLinkSpecifier(linkSpec* spec) const;
  // aErrBusy while connected.
  aErr setLinkSpecifier(const linkSpec& spec);
  // aErrParam for null.
  aErr getConfig(QuonetConfig* config) const;
  // aErrMode while connected.
  aErr setConfig(const QuonetConfig& config);

  // Creates the link for the specifier and waits until it runs (up to 2 s).
  // aErrConfiguration: no specifier, or a QUONET one while networking is not
  // enabled; aErrMode: unknown link type; aErrConnection: a link already
  // exists (disconnect first), the link could not be made, or it stopped or
  // failed while starting; aErrBusy: it is being stopped; aErrDuplicate: it
  // reports a status with no meaning. A link that was made but does not run
  // stays (isConnected false) until disconnect.
  aErr connect();
  // Finds the module by serial number (0: the first module of `model`, 0 for
  // any model) over `type`, stores its specifier and connects. aErrNotFound
  // when discovery finds none. With `fallback` set, a USB attempt that fails
  // with aErrNotFound, aErrInitialization or aErrConnection is tried once
  // more over QUONET, and a QUONET one over USB; that result is returned.
  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
  // Shares the link of `other` (a link module through which this Link's
  // module is routed) and connects from the specifier. aErrInitialization
  // when `other` has no link; aErrConnection when this Link has one already.
  aErr connectThroughLinkModule(Link& other);
  bool isConnected() const;
  // The link's status (aLINK_* of common/aLink.h); aLINK_PACKETERROR without a link.
  uint32_t getStatus() const;
  // Releases the link; always succeeds.
  aErr disconnect();
  // Resets the link (new stream, restarted) when there is one; always succeeds.
  aErr reset();

  // Asks the module for its address (a sync packet) and takes the first
  // reply without data bytes within 1 s. *address is 0 unless it succeeds;
  // aErrNotReady when not connected or nobody answered; aErrParam for null.
  aErr getModuleAddress(uint8_t* address);

  // Queues one packet to `address` whose data bytes are `command` and then
  // `length` bytes of `data`. aErrConnection (not connected), aErrParam
  // (length above 27, or null data with a length), aErrPacket (address 0 or
  // odd), else the queueing result.
  aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
  // Waits up to 1 s for the first inbound packet (from any address) whose
  // first *length data bytes equal `match`; then sets *length to its data
  // byte count and copies all its data bytes into `buffer`, which must hold
  // 28 bytes (it may be `match` itself). aErrConnection, aErrPacket (address
  // 0 or odd), aErrParam (null length or buffer, null match with a length,
  // *length above 28), aErrTimeout.
  aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);
  // Discards every queued inbound packet that receivePacket with the same
  // match would take (from any address); *dropped (when not null) is their
  // number. aErrConnection, aErrPacket (address 0 or odd), aErrParam (null
  // match with a length, length above 28).
  aErr dropPackets(uint8_t address, const uint8_t* match, uint8_t length, uint32_t* dropped);
  // aErrParam without a link.
  aErr enablePooledPackets(bool enable);

  // Logs the link's packets to a text file at `path` (appended): a line per
  // packet, "N > ..." out and "N < ..." in, after a "START" line.
  // aErrConfiguration without a link; aErrIO when the file cannot be opened.
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // UEIs (see module/Entity.h). sendUEI encodes and queues the request (a
  // byte array as a train of packets): aErrConnection, aErrPacket (module
  // address 0 or odd), aErrParam (unknown value type, null array data),
  // aErrResource (no packet), else the queueing result.
  aErr sendUEI(const uei& request);
  // The same with a subindex byte before the value; byte arrays have no
  // subindex form (aErrParam).
  aErr sendUEI(const uei& request, uint8_t subindex);
  // Waits for the reply that matches the record's module, command, option
  // and index (1 s, or 4 s for a byte array of more than 1000 bytes) and
  // fills the record from it; the packet is consumed. Of the separate
  // arguments only `module` is checked. aErrConnection, aErrPacket,
  // aErrParam (null record), aErrTimeout.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply);
  // The same with another filter, which gets the record as its reference.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                  aPacketFilter filter);
  // Discards every queued inbound UEI reply of this module, command, option
  // (exactly, flags included) and index. aErrConnection, aErrPacket.
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

  struct impl;

 private:
  friend class EntityClass;  // waits for unsolicited replies with its own time-out
  std::unique_ptr<impl> impl_;
};

}  // namespace Corvanex::Tessarion
