// The linkSpec record, the module searches by link type, the USB scan on a
// host without modules and the query of TCP-attached modules.
//
// The TCP module query runs inside a private network namespace against
// responders written here from the module's side: a module joins 232.2.2.2
// on its own address, hears the 16-byte query on port 9888 and answers to
// the sender's address on port 9888 + 1 with up to 16 bytes (byte 1 module
// address, bytes 2-3 TCP port, bytes 4-7 serial number, both little-endian,
// byte 12 model).
//
// The search sends its query from both veth ends (10.77.0.1 and 10.77.0.2),
// so a responder on one end hears two queries: the one from the other end,
// which it answers, and its own end's looped back, which it ignores (it
// listens on its own interface only). Every test that sends runs in the
// namespace; the others send nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/discover.h"
#include "platform/tsusb_driver.h"
#include "platform/unix_discovery.h"
#include "support/NetNamespace.h"
#include "support/PollThread.h"

using namespace std::chrono_literals;
using tstest::ipv4Address;
using tstest::NetNamespace;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The open descriptors, each as its number and what it refers to (a socket
// by its inode), so that a descriptor closed by something else meanwhile
// (a sanitizer's or the test harness's own) is not taken for one the search
// left open.
std::set<std::string> openDescriptors() {
  std::set<std::string> open;
  std::error_code ignored;
  const std::string listing = "/proc/" + std::to_string(getpid()) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target != listing) open.insert(entry.path().filename().string() + " " + target);  // not this listing's own
  }
  return open;
}

// What is open now and was not at `before`.
std::vector<std::string> openedSince(const std::set<std::string>& before) {
  std::vector<std::string> opened;
  for (const std::string& d : openDescriptors())
    if (!before.count(d)) opened.push_back(d);
  return opened;
}

// Both veth ends live in one namespace, so a datagram sent out of one end
// arrives at the other with a source address of this host, which the kernel
// drops unless local sources are accepted. Only the namespace is changed.
bool acceptLocalSources() {
  std::ofstream setting("/proc/sys/net/ipv4/conf/all/accept_local");
  setting << "1\n";
  setting.close();
  return static_cast<bool>(setting);
}

std::string ipText(uint32_t address) {
  char buffer[16];
  return aDiscovery_ConvertIPv4Interface(address, buffer, sizeof buffer) ? buffer : "?";
}

// One line naming every field, and whether the unused transport bytes are 0.
std::string describe(const linkSpec& s) {
  bool restZero = true;
  for (size_t i = 8; i < sizeof s.transport; ++i) restZero = restZero && s.transport[i] == 0;
  char line[200];
  snprintf(line, sizeof line, "type %u serial %08X module %u router %u routerSerial %08X model %u ip %s port %u%s",
           s.type, s.serialNumber, s.module, s.router, s.routerSerialNumber, s.model, ipText(s.ipAddress).c_str(),
           s.port, restZero ? "" : " (unused bytes set)");
  return line;
}

linkSpec tcpipSpec(uint32_t serial, uint8_t module, uint16_t port, uint8_t model, const char* ip) {
  linkSpec s;
  memset(&s, 0, sizeof s);
  s.type = TCPIP;
  s.serialNumber = serial;
  s.routerSerialNumber = serial;
  s.module = module;
  s.router = module;
  s.port = port;
  s.model = model;
  s.ipAddress = ipv4Address(ip);
  return s;
}

// A module's answer: `size` bytes of the 16-byte layout (size may be more
// than 16: the rest is filler).
std::vector<uint8_t> answer(uint32_t serial, uint8_t module, uint16_t port, uint8_t model, size_t size) {
  std::vector<uint8_t> a(std::max<size_t>(size, 16), 0xA5);
  a[0] = 0x02;
  a[1] = module;
  a[2] = port & 0xFF;
  a[3] = port >> 8;
  for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
  a[12] = model;
  a.resize(size);
  return a;
}

