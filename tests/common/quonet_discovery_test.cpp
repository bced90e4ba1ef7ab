// The network search for modules behind link servers, the interface list and
// address texts. The searches run inside a private network namespace against
// responders written here from the link server's side of the exchange: a
// server holds the first free query port 9850 + k with a multicast receiver
// (no address reuse), answers the 4-byte query BA DC CD AB on 9950 + k with
// its 128-byte record; in beacon mode it listens on UDP port 8585 for the
// "Tessarion2-Discovery" beacon and then publishes its record every 100 ms
// for two seconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/discover.h"
#include "common/zBeaconInterface.h"
#include "support/NetNamespace.h"
#include "support/PollThread.h"

using namespace std::chrono_literals;
using tstest::NetNamespace;

using tstest::ipv4Address;

namespace {

std::string text(uint32_t address) {
  char buffer[16];
  return aDiscovery_ConvertIPv4Interface(address, buffer, sizeof buffer) ? buffer : "";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The record a link server publishes about itself.
linkSpec serverSpec(uint32_t serial, uint32_t model, const char* ip, uint32_t port) {
  linkSpec s;
  memset(&s, 0, sizeof s);
  s.type = QUONET;
  s.serialNumber = serial;
  s.model = model;
  s.ipAddress = ipv4Address(ip);
  s.port = port;
  return s;
}

std::string bytesOf(const linkSpec& s) { return std::string(reinterpret_cast<const char*>(&s), sizeof s); }

// A link server's multicast responder, on raw sockets. It claims the first
// slot whose query port it can bind, and answers the query with its record
// unless it is silent (a slot holder that never answers).
class MulticastResponder {
 public:
  MulticastResponder(const linkSpec& spec, bool answers = true) : spec_(spec), answers_(answers) {
    for (int k = 0; k < aDISCOVERY_SLOTS && slot_ < 0; ++k) {
      int fd = openReceiver(aDISCOVERY_REQUEST_PORT + k);
      if (fd >= 0) {
        rx_ = fd;
        slot_ = k;
      }
    }
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr loop{};
    loop.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(tx_, IPPROTO_IP, IP_MULTICAST_IF, &loop, sizeof loop);
    if (slot_ >= 0) {
      serving_.start(
          rx_, [] { return 1000; },
          [this](bool readable) {
            if (readable) hear();
          });
    }
  }
  ~MulticastResponder() {
    serving_.stop();
    for (int fd : {rx_, tx_})
      if (fd >= 0) close(fd);
  }
  int slot() const { return slot_; }
  int queries() const { return queries_; }

 private:
  static int openReceiver(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = ipv4Address(aDISCOVERY_MULTICAST_GROUP);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // One datagram: a query is counted and, unless silent, answered.
  void hear() {
    uint8_t got[4];
    ssize_t n = recv(rx_, got, sizeof got, 0);
    const uint8_t query[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    if (n != 4 || memcmp(got, query, 4) != 0) return;
    ++queries_;
    if (!answers_) return;
    sockaddr_in reply{};
    reply.sin_family = AF_INET;
    reply.sin_port = htons(static_cast<uint16_t>(aDISCOVERY_REPLY_PORT + slot_));
    reply.sin_addr.s_addr = ipv4Address(aDISCOVERY_MULTICAST_GROUP);
    sendto(tx_, &spec_, sizeof spec_, 0, reinterpret_cast<sockaddr*>(&reply), sizeof reply);
  }

  linkSpec spec_;
  bool answers_;
  int slot_ = -1, rx_ = -1, tx_ = -1;
  std::atomic<int> queries_{0};
  tstest::PollThread serving_;
};

struct Found {
  std::vector<std::string> specs;  // each record offered, byte for byte
  bool accept = true;
  size_t stopAfter = 0;  // stop the search after this many offers; 0 never
};

bool collect(const linkSpec* spec, bool* accepted, void* reference) {
  Found* f = static_cast<Found*>(reference);
  f->specs.push_back(bytesOf(*spec));
  *accepted = f->accept;
  return f->stopAfter == 0 || f->specs.size() < f->stopAfter;
}

}  // namespace

TEST(DiscoveryAddressText, ConvertsOnlyIntoRoomForAnyAddress) {
  char buffer[32];
  struct Case {
    const char* address;
    size_t size;
    uint32_t length;
    const char* text;
  } cases[] = {
      {"10.0.0.1", 16, 8, "10.0.0.1"},
      {"10.0.0.1", 15, 0, nullptr},  // too small for the longest address, however short this one
      {"10.0.0.1", 0, 0, nullptr},
      {"255.255.255.255", 16, 15, "255.255.255.255"},
      {"0.0.0.0", 16, 7, "0.0.0.0"},
      {"127.0.0.1", 32, 9, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " into " + std::to_string(c.size));
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ipv4Address(c.address), buffer, c.size), c.length);
    if (c.text) {
      EXPECT_STREQ(buffer, c.text);
    }
  }
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ipv4Address("10.0.0.1"), nullptr, 16), 0u);
}

