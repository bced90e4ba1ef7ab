// The link server's side of the engine: the module queries that set a
// server up, and the creator of a served link (the module's own link, the
// server over it, and a client link to the server).
#include "common/aDebugging.h"
#include "common/aLinkManagerInternal.h"
#include "common/aServer_ZeroMQ.h"
#include "platform/aTime.h"

namespace {

constexpr uint64_t kQueryTimeoutMs = 1000;

}  // namespace

aErr _aLink_GetModuleAddress(uint32_t linkRef, uint8_t* moduleAddress) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link || !moduleAddress) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  aErr err = aErrNone;
  sPutSimple(link, aLINK_SYNC_ADDRESS, 0, nullptr, &err);
  if (err != aErrNone) return err;
  aPacket* p = aPacketFifo_Await(link->in.fifo.load(), kQueryTimeoutMs);
  if (!p) return aErrTimeout;
  err = aErrIO;
  if (p->dataSize == 0 && p->address != 0) {
    *moduleAddress = p->address;
    err = aErrNone;
  }
  aPacket_Destroy(&p);
  return err;
}

aErr _aLink_GetModel(uint32_t linkRef, uint8_t moduleAddress, uint8_t* model) {
  LinkUse use(linkRef);
  aLinkRecord* link = use.valid();
  if (!link || !model) return aErrParam;
  if (sServedElsewhere(link)) return aErrBusy;
  // A UEI get of the system entity's model option, index 0.
  const uint8_t query[3] = {cmdSYSTEM, aUEI_GET | aSYSTEM_OPTION_MODEL, aUEI_INDEX_FLAG};
  aErr err = aErrNone;
  sPutSimple(link, moduleAddress, 3, query, &err);
  if (err != aErrNone) return err;
  aPacket* p = aPacketFifo_Await(link->in.fifo.load(), kQueryTimeoutMs);
  if (!p) return aErrTimeout;
  err = aErrIO;
  if (p->dataSize == 4 && p->address == moduleAddress && p->data[0] == cmdSYSTEM) {
    *model = p->data[3];
    err = aErrNone;
  }
  aPacket_Destroy(&p);
  return err;
}

aErr _aLink_ConfigureServerDetails(uint32_t linkRef, aServer* server) {
  uint8_t address = 0;
  aErr err = _aLink_GetModuleAddress(linkRef, &address);
  aServer_SetModuleAddress(server, address);
  if (err == aErrNone) {
    uint8_t model = 0;
    err = _aLink_GetModel(linkRef, address, &model);
    if (err == aErrNone) aServer_SetModel(server, model);
  }
  // A query that timed out may still be answered late; the server must not
  // hand that answer to the next client.
  if (err != aErrNone) aServer_FlushFIFO(server);
  return err;
}

uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface, bool localOnly) {
  if (!port || !networkInterface) return 0;
  // The module's own link: the one open to this serial number, or a new
  // USB link.
  uint32_t moduleRef = sShareExisting(serialNumber, 0, true, aLINK_KINDS_BYSERIAL);
  if (!moduleRef) moduleRef = aLink_CreateUSB(serialNumber);
  if (!moduleRef) {
    aTRACE(aDEBUG_LINK, "server link: no link to module %08X\n", serialNumber);
    return 0;
  }
  // One server per module, whatever the threads: the server is recorded in
  // the entry by one compare-and-swap from none, and a creator that finds
  // one there already lets its own go. The entry lives while moduleRef holds it.
  aLinkEntry* moduleEntry = sLookupEntryByID(moduleRef);
  aServerRef server = moduleEntry ? aServer_Create(moduleRef, *networkInterface, localOnly) : nullptr;
  void* none = nullptr;
  if (!server || !moduleEntry->server.compare_exchange_strong(none, server)) {
    // Already shared by a server: its clients connect to that one.
    if (server) aServer_Destroy(&server);
    aLink_Destroy(&moduleRef);
    return 0;
  }
  uint16_t serverPort = 0;
  uint32_t serverInterface = 0;
  uint32_t clientRef = 0;
  aErr err = aServer_Start(server);
  if (err == aErrNone) err = aServer_GetPort(server, &serverPort);
  if (err == aErrNone) err = aServer_GetInterface(server, &serverInterface);
  if (err == aErrNone) {
    *port = serverPort;
    clientRef = aLink_CreateClient(serverInterface, serverPort, 0);
    if (aLinkEntry* clientEntry = clientRef ? sLookupEntryByID(clientRef) : nullptr) {
      clientEntry->peerLink = moduleRef;
      moduleRef = 0;  // released with the client link from now on
    } else {
      err = aErrConnection;
    }
  }
  for (int attempt = 0; err == aErrNone && attempt < 5; ++attempt) {
    if (attempt) aTime_MSSleep(10);
    err = _aLink_ConfigureServerDetails(clientRef, server);
    if (err == aErrNone) break;
  }
  if (err == aErrNone) {
    *networkInterface = serverInterface;
    return clientRef;
  }
  aTRACE(aDEBUG_LINK, "server link: module %08X not served: %s\n", serialNumber, aError_GetErrorText(err));
  // The server goes first, also when another holder keeps the module's link;
  // only then may another creator record its own.
  aServer_Destroy(&server);
  moduleEntry->server = nullptr;
  if (clientRef) aLink_Destroy(&clientRef);
  if (moduleRef) aLink_Destroy(&moduleRef);
  return 0;
}
