// Link: connecting to a module from its specifier or by discovery, raw
// packets and the packet log. The UEI operations are in Entity.cpp.
#include "module/Link.h"

#include <cstring>

#include "common/aDebugging.h"
#include "common/aLink.h"
#include "common/aPacketDebug.h"
#include "module/LinkImpl.h"
#include "platform/aTime.h"

namespace Corvanex::Tessarion {

// sCreateLink holds this for its whole switch, so link creations from different Links run one at a
// time.
std::mutex linkCreateHelperSerializer;

namespace {

constexpr size_t NAME_MAX_LENGTH = 1024;
// 200 polls of 10 ms give the 2 s connect wait.
constexpr int LINK_WAIT_POLLS = 200;
constexpr uint64_t LINK_WAIT_POLL_MS = 10;
constexpr uint64_t REPLY_TIMEOUT_MS = 1000;
// The command byte plus these arguments fill at most aPACKETMAXDATA data bytes.
constexpr uint8_t MAX_PACKET_ARGUMENTS = aPACKETMAXDATA - 1;  // the command takes one data byte

// Waits until the link runs, judged by its status when the wait begins.
aErr sWaitForLink(uint32_t linkRef) {
  // The case is chosen from this first sample only. A link that turns stopping or failed during
  // the poll loop is polled until the 2 s run out and gives aErrConnection. A status outside the
  // listed ones gives aErrDuplicate.
  uint32_t status = aLink_GetStatus(linkRef);
  switch (status) {
    case aLINK_STOPPED:
    case aLINK_STARTING:
    case aLINK_SYNCING:
      for (int poll = 0; poll < LINK_WAIT_POLLS && status != aLINK_RUNNING; ++poll) {
        aTime_MSSleep(LINK_WAIT_POLL_MS);
        status = aLink_GetStatus(linkRef);
      }
      return status == aLINK_RUNNING ? aErrNone : aErrConnection;
    case aLINK_RUNNING:
      return aErrNone;
    case aLINK_STOPPING:
      return aErrBusy;
    case aLINK_NOSTREAM:
    case aLINK_STREAMERROR:
    case aLINK_PACKETERROR:
      return aErrConnection;
    default:
      return aErrDuplicate;
  }
}

// Creates the link the specifier names; 0 when it could not be made.
// `adopted` is the link of a link module that a QUONET client shares.
aErr sCreateLink(Link::impl& link, uint32_t adopted, uint32_t* created) {
  const linkSpec& spec = *link.specifier;
  QuonetConfig& config = link.config;
  std::lock_guard<std::mutex> lock(linkCreateHelperSerializer);
  switch (spec.type) {
    case USB:
      *created = config.enabled ? aLink_CreateServer(spec.serialNumber, &config.port, &config.networkInterface,
                                                     config.localOnly != 0)
                                : aLink_CreateUSB(spec.serialNumber);
      return aErrNone;
    case TCPIP:
      *created = aLink_CreateTCPIP(spec.ipAddress, static_cast<uint16_t>(spec.port));
      return aErrNone;
    case SERIAL:
      // The port name must end with a NUL inside its array; otherwise nothing is created.
      if (!memchr(spec.portName, 0, sizeof spec.portName)) return aErrParam;
      *created = aLink_CreateSerial(spec.serialNumber, spec.portName, spec.baudRate);
      return aErrNone;
    case QUONET:
      if (!config.enabled) return aErrConfiguration;
      *created = aLink_CreateClient(spec.ipAddress, static_cast<uint16_t>(spec.port), adopted);
      return aErrNone;
    default:
      return aErrMode;
  }
}

// Connects from the specifier; the link made (or shared) becomes linkRef.
aErr sConnectFromSpecifier(Link::impl& link, uint32_t adopted) {
  if (!link.specifier) return aErrConfiguration;
  uint32_t created = 0;
  aErr err = sCreateLink(link, adopted, &created);
  if (err != aErrNone) return err;
  // The reference is stored before the wait. A link that was made but never runs therefore stays,
  // and connect refuses until disconnect.
  link.linkRef = created;
  if (!created) return aErrConnection;
  return sWaitForLink(created);
}

// Takes the first module whose model is the one wanted (any, when 0).
bool sModelCallback(const linkSpec* found, bool* accepted, void* reference) {
  // The wanted model is the one put into the template by sFindAndConnect. A match overwrites the
  // whole template with the found specifier, which the caller then stores.
  auto* wanted = static_cast<linkSpec*>(reference);
  uint8_t model = static_cast<uint8_t>(wanted->model);
  if (model != 0 && static_cast<uint8_t>(found->model) != model) return true;
  *wanted = *found;
  *accepted = true;
  return false;
}

// Finds the module over one link type, stores its specifier and connects.
aErr sFindAndConnect(Link& link, Link::impl& inside, linkType type, uint32_t serialNumber, uint8_t model) {
  linkSpec* found = nullptr;
  if (serialNumber != 0) {
    found = aDiscovery_FindModule(type, serialNumber, inside.config.networkInterface);
  } else {
    found = aLinkSpec_Create(type);
    if (!found) return aErrMemory;
    found->model = model;
    // When enumeration reports 0, the template is released rather than stored.
    if (aDiscovery_EnumerateModules(type, sModelCallback, found, inside.config.networkInterface) == 0)
      aLinkSpec_Destroy(&found);
  }
  if (!found) return aErrNotFound;
  // setLinkSpecifier keeps its own copy, so the discovered specifier can be released right after.
  // It fails with aErrBusy while this Link runs.
  aErr err = link.setLinkSpecifier(*found);
  aLinkSpec_Destroy(&found);
  return err == aErrNone ? link.connect() : err;
}

// The answer to the address query is the first packet with no data bytes at all, from any address.
uint8_t sNoDataBytes(const aPacket* packet, const void*) { return packet->dataSize == 0; }

struct LeadingBytes {
  const uint8_t* bytes;
  uint8_t length;
};

uint8_t sLeadingBytesMatch(const aPacket* packet, const void* reference) {
  auto* match = static_cast<const LeadingBytes*>(reference);
  // No leading bytes to match (the caller may then pass no array) match anything.
  return packet->dataSize >= match->length &&
         (match->length == 0 || memcmp(packet->data, match->bytes, match->length) == 0);
}

// Module addresses are even and non-zero: 2 passes, 0 and 3 are rejected.
bool sValidAddress(uint8_t address) { return address != 0 && (address & 1) == 0; }

}  // namespace

// A link reference alone is not enough; the engine must also report it running.
bool Link::impl::connected() const { return linkRef != 0 && aLink_GetStatus(linkRef) == aLINK_RUNNING; }

Link::Link(const char* name) : impl_(std::make_unique<impl>()) {
  // strnlen bounds the scan, so a name with no NUL in its first 1024 bytes is cut there.
  if (name) impl_->name.assign(name, strnlen(name, NAME_MAX_LENGTH));
}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
  impl_->specifier = std::make_unique<linkSpec>(spec);
}

