// A module connected and disconnected a hundred times through the Module
// API (tessarion-sim over loopback TCP, a query on every link): the process
// ends with as many open descriptors and threads as it started with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "module/Module.h"
#include "support/TessarionSim.h"
#include "support/WaitUntil.h"

using namespace Corvanex::Tessarion;
using namespace std::chrono_literals;

namespace {

size_t entriesOf(const char* folder) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++n;
  }
  return n;
}

size_t openDescriptors() { return entriesOf("/proc/self/fd"); }
size_t threads() { return entriesOf("/proc/self/task"); }

}  // namespace

TEST(ModuleCycles, HundredConnectsLeaveDescriptorsAndThreadsAsTheyWere) {
  tstest::SimOptions options;
  options.args = {"--serial", "C0FFEE", "--build", "4242", "--heartbeat-ms", "0"};
  tstest::TessarionSim sim(options);
  ASSERT_TRUE(sim.ready()) << sim.out();
  linkSpec spec{};
  spec.type = TCPIP;
  spec.ipAddress = tstest::TessarionSim::loopback();
  spec.port = sim.tcpPort();

  Module module(2, 0);
  QuonetConfig config;
  config.enabled = 0;
  config.fallback = 0;
  ASSERT_EQ(module.setConfig(config), aErrNone);
  // A first thread, joined: what a process starts once with its first
  // thread (the thread sanitizer's own background thread) is then counted
  // at the start too.
  std::thread([] {}).join();
  const size_t descriptors = openDescriptors(), threadCount = threads();

  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), aErrNone);
    ASSERT_EQ(build, 4242u);
    ASSERT_EQ(module.disconnect(), aErrNone);
  }

  // Whatever a link leaves to finish after its disconnect has a bound.
  EXPECT_TRUE(tstest::WaitUntil([&] { return threads() == threadCount; }, 5s, 10ms))
      << threads() << " threads, " << threadCount << " at the start";
  EXPECT_TRUE(tstest::WaitUntil([&] { return openDescriptors() == descriptors; }, 5s, 10ms))
      << openDescriptors() << " descriptors, " << descriptors << " at the start";
  EXPECT_TRUE(sim.waitForCount("disconnected tcp", 100, 5s)) << sim.out();
  EXPECT_EQ(sim.count("connected tcp"), 100u);
}
