#pragma once
// The one readiness line every simulator prints on standard output, once,
// flushed, after everything it offers is listening:
//   ready PROGRAM KEY=VALUE...
// Each KEY names what is offered (tcp, pty, control, url, ...) and VALUE
// where (HOST:PORT, a path, a port, an address). Whoever starts a simulator
// waits for this line and reads the endpoints from it.
#include <string>
#include <utility>
#include <vector>

namespace simsupport {

using Endpoints = std::vector<std::pair<std::string, std::string>>;

// The line without its line end.
std::string readyLine(const std::string& program, const Endpoints& where);
// Prints the line to standard output and flushes it.
void announceReady(const std::string& program, const Endpoints& where);

}  // namespace simsupport
