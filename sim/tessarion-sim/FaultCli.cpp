/*
 * Registers the fault switches on a CLI11 app, binding each one directly to a field of the given
 * Faults so that parsing fills it in; numeric options reject out-of-range values at parse time.
 */
#include "FaultCli.h"

#include <CLI/CLI.hpp>

namespace tsim {

void addFaultOptions(CLI::App& app, Faults& faults) {
  app.add_flag("--silent", faults.silent, "Fault: answer nothing");
  // For example, --slow-ms 70000 is refused by the range check before any field is set.
  app.add_option("--slow-ms", faults.slowMs, "Fault: delay every answer")->check(CLI::Range(0, 60000));
  app.add_option("--garbage-every", faults.garbageEvery, "Fault: garbage bytes before every Nth answer")
      ->check(CLI::Range(0, 1000000));
  app.add_flag("--odd-address", faults.oddAddress, "Fault: answer synchronisation with an odd address byte");
  app.add_flag("--sync-mismatch", faults.syncMismatch, "Fault: answer synchronisation from alternating addresses");
  app.add_option("--drop-after", faults.dropAfter,
                 "Fault: drop the connection after N packets (on USB: pull the cable)")
      ->check(CLI::Range(0, 1000000));
}

}  // namespace tsim
