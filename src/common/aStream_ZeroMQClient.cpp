// ZeroMQ client stream; see aStream_ZeroMQClient.h.
#include "common/aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "common/aDebugging.h"
#include "platform/aTime.h"

namespace {

// A lost connection to a server whose host went away without closing it is
// noticed by ZeroMQ's own heartbeats within this time, and then made again.
constexpr int kServerHeartbeatMs = 1000;
constexpr int kServerHeartbeatTimeoutMs = 3000;
// Frames the broker moves per side and wake-up, so that one side's flood
// cannot hold the other side's frames back for long.
constexpr int kBrokerBurst = 64;

// Each socket has one owner thread: the creator until the broker starts,
// then as the header says. The record is valid while its server socket exists.
struct ClientStream {
  zsock_t* server = nullptr;          // broker only
  uint16_t outgoingPort = 0;
  zsock_t* outgoingWriter = nullptr;  // writer only
  zsock_t* outgoingBroker = nullptr;  // broker only
  uint16_t incomingPort = 0;
  zsock_t* incomingReader = nullptr;  // reader only
  zsock_t* incomingBroker = nullptr;  // broker only
  zactor_t* broker = nullptr;
  zpoller_t* readerPoller = nullptr;  // reader only
  // Reader only: the frame being handed out byte by byte.
  zmq_msg_t frame;
  bool hasFrame = false;
  uint64_t position = 0;
  uint64_t frameSize = 0;
  // The broker sets this as its last act. Its "finished" signal travels
  // through libzmq, whose own synchronisation the thread sanitizer is told
  // to ignore; the deleter reads this after the broker ended, so that the
  // order of the broker's last reads before the record is freed is visible
  // to it too.
  std::atomic<bool> brokerFinished{false};
};

ClientStream* sRecord(void* reference) {
  auto* s = static_cast<ClientStream*>(reference);
  return (s != nullptr && s->server != nullptr) ? s : nullptr;
}

// Sends a message without waiting, trying `tries` times 1 ms apart while
// the socket refuses it for now. The message is consumed either way.
bool sSend(zmq_msg_t* msg, zsock_t* socket, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (zmq_msg_send(msg, zsock_resolve(socket), ZMQ_DONTWAIT) >= 0) return true;
    int error = zmq_errno();
    if (error != EAGAIN && error != EINTR) break;
    if (i + 1 < tries) aTime_MSSleep(1);
  }
  zmq_msg_close(msg);
  return false;
}

// Moves the frames waiting on `from` to `to`, up to a burst.
void sForward(zsock_t* from, zsock_t* to, int tries, const char* what) {
  for (int n = 0; n < kBrokerBurst; ++n) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, zsock_resolve(from), ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&msg);
      return;
    }
    size_t size = zmq_msg_size(&msg);
    if (!sSend(&msg, to, tries))
      aTRACE(aDEBUG_ZMQCLIENT, "zmq client: %s frame of %zu bytes dropped\n", what, size);
  }
}

// CZMQ's handler has turned a SIGINT (or SIGTERM) into a flag that nothing
// in this process may ever look at. The interrupt is passed on with the
// handler out of the way, so that SIGINT's own disposition (normally: end
// the process) applies; then CZMQ's handler is put back.
void sPassOnInterrupt() {
  static std::mutex passing;
  std::lock_guard<std::mutex> lock(passing);
  if (!zsys_interrupted) return;  // another broker has passed it on
  aTRACE(aDEBUG_ZMQCLIENT, "zmq client: passing an interrupt on\n");
  struct sigaction czmqInt {}, czmqTerm {}, now {};
  sigaction(SIGINT, nullptr, &czmqInt);
  sigaction(SIGTERM, nullptr, &czmqTerm);
  zsys_handler_reset();
  sigaction(SIGINT, nullptr, &now);
  if (now.sa_handler == czmqInt.sa_handler) {
    // The reset left CZMQ's handler in place (it restores only a handler
    // it saw when it installed its own): the default action it is.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGINT, &byDefault, nullptr);
  }
  kill(getpid(), SIGINT);
  // Still running: the process's own SIGINT handling kept it alive, and the
  // interrupt has been dealt with.
  zsys_interrupted = 0;
  sigaction(SIGINT, &czmqInt, nullptr);
  sigaction(SIGTERM, &czmqTerm, nullptr);
}

