// Satellite detection: is one of the host's IP addresses a satellite address
// of the locality data? With the platform's interface list and the locality
// lookup as replaceable operations.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/log/log.h"
#include "core/format.h"
#include "core/syserror.h"
#include "net/rpc/tandrel.h"
#include "production/machine_locality/machinelocality.h"
#include "production/machine_locality/proto/machine_locality_public.pb.h"

namespace rpc {
namespace {

using ifaddrsList = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// Takes a fresh snapshot of the platform's list. The unique_ptr frees it with freeifaddrs on every
// return path of the callers, so anything they keep has to be copied out first.
core::Result<ifaddrsList> readIfaddrs() {
  ifaddrs* list = nullptr;
  // errno is read at once, before another call can change it.
  if (getifaddrs(&list) != 0) return core::PathError("getifaddrs", "", errno);
  return ifaddrsList(list, &freeifaddrs);
}

// The address bytes of an IPv4 or IPv6 socket address; nothing for another
// family.
std::optional<ipaddress::IP> ipOf(const sockaddr* sa) {
  // getifaddrs may leave an entry's address or netmask null.
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ipaddress::IP(std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof(in->sin_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // Only the 16 address bytes are taken; the scope of a link-local address is dropped.
    return ipaddress::IP(std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof(in6->sin6_addr)));
  }
  return std::nullopt;
}

// Every interface name, in the order the platform first lists it.
core::Result<std::vector<NetInterface>> platformInterfaces() {
  core::Result<ifaddrsList> list = readIfaddrs();
  if (!list.ok()) return list.error();
  std::vector<NetInterface> interfaces;
  for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    bool known = false;
    // The platform lists an entry per address, so an interface with both an IPv4 and an IPv6
    // address shows up more than once. The linear search drops the repeats and keeps the
    // first-seen order.
    for (const NetInterface& i : interfaces) known = known || i.Name == entry->ifa_name;
    if (!known) interfaces.push_back({entry->ifa_name});
  }
  return interfaces;
}

// The IP networks of one interface. The platform's link-layer entries
// describe the interface itself and are not listed as its addresses.
core::Result<std::vector<InterfaceAddr>> platformInterfaceAddrs(const NetInterface& interface) {
  // Read anew for each interface, so one that vanished since the names were collected gives an
  // empty list, not an error.
  core::Result<ifaddrsList> list = readIfaddrs();
  if (!list.ok()) return list.error();
  std::vector<InterfaceAddr> addrs;
  for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || interface.Name != entry->ifa_name) continue;
    std::optional<ipaddress::IP> ip = ipOf(entry->ifa_addr);
    if (!ip) continue;
    // A missing netmask, or one of another family, becomes an empty IP and the address is still
    // listed.
    IPNet net{*ip, ipOf(entry->ifa_netmask).value_or(ipaddress::IP())};
    addrs.emplace_back(std::move(net));
  }
  return addrs;
}

// The IP an address carries, or nothing after a WARNING for a kind that
// carries none.
std::optional<ipaddress::IP> ipOfAddr(const InterfaceAddr& addr) {
  if (const auto* net = std::get_if<IPNet>(&addr)) return net->IP;
  if (const auto* ip = std::get_if<IPAddr>(&addr)) return ip->IP;
  // std::get throws if the variant holds something other than the three kinds handled here.
  const auto& other = std::get<HardwareAddr>(addr);
  logging::Warningf("rpc: Unexpected address type %T for address %s", other, other);
  return std::nullopt;
}

}  // namespace

// Joins the bytes as two-digit hex with colons: the bytes 0, 26 and 255 give "00:1a:ff", and no
// bytes give an empty string.
std::string HardwareAddr::String() const {
  std::string out;
  // Reading through unsigned char keeps the value between 0 and 255; a signed char would turn 0xff
  // into a negative number.
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ':';
    out += core::Sprintf("%02x", static_cast<int>(byte));
  }
  return out;
}

// The object is created on first use and never destroyed, so the reference stays valid until the
// process ends, even during static destruction.
core::Replaceable<core::Result<std::vector<NetInterface>>()>& netInterfaces() {
  static auto* op = new core::Replaceable<core::Result<std::vector<NetInterface>>()>(platformInterfaces);
  return *op;
}

core::Replaceable<core::Result<std::vector<InterfaceAddr>>(const NetInterface&)>& interfaceAddrs() {
  static auto* op =
      new core::Replaceable<core::Result<std::vector<InterfaceAddr>>(const NetInterface&)>(platformInterfaceAddrs);
  return *op;
}

core::Replaceable<core::Result<production::machine_locality::Value>(
    std::string_view address, production::machine_locality::LocalityKind kind)>&
machineLookupIP() {
  static auto* op = new core::Replaceable<core::Result<production::machine_locality::Value>(
      std::string_view, production::machine_locality::LocalityKind)>(
      [](std::string_view address, production::machine_locality::LocalityKind kind) {
        return machinelocality::LookupIP(address, kind);
      });
  return *op;
}

// Walks the interfaces and their addresses and stops at the first satellite address. Failures
// never reach the caller: without an interface list the answer is false, an interface whose
// addresses cannot be read is skipped, and a failed lookup counts as no match. False therefore
// also covers "could not tell".
bool detectIsSatellite() {
  core::Result<std::vector<NetInterface>> interfaces = netInterfaces()();
  if (!interfaces.ok()) {
    logging::Warningf("rpc: Error getting network interfaces: %v", interfaces.error());
    return false;
  }
  for (const NetInterface& interface : *interfaces) {
    core::Result<std::vector<InterfaceAddr>> addrs = interfaceAddrs()(interface);
    if (!addrs.ok()) {
      logging::Warningf("rpc: Error getting addresses for interface %s: %v", interface.Name, addrs.error());
      // Other interfaces may still hold a satellite address, so one failure does not end the
      // search.
      continue;
    }
    for (const InterfaceAddr& addr : *addrs) {
      const std::optional<ipaddress::IP> ip = ipOfAddr(addr);
      // Skips addresses that carry no IP, already logged by ipOfAddr, and empty IPs, which have no
      // text to look up.
      if (!ip || ip->bytes().empty()) continue;
      // The bare address without its mask is what the locality data is asked about.
      const std::string text = ip->String();
      core::Result<production::machine_locality::Value> value =
          machineLookupIP()(text, production::machine_locality::IP_SATELLITE);
      // A lookup can succeed and still bring no satellite name; only a non-empty string counts as
      // a match.
      if (!value.ok() || value->stringval().empty()) continue;
      if (auto v = logging::V(2)) {
        v.Infof("rpc: Detected satellite environment: IP %s on interface %s is a satellite IP", text, interface.Name);
      }
      return true;
    }
  }
  return false;
}

}  // namespace rpc
