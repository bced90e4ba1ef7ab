// The USB bus scan and the TCP module query; see unix_discovery.h.
#include "platform/unix_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/aDebugging.h"
#include "common/aTextNumber.h"
#include "platform/aFile.h"
#include "platform/aTime.h"
#include "platform/tsusb_driver.h"

namespace {

// Room for the serial string; a module's has exactly eight characters.
constexpr int USB_SERIAL_BUFFER = 32;
constexpr int USB_SERIAL_LENGTH = 8;

// The bytes of an answer that carry anything, and the least that carries a
// serial number (bytes 4 to 7).
constexpr size_t ANSWER_SIZE = 16;
constexpr size_t ANSWER_MIN_SIZE = 8;
constexpr size_t ANSWER_MODEL_BYTE = 12;

// A socket closed when the scope ends, whatever the path out.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Counts an accepted module, up to what the result can say.
void sCount(bool accepted, uint32_t& count) {
  if (accepted && count < 255) ++count;
}

// The serial number of a module's USB serial string: exactly eight
// hexadecimal digits, nothing else. The USB stream opens a module by the
// "%08X" text of its number, so no other string names one it could open.
bool sParseUSBSerial(const char* text, int length, uint32_t* serial) {
  if (length != USB_SERIAL_LENGTH) return false;
  aTextNumber number = aTextNumber_Read(text, 16, 0);
  if (number.used != USB_SERIAL_LENGTH) return false;
  *serial = static_cast<uint32_t>(number.magnitude);
  return true;
}

// The record of a device when it is a module whose serial string can be read.
bool sUSBModuleSpec(libusb_device* device, linkSpec* spec) {
  if (!is_tessarion_device(device)) return false;
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return false;
  unsigned char text[USB_SERIAL_BUFFER] = {0};
  int length = descriptor.iSerialNumber == 0
                   ? 0
                   : libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
  libusb_close(handle);
  uint32_t serial = 0;
  if (!sParseUSBSerial(reinterpret_cast<const char*>(text), length, &serial)) {
    aTRACE(aDEBUG_DISCOVERY, "discovery: USB product %04X has no usable serial string (%d)\n",
           descriptor.idProduct, length);
    return false;
  }
  memset(spec, 0, sizeof *spec);
  spec->type = USB;
  spec->serialNumber = serial;
  spec->model = descriptor.idProduct & 0xFF;
  spec->usbId = serial;
  return true;
}

// The answer listener: any address, the answer port, address reuse so that
// it can be bound again at once by the next search.
bool sOpenListener(const Socket& listener) {
  if (!listener.ok()) return false;
  const int on = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(aDISCOVERY_TCPIP_ANSWER_PORT);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listener.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    aTRACE(aDEBUG_DISCOVERY, "discovery: TCPIP answer port %d unusable, errno %d\n", aDISCOVERY_TCPIP_ANSWER_PORT,
           errno);
    return false;
  }
  return true;
}

