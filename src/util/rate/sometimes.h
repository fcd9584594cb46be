// Sometimes: runs an action only on some calls (the first few, every n-th, or
// once per interval), for rate-limited log lines. The zero value runs the
// action on the first call only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/duration.h"

namespace rate {

class Sometimes {
 public:
  struct Rules {
    int64_t First = 0;         // run on each of the first First calls
    int64_t Every = 0;         // run on every call whose count is a multiple of Every
    core::Duration Interval{};  // run when this long has passed since the last run
  };

  Sometimes() = default;
  explicit Sometimes(Rules rules) : rules_(rules) {}
  Sometimes(const Sometimes&) = delete;
  Sometimes& operator=(const Sometimes&) = delete;

  // Runs `action` when a rule allows it. Callers are serialised, and the action
  // runs under the lock: it must not call Do of the same limiter.
  template <typename F>
  void Do(F&& action) {
    std::lock_guard lock(mu_);
    if (Allowed()) {
      action();
      last_ = core::Now();
    }
    ++count_;
  }

 private:
  bool Allowed() const;

  Rules rules_;
  std::mutex mu_;
  int64_t count_ = 0;
  std::optional<core::Time> last_;
};

}  // namespace rate
