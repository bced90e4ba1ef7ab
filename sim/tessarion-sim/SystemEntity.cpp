#include "SystemEntity.h"

#include "EventLog.h"
#include "Wire.h"

namespace tsim {

namespace {

constexpr std::uint8_t kGet = 0x40;
constexpr std::uint8_t kSet = 0x80;
constexpr std::uint8_t kSetReply = 0xC0;
constexpr std::uint8_t kErrorReply = 0x80;

enum class Kind { U8, U32, I32, Call, Array };

struct Option {
  std::uint8_t code;
  Kind kind;
  bool get;
  bool set;          // set, or call for Kind::Call
  std::uint32_t value;  // fixed value, or the default of a setting
};

// Units: volts and amperes in millionths, temperatures in millionths of a
// degree Celsius, power in microwatts, uptime in milliseconds.
constexpr Option kOptions[] = {
    {1, Kind::U8, true, false, 0},             // module address
    {2, Kind::U8, true, true, 0},              // router address
    {3, Kind::U8, true, true, 10},             // heartbeat interval
    {4, Kind::U8, true, true, 0},              // LED
    {6, Kind::U8, true, true, 0},              // boot slot
    {7, Kind::U32, true, false, 0},            // version word
    {8, Kind::U8, true, false, 0},             // model
    {9, Kind::U32, true, false, 0},            // serial number
    {10, Kind::Call, false, true, 0},          // save
    {11, Kind::Call, false, true, 0},          // reset
    {12, Kind::U32, true, false, 5000000},     // input voltage
    {13, Kind::U8, true, false, 0},            // hardware address offset
    {14, Kind::U8, true, false, 0},            // base address
    {15, Kind::U8, true, true, 0},             // software address offset
    {16, Kind::U8, true, false, 0},            // router address setting
    {20, Kind::U8, false, true, 0},            // route to me
    {21, Kind::U32, true, false, 180000},      // input current
    {22, Kind::U32, true, false, 0},           // uptime
    {23, Kind::I32, true, false, 41200000},    // highest temperature
    {24, Kind::Call, false, true, 0},          // log events
    {25, Kind::I32, true, false, 12000000},    // unregulated voltage
    {26, Kind::I32, true, false, 95000},       // unregulated current
    {27, Kind::I32, true, false, 36500000},    // temperature
    {28, Kind::I32, true, false, 22800000},    // lowest temperature
    {29, Kind::U8, true, false, 1},            // input power source
    {30, Kind::U8, true, true, 0},             // input power behaviour
    {31, Kind::Array, true, true, 0},          // input power behaviour table
    {32, Kind::Array, true, true, 0},          // name
    {33, Kind::U32, true, false, 15000000},    // power limit
    {34, Kind::U32, true, true, 20000000},     // highest power limit
    {35, Kind::U32, true, false, 0},           // power limit state
    {36, Kind::Call, false, true, 0},          // entity to factory defaults
    {37, Kind::Call, false, true, 0},          // device to factory defaults
    {38, Kind::U8, true, true, 0},             // link interface
    {39, Kind::U32, true, false, 0},           // unique identifier: a get names the part (0..3) in one byte
    {40, Kind::U32, true, false, 2},           // hardware version
    {41, Kind::U32, true, false, 0},           // errors
    {42, Kind::U8, true, true, 255},           // LED brightness limit
    {43, Kind::U32, true, false, 0},           // build
    {45, Kind::U32, true, false, 0},           // protocol features
};

const Option* find(std::uint8_t code) {
  for (const Option& o : kOptions)
    if (o.code == code) return &o;
  return nullptr;
}

// Option 39's parts.
constexpr std::size_t kUniqueIdParts = 4;

constexpr std::uint8_t kOptModule = 1, kOptRouter = 2, kOptLED = 4, kOptVersion = 7, kOptModel = 8, kOptSerial = 9, kOptSave = 10,
                       kOptReset = 11, kOptBaseAddress = 14, kOptRouterSetting = 16, kOptRouteToMe = 20,
                       kOptUptime = 22, kOptLogEvents = 24, kOptPowerConfig = 31, kOptName = 32,
                       kOptEntityDefaults = 36, kOptDeviceDefaults = 37, kOptUniqueId = 39, kOptBuild = 43,
                       kOptFeatures = 45;

std::size_t valueBytes(Kind kind) { return kind == Kind::U8 ? 1 : kind == Kind::Call ? 0 : 4; }

// The power-behaviour table a module starts with: four 32-bit words as a
// little-endian host keeps them (hosts copy the words as they lie).
std::vector<std::uint8_t> defaultPowerConfig() {
  std::vector<std::uint8_t> b;
  for (std::uint32_t w : {1u, 500u, 0u, 0u})
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(w >> (8 * i)));
  return b;
}

}  // namespace

