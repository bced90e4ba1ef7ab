#pragma once
// The link server: shares one module's link among ZeroMQ clients, in this
// process or others, and makes itself discoverable.
//
// Clients connect a DEALER to the server's ROUTER and send one packet per
// frame in wire form (address, length, data; 2 to 30 bytes). The server
// forwards the requests to the module one at a time, in the order it received
// them, and returns each module answer, as one frame per packet, to the
// client that asked. A client that sends a stream enable (7 data bytes
// beginning 0x5D 0x81) is sent the module's stream samples too, in batches of
// back-to-back packets. A client's route request (0xAF, one data byte) never
// reaches the module: the route belongs to the server's link. A byte-array set
// (a train of full UEI packets with rising sequence numbers) is held back
// until its last packet arrived and then forwarded whole.
//
// Discovery: a server that serves only this host (or that finds no network
// interface) answers the multicast search on the loopback interface from the
// first free slot; otherwise it answers the discovery beacon on its interface
// by publishing its record for two seconds. Either way only once the model is
// set.
//
// While it serves a link, the link is the server's: what the module sends
// (heartbeats aside, which the link answers) goes to the server alone, and
// the link's other holders cannot send on it or reset it (aErrBusy) until
// the server is destroyed. A link is served by one server at a time.
//
// Threads: a broker (client sockets, the subscribers, pending byte-array
// sets), a sync worker (the link's outbound FIFO, the module's answers), a
// discovery actor, and the link's in-pipe, which runs the stream filter.
// Every wait of theirs is bounded, and all of them are stopped before a
// destroy returns, so none touches the link after its last destroy.
#include <cstdint>

#include "common/aError.h"

typedef struct aServer aServer;
typedef aServer* aServerRef;

// A server for the link of `linkRef` on `interfaceAddress` (IPv4, network
// order; 0 means 127.0.0.1). Null when the reference has no table entry.
// Nothing runs until aServer_Start.
aServerRef aServer_Create(uint32_t linkRef, uint32_t interfaceAddress, bool localOnly);
// Binds the sockets, starts the threads and installs the stream filter on the
// link. aErrResource when any part could not be set up or another server
// serves the link (the server is then still to be destroyed), aErrParam for
// null.
aErr aServer_Start(aServerRef server);
// Removes the stream filter, stops every thread, closes every socket, frees
// the server and clears *server. aErrParam for null.
aErr aServer_Destroy(aServerRef* server);
// The port clients connect to, once started.
aErr aServer_GetPort(aServerRef server, uint16_t* port);
// The interface the server serves on (network order).
aErr aServer_GetInterface(aServerRef server, uint32_t* interfaceAddress);
aErr aServer_SetModuleAddress(aServerRef server, uint8_t moduleAddress);
// Discovery is answered only once the model is non-zero.
aErr aServer_SetModel(aServerRef server, uint8_t model);
// Makes the broker forget every request whose answers are still to come:
// they are dropped when they come.
aErr aServer_FlushFIFO(aServerRef server);
