// Replaceable process-wide operations: a function slot with a real default that
// tests swap for a fake. Everything that reaches the outside world (clock,
// sleep, random source, child processes, prompts, endpoints) goes through one.
// Process-wide slots are allocated once and never destroyed (exit-time code
// may still call them): `static auto* op = new Replaceable<...>(real);`.
//
// A call takes no lock: while the real operation is installed it is one atomic
// load; with a replacement installed the call also counts itself in and out,
// so that a replaced operation is destroyed only once no call can still be
// running it. Replacing takes a lock among writers only.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace core {

template <typename Sig>
class Replaceable;

template <typename R, typename... A>
class Replaceable<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;

  explicit Replaceable(Fn real) : real_(new const Fn(std::move(real))), current_(real_) {}
  ~Replaceable() {
    const Fn* current = current_.load(std::memory_order_acquire);
    if (current != real_) delete current;
    for (const Fn* fn : retired_) delete fn;
    delete real_;
  }
  Replaceable(const Replaceable&) = delete;
  Replaceable& operator=(const Replaceable&) = delete;

  R operator()(A... args) const {
    const Fn* fn = current_.load(std::memory_order_acquire);
    if (fn == real_) return (*fn)(std::forward<A>(args)...);
    // A replacement: count this call in before loading the operation again,
    // so a writer that sees no call counted frees nothing this call runs.
    calls_.fetch_add(1, std::memory_order_seq_cst);
    struct Out {
      std::atomic<size_t>& calls;
      ~Out() { calls.fetch_sub(1, std::memory_order_release); }
    } out{calls_};
    return (*current_.load(std::memory_order_seq_cst))(std::forward<A>(args)...);
  }

  // Installs `fn` and returns the previous operation.
  Fn Replace(Fn fn) { return Install(new const Fn(std::move(fn))); }
  void Reset() { (void)Install(real_); }
  const Fn& real() const { return *real_; }

  // Replaces the operation until the returned guard is destroyed.
  class [[nodiscard]] Scoped {
   public:
    Scoped(Replaceable& slot, Fn fn) : slot_(slot), previous_(slot.Replace(std::move(fn))) {}
    ~Scoped() { slot_.Replace(std::move(previous_)); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    Replaceable& slot_;
    Fn previous_;
  };
  Scoped ScopedReplace(Fn fn) { return Scoped(*this, std::move(fn)); }

 private:
  Fn Install(const Fn* next) {
    std::vector<const Fn*> unused;
    Fn result;
    {
      std::lock_guard lock(mu_);
      const Fn* previous = current_.exchange(next, std::memory_order_seq_cst);
      result = *previous;
      if (previous != real_) retired_.push_back(previous);
      // A call that could still run a retired operation was counted in
      // before it loaded it, and that load came before the exchange above.
      if (calls_.load(std::memory_order_seq_cst) == 0) unused.swap(retired_);
    }
    // Destroyed outside the lock: a captured value's destructor may replace.
    for (const Fn* fn : unused) delete fn;
    return result;
  }

  const Fn* const real_;
  std::atomic<const Fn*> current_;
  mutable std::atomic<size_t> calls_{0};
  std::mutex mu_;
  std::vector<const Fn*> retired_;  // guarded by mu_
};

}  // namespace core
