#include "core/encoding.h"

#include <cstdint>

#include "core/format.h"

namespace core {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* Alphabet(Base64Alphabet alphabet) { return alphabet == Base64Alphabet::kStandard ? kStandard : kUrlSafe; }

// The six-bit value of `c` in `alphabet`, or -1.
int Base64Value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const char* letters = Alphabet(alphabet);
  if (c == letters[62]) return 62;
  if (c == letters[63]) return 63;
  return -1;
}

Error IllegalAt(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

// Appends the bytes of the six-bit values, dropping the unused low bits.
class BitSink {
 public:
  explicit BitSink(std::string& out) : out_(out) {}
  void Add(int value) {
    acc_ = (acc_ << 6) | static_cast<uint32_t>(value);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out_ += static_cast<char>((acc_ >> bits_) & 0xff);
    }
  }

 private:
  std::string& out_;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// Whether the "=" at `i`, at the third or fourth place of a group of a
// padded text, may stand there: only in the last group, at its third place
// when its fourth is "=" too, or at its fourth.
bool PadAllowed(std::string_view text, size_t i) {
  if (text.size() - i > 2) return false;
  return i + 1 == text.size() || text[i + 1] == '=';
}

}  // namespace

std::string Base64EncodeAs(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* letters = Alphabet(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{uint8_t(bytes[i])} << 16) | (uint32_t{uint8_t(bytes[i + 1])} << 8) |
                       uint32_t{uint8_t(bytes[i + 2])};
    for (int shift : {18, 12, 6, 0}) out += letters[(n >> shift) & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t{uint8_t(bytes[i])} << 16;
    if (rest == 2) n |= uint32_t{uint8_t(bytes[i + 1])} << 8;
    out += letters[(n >> 18) & 63];
    out += letters[(n >> 12) & 63];
    if (rest == 2) out += letters[(n >> 6) & 63];
    if (padding == Base64Padding::kPadded) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Base64DecodeAs(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const bool padded = padding == Base64Padding::kPadded;
  // A last group of one character holds no whole byte; with padding every
  // group has four characters.
  const size_t whole = text.size() - text.size() % 4;
  const bool unfinished = padded ? whole != text.size() : text.size() % 4 == 1;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  BitSink sink(out);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // In an unfinished group only the end is reported; "=" there is not
      // judged.
      if (padded && i >= whole) continue;
      if (!padded || i % 4 < 2 || !PadAllowed(text, i)) return IllegalAt(i);
      break;
    }
    const int value = Base64Value(c, alphabet);
    if (value < 0) return IllegalAt(i);
    sink.Add(value);
  }
  if (unfinished) return IllegalAt(padded ? whole : text.size() - 1);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64EncodeAs(bytes, Base64Alphabet::kStandard, Base64Padding::kPadded);
}

std::string Base64UrlEncode(std::string_view bytes) {
  return Base64EncodeAs(bytes, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace core
