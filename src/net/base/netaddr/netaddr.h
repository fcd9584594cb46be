// A network address as calls and connections report it: the network name
// ("tcp", "udp6", "unix", ...), the IP address and port of an internet
// address, or the path of a Unix-domain one.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/base/ipaddress/ipaddress.h"

namespace netaddr {

class Addr {
 public:
  static constexpr std::string_view kTypeName = "net.Addr";

  // No address: String() is "<nil>".
  Addr() = default;
  // An internet address on `network` ("tcp", "tcp4", "udp6", ...).
  static Addr Internet(std::string network, ipaddress::IP ip, int port);
  // A Unix-domain address on `network` ("unix", "unixgram", "unixpacket").
  static Addr Unix(std::string network, std::string path);
  // The address a socket call filled in: AF_INET, AF_INET6 or AF_UNIX, named
  // "tcp", "udp" or "unix"/"unixgram" after `socket_type` (SOCK_STREAM or
  // SOCK_DGRAM). Any other family or a length too short for it is an error.
  static core::Result<Addr> FromSockaddr(const sockaddr* sa, socklen_t len, int socket_type);

  bool empty() const { return network_.empty(); }
  const std::string& network() const { return network_; }
  const ipaddress::IP& ip() const { return ip_; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }

  // "tcp", "tcp4" and "tcp6"; "udp", "udp4" and "udp6".
  bool IsTCP() const;
  bool IsUDP() const;

  // "host:port" with an IPv6 host in brackets (an IPv4-mapped one is dotted,
  // so it has none), ":port" without an IP; the path of a Unix-domain address;
  // "<nil>" for no address.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::string network_;
  ipaddress::IP ip_;
  int port_ = 0;
  std::string path_;
};

}  // namespace netaddr
