// Network addresses from socket addresses, and their text forms.
#include "net/base/netaddr/netaddr.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include "core/format.h"

namespace netaddr {
namespace {

// Takes the bare kind or the kind followed by exactly "4" or "6": "tcp6" leaves "6" and matches,
// "tcp46" does not.
bool HasNetworkPrefix(std::string_view network, std::string_view kind) {
  if (!network.starts_with(kind)) return false;
  std::string_view rest = network.substr(kind.size());
  return rest.empty() || rest == "4" || rest == "6";
}

// The path of an AF_UNIX address: up to its first NUL byte, an abstract
// address (leading NUL) with "@" in place of it.
std::string UnixPath(const sockaddr_un& un, socklen_t len) {
  const size_t offset = offsetof(sockaddr_un, sun_path);
  // An unnamed socket reports no path bytes. Returning here also keeps the unsigned subtraction
  // below from wrapping.
  if (len <= offset) return "";
  // The reported length can exceed the structure, so the view is capped at the size of `sun_path`.
  std::string_view bytes(un.sun_path, std::min<size_t>(len - offset, sizeof(un.sun_path)));
  // In an abstract name later NUL bytes belong to the name, so all bytes within the length are
  // kept.
  if (!bytes.empty() && bytes[0] == '\0') return "@" + std::string(bytes.substr(1));
  // A path that fills the array may lack a NUL; `find` then gives npos and the whole view is
  // taken.
  return std::string(bytes.substr(0, bytes.find('\0')));
}

}  // namespace

Addr Addr::Internet(std::string network, ipaddress::IP ip, int port) {
  Addr addr;
  addr.network_ = std::move(network);
  addr.ip_ = std::move(ip);
  addr.port_ = port;
  return addr;
}

Addr Addr::Unix(std::string network, std::string path) {
  Addr addr;
  addr.network_ = std::move(network);
  addr.path_ = std::move(path);
  return addr;
}

core::Result<Addr> Addr::FromSockaddr(const sockaddr* sa, socklen_t len, int socket_type) {
  // The length must cover the family field before the switch reads it.
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return core::Errorf("netaddr: socket address of %d bytes", static_cast<int>(len));
  }
  // Any type other than SOCK_STREAM gets the datagram names.
  const bool stream = socket_type == SOCK_STREAM;
  switch (sa->sa_family) {
    case AF_INET: {
      // Leaving the switch leads to the length error at the end; the other paths return from
      // inside it.
      if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) break;
      sockaddr_in in;
      // Copied rather than cast, so the caller's buffer needs no particular alignment.
      std::memcpy(&in, sa, sizeof(in));
      // The address is already in network order, the byte order `IP` uses; only the port needs
      // converting. This makes the 4-byte form.
      std::string bytes(reinterpret_cast<const char*>(&in.sin_addr), 4);
      return Internet(stream ? "tcp" : "udp", ipaddress::IP(std::move(bytes)), ntohs(in.sin_port));
    }
    case AF_INET6: {
      if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) break;
      sockaddr_in6 in6;
      std::memcpy(&in6, sa, sizeof(in6));
      // An IPv4-mapped address keeps its 16 bytes, so it prints like its AF_INET counterpart but
      // does not compare equal to it.
      std::string bytes(reinterpret_cast<const char*>(&in6.sin6_addr), 16);
      return Internet(stream ? "tcp" : "udp", ipaddress::IP(std::move(bytes)), ntohs(in6.sin6_port));
    }
    case AF_UNIX: {
      // Zeroed first because a short address fills only part of the structure.
      sockaddr_un un{};
      std::memcpy(&un, sa, std::min<size_t>(len, sizeof(un)));
      return Unix(stream ? "unix" : "unixgram", UnixPath(un, len));
    }
    default:
      return core::Errorf("netaddr: unsupported address family %d", static_cast<int>(sa->sa_family));
  }
  return core::Errorf("netaddr: socket address of %d bytes for family %d", static_cast<int>(len),
                      static_cast<int>(sa->sa_family));
}

bool Addr::IsTCP() const { return HasNetworkPrefix(network_, "tcp"); }

bool Addr::IsUDP() const { return HasNetworkPrefix(network_, "udp"); }

std::string Addr::String() const {
  if (empty()) return "<nil>";
  if (network_.starts_with("unix")) return path_;
  // An empty `IP` would print as "<nil>", while the wanted form is ":80" with no host.
  std::string host = ip_.bytes().empty() ? "" : ip_.String();
  // A colon appears only in IPv6 text, and brackets set it apart from the port: "::1" with port 80
  // becomes "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return core::Sprintf("%s:%d", host, port_);
}

}  // namespace netaddr
