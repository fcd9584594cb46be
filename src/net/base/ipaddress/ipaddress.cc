// IP addresses: parsing, classes, text forms and the IPv4 number.
#include "net/base/ipaddress/ipaddress.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/format.h"

namespace ipaddress {
namespace {

constexpr size_t kIPv4Len = 4;
constexpr size_t kIPv6Len = 16;
// The twelve bytes in front of an IPv4 address in its IPv4-mapped form.
constexpr char kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};

// Plain char may be signed: without the cast a byte such as 0xFF could read as -1 and spoil the
// comparisons and shifts. The caller keeps `i` within the string.
uint8_t At(const std::string& b, size_t i) { return static_cast<uint8_t>(b[i]); }

// `four` must point to at least four bytes in network order, as `inet_pton` writes them.
std::string Mapped(const void* four) {
  std::string out(kV4MappedPrefix, sizeof kV4MappedPrefix);
  out.append(static_cast<const char*>(four), kIPv4Len);
  return out;
}

// RFC 5952: groups in lower-case hex without leading zeros, and the longest
// run of two or more zero groups (the first of equal runs) written as "::".
std::string IPv6Text(const std::string& b) {
  uint16_t groups[8];
  // The high byte comes first: 0x20 0x01 becomes the group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(At(b, 2 * i) << 8 | At(b, 2 * i + 1));
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A later run must be strictly longer to win. For 2001:0:0:1:0:0:0:1 the run of 2 at group 1
    // is replaced by the run of 3 at group 4.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    // Resumes after a run, or one group on when there was none, so the scan always advances.
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment skips the last group of the run: with a start of 4 and a length
      // of 3, `i` goes to 6 and then to 7.
      i += best_len - 1;
      continue;
    }
    // No separator goes at the start or after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += core::Sprintf("%x", groups[i]);
  }
  return out;
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  // `inet_pton` needs a terminated string, which a view does not promise.
  const std::string z(text);
  unsigned char buf[kIPv6Len];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) return IP(Mapped(buf));
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) return IP(std::string(reinterpret_cast<char*>(buf), kIPv6Len));
  return std::nullopt;
}

std::optional<IP> IP::To4() const {
  if (bytes_.size() == kIPv4Len) return *this;
  // The size test comes first to keep the comparison inside the string.
  if (bytes_.size() == kIPv6Len && std::memcmp(bytes_.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
    return IP(bytes_.substr(sizeof kV4MappedPrefix));
  }
  return std::nullopt;
}

bool IP::IsUnspecified() const {
  if (auto v4 = To4()) return v4->bytes_ == std::string(kIPv4Len, '\0');
  return bytes_ == std::string(kIPv6Len, '\0');
}

bool IP::IsLoopback() const {
  // The whole 127 block counts, not just 127.0.0.1.
  if (auto v4 = To4()) return At(v4->bytes_, 0) == 127;
  return bytes_.size() == kIPv6Len && bytes_ == std::string(kIPv6Len - 1, '\0') + '\x01';
}

bool IP::IsMulticast() const {
  // The top four bits must be 1110, which covers first bytes 224 to 239.
  if (auto v4 = To4()) return (At(v4->bytes_, 0) & 0xF0) == 0xE0;
  return bytes_.size() == kIPv6Len && At(bytes_, 0) == 0xFF;
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return At(v4->bytes_, 0) == 169 && At(v4->bytes_, 1) == 254;
  // Matches fe80::/10: the mask keeps the top two bits of the second byte, so 0x80 to 0xBF pass.
  return bytes_.size() == kIPv6Len && At(bytes_, 0) == 0xFE && (At(bytes_, 1) & 0xC0) == 0x80;
}

bool IP::IsGlobalUnicast() const {
  // The class tests below answer false for odd lengths, so without this check a 5-byte value would
  // count as global.
  if (bytes_.size() != kIPv4Len && bytes_.size() != kIPv6Len) return false;
  if (auto v4 = To4(); v4 && v4->bytes_ == std::string(kIPv4Len, '\xff')) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (bytes_.empty()) return "<nil>";
  if (auto v4 = To4()) {
    const std::string& b = v4->bytes_;
    return core::Sprintf("%d.%d.%d.%d", At(b, 0), At(b, 1), At(b, 2), At(b, 3));
  }
  if (bytes_.size() == kIPv6Len) return IPv6Text(bytes_);
  return "?" + core::Sprintf("%x", bytes_);
}

core::Result<uint32_t> ToUint32(const IP& ip) {
  const std::optional<IP> v4 = ip.To4();
  if (!v4) return core::Errorf("ipaddress.ToUint32: non-IPv4 address %v", ip);
  const std::string& b = v4->bytes();
  return static_cast<uint32_t>(At(b, 0)) << 24 | static_cast<uint32_t>(At(b, 1)) << 16 |
         static_cast<uint32_t>(At(b, 2)) << 8 | static_cast<uint32_t>(At(b, 3));
}

}  // namespace ipaddress
