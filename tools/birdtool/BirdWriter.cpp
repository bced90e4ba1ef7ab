/*
 * Turns a FileSpec into the bytes of a BIRD file and writes it. parseNumber, imageFromSource and
 * the payload helpers turn option text into block payloads, throwing SpecError on bad input.
 * buildContainer lays out the block count, each block as a type/flags byte, a big-endian length
 * and its payload, then an optional checksum and trailing bytes. buildFile puts the signature and
 * version in front and zlib-compresses the container unless told not to. The knobs in FileSpec
 * (count, overrun, truncation, corrupt stream) let tests build broken files on purpose.
 */
#include "BirdWriter.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace birdtool {

namespace {

// Big-endian: 0x01020304 becomes the bytes 01 02 03 04, the order used by every length, address
// and count in the format.
void putInt(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Always exactly 16 bytes: shorter text is padded with spaces and longer text is cut at 16.
void putField(Bytes& out, const std::string& text) {
  for (size_t i = 0; i < 16; ++i) {
    out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : ' ');
  }
}

// Returns -1 for anything that is not a hex digit; callers test for it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Base 0 accepts 0x hex, leading-zero octal and decimal. Signs and leading spaces are rejected
// first, because strtoull would accept them. Trailing text and values above max fail too:
// "0x100000000" against max 0xFFFFFFFF throws "invalid <what>: '0x100000000'".
uint64_t parseNumber(const std::string& text, uint64_t max, const char* what) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0]))) {
    throw SpecError(std::string("invalid ") + what + ": '" + text + "'");
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) {
    throw SpecError(std::string("invalid ") + what + ": '" + text + "'");
  }
  return v;
}

// Puts the 4-byte big-endian load address before the image, which is the layout of loader and
// firmware payloads.
Bytes addressed(uint32_t address, const Bytes& image) {
  Bytes out;
  out.reserve(image.size() + 4);
  putInt(out, address);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

// Four 16-byte fields, 64 bytes in all, in the order build, version, serial, model.
Bytes infoPayload(const std::string& build, const std::string& version, const std::string& serial,
                  const std::string& model) {
  Bytes out;
  putField(out, build);
  putField(out, version);
  putField(out, serial);
  putField(out, model);
  return out;
}

Bytes serialLocationPayload(uint32_t serialAddress, uint32_t descriptorAddress) {
  Bytes out;
  putInt(out, serialAddress);
  putInt(out, descriptorAddress);
  return out;
}

Bytes loaderEntryPayload(uint32_t address) {
  Bytes out;
  putInt(out, address);
  return out;
}

Bytes imageIdRecord(const std::string& build, const std::string& version) {
  const uint64_t b = parseNumber(build, 0xFFFFFFFFu, "marker build");
  uint64_t part[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? version.find('.', at) : version.size();
    if (dot == std::string::npos) throw SpecError("marker version must be MAJOR.MINOR.PATCH: '" + version + "'");
    part[i] = parseNumber(version.substr(at, dot - at), 255, "marker version part (0..255)");
    at = dot + 1;
  }
  const std::string text = "TS-IMAGE-ID build=" + std::to_string(b) + " version=" + std::to_string(part[0]) + "." +
                           std::to_string(part[1]) + "." + std::to_string(part[2]);
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// The 4 key words become 16 bytes, each most significant byte first. Each output byte is the input
// byte XOR key byte i % 16 XOR the previous clear byte (0 for the first), so decoding must go in
// order, using the bytes it has already restored.
Bytes scramble(const Bytes& image, const uint32_t key[4]) {
  uint8_t k[16];
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) k[w * 4 + b] = static_cast<uint8_t>(key[w] >> (24 - 8 * b));
  }
  Bytes out(image.size());
  uint8_t prev = 0;
  for (size_t i = 0; i < image.size(); ++i) {
    out[i] = static_cast<uint8_t>(image[i] ^ k[i % 16] ^ prev);
    prev = image[i];
  }
  return out;
}

