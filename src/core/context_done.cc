// Done signals of contexts, their deadline timers, and actions run at the end
// of a context.
#include "core/context_done.h"

#include <mutex>
#include <optional>

#include "core/context_internal.h"
#include "core/context_object.h"

namespace core {
namespace {

using internal::CancelState;
using internal::ContextNode;

// Arms the timer that ends a deadline context when its deadline passes; ends
// it at once when the deadline already has.
void ArmDeadline(const std::shared_ptr<CancelState>& state, Time deadline) {
  const Time now = Now();
  {
    std::lock_guard lock(state->mu);
    if (state->err || state->deadline_timer) return;
    if (deadline > now) {
      std::weak_ptr<CancelState> weak = state;
      state->deadline_timer.emplace(deadline - now, [weak, deadline] {
        if (auto live = weak.lock()) live->Cancel(DeadlineExceeded(), deadline);
      });
      return;
    }
  }
  state->Cancel(DeadlineExceeded(), deadline);
}

// Every deadline on the context's chain, up to what ends it from outside (a
// detached node or an object), ends its own subtree.
void ArmDeadlines(const ContextNode* n) {
  for (; n && !n->detached && !n->object; n = n->parent.get()) {
    if (n->deadline && n->cancel) ArmDeadline(n->cancel, *n->deadline);
  }
}

}  // namespace

Signal DoneSignal(const Context& ctx) {
  auto up = internal::NearestCanceller(ctx.node());
  if (up.object) return up.object->Done();
  if (!up.state) return Signal();
  ArmDeadlines(ctx.node());
  return up.state->DoneSignal();
}

std::function<bool()> AfterDone(const Context& ctx, std::function<void()> fn) {
  auto up = internal::NearestCanceller(ctx.node());
  if (!up.state && !up.object) return [] { return true; };
  return DoneSignal(ctx).OnClose(std::move(fn));
}

size_t PendingAfterDone(const Context& ctx) {
  auto up = internal::NearestCanceller(ctx.node());
  if (up.object) return up.object->Done().PendingActions();
  if (!up.state) return 0;
  std::optional<Signal> done;
  {
    std::lock_guard lock(up.state->mu);
    done = up.state->done;
  }
  return done.has_value() ? done->PendingActions() : 0;
}

}  // namespace core