// How a responder answers a query from another address.
struct Behaviour {
  int copies = 1;                      // datagrams sent per query answered
  std::chrono::milliseconds delay{0};  // before the answer
  bool endless = false;                // then keeps answering every 20 ms
};

// A TCP-attached module as far as the query goes (see the top of the file).
class ModuleResponder {
 public:
  ModuleResponder(const char* ownAddress, std::vector<uint8_t> answer, Behaviour behaviour = {})
      : own_(ipv4Address(ownAddress)), answer_(std::move(answer)), behaviour_(behaviour) {
    rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1, off = 0;
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_port = htons(aDISCOVERY_TCPIP_QUERY_PORT);
    port.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq member{};
    member.imr_multiaddr.s_addr = ipv4Address(aDISCOVERY_TCPIP_GROUP);
    member.imr_interface.s_addr = own_;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = own_;
    bool ok = rx_ >= 0 && tx_ >= 0 && setsockopt(rx_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              bind(rx_, reinterpret_cast<sockaddr*>(&port), sizeof port) == 0 &&
              setsockopt(rx_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &member, sizeof member) == 0 &&
              setsockopt(rx_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0 &&
              bind(tx_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    if (ok) {
      serving_.start(
          rx_, [this] { return answering_ ? 20 : 1000; },
          [this](bool readable) {
            if (readable) hear();
            else if (answering_) send(asker_);
          });
    }
  }
  ~ModuleResponder() {
    serving_.stop();
    for (int fd : {rx_, tx_})
      if (fd >= 0) close(fd);
  }
  bool ready() const { return serving_.running(); }
  int foreignQueries() const { return foreign_; }
  int ownQueries() const { return ownHeard_; }
  std::vector<std::vector<uint8_t>> queries() {
    std::lock_guard<std::mutex> hold(mutex_);
    return queries_;
  }

 private:
  // One query: recorded, and answered unless it came from the module's own
  // address.
  void hear() {
    uint8_t got[64];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n = recvfrom(rx_, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queries_.emplace_back(got, got + n);
    }
    if (from.sin_addr.s_addr == own_) {
      ++ownHeard_;
      return;
    }
    ++foreign_;
    asker_ = from;
    asker_.sin_port = htons(aDISCOVERY_TCPIP_ANSWER_PORT);
    if (behaviour_.delay.count() > 0) std::this_thread::sleep_for(behaviour_.delay);
    for (int i = 0; i < behaviour_.copies; ++i) send(asker_);
    answering_ = behaviour_.endless;
  }
  void send(const sockaddr_in& to) {
    sendto(tx_, answer_.data(), answer_.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  uint32_t own_;
  std::vector<uint8_t> answer_;
  Behaviour behaviour_;
  int rx_ = -1, tx_ = -1;
  sockaddr_in asker_{};     // where the answers go (the serving thread's own)
  bool answering_ = false;  // still answering, for an endless responder
  std::atomic<int> foreign_{0}, ownHeard_{0};
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> queries_;
  tstest::PollThread serving_;
};

struct Found {
  std::vector<linkSpec> specs;  // each record offered
  bool accept = true;
  size_t stopAfter = 0;  // stop the search after this many offers; 0 never
};

bool collect(const linkSpec* spec, bool* accepted, void* reference) {
  Found* f = static_cast<Found*>(reference);
  f->specs.push_back(*spec);
  *accepted = f->accept;
  return f->stopAfter == 0 || f->specs.size() < f->stopAfter;
}

std::map<uint32_t, std::string> bySerial(const std::vector<linkSpec>& specs) {
  std::map<uint32_t, std::string> m;
  for (const linkSpec& s : specs) m[s.serialNumber] = describe(s);
  return m;
}

}  // namespace

TEST(LinkSpec, CreateCopyAndDestroy) {
  for (linkType type : {USB, TCPIP, SERIAL, QUONET}) {
    linkSpec* spec = aLinkSpec_Create(type);
    ASSERT_NE(spec, nullptr);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(spec);
    EXPECT_EQ(spec->type, type);
    for (size_t i = sizeof(linkType); i < aLINKSPEC_SIZE; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam) << "nothing left to free";
  }
  EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);

  // A copy carries all 128 bytes, the transport area's last ones too.
  linkSpec original;
  uint8_t* raw = reinterpret_cast<uint8_t*>(&original);
  for (size_t i = 0; i < sizeof original; ++i) raw[i] = static_cast<uint8_t>(i * 7 + 1);
  linkSpec* copy = aLinkSpec_Copy(&original);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &original);
  EXPECT_EQ(memcmp(copy, &original, aLINKSPEC_SIZE), 0);
  EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
  EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);
}

TEST(Discovery, TypesWithoutASearchAndNullCallbacksFindNothing) {
  // Nothing here sends: no search exists for these types, and a search
  // without a callback does not start.
  Found found;
  for (uint32_t type : {0u, static_cast<uint32_t>(SERIAL), 5u, 99u}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(type), collect, &found, 0), 0);
    EXPECT_EQ(aDiscovery_FindModule(static_cast<linkType>(type), 0x12345678, 0), nullptr);
    EXPECT_EQ(aDiscovery_FindFirstModule(static_cast<linkType>(type), 0), nullptr);
  }
  EXPECT_TRUE(found.specs.empty());
  const auto start = std::chrono::steady_clock::now();
  for (linkType type : {USB, TCPIP, SERIAL, QUONET})
    EXPECT_EQ(aDiscovery_EnumerateModules(type, nullptr, nullptr, 0), 0);
  EXPECT_EQ(aDiscovery_Enumerate_TCPIPModules(nullptr, nullptr), 0);
  EXPECT_EQ(aDiscovery_Enumerate_USBModules(nullptr, nullptr), 0);
  EXPECT_LT(secondsSince(start), 0.5) << "no search waited for answers";
}

