// Names of the legacy stream kinds.
#include "net/rpc/legacyutil/stream_type.h"

#include <array>
#include <string_view>

namespace legacyutil {

std::string String(StreamType type) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "Modern", "Legacy", "ExlegacyEmptyFinal", "ExlegacySameFinal", "ExlegacyDifferentFinal", "InvalidLegacyProto",
  };
  if (type < 0 || type >= static_cast<int>(kNames.size())) return std::to_string(static_cast<int>(type));
  return std::string(kNames[type]);
}

}  // namespace legacyutil
