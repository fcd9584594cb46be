// Fuzz target of the tandrel_targets flag text: any text is accepted or
// refused without a crash; a refused one keeps the earlier list; an accepted
// list holds valid, distinct targets and reads back the same from its text.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "net/rpc/tandrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rpc::tandrelTargetListValue value;
  if (value.Set("blade:earlier")) std::abort();
  if (value.Set(text)) {
    if (value.String() != "blade:earlier") std::abort();
    return 0;
  }
  std::set<std::string_view> seen;
  for (const std::string& target : value.targets()) {
    std::string_view bare = target;
    if (bare.starts_with('!')) bare.remove_prefix(1);
    if (target.empty() || !seen.insert(bare).second) std::abort();
  }
  rpc::tandrelTargetListValue again;
  if (again.Set(value.String()) || again.targets() != value.targets()) std::abort();
  return 0;
}
