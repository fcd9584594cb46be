// Address keys from addresses, texts and ranges.
#include "production/machine_locality/prefix/iptools.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/component.h"
#include "util/status/status.h"

namespace iptools {
namespace {

// Turns addresses and ranges into bit strings for prefix matching: a family character, '4' or '6',
// then one '0' or '1' per address bit, highest bit first. A range keeps only its leading bits, so
// its key is a prefix of the keys of the addresses inside it. Text is first parsed to 4 or 16 raw
// bytes and then encoded. Anything that cannot be parsed gives the one shared invalid-address
// error.
constexpr unsigned char kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four dotted decimal parts, none with a leading zero.
bool PlainDotted(std::string_view text) {
  int parts = 0;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The 4- or 16-byte form of an address text; empty when it is none.
std::string ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char buf[16];
  if (s.find(':') == std::string::npos) {
    if (!PlainDotted(text)) return {};
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return {};
}

std::string& SixToFour() {
  static auto* prefix = new std::string;
  return *prefix;
}

}  // namespace

const core::Error& errInvalidAddress() {
  static const auto* err = new core::Error(status::Error(status::kInvalidArgument, "invalid address"));
  return *err;
}

core::Result<std::string> IPEncodedString(std::string_view address) {
  if (address.size() == 16 && std::memcmp(address.data(), kV4InV6Prefix, 12) == 0) address.remove_prefix(12);
  if (address.size() != 4 && address.size() != 16) return errInvalidAddress();
  // Keeps the families apart, so an IPv4 range can never be a prefix of an IPv6 key. A key is 33
  // or 129 characters long.
  std::string key(1, address.size() == 4 ? '4' : '6');
  key.reserve(1 + address.size() * 8);
  for (const char byte : address) {
    for (int bit = 7; bit >= 0; --bit) key += ((static_cast<unsigned char>(byte) >> bit) & 1) ? '1' : '0';
  }
  return key;
}

core::Result<std::string> ParseIPToEncodedString(std::string_view text) {
  const std::string address = ParseAddress(text);
  if (address.empty()) return errInvalidAddress();
  return IPEncodedString(address);
}

core::Result<std::string> IPNetEncodedString(std::string_view network, std::string_view mask) {
  size_t ones = 0;
  bool canonical = true;
  bool in_zeros = false;
  for (const char byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (static_cast<unsigned char>(byte) >> bit) & 1;
      if (one && in_zeros) canonical = false;
      if (one && !in_zeros) ++ones;
      if (!one) in_zeros = true;
    }
  }
  if (!canonical) ones = 0;
  core::Result<std::string> key = IPEncodedString(network);
  if (!key.ok()) return key.error();
  // Cutting more characters than the key holds would read past it.
  if (ones + 1 > key->size()) return errInvalidAddress();
  return key->substr(0, ones + 1);
}

core::Result<std::string> ParseIPNetToEncodedString(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return errInvalidAddress();
  const std::string address = ParseAddress(text.substr(0, slash));
  const std::string_view length = text.substr(slash + 1);
  // Three digits are enough for 128 and keep the sum below from overflowing.
  if (address.empty() || length.empty() || length.size() > 3) return errInvalidAddress();
  size_t bits = 0;
  for (const char c : length) {
    if (c < '0' || c > '9') return errInvalidAddress();
    bits = bits * 10 + static_cast<size_t>(c - '0');
  }
  // The limit follows the family, so /33 is refused for a 4-byte address and accepted for a
  // 16-byte one.
  if (bits > address.size() * 8) return errInvalidAddress();
  std::string mask(address.size(), '\0');
  // Sets bits from the top of each byte: a length of 10 gives 0xff, 0xc0 and then zeros.
  for (size_t i = 0; i < bits; ++i) mask[i / 8] = static_cast<char>(mask[i / 8] | (0x80 >> (i % 8)));
  return IPNetEncodedString(address, mask);
}

void InitIptools() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/iptools") {
    static_cast<void>(errInvalidAddress());
    SixToFour() = ParseAddress("2002::");
  };
}

}  // namespace iptools
