// Fuzz target of the address-range reader: any range text parses or fails
// with an error value; a parsed range contains its own first address and its
// text parses back to the same range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/util/velmorip/velmorip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const core::Result<velmorip::Network> network = velmorip::ParseCIDR(text);
  if (!network.ok()) return 0;
  if (network->bits < 0 || network->bits > 128 || !network->Contains(network->addr)) std::abort();
  const core::Result<velmorip::Network> again = velmorip::ParseCIDR(network->String());
  if (!again.ok() || again->addr != network->addr || again->bits != network->bits) std::abort();
  return 0;
}
