// Fuzz target of the peer-address splitter: any text splits or is refused;
// a split gives a port that ends the text after its last colon and a host
// without a colon unless it was bracketed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http/velmorhttp/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<velmorhttp::HostPort> split = velmorhttp::SplitHostPort(text);
  if (!split) return 0;
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || split->port != text.substr(colon + 1)) std::abort();
  const bool bracketed = text.front() == '[';
  if (!bracketed && split->host.find(':') != std::string_view::npos) std::abort();
  if (split->host.find_first_of("[]") != std::string_view::npos) std::abort();
  return 0;
}