SystemEntity::SystemEntity(const ModuleIdentity& id)
    : id_(id),
      powerConfig_{"power-config", 4, 64, defaultPowerConfig(), defaultPowerConfig(), {}},
      name_{"name", 1, kArrayMax, {}, {}, {}} {
  for (const Option& o : kOptions)
    if (o.kind != Kind::Call && o.kind != Kind::Array) defaults_[o.code] = o.value;
  defaults_[kOptRouter] = id.router;
  values_ = defaults_;
}

void SystemEntity::setDefaultName(const std::string& text) {
  name_.defaults.assign(text.begin(), text.end());
  name_.bytes = name_.defaults;
}

void SystemEntity::reboot() {
  routeToMe_ = 0;
  powerConfig_.incoming.reset();
  name_.incoming.reset();
  started_ = Clock::now();
}

void SystemEntity::factoryDefaults() {
  values_ = defaults_;
  powerConfig_.bytes = powerConfig_.defaults;
  name_.bytes = name_.defaults;
}

std::uint8_t SystemEntity::ueiCode(std::uint8_t option, std::uint8_t index, std::uint8_t operation) const {
  if (index != 0) return kErrInvalidEntity;
  if (operation == (kGet | kSet)) return kErrParam;
  const Option* o = find(option);
  if (!o || (operation == kGet && !o->get) || (operation == kSet && !o->set)) return kErrInvalidOption;
  return 0;
}

std::uint32_t SystemEntity::read(std::uint8_t option) const {
  switch (option) {
    case kOptModule:
    case kOptBaseAddress:
      return id_.address;
    case kOptVersion:
      return id_.version;
    case kOptModel:
      return id_.model;
    case kOptSerial:
      return id_.serial;
    case kOptBuild:
      return id_.build;
    case kOptFeatures:
      return id_.features;
    case kOptRouterSetting:
      return values_.at(kOptRouter);
    case kOptUptime:
      return static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
    default:
      return values_.at(option);
  }
}

// Stores a set value; answers 0 or the code the set is refused with. The
// value is left as stored, for the reply.
std::uint8_t SystemEntity::write(std::uint8_t option, std::uint32_t& value) {
  switch (option) {
    case kOptRouter:
      if (value & 1) return kErrRange;  // module addresses are even
      break;
    case kOptLED:
      value = value != 0;
      break;
    case kOptRouteToMe:
      if (value > 1) return kErrRange;
      routeToMe_ = std::uint8_t(value);
      event("route-to-me %u", value);
      return 0;
    default:
      break;
  }
  values_[option] = value;
  return 0;
}

void SystemEntity::call(std::uint8_t option) {
  switch (option) {
    case kOptSave:
      event("save");
      break;
    case kOptLogEvents:
      event("log events");
      break;
    case kOptEntityDefaults:
    case kOptDeviceDefaults:
      event("factory defaults");
      factoryDefaults();
      break;
    case kOptReset:
      event("reset requested");
      break;
    default:
      break;
  }
}

