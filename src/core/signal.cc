// Signals, their close actions and the first-of wait.
#include "core/signal.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/timer.h"

namespace core {
namespace internal {

// Closing flips `closed` once under the mutex and hands the whole action map to the closing
// thread, which runs it unlocked. Blocking waits are built on those same actions: BlockUntilFirst
// registers one per signal, sleeps on a condition variable of its own and unregisters them once
// woken. A bounded wait adds one more signal, closed by a timer, and then takes the same path.
// Copies of a Signal share one state.
struct SignalState {
  std::atomic<bool> closed{false};
  std::mutex mu;
  uint64_t next_action = 0;
  std::map<uint64_t, std::function<void()>> actions;  // in registration order
};

}  // namespace internal

namespace {
// A count, not a flag: an action may close another signal, whose own actions then run nested on
// this thread.
thread_local int signalActionsOnThisThread = 0;
}  // namespace

namespace {

// One task's wait on several signals: the first close it hears of wins.
struct FirstOfWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<size_t> first;

  void Heard(size_t index) {
    {
      std::lock_guard lock(mu);
      // Later closes change nothing: if signal 2 is heard and then signal 0, the answer stays 2.
      if (!first) first = index;
    }
    cv.notify_all();
  }
};

std::optional<size_t> FirstClosed(std::span<const Signal> signals) {
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].Closed()) return i;
  }
  return std::nullopt;
}

size_t BlockUntilFirst(std::span<const Signal> signals) {
  if (auto closed = FirstClosed(signals)) return *closed;
  // Shared with the actions, since a Close that already took them may still call Heard after this
  // wait returned.
  auto wait = std::make_shared<FirstOfWait>();
  std::vector<std::function<bool()>> unregister;
  unregister.reserve(signals.size());
  for (size_t i = 0; i < signals.size(); ++i) {
    // A signal closed since the check above runs its action right here, so that close is not
    // missed.
    unregister.push_back(signals[i].OnClose([wait, i] { wait->Heard(i); }));
  }
  SignalWaitsProbe()();
  size_t first;
  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->first.has_value(); });
    first = *wait->first;
  }
  for (auto& stop : unregister) stop();
  return first;
}

}  // namespace

bool InSignalActions() { return signalActionsOnThisThread > 0; }

Signal::Signal() : state_(std::make_shared<internal::SignalState>()) {}

bool Signal::Close() const {
  std::map<uint64_t, std::function<void()>> actions;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed.load(std::memory_order_relaxed)) return false;
    // The release pairs with the acquire in Closed, which reads without the mutex.
    state_->closed.store(true, std::memory_order_release);
    // From here on unregistering finds nothing and answers false, even for an action that has yet
    // to run.
    actions.swap(state_->actions);
  }
  // Marked while they run and go: whatever could wait there (for something a
  // later action of this signal does) hands its work to a task of its own.
  ++signalActionsOnThisThread;
  for (auto& [id, action] : actions) action();
  actions.clear();
  --signalActionsOnThisThread;
  return true;
}

bool Signal::Closed() const { return state_->closed.load(std::memory_order_acquire); }

void Signal::Wait() const { BlockUntilFirst(std::span<const Signal>(this, 1)); }

bool Signal::WaitFor(Duration bound) const { return WaitFirstFor(std::span<const Signal>(this, 1), bound).has_value(); }

std::function<bool()> Signal::OnClose(std::function<void()> fn) const {
  uint64_t id = 0;
  bool registered = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed.load(std::memory_order_relaxed)) {
      id = state_->next_action++;
      state_->actions.emplace(id, std::move(fn));
      registered = true;
    }
  }
  // `fn` is still intact here: it is moved from only when it was registered.
  if (!registered) {
    fn();
    return [] { return false; };
  }
  return [state = state_, id] {
    std::map<uint64_t, std::function<void()>>::node_type removed;
    {
      std::lock_guard lock(state->mu);
      removed = state->actions.extract(id);
    }
    // The action is destroyed here, outside the lock: what it holds may
    // reach this signal again.
    return !removed.empty();
  };
}

size_t Signal::PendingActions() const {
  std::lock_guard lock(state_->mu);
  return state_->actions.size();
}

size_t WaitFirst(std::span<const Signal> signals) { return BlockUntilFirst(signals); }

std::optional<size_t> WaitFirstFor(std::span<const Signal> signals, Duration bound) {
  if (auto closed = FirstClosed(signals)) return closed;
  if (bound <= Duration::zero()) return std::nullopt;
  Signal bound_passed;
  Timer timer(bound, [bound_passed] { bound_passed.Close(); });
  std::vector<Signal> all(signals.begin(), signals.end());
  all.push_back(bound_passed);
  size_t first = BlockUntilFirst(all);
  // The bound's signal sits just past the caller's: with two signals, index 2 means the time ran
  // out.
  if (first == signals.size()) return std::nullopt;
  return first;
}

Replaceable<void()>& SignalWaitsProbe() {
  static auto* probe = new Replaceable<void()>([] {});
  return *probe;
}

}  // namespace core
