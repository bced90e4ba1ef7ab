#pragma once
// The two module searches that talk to the host's devices and network
// directly: the USB bus scan and the multicast query of modules attached
// over TCP. aDiscovery_EnumerateModules (common/discover.h) dispatches here.
#include <cstddef>
#include <cstdint>

#include "common/discover.h"

// The query of TCP-attached modules: 16 bytes, byte 0 = 1, sent to the group
// and query port; modules answer to the sender's address on the answer port.
#define aDISCOVERY_TCPIP_GROUP "232.2.2.2"
#define aDISCOVERY_TCPIP_QUERY_PORT 9888
#define aDISCOVERY_TCPIP_ANSWER_PORT 9889
#define aDISCOVERY_TCPIP_QUERY_SIZE 16
// The search ends when no answer came for this long...
#define aDISCOVERY_TCPIP_RECEIVE_TIMEOUT_MS 2000
// ...and in any case after this long, so that a peer answering without end
// cannot hold it.
#define aDISCOVERY_TCPIP_SEARCH_BOUND_MS 5000

// Offers each module on the USB bus (vendor MODULE_USB_VENDOR_ID, product id
// below 0x8000, a serial string of exactly eight hexadecimal digits) as a
// USB record until the callback asks to stop; returns how many it accepted
// (at most 255). Devices that cannot be opened are skipped; 0 without libusb
// or without a callback.
uint8_t aDiscovery_Enumerate_USBModules(aDiscoveryModuleFoundProc callback, void* reference);

// Sends the query from every IPv4 interface but 127.0.0.1 and 0.0.0.0 (once
// on the default interface when the host lists none) and offers each answer
// as a TCPIP record whose ipAddress is the answering address, each module
// (serial number and address) once. Answers shorter than 8 bytes carry no
// serial number and are skipped. Returns how many the callback accepted (at
// most 255); blocks until the receive time-out passes without an answer or
// the search bound is reached. 0 without a callback (nothing is sent).
uint8_t aDiscovery_Enumerate_TCPIPModules(aDiscoveryModuleFoundProc callback, void* reference);

// The TCPIP record of one answer to the query, of `size` bytes from `sender`
// (IPv4, network order): byte 1 the module and router address, bytes 2-3 the
// TCP port and 4-7 the serial number (both little-endian), byte 12 the model
// (0xFF when the answer is shorter). False for an answer shorter than 8
// bytes, which carries no serial number (*spec is then untouched).
bool aDiscovery_TCPIPAnswerSpec(const uint8_t* answer, size_t size, uint32_t sender, linkSpec* spec);
