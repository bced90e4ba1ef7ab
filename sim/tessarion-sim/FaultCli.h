#pragma once
// The module's fault flags, defined once for every program that runs the
// module (tessarion-sim, usb-sim); see README.md, "Faults".
#include "Session.h"

namespace CLI {
class App;
}

namespace tsim {

void addFaultOptions(CLI::App& app, Faults& faults);

}  // namespace tsim
