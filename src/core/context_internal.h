// Context internals shared by the context sources (context.cc,
// context_done.cc, context_object.cc); not for use outside core.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/signal.h"
#include "core/timer.h"

namespace core {

class ContextObject;

namespace internal {

// Shared by a cancellable context, its waiters and its children.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  // When `err` was set; none when an object ended it before this context
  // was made (the object keeps no time).
  std::optional<Time> ended_at;
  std::vector<std::weak_ptr<CancelState>> children;
  std::optional<Signal> done;                  // made on first need
  std::optional<Timer> deadline_timer;         // armed on first need of `done`
  std::function<bool()> stop_watching_object;  // for a child of an object's context

  ~CancelState();
  // Ends this context and its children with `why` at `at` (now, when not
  // given; none when unknown); the first call wins.
  void Cancel(const Error& why);
  void Cancel(const Error& why, std::optional<Time> at);
  Signal DoneSignal();
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  bool detached = false;  // ancestors' deadlines and cancellation stop here
  const ContextKeyBase* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;
  std::optional<Time> deadline;
  // A context made by an object: the object answers for everything above
  // this node (it has no parent node).
  std::shared_ptr<const ContextObject> object;
};

// What ends a context: the nearest cancellation state or object on its chain,
// below the first detached node; neither for a context that never ends.
struct Canceller {
  std::shared_ptr<CancelState> state;
  std::shared_ptr<const ContextObject> object;
};
Canceller NearestCanceller(const ContextNode* node);

}  // namespace internal

struct ContextAccess {
  static Context Make(std::shared_ptr<const internal::ContextNode> n) { return Context(std::move(n)); }
  static const std::shared_ptr<const internal::ContextNode>& Node(const Context& c) { return c.node_; }
};

}  // namespace core
