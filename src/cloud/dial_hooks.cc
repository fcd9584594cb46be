// Default dial check: every connection is allowed.
#include "cloud/dial_hooks.h"

namespace cloud {

core::Replaceable<core::Error(std::string_view, std::string_view)>& DialCheckOp() {
  static auto* op = new core::Replaceable<core::Error(std::string_view, std::string_view)>(
      [](std::string_view, std::string_view) { return core::Error(); });
  return *op;
}

}  // namespace cloud
