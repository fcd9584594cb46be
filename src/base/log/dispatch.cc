// Dispatch of records into the sinks and the first-sink-error path.
#include "base/log/dispatch.h"

#include <mutex>
#include <source_location>
#include <string>

#include "base/log/fatal.h"
#include "base/log/sink.h"
#include "base/log/stack.h"
#include "core/thread_id.h"

namespace logging {

// Sends a record to the sinks and turns the first sink error into a FATAL record, a flush and an
// abort; it also holds the process clock. The clock slot is allocated once and not deleted, so
// records written during static destruction still find it.
ClockSlot& LogClock() {
  static ClockSlot* slot = new ClockSlot();
  return *slot;
}

void Dispatch(Meta& meta, std::string_view format, std::span<const core::FormatArg> args) {
  ++meta.depth;
  const EmitResult result = Printf(meta, format, args);
  if (!result.error) return;
  static std::once_flag first_error;
  std::call_once(first_error, [&] {
    const std::source_location here = std::source_location::current();
    Meta fatal;
    fatal.time = LogClock()();
    fatal.file = here.file_name();
    fatal.line = static_cast<int>(here.line());
    fatal.severity = Severity::kFatal;
    fatal.thread = core::ThreadId();
    const ArgStack stack = CallerWithArgs(0);
    const core::FormatArg values[] = {core::FormatArg(result.error), core::FormatArg(stack)};
    // Calls Printf and not Dispatch: another sink error there would re-enter call_once on the same
    // flag.
    Printf(fatal, "log: exiting because of error writing previous log to sinks: %v\n\n%v\n", values);
    FlushAndAbort();
  });
}

}  // namespace logging
