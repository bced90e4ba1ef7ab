/*
 * blockSignals masks the set, handleSignals installs its handler, and resetSignalsForExec undoes
 * the mask in a forked child.
 */
#include "support/Signals.h"

namespace simsupport {

sigset_t blockSignals(std::initializer_list<int> more) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (int sig : more) sigaddset(&set, sig);
  // Ignored, so writing to a closed line returns an error instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void handleSignals(const sigset_t& set, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&set, sig) == 1) sigaction(sig, &sa, nullptr);
}

void resetSignalsForExec() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace simsupport
