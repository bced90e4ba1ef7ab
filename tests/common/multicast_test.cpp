// The multicast socket helper and the beacon interface guard. Everything that
// opens a multicast socket runs inside a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "common/aMulticast.h"
#include "common/zBeaconInterface.h"
#include "support/NetNamespace.h"

using namespace std::chrono_literals;

using tstest::ipv4Address;

namespace {

const uint32_t GROUP = ipv4Address("224.0.0.7");
const uint32_t LOOPBACK = ipv4Address("127.0.0.1");

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Multicast, DatagramSentIsReceivedAndAnIdleReceiveTimesOut) {
  TS_IN_PRIVATE_NETNS();
  // Interface 0 stands for 127.0.0.1 on both sides.
  for (uint32_t iface : {LOOPBACK, 0u}) {
    SCOPED_TRACE(iface);
    aMulticastRef rx = aMulticast_Create(iface, GROUP, 9850, aMULTICAST_RECEIVER);
    aMulticastRef tx = aMulticast_Create(iface, GROUP, 9850, aMULTICAST_SENDER);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);

    const char query[4] = {'\xBA', '\xDC', '\xCD', '\xAB'};
    ASSERT_EQ(aMulticast_Send(tx, query, sizeof query), 4);
    char got[128] = {};
    ASSERT_EQ(aMulticast_Receive(rx, got, sizeof got), 4);
    EXPECT_EQ(memcmp(got, query, 4), 0);

    // A datagram longer than the buffer gives what fits.
    std::string longer(200, 'x');
    ASSERT_EQ(aMulticast_Send(tx, longer.data(), longer.size()), 200);
    EXPECT_EQ(aMulticast_Receive(rx, got, 16), 16);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aMulticast_Receive(rx, got, sizeof got), aMULTICAST_ERROR);
    double waited = secondsSince(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);

    EXPECT_EQ(aMulticast_Destroy(&tx), 0);
    EXPECT_EQ(aMulticast_Destroy(&rx), 0);
  }
}

TEST(Multicast, SecondReceiverOnAPortIsRefusedUntilTheFirstGoes) {
  TS_IN_PRIVATE_NETNS();
  aMulticastRef first = aMulticast_Create(LOOPBACK, GROUP, 9851, aMULTICAST_RECEIVER);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(aMulticast_Create(LOOPBACK, GROUP, 9851, aMULTICAST_RECEIVER), nullptr);
  // Senders do not bind, so any number may aim at a held port.
  aMulticastRef tx1 = aMulticast_Create(LOOPBACK, GROUP, 9851, aMULTICAST_SENDER);
  aMulticastRef tx2 = aMulticast_Create(LOOPBACK, GROUP, 9851, aMULTICAST_SENDER);
  EXPECT_NE(tx1, nullptr);
  EXPECT_NE(tx2, nullptr);
  // Another port is free.
  aMulticastRef other = aMulticast_Create(LOOPBACK, GROUP, 9852, aMULTICAST_RECEIVER);
  EXPECT_NE(other, nullptr);

  ASSERT_EQ(aMulticast_Destroy(&first), 0);
  aMulticastRef again = aMulticast_Create(LOOPBACK, GROUP, 9851, aMULTICAST_RECEIVER);
  EXPECT_NE(again, nullptr);
  for (aMulticastRef* h : {&tx1, &tx2, &other, &again}) aMulticast_Destroy(h);
}

TEST(Multicast, HandlesOfTheWrongModeOrNoneAreRefused) {
  TS_IN_PRIVATE_NETNS();
  aMulticastRef rx = aMulticast_Create(LOOPBACK, GROUP, 9853, aMULTICAST_RECEIVER);
  aMulticastRef tx = aMulticast_Create(LOOPBACK, GROUP, 9853, aMULTICAST_SENDER);
  ASSERT_NE(rx, nullptr);
  ASSERT_NE(tx, nullptr);
  char buffer[8] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"send on a receiver", aMulticast_Send(rx, buffer, 4), aMULTICAST_WRONG_MODE},
      {"receive on a sender", aMulticast_Receive(tx, buffer, sizeof buffer), aMULTICAST_WRONG_MODE},
      {"send on null", aMulticast_Send(nullptr, buffer, 4), aMULTICAST_NULL_HANDLE},
      {"receive on null", aMulticast_Receive(nullptr, buffer, sizeof buffer), aMULTICAST_NULL_HANDLE},
      {"destroy of a null address", aMulticast_Destroy(nullptr), aMULTICAST_NULL_HANDLE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

  EXPECT_EQ(aMulticast_Destroy(&rx), 0);
  EXPECT_EQ(rx, nullptr);
  EXPECT_EQ(aMulticast_Destroy(&rx), aMULTICAST_NULL_HANDLE);
  EXPECT_EQ(aMulticast_Destroy(&tx), 0);
  EXPECT_EQ(tx, nullptr);
}

