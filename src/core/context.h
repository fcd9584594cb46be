// Context: deadline, cancellation and keyed values carried through a call
// chain. Immutable and cheap to copy; cancelling a context cancels every
// context derived from it (except detached ones).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/error.h"

namespace core {

namespace internal {
struct ContextNode;
}

// A key for context values. Keys compare by identity; the comment says what the
// value is for.
class ContextKeyBase {
 public:
  explicit ContextKeyBase(std::string comment) : comment_(std::move(comment)) {}
  ContextKeyBase(const ContextKeyBase&) = delete;
  ContextKeyBase& operator=(const ContextKeyBase&) = delete;
  const std::string& comment() const { return comment_; }

 private:
  std::string comment_;
};

class Context {
 public:
  // The empty root context: never ends, holds no value.
  static Context Background();

  // Nil while the context is live; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The earliest deadline of this context and its ancestors.
  std::optional<Time> Deadline() const;
  // The value stored under `key` by this context or the nearest ancestor.
  const std::any* Value(const ContextKeyBase& key) const;
  // Waits for `d` or until the context ends (through WaitOp).
  Error Wait(Duration d) const { return WaitOp()(*this, d); }

  const internal::ContextNode* node() const { return node_.get(); }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const internal::ContextNode> node_;
};

template <typename T>
class ContextKey : public ContextKeyBase {
 public:
  using ContextKeyBase::ContextKeyBase;
  const T* Get(const Context& ctx) const {
    const std::any* v = ctx.Value(*this);
    return v ? std::any_cast<T>(v) : nullptr;
  }
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const ContextKeyBase& key, std::any value);
// A context with the parent's values but neither its deadline nor its
// cancellation.
Context WithoutCancel(const Context& parent);

// When `ctx` ended: the time its cancellation (or an ancestor's, or its
// deadline's timer) was recorded, or its own deadline once that passed
// unrecorded. None while it lives, for an object's context (the object keeps
// no time), and for a context made once an object above it had ended; one
// that the object's end reached later ended then.
std::optional<Time> EndTime(const Context& ctx);

// True when `ctx` ended by a cancel (its own or an ancestor's) whose
// recorded time is `t` or later: a deadline `t` its user keeps apart came
// first. False while it lives, for another end, an end of unknown time and
// the zero `t`.
bool CancelledAtOrAfter(const Context& ctx, Time t);

// The errors of an ended context: "context canceled", "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

// Default of WaitOp: waits for real on the context's cancellation.
Error RealWait(const Context& ctx, Duration d);

}  // namespace core
