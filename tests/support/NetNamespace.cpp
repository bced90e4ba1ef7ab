#include "support/NetNamespace.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/Process.h"

namespace tstest {

namespace {

constexpr const char* MARKER = "TS_TEST_NETNS";

std::string ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// Runs `ip ARGS...`; "" on success, otherwise what it said.
std::string ip(const std::vector<std::string>& args) {
  std::string tool = ipTool();
  if (tool.empty()) return "no ip tool (iproute2) installed";
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.timeout = std::chrono::milliseconds(10000);
  RunResult r = run(argv, opts);
  if (r.status == 0) return "";
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return cmd + "failed (" + std::to_string(r.status) + "): " + r.err;
}

}  // namespace

NetNamespace::NetNamespace() {
  static std::atomic<int> counter{0};
  name_ = "tstest" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  if (geteuid() != 0) {
    error_ = "creating a private network namespace needs root";
    return;
  }
  error_ = ip({"netns", "add", name_});
  if (!error_.empty()) return;
  created_ = true;
  const std::vector<std::vector<std::string>> steps = {
      {"-n", name_, "link", "set", "lo", "up"},
      {"-n", name_, "link", "add", VETH_A_NAME, "type", "veth", "peer", "name", VETH_B_NAME},
      {"-n", name_, "addr", "add", std::string(VETH_A) + "/24", "dev", VETH_A_NAME},
      {"-n", name_, "addr", "add", std::string(VETH_B) + "/24", "dev", VETH_B_NAME},
      {"-n", name_, "link", "set", VETH_A_NAME, "up"},
      {"-n", name_, "link", "set", VETH_B_NAME, "up"},
      {"-n", name_, "route", "add", "224.0.0.0/4", "dev", VETH_A_NAME},
      // Both veth ends are this host's, so a datagram sent out of one end
      // arrives at the other with a local source address, which the kernel
      // drops unless local sources are accepted (in this namespace only).
      {"netns", "exec", name_, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/all/accept_local"},
  };
  for (const auto& step : steps) {
    error_ = ip(step);
    if (!error_.empty()) return;
  }
  ok_ = true;
}

NetNamespace::~NetNamespace() {
  // Deleting the namespace also removes the veth pair inside it.
  if (created_) ip({"netns", "delete", name_});
}

uint32_t ipv4Address(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

bool insideNetNamespace() { return std::getenv(MARKER) != nullptr; }

std::string currentNetNamespace() {
  const char* name = std::getenv(MARKER);
  return name ? name : "";
}

NetNamespaceOutcome runCurrentTestInNetNamespace() {
  NetNamespaceOutcome outcome;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    outcome.message = "not inside a running test";
    return outcome;
  }
  NetNamespace ns;
  if (!ns.ok()) {
    outcome.skipped = true;
    outcome.message = "no private network namespace: " + ns.error();
    return outcome;
  }
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    outcome.message = "cannot find the test binary: " + ec.message();
    return outcome;
  }
  const std::string full = std::string(info->test_suite_name()) + "." + info->name();
  RunOptions opts;
  opts.env = {std::string(MARKER) + "=" + ns.name()};
  opts.timeout = std::chrono::milliseconds(120000);
  RunResult r = run({ipTool(), "netns", "exec", ns.name(), self, "--gtest_filter=" + full, "--gtest_color=no"},
                    opts);
  // The child must have run exactly this test and passed it; a filter that
  // matched nothing would also exit 0.
  outcome.passed = r.status == 0 && !r.timedOut && r.out.find("[  PASSED  ] 1 test.") != std::string::npos;
  if (!outcome.passed)
    outcome.message = "inside namespace " + ns.name() + (r.timedOut ? " (timed out)" : "") + ", status " +
                      std::to_string(r.status) + ":\n" + r.out + r.err;
  return outcome;
}

}  // namespace tstest