// The logger, created on the link, is destroyed before the link is released.
Link::~Link() {
  if (impl_->logger) aLogger_Destroy(&impl_->logger);
  disconnect();
}

const char* Link::getName() const { return impl_->name.c_str(); }

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (!spec) return aErrParam;
  if (!impl_->specifier) return aErrNotFound;
  *spec = *impl_->specifier;
  return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
  // Only a running link blocks the change; a link that exists but does not run does not.
  if (impl_->connected()) return aErrBusy;
  impl_->specifier = std::make_unique<linkSpec>(spec);
  return aErrNone;
}

aErr Link::getConfig(QuonetConfig* config) const {
  if (!config) return aErrParam;
  *config = impl_->config;
  return aErrNone;
}

aErr Link::setConfig(const QuonetConfig& config) {
  if (impl_->connected()) return aErrMode;
  impl_->config = config;
  return aErrNone;
}

aErr Link::connect() {
  // Any existing reference, running or not, blocks a new connect.
  if (impl_->linkRef != 0) return aErrConnection;
  return sConnectFromSpecifier(*impl_, 0);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  // Remembers whether a link existed before, so only one made by this call is torn down for the
  // fallback.
  const uint32_t before = impl_->linkRef;
  aErr err = sFindAndConnect(*this, *impl_, type, serialNumber, model);
  // Only these three errors lead to the other path; any other result is returned unchanged.
  // Example: USB discovery finds nothing, giving aErrNotFound, and with fallback on, QUONET is
  // tried next.
  bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
  if (!retry || (type != USB && type != QUONET) || !impl_->config.fallback) return err;
  linkType other = type == USB ? QUONET : USB;
  aTRACE(aDEBUG_LINK, "Executing Fallback: %s\n", other == USB ? "USB" : "Quonet");
  // A link the failed attempt made but that does not run would stand in the
  // way of the other path.
  if (before == 0 && impl_->linkRef != 0) disconnect();
  return sFindAndConnect(*this, *impl_, other, serialNumber, model);
}

aErr Link::connectThroughLinkModule(Link& other) {
  if (other.impl_->linkRef == 0) return aErrInitialization;
  if (impl_->linkRef != 0) return aErrConnection;
  // The other Link's reference is passed as the shared link; of the link types, only the QUONET
  // case uses it.
  return sConnectFromSpecifier(*impl_, other.impl_->linkRef);
}

bool Link::isConnected() const { return impl_->connected(); }

uint32_t Link::getStatus() const {
  return impl_->linkRef ? aLink_GetStatus(impl_->linkRef) : aLINK_PACKETERROR;
}

aErr Link::disconnect() {
  if (impl_->linkRef) aLink_Destroy(&impl_->linkRef);
  impl_->linkRef = 0;
  return aErrNone;
}

