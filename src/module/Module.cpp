/*
 * Module holds a module address, a model code and an owned Link, and forwards connection,
 * configuration and logging calls to that Link. Every connect path that calls Link::connect or
 * discoverAndConnect ends in autoNetwork, whose result becomes the connect's result. Information
 * queries are sent with cmdINFO by infoQuery. Their replies are checked by sAnswers against the
 * echoed query before a value is taken. The Link is allocated without throwing, so each method
 * tests it for null first and returns its own error code.
 */
#include "module/Module.h"

#include <cstring>
#include <new>

#include "common/aDebugging.h"
#include "common/aLink.h"
#include "common/aProtocol.h"
#include "common/aUEI.h"
#include "platform/aTime.h"

namespace Corvanex::Tessarion {

namespace {

// Each aErrNotReady is followed by a 5 ms sleep, the last one included, so four tries add at most
// 20 ms of sleeping.
constexpr int AUTONETWORK_ATTEMPTS = 4;
constexpr uint64_t AUTONETWORK_RETRY_MS = 5;

// Whether a reply of `length` data bytes echoes the query's first `count`
// argument bytes after its command byte.
bool sAnswers(const uint8_t* reply, uint8_t length, uint8_t expectedLength, const uint8_t* arguments,
              size_t count) {
  // Example: hasUEI sends 5 bytes and expects 6 back. reply[1..4] must equal query[0..3], which
  // leaves reply[5] for the code, and the flags byte is never compared. The length test comes
  // first, so memcmp runs only on a reply of the expected size.
  return length == expectedLength && memcmp(reply + 1, arguments, count) == 0;
}

}  // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

// With std::nothrow a failed allocation leaves link null instead of throwing, which is why each
// method tests link.
Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : link(new (std::nothrow) Link("Link")), moduleAddress(address), networkingMode(networkingMode), model(model) {}

Module::~Module() = default;

aErr Module::connect(linkType type, uint32_t serialNumber) {
  // Only this entry refuses serial number 0; discoverAndConnect passes 0 on to the Link.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (!link) return aErrInitialization;
  aErr err = link->discoverAndConnect(type, serialNumber, model);
  return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectFromSpec(const linkSpec& spec) {
  if (!link) return aErrInitialization;
  // Refusing a connected link keeps its stored specifier from being replaced while it is in use.
  if (link->isConnected()) return aErrBusy;
  aErr err = link->setLinkSpecifier(spec);
  if (err == aErrNone) err = link->connect();
  return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectThroughLinkModule(Module* linkModule) {
  if (!link) return aErrInitialization;
  // An already connected link returns success before linkModule is checked, so null is accepted in
  // that case.
  if (link->isConnected()) return aErrNone;
  if (!linkModule) return aErrParam;
  linkSpec spec;
  aErr err = linkModule->getLinkSpecifier(&spec);
  if (err != aErrNone) return err;
  Link* other = linkModule->getLink();
  if (!other) return aErrInitialization;
  QuonetConfig config;
  other->getConfig(&config);
  if ((err = link->setConfig(config)) != aErrNone) return err;
  // The copied specifier is redirected to the link module's server: type QUONET, transport
  // cleared, address and port taken from its config.
  if (config.enabled) {
    // Through the link module's own link server.
    spec.type = QUONET;
    memset(spec.transport, 0, sizeof spec.transport);
    spec.ipAddress = config.networkInterface;
    spec.port = config.port;
  }
  if ((err = link->setLinkSpecifier(spec)) != aErrNone) return err;
  if ((err = link->connectThroughLinkModule(*other)) != aErrNone) return err;
  // Turning networking off means a later reconnect skips the address query and keeps the routed
  // module's address.
  networkingMode = false;
  return aErrNone;
}

aErr Module::reconnect() {
  if (!link) return aErrInitialization;
  aErr err = link->connect();
  return err == aErrNone ? autoNetwork() : err;
}

aErr Module::disconnect() {
  if (!link) return aErrInitialization;
  return link->disconnect();
}

bool Module::isConnected() const { return link && link->isConnected(); }

uint32_t Module::getStatus() const { return link ? link->getStatus() : aLINK_PACKETERROR; }

uint8_t Module::getModuleAddress() const { return moduleAddress; }

void Module::setModuleAddress(uint8_t address) { moduleAddress = address; }

void Module::setNetworkingMode(bool mode) { networkingMode = mode; }

Link* Module::getLink() { return link.get(); }

aErr Module::getLinkSpecifier(linkSpec* spec) const {
  if (!link) return aErrNotReady;
  return link->getLinkSpecifier(spec);
}

aErr Module::getConfig(QuonetConfig* config) const {
  if (!link) return aErrNotReady;
  if (!config) return aErrParam;
  return link->getConfig(config);
}

aErr Module::setConfig(const QuonetConfig& config) {
  if (!link) return aErrNotReady;
  return link->setConfig(config);
}

aErr Module::autoNetwork() {
  if (!networkingMode || !link) return aErrNone;
  uint8_t address = 0;
  aErr err = aErrNotReady;
  for (int attempt = 0; attempt < AUTONETWORK_ATTEMPTS; ++attempt) {
    err = link->getModuleAddress(&address);
    // Only aErrNotReady is retried; success or any other error ends the loop at once and is
    // returned.
    if (err != aErrNotReady) break;
    aTime_MSSleep(AUTONETWORK_RETRY_MS);
  }
  if (err == aErrNotReady) aTRACE(aDEBUG_AUTONET, "BOO! Failed to autoNetwork\n");
  // An answer of 0, or of the current address, leaves moduleAddress unchanged but still counts as
  // success.
  if (err == aErrNone && address != 0 && address != moduleAddress) moduleAddress = address;
  return err;
}

aErr Module::infoQuery(const uint8_t* arguments, uint8_t count, uint8_t* reply, uint8_t* length) {
  if (!link) return aErrConnection;
  aErr err = link->sendPacket(moduleAddress, cmdINFO, count, arguments);
  if (err != aErrNone) return err;
  // The buffer is seeded with cmdINFO and *length with 1 before receivePacket. receivePacket gets
  // the buffer both as that seed and as the destination.
  reply[0] = cmdINFO;
  *length = 1;
  return link->receivePacket(moduleAddress, reply, length, reply);
}

aErr Module::getBuild(uint32_t* build) {
  if (!link) return aErrInitialization;
  if (!build) return aErrParam;
  *build = 0;
  const uint8_t query = aINFO_BUILD;
  aErr err = link->sendPacket(moduleAddress, cmdINFO, 1, &query);
  if (err != aErrNone) return err;
  // Seeded with the two bytes the reply starts with; a build reply is those two plus a 4-byte
  // integer, hence the length 6 test.
  uint8_t reply[aPACKETMAXDATA] = {cmdINFO, aINFO_BUILD};
  uint8_t length = 2;
  err = link->receivePacket(moduleAddress, reply, &length, reply);
  if (err != aErrNone) return err;
  if (length != 6) return aErrSize;
  *build = aUEI_RetrieveInt(reply + 2);
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // This check runs before infoQuery, so bad flags give aErrParam even without a Link.
  if ((flags & aUEI_OPTION_MASK) != 0 || (flags & (aUEI_GET | aUEI_SET)) == (aUEI_GET | aUEI_SET)) return aErrParam;
  const uint8_t query[] = {aINFO_HAS_UEI, command, option, index, flags};
  uint8_t reply[aPACKETMAXDATA];
  uint8_t length = 0;
  aErr err = infoQuery(query, sizeof query, reply, &length);
  if (err != aErrNone) return err;
  if (!sAnswers(reply, length, 6, query, 4)) return aErrUnknown;
  return static_cast<aErr>(reply[5]);
}

aErr Module::infoValue(const uint8_t* query, uint8_t count, uint8_t* value) {
  if (!value) return aErrParam;
  *value = 0;
  uint8_t reply[aPACKETMAXDATA];
  uint8_t length = 0;
  // Example: classQuantity sends 2 bytes, so the reply must be 4 long, and the value is reply[3].
  aErr err = infoQuery(query, count, reply, &length);
  if (err != aErrNone) return err;
  // The reply is 0x49, the query echoed, then the value.
  if (!sAnswers(reply, length, count + 2, query, count)) return aErrUnknown;
  *value = reply[count + 1];
  return aErrNone;
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
  const uint8_t query[] = {aINFO_CLASS_QUANTITY, entityClass};
  return infoValue(query, sizeof query, count);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count) {
  const uint8_t query[] = {aINFO_SUBCLASS_QUANTITY, entityClass, subClass};
  return infoValue(query, sizeof query, count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group) {
  const uint8_t query[] = {aINFO_ENTITY_GROUP, entityClass, index};
  return infoValue(query, sizeof query, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  if (!link) return aErrConnection;
  // The reply holds the command byte plus the echo, so at most aPACKETMAXDATA - 1 bytes can be
  // sent.
  if (length > aPACKETMAXDATA - 1 || (length > 0 && !data)) return aErrParam;
  aErr err = link->sendPacket(moduleAddress, cmdECHO, length, data);
  if (err != aErrNone) return err;
  uint8_t reply[aPACKETMAXDATA] = {cmdECHO};
  uint8_t received = 1;
  err = link->receivePacket(moduleAddress, reply, &received, reply);
  // Any receive failure, not only a wrong length, is reported as aErrIO.
  if (err != aErrNone || received != length + 1) return aErrIO;
  // With length 0 the compare is skipped, since data may then be null.
  if (length > 0 && memcmp(reply + 1, data, length) != 0) return aErrIO;
  return aErrNone;
}

aErr Module::enablePacketLog(const char* path) {
  if (!link) return aErrConfiguration;
  return link->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
  if (!link) return aErrConfiguration;
  return link->disablePacketLog();
}

}  // namespace Corvanex::Tessarion
