// The frames a link server's clients send are outside input: any process
// that reaches its port may send any frames. One server, started once, serves
// a module played by this program on the far end of a socket pair; each
// input is a run of frames sent by one client, followed by a marker request.
// The module answers every packet that expects an answer; the marker's
// answer must come back (the server is neither stuck nor out of step), every
// frame the client gets must be a module answer, and no client's route
// request may reach the module.
//
// The input is frames: a length byte (bits 0-5, up to 63 bytes; bit 6 sends
// the frame as part of a two-frame message with the next one) and the bytes.
//
// The server takes a multicast slot on the loopback interface, so the
// fuzzer first moves into a network namespace of its own (it needs root).
#include <czmq.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_link_server_frames: %s\n", what);
    std::abort();
  }
}

// The marker request: a command the module echoes, carrying the input's number.
constexpr uint8_t kMarkerCommand = 0x18;
constexpr uint8_t kModule = 0x02;
constexpr uint8_t kAnswerCommand = 0x17;

bool isUEI(const Bytes& p) {
  if (p.size() < 5) return false;
  switch (p[2]) {
    case 0x00: case 0x01: case 0x02: case 0x04: case 0x08: case 0x09: case 0x17: case 0x18:
    case 0x49: case 0x5E: case 0x5F: case 0xAD: case 0xAF:
      return false;
    default:
      return true;
  }
}

// A packet of a byte-array train that more packets follow: the server
// collects no answer for it, so the module gives none.
bool middleOfTrain(const Bytes& p) {
  return isUEI(p) && (p[1] == 27 || p[1] == 28) && (p.back() & 0x80) != 0;
}

// ---- the module's end of the link

std::atomic<int> gRouteRequests{0};

void answer(int fd, const Bytes& request) {
  Bytes reply;
  if (request.size() >= 3 && request[2] == kMarkerCommand) {
    reply = request;  // the marker comes back as it went
    reply[0] = kModule;
  } else {
    reply = {kModule, 2, kAnswerCommand, request.size() > 2 ? request.back() : uint8_t{0}};
  }
  check(send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size()), "module send");
}

void moduleEnd(int fd) {
  Bytes packet;
  for (;;) {
    uint8_t buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      packet.push_back(buffer[i]);
      if (packet.size() < 2 || packet.size() < packet[1] + 2u) continue;
      if (packet[0] == 0xAF && packet[1] == 1) {
        ++gRouteRequests;
      } else if (packet[0] != 0xAF && !middleOfTrain(packet)) {
        answer(fd, packet);
      }
      packet.clear();
    }
  }
}

// ---- the host's end: a stream over the socket pair

aErr pairGet(uint8_t* byte, void* ref) {
  const ssize_t n = recv(*static_cast<int*>(ref), byte, 1, MSG_DONTWAIT);
  if (n == 1) return aErrNone;
  if (n == 0) return aErrEOF;
  return errno == EAGAIN || errno == EWOULDBLOCK ? aErrNotReady : aErrIO;
}

aErr pairWrite(const uint8_t* bytes, uint64_t count, void* ref) {
  while (count > 0) {
    const ssize_t n = send(*static_cast<int*>(ref), bytes, count, MSG_NOSIGNAL);
    if (n <= 0) return aErrIO;
    bytes += n;
    count -= static_cast<uint64_t>(n);
  }
  return aErrNone;
}

aErr pairPut(const uint8_t* byte, void* ref) { return pairWrite(byte, 1, ref); }

aErr pairWait(uint64_t ms, void* ref) {
  pollfd p{*static_cast<int*>(ref), POLLIN, 0};
  const int n = poll(&p, 1, static_cast<int>(ms));
  return n > 0 ? aErrNone : n == 0 ? aErrTimeout : aErrIO;
}

// ---- set-up, once

void privateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "fuzz_link_server_frames: no private network namespace (%s); it needs root, not run\n",
                 std::strerror(errno));
    std::exit(errno == EPERM ? 0 : 1);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  check(fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0, "loopback flags");
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  check(ioctl(fd, SIOCSIFFLAGS, &lo) == 0, "loopback up");
  close(fd);
}

zsock_t* gClient = nullptr;
int gHostFd = -1;
aServerRef gServer = nullptr;
uint32_t gLink = 0;

// At exit, before CZMQ closes every socket that is left (it registered its
// own exit handler earlier, so this one runs first): the server's threads
// must not be using them then.
void stopServer() {
  zsock_destroy(&gClient);
  aServer_Destroy(&gServer);
  aLink_Destroy(&gLink);
}

void startServer() {
  int pair[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socket pair");
  std::thread(moduleEnd, pair[1]).detach();
  gHostFd = pair[0];
  aStreamRef stream = aStream_Create(pairGet, pairPut, pairWrite, nullptr, &gHostFd);
  check(stream != nullptr && aStream_SetWaitProc(stream, pairWait) == aErrNone, "stream");
  gLink = aLink_Create(stream);
  check(gLink != 0, "link");
  gServer = aServer_Create(gLink, 0, true);
  check(gServer != nullptr && aServer_Start(gServer) == aErrNone, "server start");
  uint16_t port = 0;
  check(aServer_GetPort(gServer, &port) == aErrNone && port != 0, "server port");
  gClient = zsock_new(ZMQ_DEALER);
  check(gClient != nullptr && zsock_connect(gClient, "tcp://127.0.0.1:%u", port) == 0, "client");
  zsock_set_rcvtimeo(gClient, 10000);
  std::atexit(stopServer);
}

void sendFrames(const uint8_t* data, size_t size) {
  zmsg_t* message = nullptr;
  for (size_t at = 0; at < size;) {
    const uint8_t head = data[at++];
    const size_t length = std::min<size_t>(head & 0x3F, size - at);
    if (!message) message = zmsg_new();
    zmsg_addmem(message, data + at, length);
    at += length;
    if (!(head & 0x40) || zmsg_size(message) == 2) check(zmsg_send(&message, gClient) == 0, "client send");
  }
  if (message) check(zmsg_send(&message, gClient) == 0, "client send");
}

// Sends a marker and waits for its answer, taking the answers before it.
// False when it did not come within the wait.
bool markerAnswered(uint32_t number) {
  const Bytes marker{kModule, 6, kMarkerCommand, 0xC0, static_cast<uint8_t>(number >> 24),
                     static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8),
                     static_cast<uint8_t>(number)};
  check(zsock_send(gClient, "b", marker.data(), marker.size()) == 0, "marker send");
  for (;;) {
    zframe_t* frame = zframe_recv(gClient);
    if (frame == nullptr) return false;
    const Bytes got(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    if (got == marker) return true;
    // The module's answer to a request, or its echo of a request that
    // looked like a marker (or of an earlier marker).
    const bool answer = got.size() == 4 && got[0] == kModule && got[1] == 2 && got[2] == kAnswerCommand;
    const bool echo = got.size() >= 3 && got[0] == kModule && got[1] + 2u == got.size() && got[2] == kMarkerCommand;
    check(answer || echo, "a frame that is no module answer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  privateNetwork();
  startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint32_t markers = 0;
  sendFrames(data, size);
  // A module answer that comes after the server's two-second wait counts as
  // none (a starved fuzzer can be that slow), and so can the marker's: the
  // server is stuck only when marker after marker goes unanswered.
  int tries = 0;
  while (!markerAnswered(++markers)) check(++tries < 6, "six markers in a row went unanswered for 10 s each");
  check(gRouteRequests.load() <= 1, "a client's route request reached the module");
  return 0;
}