TEST(Multicast, CreationRefusesWhatCannotWork) {
  TS_IN_PRIVATE_NETNS();
  struct Case {
    const char* what;
    uint32_t iface;
    uint32_t group;
    int port;
    int mode;
  } cases[] = {
      {"unknown mode", LOOPBACK, GROUP, 9854, 2},
      {"negative port", LOOPBACK, GROUP, -1, aMULTICAST_RECEIVER},
      {"port above 65535", LOOPBACK, GROUP, 65536, aMULTICAST_SENDER},
      // No interface of this host has the address, so the group cannot be joined on it.
      {"interface not on this host", ipv4Address("10.99.0.1"), GROUP, 9854, aMULTICAST_RECEIVER},
      {"unicast address as group", LOOPBACK, ipv4Address("10.77.0.9"), 9854, aMULTICAST_SENDER},
  };
  for (const Case& c : cases) {
    aMulticastRef h = aMulticast_Create(c.iface, c.group, c.port, c.mode);
    EXPECT_EQ(h, nullptr) << c.what;
    aMulticast_Destroy(&h);
  }
  // The refused receiver left its port free.
  aMulticastRef rx = aMulticast_Create(LOOPBACK, GROUP, 9854, aMULTICAST_RECEIVER);
  EXPECT_NE(rx, nullptr);
  aMulticast_Destroy(&rx);
}

TEST(BeaconInterface, AcceptsDottedAddressesEmptyAndStarOnly) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"*", true},          {"", true},           {"192.168.1.10", true}, {"10.0.0.5", true},
      {"eth0", false},      {"10.0.0", false},    {"256.1.1.1", false},   {"10.0.0.5 ", false},
      {"**", false},        {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(zBeaconInterface_accepts(c.text), c.accepted);
    std::string before = zBeaconInterface_get();
    bool taken = zBeaconInterface_setAndLock(c.text);
    EXPECT_EQ(taken, c.accepted);
    if (taken) {
      EXPECT_EQ(zBeaconInterface_get(), c.text);
      zBeaconInterface_unlock();
    } else {
      EXPECT_EQ(zBeaconInterface_get(), before);
    }
    // Whatever the text, the lock is free afterwards: another thread takes it at once.
    auto other = std::async(std::launch::async, [] {
      std::string s = zBeaconInterface_getAndLock();
      zBeaconInterface_unlock();
      return s;
    });
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    other.get();
  }
}

TEST(BeaconInterface, BackupAndRestoreBringTheSettingBack) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.0.0.5"));
  EXPECT_EQ(zBeaconInterface_get(), "10.0.0.5");
  EXPECT_EQ(zBeaconInterface_getBackup(), "*");
  zBeaconInterface_restoreAndUnlock();
  EXPECT_EQ(zBeaconInterface_get(), "*");

  // A refused text neither saves nor changes anything.
  EXPECT_FALSE(zBeaconInterface_backupSetAndLock("eth0"));
  EXPECT_EQ(zBeaconInterface_get(), "*");
  EXPECT_EQ(zBeaconInterface_getBackup(), "*");
  // A restore by a thread that holds nothing changes nothing either.
  ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.6"));
  zBeaconInterface_unlock();
  zBeaconInterface_restoreAndUnlock();
  EXPECT_EQ(zBeaconInterface_get(), "10.0.0.6");
  ASSERT_TRUE(zBeaconInterface_setAndLock(""));
  zBeaconInterface_unlock();
}

TEST(BeaconInterface, HolderExcludesOthersAndIsNotLetIn) {
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.0.0.7"));
  // Not recursive: the holder is refused instead of blocking on itself.
  EXPECT_FALSE(zBeaconInterface_setAndLock("10.0.0.8"));
  EXPECT_EQ(zBeaconInterface_get(), "10.0.0.7");

  std::promise<void> started;
  auto other = std::async(std::launch::async, [&started] {
    started.set_value();
    bool ok = zBeaconInterface_setAndLock("10.0.0.9");
    std::string seen = zBeaconInterface_get();
    if (ok) zBeaconInterface_unlock();
    return seen;
  });
  started.get_future().wait();
  // The other thread stays out while the setting is held (a bounded look).
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(zBeaconInterface_get(), "10.0.0.7");
  // Releasing the lock from a thread that does not hold it lets nobody in.
  std::thread([] { zBeaconInterface_unlock(); }).join();
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);

  zBeaconInterface_restoreAndUnlock();
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get(), "10.0.0.9");
}
