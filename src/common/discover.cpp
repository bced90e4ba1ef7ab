// The linkSpec record, the module searches by link type, the network search
// for modules behind link servers, and the host's IPv4 interface list. See
// discover.h.
#include "common/discover.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <new>
#include <vector>

#include "common/aDebugging.h"
#include "common/aMulticast.h"
#include "common/zBeaconInterface.h"
#include "platform/unix_discovery.h"

namespace {

// Beacon search: receives tried, each waiting at most this long, while this
// host's own beacon asks link servers to publish themselves.
constexpr int BEACON_RECEIVES = 22;
// 22 receives of at most 100 ms each bound the beacon search at about 2.2 seconds.
constexpr int BEACON_RECEIVE_TIMEOUT_MS = 100;
constexpr int BEACON_PUBLISH_INTERVAL_MS = 100;

// INADDR_LOOPBACK is in host order; htonl gives the network-order value that linkSpec ipAddress
// fields hold.
uint32_t sLoopback() { return htonl(INADDR_LOOPBACK); }

// A text that fails to parse leaves the zeroed address.
uint32_t sGroup() {
  in_addr group{};
  inet_pton(AF_INET, aDISCOVERY_MULTICAST_GROUP, &group);
  return group.s_addr;
}

// What one search has reported so far; each serial number is reported once.
class Seen {
 public:
  // A linear scan over the records reported so far in this search.
  bool has(uint32_t serialNumber) const {
    for (const linkSpec& s : specs_)
      if (s.serialNumber == serialNumber) return true;
    return false;
  }
  void add(const linkSpec& spec) { specs_.push_back(spec); }

