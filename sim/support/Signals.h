#pragma once
// Signals in the simulators: SIGINT and SIGTERM end one cleanly (its state
// written, its links removed), SIGPIPE never ends one. The signals are
// blocked and taken where the simulator waits (a signalfd, sigwait, or
// ppoll with the mask it had), so that none arrives between a check and a
// wait.
#include <signal.h>

#include <initializer_list>

namespace simsupport {

// Blocks SIGINT, SIGTERM and `more`, ignores SIGPIPE, and returns the set
// blocked.
sigset_t blockSignals(std::initializer_list<int> more = {});
// Installs `handler` for every signal of the set (for a wait in ppoll).
void handleSignals(const sigset_t& set, void (*handler)(int));
// In a child between fork and exec: nothing blocked and SIGPIPE at its
// default, as a program expects to start.
void resetSignalsForExec();

}  // namespace simsupport
