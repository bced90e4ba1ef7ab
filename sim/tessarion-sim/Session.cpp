/*
 * Drives one host connection: transport bytes become packets in the reader and are handled as sync
 * queries, route requests, heartbeat answers or module requests, and answers go back to the
 * HostLink through emit and sendRaw. connected and disconnected bracket each connection and bump a
 * generation counter that every delayed callback checks, so heartbeat, sample, slow-output and
 * drop timers never reach a later connection. When the loader reports busy time, busyFor holds the
 * answers and later packets wait in waiting_ until its timer fires.
 */
#include "Session.h"

#include "EventLog.h"

namespace tsim {

Session::Session(EventLoop& loop, Module& module, Faults& faults, HostLink& link, int heartbeatMs)
    : loop_(loop), module_(module), faults_(faults), link_(link), heartbeatMs_(heartbeatMs) {}

Session::~Session() {
  cancelTimers();
  // cancelTimers leaves the busy timer alone, so a busy period outlives a disconnect; only
  // destruction cancels it.
  if (busyTimer_) loop_.cancel(busyTimer_);
}

void Session::cancelHeartbeat() {
  if (heartbeatTimer_) loop_.cancel(heartbeatTimer_);
  heartbeatTimer_ = 0;
}

void Session::cancelTimers() {
  cancelHeartbeat();
  if (sampleTimer_) loop_.cancel(sampleTimer_);
  sampleTimer_ = 0;
}

void Session::connected() {
  // Only per-connection state is reset; heartbeatNext_ and every statistic except packetsIn carry
  // over to the next connection.
  ++generation_;
  connected_ = true;
  reader_.reset();
  hostActive_ = false;
  heartbeatOutstanding_ = false;
  dropPending_ = false;
  syncAnswers_ = 0;
  answers_ = 0;
  stats_.packetsIn = 0;
  event("connected %s", link_.kind());
}

void Session::disconnected() {
  if (!connected_) return;
  ++generation_;
  connected_ = false;
  cancelTimers();
  waiting_.clear();
  if (module_.route()) {
    // A host that vanishes without releasing its route leaves it to us.
    event("route dropped");
    module_.setRoute(0);
  }
  if (module_.system().routeToMe()) {
    event("route-to-me dropped");
    module_.system().releaseRouteToMe();
  }
  if (module_.streams().enabled()) {
    // Nobody is left to take the samples.
    event("stream off");
    module_.streams().disable();
  }
  event("disconnected %s", link_.kind());
}

void Session::bytesIn(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t gen = generation_;
  // Stops at once when a handled packet disconnects, reconnects or schedules a drop, so the bytes
  // after it are discarded rather than handled on the wrong connection.
  for (std::size_t i = 0; i < n && connected_ && gen == generation_ && !dropPending_; ++i) {
    std::uint64_t before = reader_.refused();
    auto p = reader_.feed(bytes[i]);
    if (reader_.refused() != before) ++stats_.refusedBytes;
    if (p) onPacket(*p);
  }
}

void Session::onPacket(const Packet& p) {
  if (busy_) {
    waiting_.push_back(p);
    return;
  }
  handlePacket(p);
}

void Session::handlePacket(const Packet& p) {
  ++stats_.packetsIn;
  // The triggering packet counts and is not answered: with dropAfter 3, the third packet schedules
  // the drop.
  if (faults_.dropAfter > 0 && stats_.packetsIn >= std::uint64_t(faults_.dropAfter)) {
    event("drop after %llu packets", static_cast<unsigned long long>(stats_.packetsIn));
    dropPending_ = true;
    std::uint64_t gen = generation_;
    // Not from inside the read handler: the transport closes its socket.
    loop_.after(std::chrono::milliseconds(0), [this, gen] {
      if (gen == generation_) link_.drop();
    });
    return;
  }

  if (p.address == kAddrSync) {
    if (!p.data.empty()) {
      event("sync malformed");
      return;
    }
    ++stats_.syncQueries;
    event("sync query");
    std::uint8_t addr = module_.address();
    // With syncMismatch, every second answer comes from address plus two: address 0x10 answers
    // 0x10, 0x12, 0x10, 0x12.
    if (faults_.syncMismatch && (syncAnswers_ & 1)) addr = std::uint8_t(addr + 2);
    if (faults_.oddAddress) addr |= 1;
    ++syncAnswers_;
    emit(Packet{addr, {}});
    if (!hostActive_) {
      hostActive_ = true;
      scheduleHeartbeat();
    }
    afterRequest(module_);
    return;
  }
  if (p.address == kAddrRoute) {
    // A route request carries exactly one byte, 0 or 1; anything else is ignored.
    if (p.data.size() != 1 || p.data[0] > 1) {
      event("route malformed %s", p.describe().c_str());
      return;
    }
    module_.setRoute(p.data[0]);
    event("route %u", p.data[0]);
    return;
  }
  // The module, or one behind it on its bus: those answer from their own
  // address over this same connection.
  Module* target = module_.reach(p.address);
  if (!target) {
    event("ignored %s", p.describe().c_str());
    return;
  }
  if (!hostActive_) {
    hostActive_ = true;
    scheduleHeartbeat();
  }
  // Only packets for this module itself are checked as heartbeat answers; the same bytes sent to a
  // routed module go to that module.
  if (target == &module_ && p.data.size() == 2 && p.data[0] == 0x00) {
    // A heartbeat answer: the value we sent plus two.
    if (heartbeatOutstanding_ && p.data[1] == std::uint8_t(heartbeatValue_ + 2)) {
      ++stats_.heartbeatsOk;
      event("heartbeat answer ok %u", heartbeatValue_);
    } else {
      ++stats_.heartbeatsBad;
      event("heartbeat answer bad %u", p.data[1]);
    }
    heartbeatOutstanding_ = false;
    return;
  }
  std::vector<Packet> answers;
  target->handle(p, answers);
  // The busy time is taken from the loader, so it applies to this request only.
  if (const int ms = target->loader().takeBusyMs(); ms > 0) {
    busyFor(*target, std::move(answers), ms);
    return;
  }
  for (const Packet& a : answers) emit(a);
  streamingChanged();
  afterRequest(*target);
}

void Session::busyFor(Module& target, std::vector<Packet> answers, int ms) {
  busy_ = true;
  const std::uint64_t gen = generation_;
  // target is captured by reference and must stay alive until the timer fires.
  busyTimer_ = loop_.after(std::chrono::milliseconds(ms), [this, &target, answers = std::move(answers), gen] {
    busyTimer_ = 0;
    // Answers to a host that has gone are lost; the work was done all the same.
    if (gen == generation_)
      for (const Packet& a : answers) emit(a);
    streamingChanged();
    // Runs before busy_ clears, so a restart and its held answers come out before any waiting
    // packet is handled.
    const bool restarting = afterRequest(target);
    busy_ = false;
    // A module that restarts hears nothing of what waited.
    if (restarting) waiting_.clear();
    // A waiting packet can make the module busy again; the loop then stops and the rest stay
    // queued for the next busy period.
    while (!busy_ && !waiting_.empty()) {
      const Packet next = waiting_.front();
      waiting_.pop_front();
      handlePacket(next);
    }
  });
}

bool Session::afterRequest(Module& target) {
  // The restart runs first, then the answers the loader held over it are sent.
  const bool restarting = target.loader().takeRestart();
  if (restarting) target.restart();
  for (const Packet& a : target.takeHeldAnswers()) emit(a);
  if (target.loader().takeDrop()) {
    dropPending_ = true;
    std::uint64_t gen = generation_;
    // Not from inside the read handler, and after answers that slow replies
    // still hold back.
    loop_.after(std::chrono::milliseconds(faults_.slowMs), [this, gen] {
      if (gen == generation_) link_.drop();
    });
  }
  // A routed module that restarts leaves the queued packets of this connection in place.
  return restarting && &target == &module_;
}

void Session::emit(const Packet& p) {
  if (faults_.silent || !connected_) return;
  ++answers_;
  ++stats_.packetsOut;
  // The garbage goes out before every Nth answer: with garbageEvery 3, before the 3rd, 6th and so
  // on.
  if (faults_.garbageEvery > 0 && answers_ % std::uint64_t(faults_.garbageEvery) == 0) sendGarbage(3);
  sendRaw(p.wire());
}

void Session::sendRaw(const std::vector<std::uint8_t>& bytes) {
  if (!connected_) return;
  // With slowMs zero or below, bytes go out at once.
  if (faults_.slowMs <= 0) {
    link_.send(bytes);
    return;
  }
  std::uint64_t gen = generation_;
  loop_.after(std::chrono::milliseconds(faults_.slowMs), [this, gen, bytes] {
    if (gen == generation_ && connected_) link_.send(bytes);
  });
}

void Session::sendGarbage(std::size_t n) {
  // Starts with an odd byte, so that no receiver can take it for an address.
  static const std::uint8_t pattern[] = {0x03, 0xFF, 0x41, 0x1D, 0xE7, 0x00, 0x99};
  std::vector<std::uint8_t> g;
  // The pattern repeats: n of 9 gives its seven bytes and then 0x03, 0xFF.
  for (std::size_t i = 0; i < n; ++i) g.push_back(pattern[i % sizeof pattern]);
  event("garbage %zu", n);
  sendRaw(g);
}

void Session::sendOddByte() {
  event("odd byte");
  sendRaw({std::uint8_t(module_.address() | 1)});
}

void Session::setHeartbeatMs(int ms) {
  heartbeatMs_ = ms;
  cancelHeartbeat();
  // A period of zero or below leaves heartbeats stopped.
  if (connected_ && hostActive_) scheduleHeartbeat();
}

void Session::scheduleHeartbeat() {
  // The timer guard keeps a second chain of heartbeats from starting.
  if (heartbeatMs_ <= 0 || heartbeatTimer_) return;
  heartbeatTimer_ = loop_.after(std::chrono::milliseconds(heartbeatMs_), [this] {
    heartbeatTimer_ = 0;
    heartbeat();
    scheduleHeartbeat();
  });
}

void Session::heartbeat() {
  if (!connected_ || faults_.silent) return;
  // A heartbeat still unanswered when the next one is due counts as missed.
  if (heartbeatOutstanding_) {
    ++stats_.heartbeatsMissed;
    event("heartbeat missed %u", heartbeatValue_);
  }
  // heartbeatNext_ wraps from 255 to 0.
  heartbeatValue_ = heartbeatNext_++;
  heartbeatOutstanding_ = true;
  ++stats_.heartbeatsSent;
  event("heartbeat %u", heartbeatValue_);
  sendRaw(Packet{module_.address(), {0x00, heartbeatValue_}}.wire());
}

void Session::streamingChanged() {
  // Samples run only while connected, enabled and with a positive period; otherwise a pending
  // sample timer is cancelled.
  const bool on = connected_ && module_.streams().enabled() && module_.streams().periodMs() > 0;
  if (!on && sampleTimer_) {
    loop_.cancel(sampleTimer_);
    sampleTimer_ = 0;
  }
  if (on) scheduleSample();
}

void Session::scheduleSample() {
  if (sampleTimer_) return;
  sampleTimer_ = loop_.after(std::chrono::milliseconds(module_.streams().periodMs()), [this] {
    sampleTimer_ = 0;
    sendSamples(1);
    // Re-evaluated after each sample, so a disable or disconnect stops the chain.
    streamingChanged();
  });
}

void Session::sendSamples(std::size_t n) {
  // Sends nothing when silent, disconnected or disabled, and then samplesSent does not rise.
  if (!connected_ || faults_.silent || !module_.streams().enabled()) return;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::uint8_t> w = module_.sample().wire();
    bytes.insert(bytes.end(), w.begin(), w.end());
  }
  stats_.samplesSent += n;
  event("samples %zu to %u", n, module_.streams().samplesMade());
  sendRaw(bytes);
}

SessionStats Session::stats() const {
  SessionStats s = stats_;
  return s;
}

}  // namespace tsim