aErr Link::reset() {
  if (impl_->linkRef) aLink_Reset(impl_->linkRef);
  return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
  if (!address) return aErrParam;
  *address = 0;
  if (!impl_->connected()) return aErrNotReady;
  const uint8_t none = 0;
  // Length 0 makes a data-less packet to the sync address; the module's address is read from the
  // answer's packet address.
  aPacket* query = aPacket_CreateWithData(aLINK_SYNC_ADDRESS, 0, &none);
  if (!query) return aErrResource;
  aErr err = aLink_PutPacket(impl_->linkRef, query);
  aPacket_Destroy(&query);
  if (err != aErrNone) return err;
  aPacket* answer = aLink_AwaitFirst(impl_->linkRef, sNoDataBytes, nullptr, REPLY_TIMEOUT_MS);
  if (!answer) return aErrNotReady;
  *address = answer->address;
  aPacket_Destroy(&answer);
  return aErrNone;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!impl_->connected()) return aErrConnection;
  if (length > MAX_PACKET_ARGUMENTS || (length > 0 && !data)) return aErrParam;
  if (!sValidAddress(address)) return aErrPacket;
  uint8_t bytes[aPACKETMAXDATA];
  // Data is the command and then the arguments; length 3 gives a 4-byte packet.
  bytes[0] = command;
  if (length) memcpy(bytes + 1, data, length);
  aPacket* packet = aPacket_CreateWithData(address, static_cast<uint8_t>(length + 1), bytes);
  if (!packet) return aErrResource;
  aErr err = aLink_PutPacket(impl_->linkRef, packet);
  aPacket_Destroy(&packet);
  return err;
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer) {
  if (!impl_->connected()) return aErrConnection;
  if (!sValidAddress(address)) return aErrPacket;
  // *length is both the match length on entry and the data byte count on return.
  if (!length || !buffer || *length > aPACKETMAXDATA || (*length > 0 && !match)) return aErrParam;
  // The filter reads match before the packet is copied out, which is why buffer may be match
  // itself.
  const LeadingBytes leading{match, *length};
  aPacket* packet = aLink_AwaitFirst(impl_->linkRef, sLeadingBytesMatch, &leading, REPLY_TIMEOUT_MS);
  if (!packet) return aErrTimeout;
  *length = packet->dataSize;
  // dataSize bytes are copied, so buffer must hold a full packet's data even for a short match.
  memcpy(buffer, packet->data, packet->dataSize);
  aPacket_Destroy(&packet);
  return aErrNone;
}

aErr Link::dropPackets(uint8_t address, const uint8_t* match, uint8_t length, uint32_t* dropped) {
  // Zeroed first, so every failure reports no drops.
  if (dropped) *dropped = 0;
  if (!impl_->connected()) return aErrConnection;
  if (!sValidAddress(address)) return aErrPacket;
  if (length > aPACKETMAXDATA || (length > 0 && !match)) return aErrParam;
  const LeadingBytes leading{match, length};
  // The same prefix filter as receivePacket, applied to every queued packet instead of the first.
  const uint32_t n = aLink_DrainPackets(impl_->linkRef, sLeadingBytesMatch, &leading);
  if (dropped) *dropped = n;
  return aErrNone;
}

// No link check here; the engine gets the reference as it is, 0 included.
aErr Link::enablePooledPackets(bool enable) { return aLink_EnablePooledPackets(impl_->linkRef, enable); }

aErr Link::enablePacketLog(const char* path) {
  // A link must exist, though it need not be running.
  if (impl_->linkRef == 0) return aErrConfiguration;
  if (!path) return aErrParam;
  aErr err = aLink_PacketDebug_Enable(impl_->linkRef);
  if (err != aErrNone) return err;
  // A logger made for an earlier link of this Link reads nothing any more.
  if (impl_->logger && impl_->loggerLinkRef != impl_->linkRef) {
    err = aLogger_Destroy(&impl_->logger);
    if (err != aErrNone) return err;
  }
  if (!impl_->logger) {
    impl_->logger = aLogger_Create(impl_->linkRef, aPacketDebug_FormatRecord, path);
    if (!impl_->logger) return aErrIO;
    // Recording the link the logger was made for lets a later call detect a reconnect.
    impl_->loggerLinkRef = impl_->linkRef;
  }
  err = aLogger_Enable(impl_->logger);
  if (err != aErrNone) return err;
  // The START marker is written as a text record once logging is on, and opens each logging
  // session in the file.
  static const uint8_t START[] = {'S', 'T', 'A', 'R', 'T'};
  return aLink_PacketDebug_Write(impl_->linkRef, aPACKETLOG_TEXT, sizeof START, START);
}

aErr Link::disablePacketLog() {
  // Without a link the logger is still disabled.
  aErr err = impl_->linkRef ? aLink_PacketDebug_Disable(impl_->linkRef) : aErrConfiguration;
  if (impl_->logger) {
    aErr stopped = aLogger_Disable(impl_->logger);
    // The link's error takes precedence over the logger's.
    if (err == aErrNone) err = stopped;
  }
  return err;
}

}  // namespace Corvanex::Tessarion
