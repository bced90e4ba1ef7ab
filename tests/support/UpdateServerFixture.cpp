/*
 * Builds update files for the update-server simulator and runs that server on loopback.
 * birdContainer lays out typed blocks, zlibStored wraps them in a zlib stream of stored blocks,
 * and birdFile adds a six-byte prefix. addBuild writes the result under a folder named for the
 * device serial inside `root`, the folder passed to the server as --root. UpdateServer reads its
 * port from the readiness line and reads the requests it served back from its log file.
 */
#include "support/UpdateServerFixture.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tstest {

namespace {

void _be32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Each block is a type byte, a big-endian 32-bit payload length and the payload. A three-byte
// payload takes eight bytes.
void _block(std::string& out, uint8_t type, const std::string& payload) {
  out += static_cast<char>(type);
  _be32(out, static_cast<uint32_t>(payload.size()));
  out += payload;
}

std::string _field(const std::string& text) {
  // Fields are exactly 16 bytes: longer text is cut, and shorter text is padded with spaces, so
  // "1.2" gains 13 spaces.
  std::string f = text.substr(0, 16);
  f.resize(16, ' ');
  return f;
}

}  // namespace

std::string birdContainer(const BirdSpec& spec) {
  std::string blocks;
  uint32_t count = 0;
  if (spec.infoBlock) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", spec.serial);
    // The info block is four fixed fields (build, version, serial as eight upper-case hex digits,
    // model), 64 bytes in all.
    std::string info = _field(std::to_string(spec.build)) + _field(spec.version) + _field(serial) + _field(spec.model);
    _block(blocks, 4, info);
    ++count;
  }
  std::string fw;
  // The firmware block payload begins with the load address in big-endian, then the image bytes.
  _be32(fw, spec.address);
  fw += spec.firmware;
  _block(blocks, 1, fw);
  ++count;
  std::string out;
  // The block count comes before the blocks and is 1 or 2, depending on infoBlock.
  _be32(out, count);
  out += blocks;
  _be32(out, 0x12345678);  // checksum: carried, never checked
  return out;
}

std::string zlibStored(const std::string& data) {
  std::string out("\x78\x01", 2);
  size_t pos = 0;
  // Blocks hold at most 65535 bytes each. The do/while still writes one final empty block for
  // empty data, so the stream stays complete.
  do {
    size_t n = std::min<size_t>(65535, data.size() - pos);
    bool last = pos + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    // The one's complement of the length follows the little-endian length, as stored blocks
    // require.
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(data, pos, n);
    pos += n;
  } while (pos < data.size());
  // Adler-32 over the uncompressed data, stored big-endian. For "a" (97): a = 98, b = 98, so the
  // trailer is 00 62 00 62.
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  _be32(out, (b << 16) | a);
  return out;
}

std::string birdFile(const BirdSpec& spec) { return std::string("bird\x01\x01", 6) + zlibStored(birdContainer(spec)); }

std::string deviceFolder(const std::string& root, uint32_t serial) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X", serial);
  std::string folder = root + "/" + name;
  std::filesystem::create_directories(folder);
  return folder;
}

void addBuild(const std::string& root, uint32_t serial, const BirdSpec& spec) {
  // Each build is stored as BUILD.bird in the device's folder, so adding the same build number
  // twice overwrites it.
  writeFile(deviceFolder(root, serial) + "/" + std::to_string(spec.build) + ".bird", birdFile(spec));
}

std::vector<std::string> fixedAnswers(const std::string& dir, const std::map<std::string, std::string>& bodies) {
  std::vector<std::string> args;
  // Each body goes to its own file and is passed as --answer OP=FILE. The map gives the options in
  // sorted order of op.
  for (const auto& [op, body] : bodies) {
    std::string file = dir + "/answer-" + op + ".txt";
    writeFile(file, body);
    args.push_back("--answer");
    args.push_back(op + "=" + file);
  }
  return args;
}

UpdateServer::UpdateServer(const std::string& root, const std::vector<std::string>& extra)
    : dir_(std::make_unique<TempDir>()) {
  logPath_ = dir_->file("requests.log");
  // Port 0 lets the system pick the port, which is then read from the readiness line's tcp entry.
  std::vector<std::string> args{"--root", root, "--host", "127.0.0.1", "--port", "0", "--log", logPath_};
  args.insert(args.end(), extra.begin(), extra.end());
  launcher_ = std::make_unique<SimLauncher>("update-server", args);
  port_ = launcher_->port("tcp");
  // Throws with the server's stderr, so a test that cannot reach the server fails with the reason.
  if (!launcher_->ready() || port_ == 0)
    throw std::runtime_error("update-server did not start: " + launcher_->process().err());
}

UpdateServer::~UpdateServer() { launcher_->stop(); }

std::string UpdateServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

std::vector<std::string> UpdateServer::queries() const {
  std::vector<std::string> out;
  std::istringstream lines(readFile(logPath_));
  std::string line;
  while (std::getline(lines, line)) {
    size_t q = line.find('?');
    // Each log line counts as one request. A line without '?' still counts, with an empty query.
    out.push_back(q == std::string::npos ? std::string() : line.substr(q + 1));
  }
  return out;
}

bool UpdateServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Rereads the log every 5 ms until it holds at least n requests.
  while (queries().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tstest
