// IP addresses as their raw bytes (4 for an IPv4 address, 16 for an IPv6 one or
// an IPv4 address in its IPv4-mapped form), their text forms, the classes the
// local-address lookup filters on, and an IPv4 address as a 32-bit number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ipaddress {

class IP {
 public:
  static constexpr std::string_view kTypeName = "net.IP";

  IP() = default;
  // Any byte string; only 4 and 16 bytes make a valid address.
  explicit IP(std::string bytes) : bytes_(std::move(bytes)) {}

  // Dotted IPv4 text (given in its 16-byte IPv4-mapped form) or IPv6 text;
  // nothing for anything else (zones included).
  static std::optional<IP> Parse(std::string_view text);

  const std::string& bytes() const { return bytes_; }
  // The four address bytes of an IPv4 address in either form; nothing for
  // any other address.
  std::optional<IP> To4() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  // Neither unspecified, loopback, multicast, link-local nor the limited
  // broadcast address; private ranges count.
  bool IsGlobalUnicast() const;

  // Dotted form for IPv4 in either form, compressed lower-case hex for IPv6,
  // "<nil>" when empty and "?" followed by the hex bytes for other lengths.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::string bytes_;
};

// The IPv4 address as a big-endian number (first byte most significant), or
// the error "ipaddress.ToUint32: non-IPv4 address %v".
core::Result<uint32_t> ToUint32(const IP& ip);

}  // namespace ipaddress
