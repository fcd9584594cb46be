// The size hooks' list and their agreement, and the private-payload switch.
#include "net/rpc/call_hooks.h"

#include <algorithm>
#include <mutex>

#include "net/rpc/call.h"
#include "net/rpc/rpctrace/rpctrace.h"

namespace rpc {

bool EnableInstrumentation = true;

std::vector<namedHook>& hooks() {
  static auto* list = new std::vector<namedHook>();
  return *list;
}

core::Replaceable<void(hookEvent, Call&, rpctrace::Payload&)>& hookRunner() {
  static auto* op = new core::Replaceable<void(hookEvent, Call&, rpctrace::Payload&)>(
      [](hookEvent event, Call& call, rpctrace::Payload& pay) {
        for (const namedHook& hook : hooks()) hook.run(event, call, pay);
      });
  return *op;
}

const rpctrace::Payload& emptyPayload() {
  static const auto* empty = new rpctrace::Payload();
  return *empty;
}

void Call::runHooksLocked(hookEvent event, rpctrace::Payload* pay) {
  rpctrace::Payload empty;
  if (pay == nullptr) {
    empty = emptyPayload();
    pay = &empty;
  } else if (pay->Pay.has_value() && encrypted && !privacyBoosted && !LogPrivatePayloads()) {
    // The summary keeps its lengths; the bytes of a private call stay out of
    // every hook.
    pay->Pay.reset();
  }
  hookRunner()(event, *this, *pay);
}

void Call::runHooks(hookEvent event, rpctrace::Payload* pay) {
  std::lock_guard lock(mu);
  runHooksLocked(event, pay);
}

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
