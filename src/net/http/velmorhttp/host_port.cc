// Splitting "host:port" addresses.
#include "net/http/velmorhttp/host_port.h"

namespace velmorhttp {

std::optional<HostPort> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // no port
  std::string_view host;
  size_t after_open = 0;   // where a stray "[" is looked for
  size_t after_close = 0;  // where a stray "]" is looked for
  if (address.front() == '[') {
    const size_t close = address.find(']');
    // "]" must be followed by the last colon: "[::1]" and "[::1]x:80" have no
    // port where one belongs.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = address.substr(1, close - 1);
    after_open = 1;
    after_close = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (address.find('[', after_open) != std::string_view::npos) return std::nullopt;
  if (address.find(']', after_close) != std::string_view::npos) return std::nullopt;
  return HostPort{host, address.substr(colon + 1)};
}

}  // namespace velmorhttp
