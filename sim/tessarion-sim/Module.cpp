/*
 * Simulates a module that answers packets by their first data byte. handle() picks a
 * member-function handler through handlerFor, and each handler passes the bytes to the system
 * entity, the I2C entity, the streams or the loader, wrapping their replies with reply(). Routed
 * modules sit behind this one and are found by address. A reset, whether from the stored handler
 * or from the system entity, runs reboot(). reboot() brings the loader's restart result into the
 * identity and then writes the state file.
 */
#include "Module.h"

#include "EventLog.h"

namespace tsim {

namespace {
constexpr std::uint8_t kCmdInfo = 0x49;
constexpr std::uint8_t kCmdEcho = 0x17;
// The get (0x40) and set (0x80) bits together.
constexpr std::uint8_t kGetOrSet = 0xC0;

// Entity classes this module has, one entity (index 0) each.
bool hasClass(std::uint8_t command) {
  return command == SystemEntity::kCommand || command == I2CEntity::kCommand || command == StreamEntity::kCommand;
}
}  // namespace

Module::Module(ModuleIdentity id)
    : id_(id), system_(id_), i2c_([this](std::uint8_t address) {
        for (const auto& m : routed_)
          if (m->address() == address) return true;
        return false;
      }) {
  setResetHandler([this] {
    event("reboot %u", id_.address);
    reboot();
  });
  // The system entity calls whatever resetHandler_ holds when the reset happens.
  system_.setResetHandler([this] { resetHandler_(); });
}

void Module::reboot() {
  route_ = 0;
  streams_.reset();
  system_.reboot();
  // Only a REBOOT into a flash image with a readable id changes build and version; otherwise the
  // identity is kept.
  if (std::optional<ImageId> image = loader_.restarted()) {
    id_.build = image->build;
    id_.version = packVersion(image->major, image->minor, image->patch);
  }
  std::string error;
  // The file is written after the identity update, so it records the firmware just started.
  if (!loader_.options().stateFile.empty() && !writeState(loader_.options().stateFile, error))
    event("%s", error.c_str());
}

void Module::addRouted(std::unique_ptr<Module> module) { routed_.push_back(std::move(module)); }

// Only this module and those routed directly behind it are searched; any other address gives
// nullptr.
Module* Module::reach(std::uint8_t address) {
  if (address == id_.address) return this;
  for (const auto& m : routed_)
    if (m->address() == address) return m.get();
  return nullptr;
}

Module::Handler Module::handlerFor(std::uint8_t command) {
  switch (command) {
    case kCmdInfo:
      return &Module::info;
    case kCmdEcho:
      return &Module::echo;
    case SystemEntity::kCommand:
      return &Module::systemUEI;
    case I2CEntity::kCommand:
      return &Module::i2c;
    case StreamEntity::kCommand:
      return &Module::stream;
    case Loader::kCommand:
      return &Module::upgrade;
    default:
      return &Module::unknown;
  }
}

void Module::handle(const Packet& request, std::vector<Packet>& answers) {
  // A mute module drops every request unanswered and only logs it.
  if (mute_) {
    event("mute %s", request.describe().c_str());
    return;
  }
  if (request.data.empty()) {
    event("empty packet to module");
    return;
  }
  (this->*handlerFor(request.data[0]))(request, answers);
}

void Module::echo(const Packet& request, std::vector<Packet>& answers) {
  // Echoes the whole data, command byte included.
  event("echo %zu", request.data.size() - 1);
  answers.push_back(reply(request.data));
}

void Module::systemUEI(const Packet& request, std::vector<Packet>& answers) {
  std::vector<std::vector<std::uint8_t>> replies;
  system_.handle(request.data, replies);
  for (auto& r : replies) answers.push_back(reply(std::move(r)));
}

void Module::i2c(const Packet& request, std::vector<Packet>& answers) {
  // An empty result means the entity sends no answer.
  std::vector<std::uint8_t> r = i2c_.handle(request.data);
  if (!r.empty()) answers.push_back(reply(std::move(r)));
}

void Module::stream(const Packet& request, std::vector<Packet>& answers) {
  std::vector<std::uint8_t> r = streams_.handle(request.data);
  if (!r.empty()) answers.push_back(reply(std::move(r)));
}

void Module::upgrade(const Packet& request, std::vector<Packet>& answers) {
  std::vector<std::vector<std::uint8_t>> replies;
  loader_.handle(request.data, replies);
  for (auto& r : replies) answers.push_back(reply(std::move(r)));
}

std::vector<Packet> Module::takeHeldAnswers() {
  std::vector<Packet> answers;
  for (auto& r : loader_.takeHeldReplies()) answers.push_back(reply(std::move(r)));
  return answers;
}

void Module::unknown(const Packet& request, std::vector<Packet>& answers) {
  const auto& d = request.data;
  if (d.size() < 3) {
    event("uei short %zu", d.size());
    return;
  }
  // Requests shorter than three bytes get no answer. The error answer keeps the option for a get,
  // ORs 0xC0 into it for a set, and sets 0x80 in the index. For example, 33 45 00 is answered 33
  // 05 80 followed by kErrUnimplemented.
  const std::uint8_t option = d[1] & 0x3F, index = d[2] & 0x1F;
  const bool get = (d[1] & 0x40) != 0;
  event("uei unknown %02x %02x %02x", d[0], d[1], d[2]);
  std::uint8_t replyOption = get ? option : std::uint8_t(option | 0xC0);
  answers.push_back(reply({d[0], replyOption, std::uint8_t(index | 0x80), kErrUnimplemented}));
}

std::uint8_t Module::ueiCode(std::uint8_t command, std::uint8_t option, std::uint8_t index,
                             std::uint8_t operation) const {
  // The system entity and the loader answer for themselves. For any other command, only the three
  // classes with index 0 exist.
  if (command == SystemEntity::kCommand) return system_.ueiCode(option, index, operation);
  if (command == Loader::kCommand) return loader_.ueiCode(option, index, operation);
  if (!hasClass(command) || index != 0) return kErrInvalidEntity;
  if (operation == kGetOrSet) return kErrParam;
  // The stream entity has its enable option; the I2C entity speaks raw
  // packets and has no UEI options.
  if (command == StreamEntity::kCommand && option == StreamEntity::kOptEnable) return 0;
  return kErrInvalidOption;
}

void Module::info(const Packet& request, std::vector<Packet>& answers) {
  const auto& d = request.data;
  if (d.size() < 2) {
    event("info malformed");
    return;
  }
  std::uint8_t sub = d[1];
  event("info 0x%02X", sub);
  switch (sub) {
    case 0xFF:
      // Each sub-query needs its exact length. A wrong length breaks out of the switch and is only
      // logged, with no answer.
      if (d.size() != 2) break;
      // The build goes out most significant byte first.
      answers.push_back(reply({kCmdInfo, 0xFF, std::uint8_t(id_.build >> 24), std::uint8_t(id_.build >> 16),
                               std::uint8_t(id_.build >> 8), std::uint8_t(id_.build)}));
      return;
    case 0x01: {  // does a UEI exist: command, option, index, flags (0x40 get, 0x80 set)
      if (d.size() != 6) break;
      // The operation bits may come from the option byte or from the flags byte. The reply echoes
      // the command, option and index bytes as sent.
      const std::uint8_t operation = (d[3] | d[5]) & kGetOrSet;
      answers.push_back(reply({kCmdInfo, 0x01, d[2], d[3], d[4], ueiCode(d[2], d[3] & 0x3F, d[4] & 0x1F, operation)}));
      return;
    }
    case 0x04:  // number of entities of a class
      if (d.size() != 3) break;
      answers.push_back(reply({kCmdInfo, 0x04, d[2], std::uint8_t(hasClass(d[2]) ? 1 : 0)}));
      return;
    case 0x05:  // number of entities of a subclass
      if (d.size() != 4) break;
      answers.push_back(reply({kCmdInfo, 0x05, d[2], d[3], std::uint8_t(hasClass(d[2]) && d[3] == 0 ? 1 : 0)}));
      return;
    case 0x06:  // group of an entity
      if (d.size() != 4) break;
      answers.push_back(reply({kCmdInfo, 0x06, d[2], d[3], 0}));
      return;
    default:
      break;
  }
  event("info unknown 0x%02X length %zu", sub, d.size());
}

}  // namespace tsim
