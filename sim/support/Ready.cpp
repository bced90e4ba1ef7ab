/*
 * Builds the readiness line by appending each endpoint as " KEY=VALUE" in the given order, then
 * prints it with a line end and flushes it.
 */
#include "support/Ready.h"

#include <cstdio>

namespace simsupport {

std::string readyLine(const std::string& program, const Endpoints& where) {
  std::string line = "ready " + program;
  for (const auto& [key, value] : where) line += " " + key + "=" + value;
  return line;
}

void announceReady(const std::string& program, const Endpoints& where) {
  std::fputs((readyLine(program, where) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace simsupport
