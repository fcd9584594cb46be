// The context of one call: the process's context bound to a `Call`. It
// answers the call's inbound view, span and stats handle itself, computes
// other values from the call through registered extractors, falls back to
// the caller's context, caches every answer, and is finished once with the
// call's status.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/context.h"
#include "core/context_object.h"
#include "core/error.h"
#include "core/signal.h"
#include "util/status/status.h"

namespace trace {
class Span;
}

namespace rpc {

class Call;
class callRef;

class callContext final : public core::ContextObject {
 public:
  // A context of `call` whose values fall back to `parent` (none: no
  // fallback).
  callContext(Call* call, std::optional<core::Context> parent);

  // The deadline when it is not the zero time.
  std::optional<core::Time> Deadline() const override;
  core::Signal Done() const override { return done; }
  // None while the call runs; once finished, the deadline error for an RPC
  // DeadlineExceeded status and the cancelled error for any other.
  core::Error Err() const override;
  const std::any* Value(const core::ContextKeyBase& key) const override;

  // "rpc.callContext(no deadline)", or the deadline and the time left.
  std::string String() const;
  // Finishes the context with `st`, or with the `canceled` status when none
  // is given. Only the first call counts.
  void finish(const ::status::Status* st);

  // The call, while it lives: a context may be kept past its call (a
  // handler's background work, a child call's parent), and then answers
  // what it cached, the parent's values and its status, never the call's.
  const std::shared_ptr<callRef> call;
  const std::optional<core::Context> parent;
  core::Time deadline{};  // set by call preparation; the zero time: none

 private:
  // The stats handle as a context value, made on its first lookup.
  const std::any* numoraValue() const;

  mutable std::shared_mutex mu;
  core::Signal done;
  std::shared_ptr<const ::status::Status> st;  // under mu
  // Answers of the extractors and the parent, none included (an empty
  // value); made on first store. Under mu.
  mutable std::unique_ptr<std::map<const core::ContextKeyBase*, std::any>> values;
  mutable std::optional<std::any> numoraAnswer;  // under mu
  const std::any inboundAnswer;
  // The call's span, shared: the context answers it for as long as it lives.
  const std::shared_ptr<::trace::Span> span;
  const std::any spanAnswer;
};

// Values a call's context computes from the call, and values copied from a
// caller's context into a new call, by key. Empty unless a program fills
// them during its initialisation.
using contextExtractor = std::function<std::any(Call& call)>;
using contextInjector = std::function<core::Error(Call& call, const std::any& value)>;
void registerContextExtractor(const core::ContextKeyBase& key, contextExtractor extract);
void registerContextInjector(const core::ContextKeyBase& key, contextInjector inject);

// Copies the values of the registered keys that `parent` holds into `call`,
// through their injectors; the first injector error stops the copy and is
// returned.
core::Error copyContextValuesIntoCall(const std::optional<core::Context>& parent, Call& call);

namespace internal {
// The start-up step that makes the two maps.
void makeContextKeys();
}  // namespace internal

}  // namespace rpc