// Sends the query once with `interfaceAddress` as the multicast interface
// (0: the default interface). True when it went out.
bool sSendQuery(uint32_t interfaceAddress) {
  Socket sender;
  if (!sender.ok()) return false;
  const int on = 1;
  setsockopt(sender.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (interfaceAddress != 0) {
    in_addr outgoing{};
    outgoing.s_addr = interfaceAddress;
    if (setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) return false;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(aDISCOVERY_TCPIP_QUERY_PORT);
  inet_pton(AF_INET, aDISCOVERY_TCPIP_GROUP, &group.sin_addr);
  uint8_t query[aDISCOVERY_TCPIP_QUERY_SIZE] = {1};
  ssize_t sent = sendto(sender.fd(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  aTRACE(aDEBUG_DISCOVERY, "discovery: TCPIP query from %08X: %zd\n", ntohl(interfaceAddress), sent);
  return sent == static_cast<ssize_t>(sizeof query);
}

// Sends the query from every usable interface; true when one send went out.
bool sSendQueries() {
  uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
  const uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
  if (found == 0) return sSendQuery(0);
  bool sent = false;
  for (uint32_t i = 0; i < found; ++i) {
    if (interfaces[i] == htonl(INADDR_LOOPBACK) || interfaces[i] == 0) continue;
    if (sSendQuery(interfaces[i])) sent = true;
  }
  return sent;
}

// Waits for the next datagram at most the receive time-out and no later than
// `deadline`; its size (at most ANSWER_SIZE), or -1 when none came.
ssize_t sReceive(int fd, std::chrono::steady_clock::time_point deadline, uint8_t* answer, uint32_t* sender) {
  for (;;) {
    using std::chrono::milliseconds;
    const int64_t left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return -1;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, aDISCOVERY_TCPIP_RECEIVE_TIMEOUT_MS)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return -1;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t got = recvfrom(fd, answer, ANSWER_SIZE, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    *sender = from.sin_addr.s_addr;
    return got;
  }
}

// Modules answer the query to the fixed answer port of the host that asked,
// and the kernel hands each answer to one of the sockets bound to that port
// in the network namespace: two searches at once there would take each
// other's answers, whichever users run them. So one search runs at a time
// in a namespace (a lock shared by every user, named by the namespace): the
// next waits its turn, for at most a whole search and a second more, and
// then searches anyway.
// The network namespace this process runs in, as a name part: the number
// of its /proc link ("net:[4026531840]"), or "net" when it cannot be read.
std::string sNetworkNamespace() {
  char link[64] = {};
  const ssize_t n = readlink("/proc/self/ns/net", link, sizeof link - 1);
  std::string id;
  for (ssize_t i = 0; i < n; ++i)
    if (link[i] >= '0' && link[i] <= '9') id += link[i];
  return id.empty() ? "net" : id;
}

class QueryTurn {
 public:
  QueryTurn() {
    const std::string path =
        std::string(aFile_LockFolder(true)) + "/corvanex-tcp-module-query-" + sNetworkNamespace() + ".lock";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(aDISCOVERY_TCPIP_SEARCH_BOUND_MS + 1000);
    for (;;) {
      const aErr err = aFile_Lock(path.c_str(), &lock_);
      if (err != aErrBusy) {
        if (err != aErrNone) aTRACE(aDEBUG_DISCOVERY, "discovery: no query lock at %s (%d)\n", path.c_str(), err);
        return;
      }
      if (std::chrono::steady_clock::now() >= giveUp) {
        aTRACE(aDEBUG_DISCOVERY, "discovery: another search holds the query lock; searching anyway\n");
        return;
      }
      aTime_MSSleep(QUERY_TURN_POLL_MS);
    }
  }
  ~QueryTurn() {
    if (lock_ != nullptr) aFile_Close(&lock_);
  }
  QueryTurn(const QueryTurn&) = delete;
  QueryTurn& operator=(const QueryTurn&) = delete;

 private:
  static constexpr uint32_t QUERY_TURN_POLL_MS = 10;
  aFileRef lock_ = nullptr;
};

}  // namespace

bool aDiscovery_TCPIPAnswerSpec(const uint8_t* answer, size_t size, uint32_t sender, linkSpec* spec) {
  if (answer == nullptr || spec == nullptr || size < ANSWER_MIN_SIZE) return false;
  memset(spec, 0, sizeof *spec);
  spec->type = TCPIP;
  spec->serialNumber = static_cast<uint32_t>(answer[4]) | static_cast<uint32_t>(answer[5]) << 8 |
                       static_cast<uint32_t>(answer[6]) << 16 | static_cast<uint32_t>(answer[7]) << 24;
  spec->routerSerialNumber = spec->serialNumber;
  spec->module = answer[1];
  spec->router = answer[1];
  spec->port = static_cast<uint32_t>(answer[2]) | static_cast<uint32_t>(answer[3]) << 8;
  spec->model = size > ANSWER_MODEL_BYTE ? answer[ANSWER_MODEL_BYTE] : 0xFF;
  spec->ipAddress = sender;
  return true;
}

uint8_t aDiscovery_Enumerate_USBModules(aDiscoveryModuleFoundProc callback, void* reference) {
  if (callback == nullptr) return 0;
  libusb_context* context = Tessarion_libusb_context();
  if (context == nullptr) return 0;
  libusb_device** devices = nullptr;
  const ssize_t listed = libusb_get_device_list(context, &devices);
  if (listed < 0) return 0;
  uint32_t count = 0;
  bool goOn = true;
  for (ssize_t i = 0; i < listed && goOn; ++i) {
    linkSpec spec;
    if (!sUSBModuleSpec(devices[i], &spec)) continue;
    aTRACE(aDEBUG_DISCOVERY, "discovery: USB module %08X model %02X\n", spec.serialNumber, spec.model);
    bool accepted = false;
    goOn = callback(&spec, &accepted, reference);
    sCount(accepted, count);
  }
  libusb_free_device_list(devices, 1);
  return static_cast<uint8_t>(count);
}

uint8_t aDiscovery_Enumerate_TCPIPModules(aDiscoveryModuleFoundProc callback, void* reference) {
  if (callback == nullptr) return 0;
  const QueryTurn turn;
  Socket listener;
  if (!sOpenListener(listener) || !sSendQueries()) return 0;
  // A module hears the query once per interface of this host on its
  // network and answers each; it is offered once.
  struct Seen {
    uint32_t serialNumber, ipAddress;
  };
  std::vector<Seen> seen;
  uint32_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aDISCOVERY_TCPIP_SEARCH_BOUND_MS);
  for (;;) {
    uint8_t answer[ANSWER_SIZE] = {0};
    uint32_t sender = 0;
    const ssize_t got = sReceive(listener.fd(), deadline, answer, &sender);
    if (got < 0) break;
    linkSpec spec;
    if (!aDiscovery_TCPIPAnswerSpec(answer, static_cast<size_t>(got), sender, &spec)) continue;
    bool repeated = false;
    for (const Seen& s : seen) repeated = repeated || (s.serialNumber == spec.serialNumber && s.ipAddress == sender);
    if (repeated) continue;
    seen.push_back({spec.serialNumber, sender});
    aTRACE(aDEBUG_DISCOVERY, "discovery: TCPIP module %08X answered %zd bytes\n", spec.serialNumber, got);
    bool accepted = false;
    const bool goOn = callback(&spec, &accepted, reference);
    sCount(accepted, count);
    if (!goOn) break;
  }
  return static_cast<uint8_t>(count);
}
