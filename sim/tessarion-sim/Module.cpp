#include "Module.h"

#include "EventLog.h"

namespace tsim {

namespace {
constexpr std::uint8_t kCmdInfo = 0x49;
constexpr std::uint8_t kCmdEcho = 0x17;
constexpr std::uint8_t kClassSystem = 3;
constexpr std::uint8_t kOptModel = 8;
constexpr std::uint8_t kOptName = 32;
}  // namespace

void Module::handle(const Packet& request, std::vector<Packet>& answers) {
  if (request.data.empty()) {
    event("empty packet to module");
    return;
  }
  switch (request.data[0]) {
    case kCmdInfo:
      info(request, answers);
      return;
    case kCmdEcho:
      event("echo %zu", request.data.size() - 1);
      answers.push_back(reply(request.data));
      return;
    case StreamEntity::kCommand: {
      std::vector<std::uint8_t> r = streams_.handle(request.data);
      if (!r.empty()) answers.push_back(reply(std::move(r)));
      return;
    }
    default:
      uei(request, answers);
  }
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
      if (d.size() != 2) break;
      answers.push_back(reply({kCmdInfo, 0xFF, std::uint8_t(id_.build >> 24), std::uint8_t(id_.build >> 16),
                               std::uint8_t(id_.build >> 8), std::uint8_t(id_.build)}));
      return;
    case 0x01: {  // does a UEI exist: command option index flags
      if (d.size() != 6) break;
      bool exists = d[2] == kClassSystem && d[4] == 0;
      answers.push_back(reply({kCmdInfo, 0x01, d[2], d[3], d[4], exists ? std::uint8_t(0) : kErrInvalidEntity}));
      return;
    }
    case 0x04:  // number of entities of a class
      if (d.size() != 3) break;
      answers.push_back(reply({kCmdInfo, 0x04, d[2], std::uint8_t(d[2] == kClassSystem ? 1 : 0)}));
      return;
    case 0x05:  // number of entities of a subclass
      if (d.size() != 4) break;
      answers.push_back(
          reply({kCmdInfo, 0x05, d[2], d[3], std::uint8_t(d[2] == kClassSystem && d[3] == 0 ? 1 : 0)}));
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

void Module::uei(const Packet& request, std::vector<Packet>& answers) {
  const auto& d = request.data;
  if (d.size() < 3) {
    event("uei short %zu", d.size());
    return;
  }
  std::uint8_t cmd = d[0], option = d[1] & 0x3F, index = d[2] & 0x1F;
  bool get = (d[1] & 0x40) != 0;
  if (cmd == kClassSystem && index == 0 && get && option == kOptModel && d.size() == 3) {
    event("model query");
    answers.push_back(reply({cmd, option, index, id_.model}));
    return;
  }
  if (cmd == kClassSystem && index == 0 && option == kOptName) {
    nameUEI(request, answers);
    return;
  }
  event("uei unknown %02x %02x %02x", d[0], d[1], d[2]);
  std::uint8_t replyOption = get ? option : std::uint8_t(option | 0xC0);
  answers.push_back(reply({cmd, replyOption, std::uint8_t(index | 0x80), kErrUnimplemented}));
}

// The name goes out as a train of packets when it is longer than one chunk,
// and comes in as one: a set is answered once, after its last packet.
void Module::nameUEI(const Packet& request, std::vector<Packet>& answers) {
  const auto& d = request.data;
  const std::uint8_t cmd = d[0], option = d[1] & 0x3F, index = d[2] & 0x1F;
  const bool get = (d[1] & 0x40) != 0;
  if (get && d.size() == 3) {
    auto train = byteArrayTrain(cmd, option, index, name_);
    event("name get %zu bytes in %zu packets", name_.size(), train.size());
    for (auto& data : train) answers.push_back(reply(std::move(data)));
    return;
  }
  const std::uint8_t replyOption = std::uint8_t(option | 0xC0);
  if (get || d.size() < 4) {
    event("name malformed %s", request.describe().c_str());
    answers.push_back(reply({cmd, get ? option : replyOption, std::uint8_t(index | 0x80), kErrShortCommand}));
    return;
  }
  switch (nameSet_.feed(d)) {
    case ByteArrayReceiver::Step::More:
      event("name chunk %u", d.back() & 0x7F);
      return;
    case ByteArrayReceiver::Step::Done:
      name_ = nameSet_.bytes();
      nameSet_.reset();
      event("name set %zu bytes", name_.size());
      answers.push_back(reply({cmd, replyOption, index}));
      return;
    case ByteArrayReceiver::Step::Failed:
      event("name set refused %u", nameSet_.error());
      answers.push_back(reply({cmd, replyOption, std::uint8_t(index | 0x80), nameSet_.error()}));
      return;
  }
}

}  // namespace tsim
