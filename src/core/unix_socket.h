// Connecting to a local (Unix-domain) socket by path or by abstract name: the
// system log and the usage-log daemon are reached this way.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "core/unique_fd.h"

namespace core {

// Fills `addr` for a path, or for an abstract name when `abstract` is set;
// answers the address length, 0 when the name does not fit.
socklen_t UnixAddress(std::string_view name, bool abstract, sockaddr_un& addr);

// A close-on-exec socket of `kind` (SOCK_DGRAM, SOCK_STREAM, ...) connected
// to `name`; an invalid descriptor when it cannot be made (errno tells why).
UniqueFd DialUnix(int kind, std::string_view name, bool abstract);

}  // namespace core