void SystemEntity::handle(const std::vector<std::uint8_t>& d, std::vector<std::vector<std::uint8_t>>& replies) {
  if (d.size() < 3) {
    event("uei short %zu", d.size());
    return;
  }
  const std::uint8_t option = d[1] & 0x3F, index = d[2] & 0x1F;
  const bool get = (d[1] & kGet) != 0, set = (d[1] & kSet) != 0;
  const std::uint8_t replyOption = get ? option : std::uint8_t(option | kSetReply);
  auto refuse = [&](std::uint8_t code) {
    event("system refused %02x %02x %02x: %u", d[0], d[1], d[2], code);
    replies.push_back({kCommand, replyOption, std::uint8_t(index | kErrorReply), code});
  };
  const Option* o = find(option);
  if (index != 0) return refuse(kErrInvalidEntity);
  if (!o || get == set || (get && !o->get) || (set && !o->set)) return refuse(kErrInvalidOption);
  if (o->kind == Kind::Array) return arrayUEI(option == kOptName ? name_ : powerConfig_, d, replies);

  // A get of the unique identifier carries the part it asks for.
  const bool part = get && option == kOptUniqueId;
  const std::size_t n = part ? 1 : get ? 0 : valueBytes(o->kind);
  if (d.size() != 3 + n) return refuse(kErrSize);
  std::uint32_t value = 0;
  if (part) {
    if (d[3] >= kUniqueIdParts) return refuse(kErrRange);
    value = id_.uniqueId[d[3]];
    event("unique id %u", d[3]);
  } else if (get) {
    value = read(option);
    if (option == kOptModel) event("model query");
    else event("system get %u", option);
  } else if (o->kind == Kind::Call) {
    call(option);
  } else {
    for (std::size_t i = 0; i < n; ++i) value = value << 8 | d[3 + i];
    if (std::uint8_t code = write(option, value)) return refuse(code);
    if (option != kOptRouteToMe) event("system set %u %u", option, value);
  }
  std::vector<std::uint8_t> reply{kCommand, replyOption, index};
  for (std::size_t i = valueBytes(o->kind); i > 0; --i) reply.push_back(std::uint8_t(value >> (8 * (i - 1))));
  replies.push_back(std::move(reply));
  if (option == kOptReset && onReset_) onReset_();
}

// A byte array goes out as a train of packets when it is longer than one
// chunk, and comes in as one: a set is answered once, after its last packet.
void SystemEntity::arrayUEI(ArrayOption& array, const std::vector<std::uint8_t>& d,
                            std::vector<std::vector<std::uint8_t>>& replies) {
  const std::uint8_t option = d[1] & 0x3F, index = d[2] & 0x1F;
  const bool get = (d[1] & kGet) != 0;
  const std::uint8_t replyOption = get ? option : std::uint8_t(option | kSetReply);
  if (get && d.size() == 3) {
    auto train = byteArrayTrain(kCommand, option, index, array.bytes);
    event("%s get %zu bytes in %zu packets", array.label, array.bytes.size(), train.size());
    for (auto& data : train) replies.push_back(std::move(data));
    return;
  }
  if (get || d.size() < 4) {
    event("%s malformed %zu bytes", array.label, d.size());
    replies.push_back({kCommand, replyOption, std::uint8_t(index | kErrorReply), kErrShortCommand});
    return;
  }
  std::uint8_t code = 0;
  switch (array.incoming.feed(d)) {
    case ByteArrayReceiver::Step::More:
      event("%s chunk %u", array.label, d.back() & 0x7F);
      return;
    case ByteArrayReceiver::Step::Done: {
      const std::vector<std::uint8_t>& got = array.incoming.bytes();
      if (got.size() > array.max) code = kErrOverrun;
      else if (got.size() % array.unit != 0) code = kErrSize;
      else array.bytes = got;
      break;
    }
    case ByteArrayReceiver::Step::Failed:
      code = array.incoming.error();
      break;
  }
  array.incoming.reset();
  if (code) {
    event("%s set refused %u", array.label, code);
    replies.push_back({kCommand, replyOption, std::uint8_t(index | kErrorReply), code});
    return;
  }
  event("%s set %zu bytes", array.label, array.bytes.size());
  replies.push_back({kCommand, replyOption, index});
}

}  // namespace tsim
