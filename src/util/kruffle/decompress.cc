// Decompress: the length field, then blocks of commands and literals until the
// input ends. Every read and write is bounds-checked; damage gives ErrCorrupt.
#include <bit>
#include <cstring>
#include <vector>

#include "core/component.h"
#include "core/format.h"
#include "util/kruffle/bit_reader.h"
#include "util/kruffle/commands.h"
#include "util/kruffle/kruffle.h"
#include "util/kruffle/literal_code.h"

namespace kruffle {
namespace {

using internal::LiteralCode;
using internal::readBits;

constexpr size_t kMaxLengthBytes = 4;
constexpr uint64_t kLengthLimit = uint64_t{1} << 31;
constexpr size_t kMinBlock = 10;  // count word and one command word
constexpr size_t kCountBytes = 2;
constexpr size_t kMaskBytes = 4;
constexpr size_t kMinLiteralStream = 8;

uint32_t LE16(const char* p) {
  return static_cast<unsigned char>(p[0]) | static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8;
}

uint32_t BE32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// The output side of a block run: dst cut to the announced length, so a
// stream can never produce more than it announced.
class Output {
 public:
  Output(std::span<char> dst) : dst_(dst) {}
  size_t out() const { return out_; }

  bool copy(uint32_t length, uint32_t distance) {
    if (distance > out_ || length > dst_.size() - out_) return false;
    // Byte by byte: an overlapping copy repeats the bytes it has just written.
    for (uint32_t i = 0; i < length; ++i, ++out_) dst_[out_] = dst_[out_ - distance];
    return true;
  }
  bool raw(std::string_view bytes) {
    if (bytes.size() > dst_.size() - out_) return false;
    std::memcpy(dst_.data() + out_, bytes.data(), bytes.size());
    out_ += bytes.size();
    return true;
  }
  bool coded(uint32_t count, const LiteralCode& code, readBits& bits) {
    if (count > dst_.size() - out_) return false;
    for (uint32_t i = 0; i < count; ++i) dst_[out_++] = static_cast<char>(code.Decode(bits));
    return !bits.wasError();
  }

 private:
  std::span<char> dst_;
  size_t out_ = 0;
};

// Runs a block whose literals are raw bytes from src[q...); returns the
// position after them, or npos when corrupt.
size_t runRawBlock(const std::vector<uint32_t>& commands, std::string_view src, size_t q, Output& out) {
  for (uint32_t command : commands) {
    if (internal::isCopy(command)) {
      if (!out.copy(internal::copyLength(command), internal::copyDistance(command))) return std::string_view::npos;
    } else {
      if (command > src.size() - q || !out.raw(src.substr(q, command))) return std::string_view::npos;
      q += command;
    }
  }
  return q;
}

// Runs a block with coded literals: tables at src[at...), then the literal
// stream; returns the position after the stream, or npos when corrupt.
size_t runCodedBlock(const std::vector<uint32_t>& commands, uint32_t mask, std::string_view src, size_t at,
                     Output& out) {
  LiteralCode code;
  const size_t tables = code.Parse(mask, src.substr(at));
  if (tables == 0) return std::string_view::npos;
  const size_t r = at + tables;
  if (src.size() - r < kMinLiteralStream) return std::string_view::npos;
  readBits literals;
  literals.Start(src.substr(r));
  for (uint32_t command : commands) {
    const bool ok = internal::isCopy(command)
                        ? out.copy(internal::copyLength(command), internal::copyDistance(command))
                        : out.coded(command, code, literals);
    if (!ok) return std::string_view::npos;
  }
  return r + literals.pos();
}

// Decodes the block at src[p...); returns the start of the next block or npos.
size_t decodeBlock(std::string_view src, size_t p, std::vector<uint32_t>& commands, Output& out) {
  if (src.size() - p < kMinBlock) return std::string_view::npos;
  const uint32_t count = LE16(src.data() + p);
  const size_t used = internal::decompressCommands(src.substr(p + kCountBytes), count, commands);
  if (used == 0) return std::string_view::npos;
  const size_t maskAt = p + kCountBytes + used;
  if (src.size() - maskAt < kMaskBytes) return std::string_view::npos;
  const uint32_t mask = BE32(src.data() + maskAt);
  const size_t after = maskAt + kMaskBytes;
  if (mask == 0) return runRawBlock(commands, src, after, out);
  if (src.size() - p < used + std::popcount(mask) + 18) return std::string_view::npos;
  return runCodedBlock(commands, mask, src, after, out);
}

}  // namespace

const core::Error& ErrCorrupt() {
  static const core::Error err = core::New("kruffle: corrupt input");
  return err;
}

std::optional<uint64_t> AnnouncedLength(std::string_view src) {
  if (src.empty()) return std::nullopt;
  const size_t n = static_cast<unsigned char>(src[0]);
  if (n > kMaxLengthBytes || src.size() < 1 + n) return std::nullopt;
  uint64_t length = 0;
  for (size_t i = n; i >= 1; --i) length = length << 8 | static_cast<unsigned char>(src[i]);
  if (length >= kLengthLimit) return std::nullopt;
  return length;
}

DecompressResult Decompress(std::span<char> dst, std::string_view src) {
  const std::optional<uint64_t> announced = AnnouncedLength(src);
  if (!announced) return {0, ErrCorrupt()};
  const uint64_t length = *announced;
  const size_t n = static_cast<unsigned char>(src[0]);
  if (dst.size() < length) {
    return {0, core::Errorf("kruffle: too little space to decompress: want %d have %d", length, dst.size())};
  }

  Output out(dst.first(length));
  std::vector<uint32_t> commands;
  for (size_t p = 1 + n; p < src.size();) {
    p = decodeBlock(src, p, commands, out);
    if (p == std::string_view::npos) return {out.out(), ErrCorrupt()};
  }
  // A stream that ends short of its announced length has lost data.
  if (out.out() != length) return {out.out(), ErrCorrupt()};
  return {out.out(), {}};
}

void InitKruffle() {
  PRENDIX_COMPONENT_INIT("util/kruffle") {};
}

}  // namespace kruffle
