// Context nodes, cancellation propagation and the real clock operations.
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context_internal.h"
#include "core/context_object.h"

namespace core {
namespace internal {

CancelState::~CancelState() {
  if (stop_watching_object) stop_watching_object();
}

void CancelState::Cancel(const Error& why) { Cancel(why, Now()); }

void CancelState::Cancel(const Error& why, std::optional<Time> at) {
  std::vector<std::weak_ptr<CancelState>> kids;
  std::optional<Signal> signal;
  std::optional<Timer> timer;
  std::function<bool()> stop_watching;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    ended_at = at;
    kids.swap(children);
    signal = done;
    timer.swap(deadline_timer);
    stop_watching.swap(stop_watching_object);
  }
  cv.notify_all();
  if (signal) signal->Close();
  timer.reset();
  if (stop_watching) stop_watching();
  for (auto& weak : kids) {
    if (auto kid = weak.lock()) kid->Cancel(why, at);
  }
}

Signal CancelState::DoneSignal() {
  std::lock_guard lock(mu);
  if (!done) {
    done.emplace();
    if (err) done->Close();
  }
  return *done;
}

Canceller NearestCanceller(const ContextNode* n) {
  for (; n && !n->detached; n = n->parent.get()) {
    if (n->cancel) return {n->cancel, nullptr};
    if (n->object) return {nullptr, n->object};
  }
  return {};
}

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

namespace {

// The earliest deadline of the context's own nodes; an object's deadline is
// the object's to enforce.
std::optional<Time> OwnDeadline(const ContextNode* n) {
  std::optional<Time> best;
  for (; n && !n->detached && !n->object; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

// Ends a context made by WithCancel when the object's context above it ends.
// A context made once the object ended ends at once, at a time nobody knows
// (its making is not its end): as the object's own, none.
void WatchObject(const std::shared_ptr<CancelState>& state, const std::shared_ptr<const ContextObject>& object) {
  if (object->Done().Closed()) {
    const Error why = object->Err();
    state->Cancel(why ? why : Canceled(), std::nullopt);
    return;
  }
  std::weak_ptr<CancelState> weak_state = state;
  std::weak_ptr<const ContextObject> weak_object = object;
  auto stop = object->Done().OnClose([weak_state, weak_object] {
    auto live = weak_state.lock();
    if (!live) return;
    Error why;
    if (auto o = weak_object.lock()) why = o->Err();
    live->Cancel(why ? why : Canceled());
  });
  std::lock_guard lock(state->mu);
  if (!state->err) state->stop_watching_object = std::move(stop);
}

}  // namespace

const Error& Canceled() {
  static const Error err = New("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = New("context deadline exceeded");
  return err;
}

Context Context::Background() { return Context(nullptr); }

namespace {

// How a context ended, and when (none: unknown); no error while it lives.
struct Ending {
  Error err;
  std::optional<Time> at;
};

// The recorded end of the context of `n`, unless one of its own deadlines
// passed before it: a deadline nobody armed a timer for is recorded by
// nothing, and a cancel after it must not turn the context's error from
// deadline exceeded into cancelled.
Ending EndOf(const ContextNode* n) {
  auto up = internal::NearestCanceller(n);
  const std::optional<Time> deadline = OwnDeadline(n);
  if (up.state) {
    std::lock_guard lock(up.state->mu);
    if (up.state->err) {
      const std::optional<Time>& at = up.state->ended_at;
      if (deadline && at && *deadline <= *at) return {DeadlineExceeded(), deadline};
      return {up.state->err, at};
    }
  } else if (up.object) {
    if (Error err = up.object->Err()) return {err, std::nullopt};
  }
  if (deadline && Now() >= *deadline) return {DeadlineExceeded(), deadline};
  return {};
}

}  // namespace

Error Context::Err() const { return EndOf(node_.get()).err; }

std::optional<Time> EndTime(const Context& ctx) { return EndOf(ctx.node()).at; }

bool CancelledAtOrAfter(const Context& ctx, Time t) {
  if (t == Time{} || !Is(ctx.Err(), Canceled())) return false;
  const std::optional<Time> ended = EndTime(ctx);
  return ended.has_value() && *ended >= t;
}

std::optional<Time> Context::Deadline() const {
  std::optional<Time> best;
  for (const ContextNode* n = node_.get(); n && !n->detached; n = n->parent.get()) {
    std::optional<Time> d = n->object ? n->object->Deadline() : n->deadline;
    if (d && (!best || *d < *best)) best = d;
  }
  return best;
}

const std::any* Context::Value(const ContextKeyBase& key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->object) return n->object->Value(key);
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->cancel = std::make_shared<CancelState>();
  auto up = internal::NearestCanceller(node->parent.get());
  if (up.state) {
    std::unique_lock lock(up.state->mu);
    if (up.state->err) {
      Error why = up.state->err;
      const std::optional<Time> at = up.state->ended_at;
      lock.unlock();
      node->cancel->Cancel(why, at);
    } else {
      up.state->children.push_back(node->cancel);
    }
  } else if (up.object) {
    WatchObject(node->cancel, up.object);
  }
  std::weak_ptr<CancelState> weak = node->cancel;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(Canceled());
  };
  return {ContextAccess::Make(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto node = std::const_pointer_cast<ContextNode>(ContextAccess::Node(ctx));
  node->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Now() + std::chrono::duration_cast<Time::duration>(timeout));
}

Context WithValue(const Context& parent, const ContextKeyBase& key, std::any value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->key = &key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->detached = true;
  return ContextAccess::Make(std::move(node));
}

Error RealWait(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  Duration wait = d;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<Duration>(*deadline - Now());
    if (left < wait) wait = left;
  }
  if (wait.count() > 0) {
    auto up = internal::NearestCanceller(ctx.node());
    if (up.state) {
      std::unique_lock lock(up.state->mu);
      up.state->cv.wait_for(lock, wait, [&] { return static_cast<bool>(up.state->err); });
    } else if (up.object) {
      up.object->Done().WaitFor(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  return ctx.Err();
}

// The operations are never destroyed: exit-time code (flush hooks) still reads
// the clock after static destructors have started.
Replaceable<Time()>& NowOp() {
  static auto* op = new Replaceable<Time()>([] { return std::chrono::system_clock::now(); });
  return *op;
}

Replaceable<Error(const Context&, Duration)>& WaitOp() {
  static auto* op = new Replaceable<Error(const Context&, Duration)>(RealWait);
  return *op;
}

}  // namespace core