// A source is @PATH (file contents), hex=, text= (the bytes as given), fill=SIZE[,BYTE] or
// pattern=SIZE[,SEED].
Bytes imageFromSource(const std::string& source) {
  // Images are bounded so a typing slip cannot fill the disk.
  constexpr uint64_t MAX_IMAGE = 64u << 20;
  if (!source.empty() && source[0] == '@') {
    return readWholeFile(source.substr(1));
  }
  auto eq = source.find('=');
  if (eq == std::string::npos) {
    throw SpecError("invalid image source '" + source +
                    "' (use @PATH, hex=..., text=..., fill=SIZE[,BYTE] or pattern=SIZE[,SEED])");
  }
  std::string kind = source.substr(0, eq);
  std::string arg = source.substr(eq + 1);
  if (kind == "hex") {
    if (arg.size() % 2 != 0) throw SpecError("hex source needs an even number of digits");
    Bytes out;
    for (size_t i = 0; i < arg.size(); i += 2) {
      int hi = hexDigit(arg[i]), lo = hexDigit(arg[i + 1]);
      if (hi < 0 || lo < 0) throw SpecError("invalid hex digits in '" + arg + "'");
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
  }
  if (kind == "text") {
    return Bytes(arg.begin(), arg.end());
  }
  // Only fill and pattern split at the first comma; hex and text returned earlier with the whole
  // argument.
  std::string first = arg, second;
  auto comma = arg.find(',');
  if (comma != std::string::npos) {
    first = arg.substr(0, comma);
    second = arg.substr(comma + 1);
  }
  // The size is parsed before the kind is checked, so "blob=4" gets "unknown image source kind"
  // but "blob=x" gets "invalid image size". Sizes above 64 MiB are rejected.
  size_t size = parseNumber(first, MAX_IMAGE, "image size");
  if (kind == "fill") {
    uint8_t byte = second.empty() ? 0 : static_cast<uint8_t>(parseNumber(second, 255, "fill byte"));
    return Bytes(size, byte);
  }
  if (kind == "pattern") {
    // The seed defaults to 1; each byte is the top byte of the next linear congruential state, so
    // the same size and seed always give the same bytes.
    uint32_t state = second.empty() ? 1 : static_cast<uint32_t>(parseNumber(second, 0xFFFFFFFFu, "seed"));
    Bytes out(size);
    for (auto& b : out) {
      state = state * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(state >> 24);
    }
    return out;
  }
  throw SpecError("unknown image source kind '" + kind + "'");
}

Bytes buildContainer(const FileSpec& spec) {
  Bytes out;
  // A declared count overrides the real number of blocks, so files with a mismatched count can be
  // made.
  putInt(out, spec.declaredCount ? *spec.declaredCount : static_cast<uint32_t>(spec.blocks.size()));
  for (size_t i = 0; i < spec.blocks.size(); ++i) {
    const auto& b = spec.blocks[i];
    if (b.type > 0x1F) throw SpecError("block type must be 0..31");
    if (b.flags > 7) throw SpecError("block flags must be 0..7");
    // Type 31 with flags 7 gives 31 | 7 << 5 = 0xFF.
    out.push_back(static_cast<uint8_t>(b.type | (b.flags << 5)));
    uint64_t length = b.payload.size();
    // Overrun only lengthens the last block's stated length, not its payload, so a reader runs
    // past the end.
    if (i + 1 == spec.blocks.size()) length += spec.overrun;
    if (length > 0xFFFFFFFFu) throw SpecError("block too long");
    putInt(out, static_cast<uint32_t>(length));
    out.insert(out.end(), b.payload.begin(), b.payload.end());
  }
  if (spec.withChecksum) {
    uint32_t sum = spec.checksum ? *spec.checksum
                                 : static_cast<uint32_t>(crc32(0L, out.data() + 4, static_cast<uInt>(out.size() - 4)));
    putInt(out, sum);
  }
  // A fixed seed, so the trailing bytes are the same on every run.
  uint32_t state = 0x5EED;
  for (uint32_t i = 0; i < spec.trailing; ++i) {
    state = state * 1664525u + 1013904223u;
    out.push_back(static_cast<uint8_t>(state >> 24));
  }
  // containerSize can only shorten the container, never lengthen it.
  if (spec.containerSize && *spec.containerSize < out.size()) out.resize(*spec.containerSize);
  return out;
}

Bytes buildFile(const FileSpec& spec) {
  Bytes container = buildContainer(spec);
  Bytes out;
  // The signature is cut or padded with zero bytes to 4; the version follows high byte first, so
  // 0x0101 gives 01 01.
  for (size_t i = 0; i < 4; ++i) out.push_back(i < spec.signature.size() ? static_cast<uint8_t>(spec.signature[i]) : 0);
  out.push_back(static_cast<uint8_t>(spec.version >> 8));
  out.push_back(static_cast<uint8_t>(spec.version));
  if (spec.compression == Compression::None) {
    out.insert(out.end(), container.begin(), container.end());
  } else {
    // compressBound is the largest size compress2 can produce; the buffer is cut to the real size
    // afterwards.
    uLongf size = compressBound(container.size());
    Bytes packed(size);
    int rc = compress2(packed.data(), &size, container.data(), container.size(), Z_BEST_COMPRESSION);
    if (rc != Z_OK) throw SpecError("zlib compress failed (" + std::to_string(rc) + ")");
    packed.resize(size);
    if (spec.compression == Compression::Corrupt) {
      // Damage the Adler-32 trailer: the stream still inflates, but zlib
      // rejects it as a data error, however the deflate data happened to look.
      packed.back() ^= 0xFF;
    }
    out.insert(out.end(), packed.begin(), packed.end());
  }
  // Truncation covers the whole file, header included: 6 keeps only the signature and version.
  if (spec.truncate && *spec.truncate < out.size()) out.resize(*spec.truncate);
  return out;
}

void writeFileAtomically(const std::string& path, const Bytes& data) {
  // The temporary file sits next to the target, so rename replaces the target in one step on the
  // same filesystem; the pid keeps parallel runs apart.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) throw SpecError("cannot create " + tmp + ": " + strerror(errno));
  // Every later step runs even after a failure, so the file is always closed; ok only records
  // whether all of them succeeded.
  bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = (fflush(f) == 0) && ok;
  ok = (fsync(fileno(f)) == 0) && ok;
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = strerror(errno);
    // On any failure the temporary file is removed and the target is left as it was.
    unlink(tmp.c_str());
    throw SpecError("cannot write " + path + ": " + why);
  }
}

Bytes readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SpecError("cannot read " + path);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() catches a read error partway through; reaching end of file alone sets only eof and fail.
  if (in.bad()) throw SpecError("cannot read " + path);
  return out;
}

}  // namespace birdtool
