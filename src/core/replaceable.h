// Replaceable process-wide operations: a function slot with a real default that
// tests swap for a fake. Everything that reaches the outside world (clock,
// sleep, random source, child processes, prompts, endpoints) goes through one.
// Process-wide slots are allocated once and never destroyed (exit-time code
// may still call them): `static auto* op = new Replaceable<...>(real);`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace core {

template <typename Sig>
class Replaceable;

template <typename R, typename... A>
class Replaceable<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;

  explicit Replaceable(Fn real) : real_(std::make_shared<const Fn>(std::move(real))), current_(real_) {}

  R operator()(A... args) const { return (*Current())(std::forward<A>(args)...); }

  // Installs `fn` and returns the previous operation.
  Fn Replace(Fn fn) {
    auto next = std::make_shared<const Fn>(std::move(fn));
    std::lock_guard lock(mu_);
    std::swap(current_, next);
    return *next;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    current_ = real_;
  }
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
  std::shared_ptr<const Fn> Current() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Fn> real_;
  std::shared_ptr<const Fn> current_;
};

}  // namespace core