TEST(DiscoveryInterfaces, ListsTheNamespaceAddresses) {
  TS_IN_PRIVATE_NETNS();
  uint32_t list[aDISCOVERY_MAX_INTERFACES];
  uint32_t n = aDiscovery_GetIPv4Interfaces(list, aDISCOVERY_MAX_INTERFACES);
  std::set<std::string> texts;
  for (uint32_t i = 0; i < n; ++i) texts.insert(text(list[i]));
  EXPECT_EQ(texts.count(NetNamespace::VETH_A), 1u);
  EXPECT_EQ(texts.count(NetNamespace::VETH_B), 1u);
  EXPECT_EQ(n, texts.size());

  uint32_t one[1] = {0};
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(one, 1), 1u);
  EXPECT_EQ(one[0], list[0]);
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(one, 0), 0u);
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 10), 0u);
}

TEST(QuonetSearch, FindsLocalServersInTheirSlotsAndEachSerialOnce) {
  TS_IN_PRIVATE_NETNS();
  const linkSpec a = serverSpec(0x1234ABCD, 0x13, "127.0.0.1", 40001);
  const linkSpec b = serverSpec(0x00C0FFEE, 0x04, "127.0.0.1", 40002);
  MulticastResponder first(a), second(b);
  // The same module answering again, and a server that serves another address.
  MulticastResponder repeat(serverSpec(0x1234ABCD, 0x13, "127.0.0.1", 40003));
  MulticastResponder remote(serverSpec(0x0BADF00D, 0x05, NetNamespace::VETH_A, 40004));
  ASSERT_EQ(first.slot(), 0);
  ASSERT_EQ(second.slot(), 1);
  ASSERT_EQ(repeat.slot(), 2);
  ASSERT_EQ(remote.slot(), 3);

  // 0 and 127.0.0.1 both mean the local search.
  int round = 0;
  for (uint32_t iface : {ipv4Address("127.0.0.1"), 0u}) {
    SCOPED_TRACE(iface);
    ++round;
    Found found;
    EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &found, iface), 2);
    ASSERT_EQ(found.specs.size(), 2u);
    EXPECT_EQ(found.specs[0], bytesOf(a));
    EXPECT_EQ(found.specs[1], bytesOf(b));
    // Every held slot was asked once per search, the skipped ones too.
    for (const MulticastResponder* r : {&first, &second, &repeat, &remote}) EXPECT_EQ(r->queries(), round);
  }
}

