#pragma once
// One host's conversation with the module over one transport connection:
// packet assembly, synchronisation answers, heartbeats and their checks,
// route requests, and the faults that tests switch on.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "Module.h"
#include "Wire.h"

namespace tsim {

// Faults shared by every session; switched by flags or control commands.
struct Faults {
  bool silent = false;        // answer nothing, send no heartbeats
  int slowMs = 0;             // delay every byte the module sends
  int garbageEvery = 0;       // garbage bytes before every Nth answer
  bool oddAddress = false;    // sync answers carry an odd address byte
  bool syncMismatch = false;  // consecutive sync answers come from different addresses
  int dropAfter = 0;          // drop the connection after N received packets
};

// What a session needs from its transport.
class HostLink {
 public:
  virtual ~HostLink() = default;
  virtual void send(const std::vector<std::uint8_t>& bytes) = 0;
  // Breaks the connection (a reset on TCP).
  virtual void drop() = 0;
  virtual const char* kind() const = 0;
};

struct SessionStats {
  std::uint64_t packetsIn = 0;
  std::uint64_t packetsOut = 0;
  std::uint64_t syncQueries = 0;
  std::uint64_t heartbeatsSent = 0;
  std::uint64_t heartbeatsOk = 0;
  std::uint64_t heartbeatsBad = 0;
  std::uint64_t heartbeatsMissed = 0;
  std::uint64_t refusedBytes = 0;
  std::uint64_t samplesSent = 0;
};

class Session {
 public:
  Session(EventLoop& loop, Module& module, Faults& faults, HostLink& link, int heartbeatMs);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void connected();
  void disconnected();
  bool isConnected() const { return connected_; }
  void bytesIn(const std::uint8_t* bytes, std::size_t n);

  // Faults on demand.
  void sendGarbage(std::size_t n);
  void sendOddByte();

  void setHeartbeatMs(int ms);
  SessionStats stats() const;

  // Stream samples: starts or stops sending them as the module's stream
  // entity and its period say; sends n at once (back to back) when asked.
  void streamingChanged();
  void sendSamples(std::size_t n);

 private:
  // A packet from the host: handled now, or queued while the module is busy.
  void onPacket(const Packet& p);
  void handlePacket(const Packet& p);
  // The module works on a request for `ms` before its answers go out; what
  // the host sends meanwhile waits, and is handled in order afterwards.
  void busyFor(Module& target, std::vector<Packet> answers, int ms);
  void emit(const Packet& p);
  // After each request, once its answers are out: the restart of a LOAD or
  // REBOOT, replies the module held over a restart, and a drop it asked
  // for. True when the session's own module restarts.
  bool afterRequest(Module& target);
  void sendRaw(const std::vector<std::uint8_t>& bytes);
  void scheduleHeartbeat();
  void heartbeat();
  void cancelTimers();
  void cancelHeartbeat();
  void scheduleSample();

  EventLoop& loop_;
  Module& module_;
  Faults& faults_;
  HostLink& link_;
  int heartbeatMs_;

  bool connected_ = false;
  // Bumped on every connect and disconnect, so that delayed output of an
  // earlier connection is never sent on a later one.
  std::uint64_t generation_ = 0;
  PacketReader reader_;
  SessionStats stats_;
  std::uint64_t answers_ = 0;
  std::uint64_t syncAnswers_ = 0;
  bool hostActive_ = false;  // heartbeats start once the host has spoken
  bool heartbeatOutstanding_ = false;
  std::uint8_t heartbeatValue_ = 0;
  std::uint8_t heartbeatNext_ = 1;
  EventLoop::TimerId heartbeatTimer_ = 0;
  EventLoop::TimerId sampleTimer_ = 0;
  bool dropPending_ = false;
  // The module is busy (across connections: a host that comes back waits
  // too); the packets of the connected host wait here meanwhile.
  bool busy_ = false;
  EventLoop::TimerId busyTimer_ = 0;
  std::deque<Packet> waiting_;
};

}  // namespace tsim
