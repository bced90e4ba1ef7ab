#pragma once
// Finding modules on the network, and the record that names one module's
// transport and addressing.
//
// A linkSpec is 128 bytes in a fixed layout: link servers send it as their
// answer to the network searches, so it is a wire format. Integers are in
// host byte order, IPv4 addresses in network byte order.
#include <cstddef>
#include <cstdint>

#include "common/aError.h"

typedef enum : uint32_t {
  USB = 1,     // a module on the local USB bus
  TCPIP = 2,   // a module reached directly over TCP
  SERIAL = 3,  // a module on a serial port
  QUONET = 4,  // a module reached through a link server
} linkType;

#define aLINKSPEC_SIZE 128
#define aLINKSPEC_PORTNAME_SIZE 100

typedef struct linkSpec {
  linkType type;
  uint32_t serialNumber;
  uint32_t module;              // module address (low byte used)
  uint32_t router;              // address of the routing module (low byte used)
  uint32_t routerSerialNumber;
  uint32_t model;               // model code (low byte used)
  // Transport area, by type; unused bytes are 0.
  union {
    struct {
      uint32_t usbId;  // USB: the serial number again
    };
    struct {
      uint32_t ipAddress;  // TCPIP, QUONET: IPv4 address, network order
      uint32_t port;       // TCP port in the low 16 bits
    };
    struct {
      uint32_t baudRate;                       // SERIAL
      char portName[aLINKSPEC_PORTNAME_SIZE];  // NUL-terminated device path
    };
    uint8_t transport[104];
  };
} linkSpec;

static_assert(sizeof(linkSpec) == aLINKSPEC_SIZE, "linkSpec is a 128-byte wire record");
static_assert(offsetof(linkSpec, ipAddress) == 24 && offsetof(linkSpec, port) == 28 &&
                  offsetof(linkSpec, portName) == 28,
              "linkSpec transport area layout");

// Called once per module found, with a record valid only during the call.
// Sets *accepted when it takes the module; returns true to go on searching,
// false to stop.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* accepted, void* reference);

// Network search ports and texts shared with the link server.
#define aDISCOVERY_MULTICAST_GROUP "224.0.0.7"
#define aDISCOVERY_REQUEST_PORT 9850    // + slot: a link server's query port
#define aDISCOVERY_REPLY_PORT 9950      // + slot: where it answers
#define aDISCOVERY_SLOTS 50
#define aDISCOVERY_QUERY 0xABCDDCBAu    // sent as a little-endian uint32
#define aDISCOVERY_BEACON_PORT 8585
#define aDISCOVERY_BEACON_TEXT "Tessarion2-Discovery"
#define aDISCOVERY_MAX_INTERFACES 50

// A new zeroed record of `type`, or null when memory is short.
linkSpec* aLinkSpec_Create(linkType type);
// A new heap copy of all 128 bytes of `spec` (null for null).
linkSpec* aLinkSpec_Copy(const linkSpec* spec);
// Reads a link server's answer to the network search into *spec: exactly
// aLINKSPEC_SIZE bytes holding a QUONET record with a TCP port from 1 to
// 65535. False for anything else (*spec is then untouched): a record of
// another type would have the receiver open a USB module, a serial device or
// a TCP address of the sender's choosing.
bool aLinkSpec_FromAnswer(const uint8_t* answer, size_t size, linkSpec* spec);
// Frees *spec and clears it; aErrParam when there was nothing to free.
aErr aLinkSpec_Destroy(linkSpec** spec);

// Calls `callback` for each module found over `type` until it asks to stop;
// returns how many it accepted (0 to 255). USB: a scan of the USB bus.
// TCPIP: the multicast query of directly networked modules (blocks until
// 2 s pass without an answer, 5 s at most; a module answering more than once,
// as it does to a host with two interfaces on its network, is reported once). QUONET: the link server search below.
// `networkInterface` (IPv4, network order) matters only to QUONET. Never
// fails loudly: what cannot be searched is skipped.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                                    uint32_t networkInterface);
// A new record of the module of `type` with `serialNumber`, or null after
// the whole search found none. The caller destroys it.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
// A new record of the first module found whose serial number is not 0, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// The search for modules behind link servers. With an interface of 0 or
// 127.0.0.1 (network order), or when the host has no IPv4 interface, asks
// the link servers of this host by multicast on the loopback interface and
// takes only those serving 127.0.0.1; otherwise listens for link server
// beacons on that interface. Each serial number is reported once. Returns
// how many modules the callback accepted (at most 255). Blocks: up to one
// second for each slot a link server holds, or about 2.2 seconds for the
// beacon search.
uint8_t aDiscovery_Enumerate_QuonetModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface);

// Fills `addresses` with the host's IPv4 interface addresses (network order)
// as CZMQ lists them, at most `capacity`; returns how many. 0 for a null array.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity);

// Writes the dotted-decimal text of an IPv4 address (network order) and
// returns its length; 0 when the buffer is null, 15 bytes or smaller, or the
// conversion fails.
uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);