 private:
  std::vector<linkSpec> specs_;
};

// Offers one answer to the callback unless its serial number was seen or the
// local filter refuses its address. Returns false when the search must stop.
bool sOffer(const uint8_t* payload, size_t size, bool localFilter, uint32_t ownAddress, Seen& seen,
            aDiscoveryModuleFoundProc callback, void* reference, uint32_t& count) {
  linkSpec spec;
  // An answer that is not a well-formed QUONET record is skipped, and the search goes on.
  if (!aLinkSpec_FromAnswer(payload, size, &spec)) return true;
  if (seen.has(spec.serialNumber)) return true;
  if (localFilter && spec.ipAddress != sLoopback() && (ownAddress == 0 || spec.ipAddress != ownAddress))
    return true;
  // The record is marked seen before the callback runs, so a module the callback refuses is not
  // offered again in this search either.
  seen.add(spec);
  bool accepted = false;
  bool goOn = callback(&spec, &accepted, reference);
  // count saturates at 255, the most the uint8_t results of the enumerate functions can hold.
  if (accepted && count < 255) ++count;
  return goOn;
}

// Asks the link servers of this host, slot by slot, on the loopback interface.
uint32_t sMulticastSearch(aDiscoveryModuleFoundProc callback, void* reference, bool localFilter) {
  const uint32_t loopback = sLoopback(), group = sGroup();
  Seen seen;
  uint32_t count = 0;
  for (int slot = 0; slot < aDISCOVERY_SLOTS; ++slot) {
    // A receiver that can take the query port means no server holds the slot.
    aMulticastRef probe = aMulticast_Create(loopback, group, aDISCOVERY_REQUEST_PORT + slot, aMULTICAST_RECEIVER);
    if (probe != nullptr) {
      aMulticast_Destroy(&probe);
      continue;
    }
    aMulticastRef reply = aMulticast_Create(loopback, group, aDISCOVERY_REPLY_PORT + slot, aMULTICAST_RECEIVER);
    aMulticastRef query = aMulticast_Create(loopback, group, aDISCOVERY_REQUEST_PORT + slot, aMULTICAST_SENDER);
    bool goOn = true;
    if (reply != nullptr && query != nullptr) {
      // The query word is split least significant byte first whatever the host order, giving the
      // little-endian form the link server expects.
      const uint32_t word = aDISCOVERY_QUERY;
      const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
      if (aMulticast_Send(query, bytes, sizeof bytes) == sizeof bytes) {
        uint8_t answer[aLINKSPEC_SIZE];
        // Each slot gets a single receive, so only the first answer per slot is read.
        int got = aMulticast_Receive(reply, answer, sizeof answer);
        aTRACE(aDEBUG_DISCOVERY, "discovery: slot %d answered %d bytes\n", slot, got);
        if (got > 0)
          goOn = sOffer(answer, static_cast<size_t>(got), localFilter, 0, seen, callback, reference, count);
      }
    }
    // Both ports of a slot are released before the loop moves to the next slot or stops.
    aMulticast_Destroy(&reply);
    aMulticast_Destroy(&query);
    if (!goOn) break;
  }
  return count;
}

// Listens for link server beacons on the interface while publishing this
// host's discovery beacon there.
uint32_t sBeaconSearch(aDiscoveryModuleFoundProc callback, void* reference, const char* interfaceText,
                       bool localFilter) {
  // When the interface cannot be set, the search finds nothing. Otherwise the lock is held until
  // zBeaconInterface_restoreAndUnlock below, whether or not the actor was created.
  if (!zBeaconInterface_backupSetAndLock(interfaceText)) return 0;
  Seen seen;
  uint32_t count = 0;
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon != nullptr) {
    zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    // The CONFIGURE reply is the host address text zbeacon reports; once parsed, it becomes
    // ownAddress for the local filter.
    char* host = zstr_recv(beacon);
    uint32_t ownAddress = 0;
    in_addr parsed{};
    if (host != nullptr && inet_pton(AF_INET, host, &parsed) == 1) ownAddress = parsed.s_addr;
    aTRACE(aDEBUG_DISCOVERY, "discovery: beacon on %s reports host %s\n", interfaceText, host ? host : "(none)");
    zstr_free(&host);

    const char* text = aDISCOVERY_BEACON_TEXT;
    zsock_send(beacon, "sbi", "PUBLISH", text, strlen(text), BEACON_PUBLISH_INTERVAL_MS);
    // An empty filter subscribes to every beacon on the port.
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    // With this time-out, each zmsg_recv returns null after 100 ms without a beacon, so the loop
    // runs at most BEACON_RECEIVES rounds.
    zsock_set_rcvtimeo(beacon, BEACON_RECEIVE_TIMEOUT_MS);

    for (int i = 0; i < BEACON_RECEIVES; ++i) {
      zmsg_t* msg = zmsg_recv(beacon);
      if (msg == nullptr) continue;  // nothing within the receive bound
      // A beacon message holds the sender's address text, then the payload frame; only the payload
      // is offered.
      char* sender = zmsg_popstr(msg);
      zframe_t* payload = zmsg_pop(msg);
      bool goOn = true;
      if (payload != nullptr)
        goOn = sOffer(zframe_data(payload), zframe_size(payload), localFilter, ownAddress, seen, callback,
                      reference, count);
      zframe_destroy(&payload);
      zstr_free(&sender);
      zmsg_destroy(&msg);
      if (!goOn) break;
    }
    // Publishing and listening are stopped before the actor is destroyed.
    zstr_sendx(beacon, "SILENCE", NULL);
    zstr_sendx(beacon, "UNSUBSCRIBE", NULL);
    zactor_destroy(&beacon);
  }
  zBeaconInterface_restoreAndUnlock();
  return count;
}

// What a search for one module looks for, and where the found record goes.
struct Wanted {
  linkSpec* spec;
  bool anyNonZero;  // the first module whose serial number is not 0; else spec->serialNumber
};

