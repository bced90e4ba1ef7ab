#include "app/Interrupt.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

struct sigaction gSavedInt, gSavedTerm;

void _on_signal(int signal) { gSignal.store(signal); }

}  // namespace

InterruptCatcher::InterruptCatcher() {
  struct sigaction action {};
  action.sa_handler = _on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: the handler goes after the first signal, so a second one
  // has the default effect (the process ends).
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, &gSavedInt);
  sigaction(SIGTERM, &action, &gSavedTerm);
}

InterruptCatcher::~InterruptCatcher() {
  sigaction(SIGINT, &gSavedInt, nullptr);
  sigaction(SIGTERM, &gSavedTerm, nullptr);
}

bool Interrupt_Requested() { return gSignal.load() != 0; }

int Interrupt_Signal() { return gSignal.load(); }
