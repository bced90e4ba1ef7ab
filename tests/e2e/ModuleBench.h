#pragma once
// What the end-to-end tests of file checks, faults and concurrency share: a
// store folder, simulated modules on the private network namespace's second
// veth address (found by the multicast module query), the test firmware made
// for them, and the updater run against both.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestFirmware.h"
#include "common/aDefs.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/TessarionSim.h"
#include "support/TextLines.h"
#include "support/WaitUntil.h"

namespace e2etest {

using namespace std::chrono_literals;

constexpr uint32_t BENCH_MODEL = 19;
// A server address where nothing listens: the runs that need none.
inline const std::string NO_SERVER = "http://127.0.0.1:9/cgi/u";

class ModuleBench : public testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() + "/home";
    std::filesystem::create_directories(home);
  }

  // A module with serial `sn` running build 1200, on the namespace's
  // network; its state file is state(sn).
  std::unique_ptr<tstest::TessarionSim> startModule(const std::string& sn,
                                                    const std::vector<std::string>& extra = {}) const {
    tstest::SimOptions o = tstest::announcingOptions(
        tstest::NetNamespace::VETH_B, {"--serial", sn, "--model", std::to_string(BENCH_MODEL), "--build", "1200",
                                       "--version", "2.1.0", "--restart-ms", "300", "--state-file", state(sn)});
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<tstest::TessarionSim>(o);
    EXPECT_TRUE(sim->ready()) << sim->out();
    return sim;
  }

  std::string state(const std::string& sn) const { return tmp.file("state-" + sn); }

  // The test firmware (build 1300 made for `sn`) at `path`, `extra` birdtool
  // arguments after its own.
  std::string makeFirmware(const std::string& path, const std::string& sn,
                           const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = testFirmwareArgs(sn, 1300, aDefs_GetModelName(BENCH_MODEL));
    args.insert(args.end(), extra.begin(), extra.end());
    return tstest::makeBird(path, args);
  }

  // The module `sn` runs build 1300 and its flash holds the firmware blocks
  // of `file` exactly.
  void expectFlashed(const std::string& sn, const std::string& file) const {
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
          const std::string text = tstest::readFile(state(sn));
          return tstest::stateValue(text, "build") == "1300" && tstest::stateValue(text, "running") == "firmware";
        },
        10s, 20ms))
        << tstest::readFile(state(sn)).substr(0, 200);
    const std::map<uint32_t, std::string> flash = tstest::flashOf(tstest::readFile(state(sn)));
    const std::map<uint32_t, std::string> expected = {
        {0x0, tstest::hexText(blockImage(file, 2, tmp.file("b2-" + sn)))},
        {0x8000, tstest::hexText(blockImage(file, 3, tmp.file("b3-" + sn)))}};
    EXPECT_TRUE(flash == expected) << "module " << sn << ": " << flash.size() << " flash ranges";
  }

  tstest::RunOptions options() const {
    tstest::RunOptions opts;
    opts.env = {"HOME=" + home};
    opts.cwd = tmp.path();
    opts.timeout = 120s;
    return opts;
  }

  std::vector<std::string> argv(std::vector<std::string> args, const std::string& url = NO_SERVER) const {
    std::vector<std::string> a = {tstest::binPath("updater")};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), {"-i", home, "-u", url});
    return a;
  }

  tstest::RunResult updater(std::vector<std::string> args, const std::string& url = NO_SERVER) const {
    return tstest::run(argv(std::move(args), url), options());
  }

  // The store folder of a device.
  std::string device(const std::string& sn) const { return home + "/updater/" + sn; }

  tstest::TempDir tmp;
  std::string home;
};

}  // namespace e2etest