// The broker: the only thread that touches the server connection. Polled
// with zmq_poll rather than a CZMQ poller, which answers one socket per
// wake-up in a fixed order: here every ready side is served on each round.
void sBroker(zsock_t* pipe, void* args) {
  auto* s = static_cast<ClientStream*>(args);
  zmq_pollitem_t items[3] = {
      {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(s->server), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(s->outgoingBroker), 0, ZMQ_POLLIN, 0},
  };
  zsock_signal(pipe, 0);
  while (true) {
    if (zsys_interrupted) sPassOnInterrupt();
    int n = zmq_poll(items, 3, aZMQCLIENT_BROKER_WAIT_MS);
    if (n < 0) {
      if (zmq_errno() == EINTR) continue;
      break;  // the context is being terminated
    }
    if (items[0].revents & ZMQ_POLLIN) {
      // The end signal (its content does not matter) is taken off the pipe.
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      while (zmq_msg_recv(&msg, zsock_resolve(pipe), ZMQ_DONTWAIT) >= 0 && zmq_msg_more(&msg)) {
      }
      zmq_msg_close(&msg);
      break;
    }
    if (items[1].revents & ZMQ_POLLIN)
      sForward(s->server, s->incomingBroker, aZMQCLIENT_SEND_RETRIES, "server");
    if (items[2].revents & ZMQ_POLLIN) sForward(s->outgoingBroker, s->server, 1, "outgoing");
  }
  aTRACE(aDEBUG_ZMQCLIENT, "zmq client: broker finished\n");
  s->brokerFinished.store(true, std::memory_order_release);
}

// A loop-back pair: `bound` on an ephemeral port, `connected` to it. The
// connecting side can send at once, the bound side only once the
// connection is up: so the connecting side sends an empty frame that the
// bound side waits for (bounded). Empty frames are never data.
aErr sMakePair(zsock_t** bound, zsock_t** connected, uint16_t* port) {
  *bound = zsock_new(ZMQ_DEALER);
  *connected = zsock_new(ZMQ_DEALER);
  if (*bound == nullptr || *connected == nullptr) return aErrMemory;
  int p = zsock_bind(*bound, "tcp://127.0.0.1:*");
  if (p <= 0 || p > 0xFFFF) return aErrConnection;
  *port = static_cast<uint16_t>(p);
  if (zsock_connect(*connected, "tcp://127.0.0.1:%d", p) != 0) return aErrConnection;
  zmq_msg_t hello;
  zmq_msg_init(&hello);
  if (!sSend(&hello, *connected, 1)) return aErrConnection;
  zmq_pollitem_t item = {zsock_resolve(*bound), 0, ZMQ_POLLIN, 0};
  uint64_t start = aTime_GetMSTicks();
  while (true) {
    uint64_t elapsed = aTime_GetMSTicks() - start;
    if (elapsed >= aZMQCLIENT_PAIR_WAIT_MS) return aErrConnection;
    int n = zmq_poll(&item, 1, static_cast<long>(aZMQCLIENT_PAIR_WAIT_MS - elapsed));
    if (n > 0) break;
    if (n < 0 && zmq_errno() != EINTR) return aErrConnection;
  }
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  int got = zmq_msg_recv(&msg, zsock_resolve(*bound), ZMQ_DONTWAIT);
  zmq_msg_close(&msg);
  return got == 0 ? aErrNone : aErrConnection;
}

// Releases whatever the record holds, in the order a delete uses.
void sRelease(ClientStream* s) {
  if (s->broker) {
    zactor_destroy(&s->broker);
    (void)s->brokerFinished.load(std::memory_order_acquire);
  }
  if (s->readerPoller) zpoller_destroy(&s->readerPoller);
  if (s->server) zsock_destroy(&s->server);
  if (s->incomingReader) zsock_destroy(&s->incomingReader);
  if (s->outgoingWriter) zsock_destroy(&s->outgoingWriter);
  if (s->incomingBroker) zsock_destroy(&s->incomingBroker);
  if (s->outgoingBroker) zsock_destroy(&s->outgoingBroker);
  if (s->hasFrame) zmq_msg_close(&s->frame);
  s->hasFrame = false;
  delete s;
}