TEST(QuonetSearch, CallbackDecidesWhatCountsAndWhenToStop) {
  TS_IN_PRIVATE_NETNS();
  MulticastResponder first(serverSpec(0x11111111, 1, "127.0.0.1", 40011));
  MulticastResponder second(serverSpec(0x22222222, 2, "127.0.0.1", 40012));
  ASSERT_EQ(second.slot(), 1);
  struct Case {
    const char* what;
    bool accept;
    size_t stopAfter;
    uint8_t count;
    size_t offered;
    int secondAsked;  // queries the second server has had after this case
  } cases[] = {
      {"accept all", true, 0, 2, 2, 1},
      {"accept none", false, 0, 0, 2, 2},
      {"stop after the first", true, 1, 1, 1, 2},  // the second slot is not asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Found found;
    found.accept = c.accept;
    found.stopAfter = c.stopAfter;
    EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &found, 0), c.count);
    EXPECT_EQ(found.specs.size(), c.offered);
    EXPECT_EQ(second.queries(), c.secondAsked);
  }
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(nullptr, nullptr, 0), 0);
}

TEST(QuonetSearch, WaitsOneSecondOnASilentSlotAndNoneOnFreeOnes) {
  TS_IN_PRIVATE_NETNS();
  Found nothing;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &nothing, 0), 0);
  EXPECT_LT(secondsSince(start), 0.9) << "fifty free slots cost no receive wait";
  EXPECT_TRUE(nothing.specs.empty());

  const linkSpec b = serverSpec(0x0000BEEF, 7, "127.0.0.1", 40021);
  MulticastResponder silent(serverSpec(0xDEAD0001, 1, "127.0.0.1", 40020), false);
  MulticastResponder talker(b);
  ASSERT_EQ(talker.slot(), 1);
  Found found;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &found, 0), 1);
  double waited = secondsSince(start);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 4.0);
  EXPECT_EQ(silent.queries(), 1);
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.specs[0], bytesOf(b));
}

TEST(QuonetAnswer, OnlyALinkServerRecordIsTaken) {
  const linkSpec server = serverSpec(0x1234ABCD, 0x13, "127.0.0.1", 40001);
  linkSpec serial = server;
  serial.type = SERIAL;
  strcpy(serial.portName, "/dev/ttyS0");
  linkSpec usb = server;
  usb.type = USB;
  linkSpec tcp = server;
  tcp.type = TCPIP;
  linkSpec noPort = server;
  noPort.port = 0;
  linkSpec wide = server;
  wide.port = 0x10000 | 40001;
  const std::string whole = bytesOf(server);
  struct Case {
    const char* what;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"a link server's record", whole, true},
      {"one byte short", whole.substr(0, aLINKSPEC_SIZE - 1), false},
      {"one byte more", whole + "x", false},
      {"a serial port named by the sender", bytesOf(serial), false},
      {"a USB module", bytesOf(usb), false},
      {"a TCP module", bytesOf(tcp), false},
      {"port 0", bytesOf(noPort), false},
      {"a port beyond 16 bits", bytesOf(wide), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    linkSpec read;
    memset(&read, 0x5A, sizeof read);
    const linkSpec before = read;
    EXPECT_EQ(aLinkSpec_FromAnswer(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &read),
              c.taken);
    EXPECT_EQ(bytesOf(read), c.taken ? c.bytes : bytesOf(before));
  }
  EXPECT_FALSE(aLinkSpec_FromAnswer(nullptr, aLINKSPEC_SIZE, nullptr));
}

TEST(QuonetSearch, AnswersThatAreNoLinkServerRecordAreNotOffered) {
  TS_IN_PRIVATE_NETNS();
  linkSpec serial = serverSpec(0x0BAD0001, 1, "127.0.0.1", 40031);
  serial.type = SERIAL;
  strcpy(serial.portName, "/dev/ttyS0");
  const linkSpec good = serverSpec(0x00C0FFEE, 4, "127.0.0.1", 40032);
  MulticastResponder first(serial), second(good);
  ASSERT_EQ(second.slot(), 1);
  Found found;
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &found, 0), 1);
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.specs[0], bytesOf(good));
}

