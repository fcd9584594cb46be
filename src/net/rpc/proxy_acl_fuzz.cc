// Fuzz target of a proxy list's flag text: any text is accepted or refused
// without a crash; an accepted list's normalised text holds no empty mapping
// and is accepted again unchanged; a refused one leaves the text empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/rpc/proxy_acl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rpc::proxyInfo list;
  if (list.Set(text)) {
    if (!list.value.empty() || !list.setByFlag) std::abort();
    return 0;
  }
  const std::string value = list.value;
  if (value.find(";;") != std::string::npos || value.starts_with(';') || value.ends_with(';')) std::abort();
  rpc::proxyInfo again;
  if (again.set(value) || again.value != value) std::abort();
  return 0;
}
