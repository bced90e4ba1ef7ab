// link-server: shares one module among processes. It opens the module's link
// over a serial line (a real port, or the pseudo-terminal of tessarion-sim)
// and serves it to ZeroMQ clients until it is told to stop (SIGINT, SIGTERM).
#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "common/aDebugging.h"
#include "common/aLink.h"
#include "common/discover.h"

int main(int argc, char** argv) {
  CLI::App app{"Serves one module to ZeroMQ clients (link server)"};
  std::string serialText, pty, interfaceText = "127.0.0.1";
  uint32_t baud = 115200;
  bool network = false;
  app.add_option("--serial", serialText, "serial number of the module, 8 hexadecimal digits")->required();
  app.add_option("--pty", pty, "serial device of the module (tessarion-sim prints its pseudo-terminal)")->required();
  app.add_option("--baud", baud, "baud rate of the serial line");
  app.add_option("--interface", interfaceText, "IPv4 address to serve on (with --network)");
  app.add_flag("--network", network,
               "serve on --interface and answer discovery beacons there, instead of this host only");
  CLI11_PARSE(app, argc, argv);
  aDebugging_ReadEnvironment("link-server");

  uint32_t serial = 0;
  if (serialText.size() != 8 || std::sscanf(serialText.c_str(), "%8X", &serial) != 1) {
    std::fprintf(stderr, "link-server: --serial takes 8 hexadecimal digits\n");
    return 2;
  }
  in_addr iface{};
  if (inet_pton(AF_INET, interfaceText.c_str(), &iface) != 1) {
    std::fprintf(stderr, "link-server: --interface takes an IPv4 address\n");
    return 2;
  }

  // Every thread made from here on inherits the blocked signals, so that
  // the main thread alone takes them, in sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  uint32_t module = aLink_CreateSerial(serial, pty.c_str(), baud);
  if (!module || aLink_Sync(module) != aErrNone) {
    std::fprintf(stderr, "link-server: no module %08X on %s\n", serial, pty.c_str());
    if (module) aLink_Destroy(&module);
    return 1;
  }
  uint16_t port = 0;
  uint32_t served = iface.s_addr;
  uint32_t client = aLink_CreateServer(serial, &port, &served, !network);
  if (!client) {
    std::fprintf(stderr, "link-server: module %08X could not be served\n", serial);
    aLink_Destroy(&module);
    return 1;
  }
  char text[32] = "?";
  aDiscovery_ConvertIPv4Interface(served, text, sizeof text);
  std::printf("serving module %08X on %s port %u\n", serial, text, port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::printf("stopping\n");
  std::fflush(stdout);
  // The server goes with the last holder of the module's link.
  aLink_Destroy(&client);
  aLink_Destroy(&module);
  return 0;
}
