// The size hooks' list and their agreement, the private-payload switch, and
// the runner's mark of the thread that holds a call's lock for its hooks.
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

namespace {

// Marks the current thread as running `call`'s hooks, with the call's lock
// held, while it lives. Nested marks (a call placed from a hook) form a
// stack, each of a lock the thread holds.
class hooksMark {
 public:
  explicit hooksMark(const Call& call) : call_(&call), outer_(innermost) { innermost = this; }
  ~hooksMark() { innermost = outer_; }

  // True while the current thread runs `call`'s hooks.
  static bool holds(const Call& call) {
    for (const hooksMark* mark = innermost; mark != nullptr; mark = mark->outer_) {
      if (mark->call_ == &call) return true;
    }
    return false;
  }

 private:
  static thread_local const hooksMark* innermost;
  const Call* const call_;
  const hooksMark* const outer_;
};

thread_local const hooksMark* hooksMark::innermost = nullptr;

}  // namespace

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
  const hooksMark running(*this);
  hookRunner()(event, *this, *pay);
}

std::unique_lock<std::mutex> Call::lockUnlessRunningHooks() {
  if (hooksMark::holds(*this)) return {};
  return std::unique_lock(mu);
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