TEST(UsbScan, HostWithoutModulesFindsNoneAndKeepsOneContext) {
  // This host has no USB modules (the scan against emulated devices is
  // elsewhere); whether or not libusb can start here, nothing crashes.
  libusb_context* context = Tessarion_libusb_context();
  EXPECT_EQ(Tessarion_libusb_init(), context);
  EXPECT_EQ(Tessarion_libusb_context(), context) << "one context per process";
  EXPECT_FALSE(is_tessarion_device(nullptr));

  Found found;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &found, 0), 0);
  EXPECT_TRUE(found.specs.empty());
  EXPECT_EQ(aDiscovery_FindModule(USB, 0x12345678, 0), nullptr);
  EXPECT_EQ(aDiscovery_FindFirstModule(USB, 0), nullptr);

  // After the context is ended the next use makes a new one that works.
  Tessarion_libusb_exit();
  Tessarion_libusb_exit();
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &found, 0), 0);
  EXPECT_EQ(Tessarion_libusb_context() != nullptr, context != nullptr);
}

TEST(TcpipQuery, RecordsFollowTheAnswerLayoutEachModuleOnce) {
  TS_IN_PRIVATE_NETNS();
  ASSERT_TRUE(acceptLocalSources());
  const char* A = NetNamespace::VETH_A;
  const char* B = NetNamespace::VETH_B;
  struct Case {
    const char* what;
    const char* address;
    std::vector<uint8_t> answer;
    int copies;
    bool listed;
    linkSpec expected;
  } cases[] = {
      {"16 bytes", B, answer(0x12345678, 0x06, 12345, 0x13, 16), 1, true, tcpipSpec(0x12345678, 0x06, 12345, 0x13, B)},
      {"12 bytes: no model byte", A, answer(0x00C0FFEE, 0x0A, 8080, 0x13, 12), 1, true,
       tcpipSpec(0x00C0FFEE, 0x0A, 8080, 0xFF, A)},
      {"13 bytes: model byte", A, answer(0x0000BEEF, 0x04, 0xFFFF, 0x07, 13), 1, true,
       tcpipSpec(0x0000BEEF, 0x04, 0xFFFF, 0x07, A)},
      {"8 bytes: just the serial number", B, answer(0x80000001, 0xFE, 1, 0x07, 8), 1, true,
       tcpipSpec(0x80000001, 0xFE, 1, 0xFF, B)},
      {"24 bytes: the first 16 count", B, answer(0x0A0B0C0D, 0x02, 4000, 0x11, 24), 1, true,
       tcpipSpec(0x0A0B0C0D, 0x02, 4000, 0x11, B)},
      {"answered twice", B, answer(0xDEADBEEF, 0x08, 9000, 0x0C, 16), 2, true,
       tcpipSpec(0xDEADBEEF, 0x08, 9000, 0x0C, B)},
      {"7 bytes: no serial number", A, answer(0x77777777, 0x02, 7, 0x07, 7), 1, false, {}},
  };
  std::vector<std::unique_ptr<ModuleResponder>> modules;
  std::map<uint32_t, std::string> expected;
  for (const Case& c : cases) {
    modules.push_back(std::make_unique<ModuleResponder>(c.address, c.answer, Behaviour{c.copies}));
    ASSERT_TRUE(modules.back()->ready()) << c.what;
    if (c.listed) expected[c.expected.serialNumber] = describe(c.expected);
  }

  Found found;
  const std::set<std::string> descriptors = openDescriptors();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &found, 0), expected.size());
  const double waited = secondsSince(start);
  EXPECT_EQ(openedSince(descriptors), std::vector<std::string>{}) << "every socket of the search is closed";
  // The search ends once 2 s pass without an answer.
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 4.0);
  EXPECT_EQ(found.specs.size(), expected.size()) << "each module once, the short answer skipped";
  EXPECT_EQ(bySerial(found.specs), expected);

  for (size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // One query from the other veth end, answered, and one from its own end.
    EXPECT_EQ(modules[i]->foreignQueries(), 1);
    EXPECT_EQ(modules[i]->ownQueries(), 1);
    const std::vector<uint8_t> query(aDISCOVERY_TCPIP_QUERY_SIZE, 0);
    for (std::vector<uint8_t> heard : modules[i]->queries()) {
      ASSERT_EQ(heard.size(), 16u);
      EXPECT_EQ(heard[0], 1);
      heard[0] = 0;
      EXPECT_EQ(heard, query) << "bytes 1 to 15 are 0";
    }
  }
}

