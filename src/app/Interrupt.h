#pragma once
// SIGINT (Ctrl-C) and SIGTERM while an update runs: caught, so that the
// update stops at its next step, releases the module's link as on any other
// failure and says where it left the module, instead of the process ending
// in the middle of a transfer with nothing said. The first signal only asks;
// a second one ends the process at once, as without the catcher.
class InterruptCatcher {
 public:
  // Catches both signals until destroyed (the dispositions found are put back).
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
};

// True once SIGINT or SIGTERM came while a catcher lived. Safe from any thread.
bool Interrupt_Requested();
// The signal that asked (SIGINT or SIGTERM); 0 while none did.
int Interrupt_Signal();
