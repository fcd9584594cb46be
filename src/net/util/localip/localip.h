// The host's own IP addresses: the hosts file's entries for the host name, or
// else the IPv4 addresses of the network interfaces, cached for five minutes.
// The process-information record and the binary log describe the process
// with them. The host name, the hosts file, the interface list and the clock
// are replaceable so tests use fixtures and never wait.
#pragma once

#include <string>
#include <vector>

#include "core/replaceable.h"
#include "core/result.h"
#include "net/base/ipaddress/ipaddress.h"

namespace localip {

using ipaddress::IP;

// The cached addresses, refreshed when empty or older than five minutes; a
// copy, so callers may keep or change it. A failed refresh writes one line to
// standard error and gives an empty list; the next call tries again.
std::vector<IP> LocalIPs();

// One resolution: the hosts file's non-loopback addresses for the host name
// (letter case matters), in file order; when it gives none, the interfaces'
// IPv4 global unicast addresses in their 4-byte form. Possibly empty.
core::Result<std::vector<IP>> resolveLocalIPs();

// The operating system's host name.
core::Replaceable<core::Result<std::string>()>& HostnameOp();
// The hosts file's path: "/etc/hosts".
core::Replaceable<std::string()>& HostsPathOp();
// Every network interface address, in the operating system's order.
core::Replaceable<core::Result<std::vector<IP>>()>& InterfaceAddrsOp();

// Forgets the cached list (for tests).
void ResetCacheForTest();

}  // namespace localip
