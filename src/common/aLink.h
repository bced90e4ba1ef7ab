#pragma once
// The link engine: a link is the live connection to one module over one
// stream. Each link runs two threads: the in-pipe reads the stream, assembles
// packets, answers heartbeats, offers packets to an optional user filter and
// queues the rest in the inbound FIFO; the out-pipe writes the packets of the
// outbound FIFO to the stream. Links are named by a link reference (a
// positive number, never reused; 0 means none) handed out by the link table,
// which shares a link among the holders that ask for the same module.
//
// Packets returned by the get and await operations belong to the caller, who
// releases them with aPacket_Destroy.
#include <cstdint>

#include "common/aError.h"
#include "common/aPacket.h"
#include "common/aProtocol.h"
#include "common/aStream.h"

// Link status values (aLink_GetStatus).
#define aLINK_STOPPED 0u
#define aLINK_STARTING 1u
#define aLINK_RUNNING 2u
#define aLINK_STOPPING 3u
#define aLINK_SYNCING 4u
#define aLINK_NOSTREAM 5u       // also the answer for an unknown reference
#define aLINK_STREAMERROR 6u
#define aLINK_PACKETERROR 8u

// Prepares the table entry's link record for a stream (null: no stream).
// Returns the reference, or 0 when the reference has no entry.
uint32_t aLink_Init(uint32_t linkRef, aStreamRef stream);
// Starts both pipes and sends the route request. aErrParam (unknown link),
// aErrResource (no thread), aErrIndexRange (pipes did not come up in 2 s).
aErr aLink_Start(uint32_t linkRef);
// Synchronises with the module: aErrNone once it answered two sync packets
// from the same address, aErrNotReady when it did not within 2 s. Either way
// both FIFOs are emptied afterwards. A link that does not run cannot
// synchronise: aErrNotReady at once, its status and FIFOs left alone.
aErr aLink_Sync(uint32_t linkRef);
// Queues a route request (value 1 or 0). aErrNotFound (unknown link).
aErr aLink_ForceRoute(uint32_t linkRef, uint8_t value);
// Status of the link; aLINK_NOSTREAM for an unknown reference.
uint32_t aLink_GetStatus(uint32_t linkRef);

// Queues a copy of the packet for sending. The outbound queue never drops
// packets: while 960 are queued the sender waits for room, up to 3 s, and
// then gets aErrTimeout (at once when the link does not run, as its queue
// does not drain); the packet is then not queued. aErrParam for an unknown
// link or an invalid packet; aErrBusy while a link server serves the link
// (its holders then neither send on it nor get what the module sends; the
// same holds for sync, route requests, the address and model queries and
// reset).
aErr aLink_PutPacket(uint32_t linkRef, const aPacket* packet);
aPacket* aLink_GetPacket(uint32_t linkRef);
aPacket* aLink_AwaitPacket(uint32_t linkRef, uint64_t ms);
aPacket* aLink_GetFirst(uint32_t linkRef, aPacketFilter predicate, const void* reference);
// Waits for the first inbound packet the predicate selects, while the link
// runs (status 2); null at once for a link that does not run or is in
// another status. With 0 ms it looks once, without waiting. The predicate
// may be shown a packet it turned down more than once, so it must only act
// on the packet it selects.
aPacket* aLink_AwaitFirst(uint32_t linkRef, aPacketFilter predicate, const void* reference, uint64_t ms);
// Discards the inbound packets the predicate selects; returns how many.
uint32_t aLink_DrainPackets(uint32_t linkRef, aPacketFilter predicate, const void* reference);
// Installs (or with null removes) a filter that sees every received packet
// before anything else; a verdict of 1 (and only 1) consumes the packet,
// heartbeats included. It runs on the in-pipe and must not install or remove filters.
aErr aLink_InstallUserPacketFilter(uint32_t linkRef, aPacketFilter filter, const void* reference);
// With pooled packets on, packets go out in stream writes of up to about
// 4 KB: the out-pipe pools what is queued; over a socket stream the senders'
// packets are pooled as they are put, and the pool is written when full,
// when a reader takes or awaits an inbound packet, or after 2 ms.
aErr aLink_EnablePooledPackets(uint32_t linkRef, bool enable);

// Creators; each returns a link reference or 0. No lock is held while a
// creator connects or starts a link, so creators run side by side and one may
// call another; a creator that finds a link to the same module still being
// made by another waits for it and shares it.
// Wraps a stream made by the caller; the link owns it from then on (also
// when the creation fails).
uint32_t aLink_Create(aStreamRef stream);
// USB: the module with this serial number. Any link already open to it (USB
// or serial line) is shared, unless a link server shares it (0: connect to
// the server instead). A new link synchronises with the module (2 s at
// most) before it is handed out.
uint32_t aLink_CreateUSB(uint32_t serialNumber);
// TCP: IPv4 address in network byte order, port in host order. A second
// request for the same address and port shares the link.
uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port);
// Serial port at one of 2400, 4800, 9600, 19200, 38400, 57600, 115200 or
// 230400 baud. Any link already open to the same serial number (serial or
// USB) is shared instead.
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
// A link through a link server at an IPv4 address (network byte order) and
// port. With an existing link reference, shares that link (0 when unknown).
// With 0, always a new link with its own entry and ZeroMQ client stream; it
// does not synchronise (the server does that with the module), and a server
// that is not there yet is no failure: requests wait in ZeroMQ's queues or
// are lost, and their awaits time out.
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingLinkRef);
// Shares the module of `serialNumber` through a link server in this process
// and returns a client link to it (0 on failure). The module's own link is
// the one already open to that serial number (USB or serial line), else a
// new USB link; one that already has a server is refused, as its clients
// connect to that server instead, also when several threads ask at once.
// Holders the link already has keep it, but while the server serves it, the
// link is the server's (see aLink_PutPacket). The server listens on
// *networkInterface (IPv4, network order; 0 or 127.0.0.1 with localOnly:
// this host only); on success *port and *networkInterface hold where it
// listens. Destroying the
// client link releases the module's link, and with its last holder the
// server.
uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface, bool localOnly);

// Stops the link, makes a new stream of its kind (USB, TCP, client: up to 20
// tries, 100 ms apart) and starts it again; the start's result. aErrParam for
// an unknown link or another kind (serial, wrapped stream): then nothing is
// touched. When no stream comes, the last stream error, and the link is left
// without a stream (aLINK_NOSTREAM) until a later reset succeeds: waiters on
// it fail at once and creators do not share it.
// Stops, resets and the last destroy of one link may run on several threads
// at once: they take turns, and a destroy makes a reset give up its tries.
aErr aLink_Reset(uint32_t linkRef);
// Drops one holder; the last one stops and frees the link, once the
// operations already under way on it are over. Clears *linkRef. A stop, and
// so a destroy, ends within about 2 s of draining whatever is queued.
aErr aLink_Destroy(uint32_t* linkRef);

// Asks the module for its address (a sync packet) and takes the next inbound
// packet: aErrTimeout after 1 s without one, aErrIO for any other packet.
aErr _aLink_GetModuleAddress(uint32_t linkRef, uint8_t* moduleAddress);
// Asks the module at `moduleAddress` for its model code (system entity,
// option 8): aErrTimeout, aErrIO as above.
aErr _aLink_GetModel(uint32_t linkRef, uint8_t moduleAddress, uint8_t* model);
// Tells the server the module's address and model, asked through the link
// of `linkRef`; on a failed query the server forgets its pending requests and
// the query's error is returned.
aErr _aLink_ConfigureServerDetails(uint32_t linkRef, struct aServer* server);