bool sTakeWanted(const linkSpec* found, bool* accepted, void* reference) {
  Wanted* wanted = static_cast<Wanted*>(reference);
  // With anyNonZero, any module with a serial number other than 0 matches; otherwise only the
  // serial number stored in the record matches.
  const bool match = wanted->anyNonZero ? found->serialNumber != 0
                                        : found->serialNumber == wanted->spec->serialNumber;
  if (!match) return true;
  // The found record overwrites the caller's record, and returning false stops the search, so at
  // most one module is accepted.
  memcpy(wanted->spec, found, sizeof *found);
  *accepted = true;
  return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, bool anyNonZero, uint32_t networkInterface) {
  linkSpec* spec = aLinkSpec_Create(type);
  if (spec == nullptr) return nullptr;
  spec->serialNumber = serialNumber;
  Wanted wanted{spec, anyNonZero};
  // The record is destroyed when nothing was accepted, so a null result means either no match or
  // no memory.
  if (aDiscovery_EnumerateModules(type, sTakeWanted, &wanted, networkInterface) == 0) aLinkSpec_Destroy(&spec);
  return spec;
}

}  // namespace

linkSpec* aLinkSpec_Create(linkType type) {
  linkSpec* spec = new (std::nothrow) linkSpec;
  if (spec == nullptr) return nullptr;
  // Zeroing covers the whole transport union, keeping unused transport bytes 0 as the record
  // layout requires.
  memset(spec, 0, sizeof *spec);
  spec->type = type;
  return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
  if (spec == nullptr) return nullptr;
  linkSpec* copy = new (std::nothrow) linkSpec;
  if (copy != nullptr) memcpy(copy, spec, sizeof *copy);
  return copy;
}

bool aLinkSpec_FromAnswer(const uint8_t* answer, size_t size, linkSpec* spec) {
  if (answer == nullptr || spec == nullptr || size != aLINKSPEC_SIZE) return false;
  linkSpec read;
  // The answer is read into a local first, so *spec stays untouched when a check fails. size was
  // checked against aLINKSPEC_SIZE, which the static_assert ties to sizeof(linkSpec).
  memcpy(&read, answer, sizeof read);
  // port is a 32-bit field in the record, so values above 0xFFFF must be refused explicitly.
  if (read.type != QUONET || read.port == 0 || read.port > 0xFFFF) return false;
  *spec = read;
  return true;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
  // A second destroy of the same pointer finds null and gives aErrParam.
  if (spec == nullptr || *spec == nullptr) return aErrParam;
  delete *spec;
  *spec = nullptr;
  return aErrNone;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                    uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  switch (type) {
    case USB:
      return aDiscovery_Enumerate_USBModules(callback, reference);
    case TCPIP:
      return aDiscovery_Enumerate_TCPIPModules(callback, reference);
    case QUONET:
      return aDiscovery_Enumerate_QuonetModules(callback, reference, networkInterface);
    default:
      return 0;  // no search exists for serial ports or unknown types
  }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  return sFind(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return sFind(type, 0, true, networkInterface);
}

uint8_t aDiscovery_Enumerate_QuonetModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  const bool local = networkInterface == 0 || networkInterface == sLoopback();
  uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
  uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
  uint32_t count = 0;
  char text[16];
  // A host without IPv4 interfaces falls back to the local search even when another interface was
  // asked for.
  if (local || found == 0) {
    count = sMulticastSearch(callback, reference, true);
  } else if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) > 0) {
    count = sBeaconSearch(callback, reference, text, false);
  }
  return static_cast<uint8_t>(count);
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
  if (addresses == nullptr) return 0;
  ziflist_t* list = ziflist_new();
  if (list == nullptr) return 0;
  uint32_t count = 0;
  // The loop stops at capacity; interfaces whose address text is not IPv4 are skipped without
  // taking a slot.
  for (const char* name = ziflist_first(list); name != nullptr && count < capacity; name = ziflist_next(list)) {
    in_addr address{};
    const char* text = ziflist_address(list);
    if (text != nullptr && inet_pton(AF_INET, text, &address) == 1) {
      addresses[count++] = address.s_addr;
      aTRACE(aDEBUG_DISCOVERY, "discovery: interface %s %s\n", name, text);
    }
  }
  ziflist_destroy(&list);
  return count;
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr || size <= 15) return 0;
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(size)) == nullptr) return 0;
  return static_cast<uint32_t>(strlen(buffer));
}