namespace {

// A link server's beacon on an interface: it listens for the discovery
// beacon and, once heard, publishes its record every 100 ms for two seconds.
class BeaconResponder {
 public:
  BeaconResponder(const char* interfaceText, linkSpec spec) : spec_(spec) {
    if (!zBeaconInterface_setAndLock(interfaceText)) return;
    beacon_ = zactor_new(zbeacon, nullptr);
    if (beacon_ != nullptr) {
      zsock_send(beacon_, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
      char* host = zstr_recv(beacon_);
      host_ = host ? host : "";
      zstr_free(&host);
    }
    zBeaconInterface_unlock();
    if (beacon_ == nullptr) return;
    spec_.ipAddress = ipv4Address(host_.empty() ? "0.0.0.0" : host_.c_str());
    zsock_send(beacon_, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_TEXT, strlen(aDISCOVERY_BEACON_TEXT));
    zsock_set_rcvtimeo(beacon_, 100);
    thread_ = std::thread([this] { serve(); });
  }
  ~BeaconResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    zactor_destroy(&beacon_);
  }
  const std::string& host() const { return host_; }
  const linkSpec& spec() const { return spec_; }
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> hold(mutex_);
    return heard_;
  }

 private:
  void serve() {
    bool publishing = false;
    auto since = std::chrono::steady_clock::now();
    while (!stop_) {
      zmsg_t* msg = zmsg_recv(beacon_);
      if (msg != nullptr) {
        char* sender = zmsg_popstr(msg);
        zframe_t* content = zmsg_pop(msg);
        if (content != nullptr) {
          std::string c(reinterpret_cast<const char*>(zframe_data(content)), zframe_size(content));
          {
            std::lock_guard<std::mutex> hold(mutex_);
            heard_.push_back(c);
          }
          if (c.rfind(aDISCOVERY_BEACON_TEXT, 0) == 0 && !publishing) {
            zsock_send(beacon_, "sbi", "PUBLISH", &spec_, sizeof spec_, 100);
            publishing = true;
            since = std::chrono::steady_clock::now();
          }
        }
        zframe_destroy(&content);
        zstr_free(&sender);
        zmsg_destroy(&msg);
      }
      if (publishing && std::chrono::steady_clock::now() - since > 2000ms) {
        zstr_sendx(beacon_, "SILENCE", NULL);
        publishing = false;
      }
    }
  }

  linkSpec spec_;
  zactor_t* beacon_ = nullptr;
  std::string host_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> heard_;
  std::thread thread_;
};

}  // namespace

TEST(QuonetSearch, BeaconSearchOnAnInterfaceFindsAPublishingServer) {
  TS_IN_PRIVATE_NETNS();
  // With nobody publishing, the search makes its 22 receives of at most 100 ms.
  Found none;
  auto quiet = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &none, ipv4Address(NetNamespace::VETH_B)), 0);
  double idle = secondsSince(quiet);
  EXPECT_GE(idle, 2.0);
  EXPECT_LT(idle, 5.0);
  EXPECT_TRUE(none.specs.empty());

  BeaconResponder server(NetNamespace::VETH_A, serverSpec(0x5EED0001, 0x0C, "0.0.0.0", 40031));
  ASSERT_EQ(server.host(), NetNamespace::VETH_A) << "the beacon takes the interface set under the lock";
  // The server leaves its interface set; the search must put back whatever it finds.
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  zBeaconInterface_unlock();

  Found found;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_Enumerate_QuonetModules(collect, &found, ipv4Address(NetNamespace::VETH_A)), 1);
  double waited = secondsSince(start);
  // The server publishes every 100 ms; its serial number is reported once,
  // and its address (not this host's loopback) is not filtered out.
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.specs[0], bytesOf(server.spec()));
  EXPECT_LT(waited, 5.0);
  // The search announced itself with exactly the discovery text, and put the
  // beacon interface back as it was.
  std::vector<std::string> heard = server.heard();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), std::string(aDISCOVERY_BEACON_TEXT));
  EXPECT_EQ(heard.front().size(), 20u);
  EXPECT_EQ(zBeaconInterface_get(), "*");
}
