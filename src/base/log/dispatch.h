// The process log's only way into the sinks, and the clock and thread
// identifiers its records carry.
#pragma once

#include <atomic>
#include <span>
#include <string_view>

#include "base/log/meta.h"
#include "core/format.h"

namespace logging {

// Hands the record to the sinks through Printf. The first sink error in the
// life of the process writes the FATAL record "log: exiting because of error
// writing previous log to sinks: %v" and flushes and aborts.
void Dispatch(Meta& meta, std::string_view format, std::span<const core::FormatArg> args);

// The record path after the location is known: time, severity, thread, and
// the stack when wanted or when log_backtrace_at names (file, line).
void RecordAt(Meta& meta, Severity severity, bool want_stack, std::string_view format,
              std::span<const core::FormatArg> args);

// The clock of every record and of the rotation check; a plain function so
// the hot path pays no lock. Tests install a fake.
using ClockFn = core::Time (*)();
class ClockSlot {
 public:
  core::Time operator()() const { return fn_.load(std::memory_order_relaxed)(); }
  ClockFn Replace(ClockFn fn) { return fn_.exchange(fn); }

  // Replaces the clock until the returned guard is destroyed.
  class [[nodiscard]] Scoped {
   public:
    Scoped(ClockSlot& slot, ClockFn fn) : slot_(slot), previous_(slot.Replace(fn)) {}
    ~Scoped() { slot_.Replace(previous_); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    ClockSlot& slot_;
    ClockFn previous_;
  };
  Scoped ScopedReplace(ClockFn fn) { return Scoped(*this, fn); }

 private:
  static core::Time SystemNow() { return std::chrono::system_clock::now(); }
  std::atomic<ClockFn> fn_{&SystemNow};
};
ClockSlot& LogClock();

}  // namespace logging