TEST(TcpipQuery, CallbackDecidesWhatCountsAndWhenToStop) {
  TS_IN_PRIVATE_NETNS();
  ASSERT_TRUE(acceptLocalSources());
  ModuleResponder first(NetNamespace::VETH_A, answer(0x11111111, 2, 5001, 1, 16));
  ModuleResponder second(NetNamespace::VETH_B, answer(0x22222222, 2, 5002, 2, 16));
  ASSERT_TRUE(first.ready() && second.ready());
  struct Case {
    const char* what;
    bool accept;
    size_t stopAfter;
    uint8_t count;
    size_t offered;
    double minSeconds, maxSeconds;
  } cases[] = {
      {"accept all", true, 0, 2, 2, 1.9, 4.0},
      {"accept none", false, 0, 0, 2, 1.9, 4.0},
      // Stopping ends the search at once, without the 2 s wait.
      {"stop after the first", true, 1, 1, 1, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Found found;
    found.accept = c.accept;
    found.stopAfter = c.stopAfter;
    const std::set<std::string> descriptors = openDescriptors();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &found, 0), c.count);
    const double waited = secondsSince(start);
    EXPECT_EQ(openedSince(descriptors), std::vector<std::string>{});
    EXPECT_GE(waited, c.minSeconds);
    EXPECT_LT(waited, c.maxSeconds);
    EXPECT_EQ(found.specs.size(), c.offered);
  }
}

