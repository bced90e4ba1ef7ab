#pragma once
// Private network namespaces for tests that send multicast, broadcast or UDP
// to anything but a loopback unicast address: such traffic must never leave
// this machine, so those tests run inside a namespace of their own.
//
// The namespace has its loopback up and a veth pair whose two ends both stay
// inside it, holding VETH_A and VETH_B (10.x test addresses, one /24), with
// the multicast route 224.0.0.0/4 on the first end, and local source
// addresses accepted (a datagram from one end to the other has one). It is
// deleted when the
// object goes, whatever the outcome of the test.
//
// A networked test starts with TS_IN_PRIVATE_NETNS(): in the test process
// that makes a namespace, runs the same test again inside it (re-executing
// the test binary under `ip netns exec` with a marker in the environment),
// reports the child's result and deletes the namespace; in the child the
// macro does nothing and the body runs. Without root the test is skipped.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tstest {

class NetNamespace {
 public:
  static constexpr const char* VETH_A = "10.77.0.1";
  static constexpr const char* VETH_B = "10.77.0.2";
  static constexpr const char* VETH_A_NAME = "tsveth0";
  static constexpr const char* VETH_B_NAME = "tsveth1";

  NetNamespace();  // creates it; see ok() and error()
  ~NetNamespace();  // deletes it
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string error_;
  bool created_ = false;
  bool ok_ = false;
};

// An IPv4 address text in network byte order, as the discovery and multicast
// calls take it; a test failure (and 0) when the text is not one.
uint32_t ipv4Address(const char* text);

// True in the child that runs a test inside its namespace.
bool insideNetNamespace();
// The namespace's name in that child ("" elsewhere).
std::string currentNetNamespace();

struct NetNamespaceOutcome {
  bool skipped = false;  // no namespace could be made (message says why)
  bool passed = false;
  std::string message;  // the child's output when it failed
};

// Runs the current test again inside a fresh namespace and deletes it.
NetNamespaceOutcome runCurrentTestInNetNamespace();

}  // namespace tstest

#define TS_IN_PRIVATE_NETNS()                                                         \
  do {                                                                                \
    if (!::tstest::insideNetNamespace()) {                                            \
      ::tstest::NetNamespaceOutcome tsOutcome = ::tstest::runCurrentTestInNetNamespace(); \
      if (tsOutcome.skipped) GTEST_SKIP() << tsOutcome.message;                      \
      ASSERT_TRUE(tsOutcome.passed) << tsOutcome.message;                            \
      return;                                                                         \
    }                                                                                 \
  } while (0)
