// The done signal of a context, and actions run when a context ends (a call
// watching its caller's context, a write waiting for its ticket, the call's
// deadline or its context). Kept apart from core/context.h, which nearly
// every unit includes.
#pragma once

#include <cstddef>
#include <functional>

#include "core/context.h"
#include "core/signal.h"

namespace core {

// Closed when `ctx` is cancelled or its deadline passes (its ancestors'
// included). A deadline starts its timer here, on first need, so a context
// nobody waits on costs nothing. A context that never ends gives a signal that
// never closes. The signal belongs to the context: never close it.
Signal DoneSignal(const Context& ctx);

// Runs `fn` once when `ctx` is done: at once, on the caller, when it already
// is; otherwise on the task that ends it (the one that cancels it, or the
// timer task for a deadline), with no lock of the context held, so `fn` must
// be short and must not take a lock a canceller may hold. Answers the
// operation that unregisters `fn`: true when that prevented the run.
std::function<bool()> AfterDone(const Context& ctx, std::function<void()> fn);

// The actions AfterDone registered on what ends `ctx` (its nearest
// cancellable ancestor, or its object) that have neither run nor been
// unregistered: a call that returned leaves none behind. Starts no deadline
// timer; 0 for a context that never ends or whose done signal nobody asked
// for yet.
size_t PendingAfterDone(const Context& ctx);

}  // namespace core
