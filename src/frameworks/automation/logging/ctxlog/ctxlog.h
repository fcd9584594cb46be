// The context logger: a thin layer over the process log for code that carries
// a request context. `ctxlog::V(1).Infof(ctx, "...", args...)` writes one INFO
// record whose message is the header built from the context followed by the
// formatted message (arguments scrubbed first), and hands a LogInfo record to
// every logger attached to the context.
//
// Header fragments and scrubbers are process-wide and must be added during
// start-up, before concurrent use; loggers and quieting live in contexts.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "core/clock.h"
#include "core/context.h"
#include "frameworks/automation/logging/ctxlog/value.h"

namespace ctxlog {

// The record handed to attached loggers.
struct LogInfo {
  core::Time Time;
  std::string Severity;  // "INFO" for every call of this logger
  std::string File;      // the call site; empty when unknown
  int Line = 0;          // 0 when unknown
  std::string RawMessage;  // formatted from the scrubbed arguments, no header
  std::string Message;     // header followed by RawMessage
  core::Context CurrentContext = core::Context::Background();
  int Depth = 0;  // call levels from the dispatcher up to the call site
};

using Logger = std::function<void(LogInfo*)>;
// A value for the header, or none.
using HeaderFragment = std::function<std::optional<Value>(const core::Context&)>;
using ScrubberFunc = std::function<Value(const Value&)>;

// Process-wide lists, filled during start-up.
void AddHeaderFragment(HeaderFragment fragment);
void AddScrubber(ScrubberFunc scrubber);

// A context whose loggers are `logger` and then those of `parent`.
core::Context AttachLogger(const core::Context& parent, Logger logger);
// A context whose quieting value is `value`; a boolean true suppresses the
// process-log record (loggers still run), any other value does not.
core::Context WithQuieting(const core::Context& parent, std::any value);

// The clock of LogInfo.Time.
core::Replaceable<core::Time()>& TimeThunk();

namespace internal {
// The core operation: `depth` counts call levels above the code at `where`.
void InfoDepth(const core::Context& ctx, int depth, const std::source_location& where, bool verbose,
               std::string_view format, std::vector<Value> args);
}  // namespace internal

// Formats `format` with `args` at the call site `where`, through the header,
// the scrubbers, the process log and the attached loggers.
template <typename... Args>
void InfoDepthf(const core::Context& ctx, int depth, const std::source_location& where, bool verbose,
                std::string_view format, const Args&... args) {
  internal::InfoDepth(ctx, depth, where, verbose, format, {Value::Of(args)...});
}

// The result of V: Infof does anything at all only when it is true.
class Verbose {
 public:
  explicit Verbose(bool on) : on_(on) {}
  explicit operator bool() const { return on_; }

  template <typename... Args>
  void Infof(const core::Context& ctx, logging::FormatAt format, const Args&... args) const {
    if (on_) InfoDepthf(ctx, 1, format.where(), true, format.format(), args...);
  }

 private:
  bool on_;
};

// Whether the process log's verbosity for the caller's source file is at
// least `level`.
Verbose V(logging::Level level, std::source_location where = std::source_location::current());

// Brings up the process log and registers the detachment rules that keep the
// loggers, tracking value and quieting flag in detached contexts.
void InitCtxlog();

}  // namespace ctxlog
