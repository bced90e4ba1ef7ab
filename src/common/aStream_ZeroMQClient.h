#pragma once
// A module shared by a link server, reached as a stream over one ZeroMQ
// connection to that server.
//
// The wire: the client's DEALER socket sends one packet per frame (address,
// length n, n data bytes; 2 to 30 bytes); the server answers with frames of
// one or more whole packets, back to back. The stream hands those bytes out
// one by one, in order, without regard to frame boundaries.
//
// ZeroMQ sockets must stay on one thread each, so the stream has three: the
// reader (get) owns the incoming reader socket, the writer (write) owns the
// outgoing writer socket, and a broker thread of the stream's own owns the
// connection to the server. Two loop-back socket pairs carry frames between
// the broker and the other two.
//
// get waits up to aZMQCLIENT_GET_WAIT_MS for a frame and answers
// aErrNotReady when none came (also while the server is not there: ZeroMQ
// connects, and reconnects after a loss, in the background). put answers
// aErrUnimplemented: a single byte is never a packet. write sends the bytes
// as one frame and answers aErrNone, also when the frame had to be dropped
// (a send that stays refused after aZMQCLIENT_SEND_RETRIES tries).
//
// A SIGINT taken by CZMQ's signal handler is passed on by the broker: the
// default action of SIGINT then ends the process, as it would without CZMQ.
#include <cstdint>

#include "common/aError.h"
#include "common/aStream.h"

// Longest wait of one get, and of one round of the broker's loop.
#define aZMQCLIENT_GET_WAIT_MS 1000
#define aZMQCLIENT_BROKER_WAIT_MS 1000
// A refused send is tried this many times, 1 ms apart, and then dropped.
#define aZMQCLIENT_SEND_RETRIES 100
// Longest wait at creation for a loop-back pair to connect.
#define aZMQCLIENT_PAIR_WAIT_MS 5000

// Connects to a link server at an IPv4 address (network byte order) and
// port (host order). aErrParam for a null out; aErrMemory when a socket,
// poller or the record cannot be made; aErrConnection when a loop-back pair
// or the server endpoint cannot be set up; aErrResource when the broker
// thread or the stream cannot be made. A server that is not there (yet) is
// no failure. *stream is null on every failure.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);
