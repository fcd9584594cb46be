// The size hooks' list and their agreement, and the private-payload switch.
#include "net/rpc/call_hooks.h"

#include <algorithm>

namespace rpc {

std::vector<SizeHook>& sizeHooks() {
  static auto* hooks = new std::vector<SizeHook>();
  return *hooks;
}

PayloadSize maxPayloadSizeOf(const std::vector<SizeHook>& hooks, const MethodDesc* md, const StreamDesc* sd,
                             int32_t type) {
  int64_t largest = 0;
  for (const SizeHook& hook : hooks) {
    const PayloadSize want = hook(md, sd, type);
    if (!want.truncate) return {0, false};
    largest = std::max(largest, want.bytes);
  }
  return {largest, true};
}

PayloadSize maxPayloadSize(const MethodDesc* md, const StreamDesc* sd, int32_t type) {
  return maxPayloadSizeOf(sizeHooks(), md, sd, type);
}

bool& LogPrivatePayloads() {
  static auto* on = new bool(false);
  return *on;
}

}  // namespace rpc
