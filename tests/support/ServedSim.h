#pragma once
// The module behind a link server in tests: tessarion-sim over TCP, the link
// to it, and a local-only server for that link (so a test using it runs in a
// private network namespace: the server claims a loopback multicast slot).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/aLink.h"
#include "common/aServer_ZeroMQ.h"
#include "support/TessarionSim.h"

namespace tstest {

struct SimServed {
  std::unique_ptr<TessarionSim> sim;
  uint32_t link = 0;
  aServerRef server = nullptr;
  uint16_t port = 0;

  explicit SimServed(std::vector<std::string> args = {}) {
    SimOptions o;
    o.args = std::move(args);
    sim = std::make_unique<TessarionSim>(o);
    EXPECT_TRUE(sim->ready()) << sim->out();
    link = aLink_CreateTCPIP(TessarionSim::loopback(), sim->tcpPort());
    EXPECT_NE(link, 0u);
    EXPECT_EQ(aLink_Sync(link), aErrNone);
    server = aServer_Create(link, 0, true);
    EXPECT_EQ(aServer_Start(server), aErrNone);
    EXPECT_EQ(aServer_GetPort(server, &port), aErrNone);
  }
  ~SimServed() {
    aServer_Destroy(&server);
    aLink_Destroy(&link);
  }
  SimServed(const SimServed&) = delete;
  SimServed& operator=(const SimServed&) = delete;
};

}  // namespace tstest