TEST(TcpipQuery, FindsByNumberAndFirstNonZeroNumber) {
  TS_IN_PRIVATE_NETNS();
  ASSERT_TRUE(acceptLocalSources());
  // The module without a serial number answers first.
  ModuleResponder blank(NetNamespace::VETH_A, answer(0, 3, 6000, 5, 16));
  ModuleResponder module(NetNamespace::VETH_B, answer(0x0BADCAFE, 6, 6001, 0x0D, 16),
                         Behaviour{1, 300ms});
  ASSERT_TRUE(blank.ready() && module.ready());
  const std::string wanted = describe(tcpipSpec(0x0BADCAFE, 6, 6001, 0x0D, NetNamespace::VETH_B));

  linkSpec* first = aDiscovery_FindFirstModule(TCPIP, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(describe(*first), wanted) << "serial number 0 is passed over";
  EXPECT_EQ(aLinkSpec_Destroy(&first), aErrNone);

  auto start = std::chrono::steady_clock::now();
  linkSpec* byNumber = aDiscovery_FindModule(TCPIP, 0x0BADCAFE, 0);
  EXPECT_LT(secondsSince(start), 1.5) << "the search stops at the module";
  ASSERT_NE(byNumber, nullptr);
  EXPECT_EQ(describe(*byNumber), wanted);
  EXPECT_EQ(aLinkSpec_Destroy(&byNumber), aErrNone);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x0BADCAFF, 0), nullptr);
  EXPECT_GE(secondsSince(start), 1.9) << "null only after the whole search";
  EXPECT_EQ(blank.foreignQueries(), 3);
  EXPECT_EQ(module.foreignQueries(), 3);
}

TEST(TcpipQuery, AModuleAnsweringWithoutEndCannotHoldTheSearch) {
  TS_IN_PRIVATE_NETNS();
  ASSERT_TRUE(acceptLocalSources());
  ModuleResponder chatter(NetNamespace::VETH_B, answer(0x0C0C0C0C, 2, 7000, 3, 16),
                          Behaviour{1, 0ms, true});
  ASSERT_TRUE(chatter.ready());
  Found found;
  const std::set<std::string> descriptors = openDescriptors();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &found, 0), 1);
  const double waited = secondsSince(start);
  EXPECT_EQ(openedSince(descriptors), std::vector<std::string>{});
  EXPECT_GE(waited, aDISCOVERY_TCPIP_SEARCH_BOUND_MS / 1000.0 - 0.1);
  EXPECT_LT(waited, aDISCOVERY_TCPIP_SEARCH_BOUND_MS / 1000.0 + 1.0);
  ASSERT_EQ(found.specs.size(), 1u) << "its repeated answers are one module";
  EXPECT_EQ(describe(found.specs[0]), describe(tcpipSpec(0x0C0C0C0C, 2, 7000, 3, NetNamespace::VETH_B)));
}

// Two searches at once in one network namespace (two updaters, each after
// its own module): both find their module, round after round. The answers
// go to one fixed port and the kernel hands each to one socket bound there,
// so a search would lose its module's answer to the other search were they
// not taken in turns. The slower module answers the second search.
TEST(TcpipQuery, TwoSearchesAtOnceBothFindTheirModule) {
  TS_IN_PRIVATE_NETNS();
  ASSERT_TRUE(acceptLocalSources());
  ModuleResponder quick(NetNamespace::VETH_B, answer(0x11111111, 2, 5001, 1, 16), Behaviour{1, 100ms});
  ModuleResponder slow(NetNamespace::VETH_B, answer(0x22222222, 2, 5002, 2, 16), Behaviour{1, 300ms});
  ASSERT_TRUE(quick.ready() && slow.ready());
  auto findOne = [](uint32_t serial) {
    linkSpec* spec = aDiscovery_FindModule(TCPIP, serial, 0);
    const bool found = spec != nullptr && spec->serialNumber == serial;
    aLinkSpec_Destroy(&spec);
    return found;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = std::async(std::launch::async, findOne, 0x11111111u);
    // Not a wait for anything: the second search starts a little later, so
    // that the first one's answers come while both are under way.
    std::this_thread::sleep_for(20ms);
    auto b = std::async(std::launch::async, findOne, 0x22222222u);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
  }
}
