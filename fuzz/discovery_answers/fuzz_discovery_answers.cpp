// Answers to the network searches are outside input: any host on the
// network may send them. A TCP module's answer to the multicast query (up to
// 16 bytes are received) becomes a TCPIP record; a link server's 128-byte
// record is taken only as a QUONET record with a usable port. Nothing may
// crash or read out of bounds, a refused answer leaves the record untouched,
// and what is taken follows the documented layout.
//
// Byte 0: bit 0 a link server's record instead of a module's answer; bits
// 1-7 the last byte of the sender's address. The rest is the answer.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/aDefs.h"
#include "common/discover.h"
#include "platform/unix_discovery.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t little(const uint8_t* b, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | b[i];
  return v;
}

void moduleName(const linkSpec& spec) {
  const char* name = aDefs_GetModelName(spec.model);
  check(name != nullptr && std::strlen(name) <= 16);
}

void moduleAnswer(const uint8_t* answer, size_t size, uint32_t sender) {
  if (size > 16) size = 16;  // what one receive takes
  linkSpec spec;
  std::memset(&spec, 0x5A, sizeof spec);
  const bool taken = aDiscovery_TCPIPAnswerSpec(answer, size, sender, &spec);
  check(taken == (size >= 8));
  if (!taken) {
    for (size_t i = 0; i < sizeof spec; ++i) check(reinterpret_cast<const uint8_t*>(&spec)[i] == 0x5A);
    return;
  }
  check(spec.type == TCPIP && spec.ipAddress == sender);
  check(spec.serialNumber == little(answer + 4, 4) && spec.routerSerialNumber == spec.serialNumber);
  check(spec.module == answer[1] && spec.router == answer[1] && spec.port == little(answer + 2, 2));
  check(spec.model == (size > 12 ? answer[12] : 0xFFu));
  moduleName(spec);
}

void serverRecord(const uint8_t* answer, size_t size) {
  linkSpec spec;
  std::memset(&spec, 0x5A, sizeof spec);
  const linkSpec before = spec;
  const bool taken = aLinkSpec_FromAnswer(answer, size, &spec);
  if (!taken) {
    check(std::memcmp(&spec, &before, sizeof spec) == 0);
    return;
  }
  check(size == aLINKSPEC_SIZE && std::memcmp(&spec, answer, sizeof spec) == 0);
  check(spec.type == QUONET && spec.port >= 1 && spec.port <= 0xFFFF);
  linkSpec* copy = aLinkSpec_Copy(&spec);
  check(copy != nullptr && std::memcmp(copy, &spec, sizeof spec) == 0);
  check(aLinkSpec_Destroy(&copy) == aErrNone && copy == nullptr);
  moduleName(spec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t sender = htonl(0x0A4D0000u | (data[0] >> 1));  // 10.77.0.x
  if (data[0] & 1)
    serverRecord(data + 1, size - 1);
  else
    moduleAnswer(data + 1, size - 1, sender);
  return 0;
}
