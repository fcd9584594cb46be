// Context nodes, cancellation propagation and the real clock operations.
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

// Shared by a cancellable context and waiters on it.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::vector<std::weak_ptr<CancelState>> children;

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
  }
};

namespace internal {
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  bool detached = false;  // ancestors' deadlines and cancellation stop here
  const ContextKeyBase* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;
  std::optional<Time> deadline;
};
}  // namespace internal

using internal::ContextNode;

struct ContextAccess {
  static Context Make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
  static const std::shared_ptr<const ContextNode>& Node(const Context& c) { return c.node_; }
};

namespace {

std::shared_ptr<CancelState> NearestCancel(const ContextNode* n) {
  for (; n && !n->detached; n = n->parent.get()) {
    if (n->cancel) return n->cancel;
  }
  return nullptr;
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

Error Context::Err() const {
  if (auto state = NearestCancel(node_.get())) {
    std::lock_guard lock(state->mu);
    if (state->err) return state->err;
  }
  if (auto d = Deadline(); d && Now() >= *d) return DeadlineExceeded();
  return Error();
}

std::optional<Time> Context::Deadline() const {
  std::optional<Time> best;
  for (const ContextNode* n = node_.get(); n && !n->detached; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

const std::any* Context::Value(const ContextKeyBase& key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->cancel = std::make_shared<CancelState>();
  if (auto up = NearestCancel(node->parent.get())) {
    std::unique_lock lock(up->mu);
    if (up->err) {
      Error why = up->err;
      lock.unlock();
      node->cancel->Cancel(why);
    } else {
      up->children.push_back(node->cancel);
    }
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
    auto state = NearestCancel(ctx.node());
    if (state) {
      std::unique_lock lock(state->mu);
      state->cv.wait_for(lock, wait, [&] { return static_cast<bool>(state->err); });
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
