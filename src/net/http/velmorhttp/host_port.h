// Splitting a peer's "host:port" address, as a request carries it.
#pragma once

#include <optional>
#include <string_view>

namespace velmorhttp {

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 address
  std::string_view port;  // may be empty ("host:")
};

// Splits "host:port", "[host]:port" or "[host%zone]:port". None for a text
// without a port, with a colon in an unbracketed host, or with a stray
// bracket. The parts point into `address`.
std::optional<HostPort> SplitHostPort(std::string_view address);

}  // namespace velmorhttp
