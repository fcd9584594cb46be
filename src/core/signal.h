// Signals: one-shot events that tasks wait on, alone or the first of several
// (a write waits for its ticket, the call's deadline or its context, whichever
// comes first). A signal is closed once and stays closed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/duration.h"
#include "core/replaceable.h"

namespace core {

namespace internal {
struct SignalState;
}

// A handle: copies refer to the same signal. Safe for concurrent use.
class Signal {
 public:
  // A new open signal.
  Signal();

  // Closes the signal and runs the actions registered with OnClose, on the
  // calling task, in registration order (InSignalActions is true there). True for the call that closed it;
  // closing a closed signal changes nothing.
  bool Close() const;
  // Tested without waiting.
  bool Closed() const;
  // Waits until the signal is closed.
  void Wait() const;
  // Waits at most `bound`, measured on the injectable clock (a timer); true
  // when the signal was closed.
  bool WaitFor(Duration bound) const;

  // Runs `fn` once when the signal closes: at once, on the caller, when it
  // already is closed; otherwise on the task that closes it, with no lock of
  // the signal held. The returned operation unregisters `fn` and answers true
  // when that prevented the run.
  std::function<bool()> OnClose(std::function<void()> fn) const;
  // The actions registered with OnClose that have neither run nor been
  // unregistered; 0 once closed. For tests that check a holder let go.
  size_t PendingActions() const;

 private:
  std::shared_ptr<internal::SignalState> state_;
};

// Waits until one of `signals` is closed and answers its index: the first to
// close, or the lowest index when several already are.
size_t WaitFirst(std::span<const Signal> signals);
// The same, bounded by `bound` on the injectable clock; none when the bound
// passed first.
std::optional<size_t> WaitFirstFor(std::span<const Signal> signals, Duration bound);

// Called by every wait just before it blocks, after it registered with its
// signals (and its bound timer); does nothing by default. Tests hold a waiter
// there before they close a signal or advance the clock.
Replaceable<void()>& SignalWaitsProbe();

// True while the current thread runs the actions of a signal's Close (a
// context's actions on the task that cancels it, a deadline's on the timer
// task): a later action of the same signal, which another task may wait
// for, runs only once this one returns.
bool InSignalActions();

}  // namespace core