aErr sClientGet(uint8_t* byte, void* reference) {
  ClientStream* s = sRecord(reference);
  if (s == nullptr || byte == nullptr) return aErrParam;
  if (!s->hasFrame) {
    void* ready = zpoller_wait(s->readerPoller, aZMQCLIENT_GET_WAIT_MS);
    if (ready == nullptr) return aErrNotReady;
    if (ready != s->incomingReader) return aErrUnknown;
    zmq_msg_init(&s->frame);
    if (zmq_msg_recv(&s->frame, zsock_resolve(s->incomingReader), ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&s->frame);
      return zmq_errno() == EAGAIN ? aErrNotReady : aErrIO;
    }
    s->frameSize = zmq_msg_size(&s->frame);
    if (s->frameSize == 0) {
      zmq_msg_close(&s->frame);
      return aErrNotReady;
    }
    s->hasFrame = true;
    s->position = 0;
  }
  *byte = static_cast<const uint8_t*>(zmq_msg_data(&s->frame))[s->position++];
  if (s->position >= s->frameSize) {
    zmq_msg_close(&s->frame);
    s->hasFrame = false;
  }
  return aErrNone;
}

aErr sClientPut(const uint8_t*, void*) { return aErrUnimplemented; }

aErr sClientWrite(const uint8_t* bytes, uint64_t count, void* reference) {
  ClientStream* s = sRecord(reference);
  if (s == nullptr || (bytes == nullptr && count > 0)) return aErrParam;
  // A frame that cannot be made or sent is dropped: the request's answer
  // never comes and the caller's await times out.
  zmq_msg_t msg;
  if (zmq_msg_init_size(&msg, count) != 0) {
    aTRACE(aDEBUG_ZMQCLIENT, "zmq client: no frame for %llu bytes\n", static_cast<unsigned long long>(count));
    return aErrNone;
  }
  if (count) memcpy(zmq_msg_data(&msg), bytes, count);
  if (!sSend(&msg, s->outgoingWriter, aZMQCLIENT_SEND_RETRIES))
    aTRACE(aDEBUG_ZMQCLIENT, "zmq client: frame of %llu bytes dropped\n", static_cast<unsigned long long>(count));
  return aErrNone;
}

aErr sClientDelete(void* reference) {
  ClientStream* s = sRecord(reference);
  if (s == nullptr) return aErrIO;
  sRelease(s);
  return aErrNone;
}

aErr sCreate(ClientStream* s, uint32_t address, uint16_t port) {
  aErr err = sMakePair(&s->outgoingWriter, &s->outgoingBroker, &s->outgoingPort);
  if (err != aErrNone) return err;
  err = sMakePair(&s->incomingReader, &s->incomingBroker, &s->incomingPort);
  if (err != aErrNone) return err;

  s->server = zsock_new(ZMQ_DEALER);
  if (s->server == nullptr) return aErrMemory;
  zsock_set_heartbeat_ivl(s->server, kServerHeartbeatMs);
  zsock_set_heartbeat_timeout(s->server, kServerHeartbeatTimeoutMs);
  char dotted[INET_ADDRSTRLEN] = {0};
  struct in_addr in {};
  in.s_addr = address;
  if (inet_ntop(AF_INET, &in, dotted, sizeof dotted) == nullptr) return aErrConnection;
  // ZeroMQ connects in the background: a server not there yet is no failure.
  if (zsock_connect(s->server, "tcp://%s:%u", dotted, static_cast<unsigned>(port)) != 0)
    return aErrConnection;

  s->readerPoller = zpoller_new(s->incomingReader, nullptr);
  if (s->readerPoller == nullptr) return aErrMemory;
  // An interrupt is the broker's to handle; the reader just keeps waiting.
  zpoller_set_nonstop(s->readerPoller, true);

  s->broker = zactor_new(sBroker, s);
  if (s->broker == nullptr) return aErrResource;
  aTRACE(aDEBUG_ZMQCLIENT, "zmq client: to %s:%u, pairs on ports %u and %u\n", dotted, static_cast<unsigned>(port),
         static_cast<unsigned>(s->outgoingPort), static_cast<unsigned>(s->incomingPort));
  return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  // CZMQ's process-wide set-up is made once, before any socket, so that two
  // first streams made side by side do not both make it.
  static std::once_flag czmqReady;
  std::call_once(czmqReady, [] { zsys_init(); });
  auto* s = new (std::nothrow) ClientStream;
  if (s == nullptr) return aErrMemory;
  aErr err = sCreate(s, address, port);
  aStreamRef created = nullptr;
  if (err == aErrNone) {
    created = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, s);
    if (created == nullptr) err = aErrResource;
  }
  if (err != aErrNone) {
    aTRACE(aDEBUG_ZMQCLIENT, "zmq client: not made: %s\n", aError_GetErrorText(err));
    sRelease(s);
    return err;
  }
  *stream = created;
  return aErrNone;
}
