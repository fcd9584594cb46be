// The record path shared by every logging operation: location, Print-style
// format, stack attachment, then dispatch.
#include "base/log/log.h"

#include <string>
#include <vector>

#include "base/log/dispatch.h"
#include "base/log/fatal.h"
#include "base/log/line_format.h"
#include "base/log/sink.h"
#include "base/log/stack.h"
#include "base/log/trace_location.h"
#include "core/thread_id.h"

namespace logging {
namespace {

// Calls between the record path and the logging call site, as the record's
// Depth counts them: the operation's body and LogValues/LogFormat.
constexpr int kRecordPathFrames = 2;
constexpr std::string_view kOperationPrefixes[] = {
    "logging::internal::", "logging::Info", "logging::Warning", "logging::Error",
    "logging::Fatal",      "logging::Exit", "logging::Verbose::", "logging::RecordAt",
};

// Whether a frame belongs to the logging operations themselves (what the stack
// of a record leaves out). Return types of templates come before the name.
bool IsLoggingFrame(const std::string& function) {
  std::string_view name(function);
  name = name.substr(0, name.find('('));
  const size_t space = name.rfind(' ');
  if (space != std::string_view::npos) name.remove_prefix(space + 1);
  for (std::string_view prefix : kOperationPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The file and line a record names.
void Locate(const Depth& depth, Meta& meta) {
  if (depth.depth() == 0) {
    meta.file = depth.where().file_name();
    meta.line = static_cast<int>(depth.where().line());
  } else {
    meta.file = kUnknownFile;
    meta.line = 1;
  }
}


bool IsText(const core::FormatArg& arg) { return arg.kind() == core::FormatArg::Kind::kString; }

// The Print-style format of `args`: "%v" per value, a space between two
// neighbours neither of which is a text.
void AppendValuesFormat(std::string& out, std::span<const core::FormatArg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !IsText(args[i]) && !IsText(args[i - 1])) out.push_back(' ');
    out += "%v";
  }
}

}  // namespace

void RecordAt(Meta& meta, Severity severity, bool want_stack, std::string_view format,
              std::span<const core::FormatArg> args) {
  meta.time = LogClock()();
  meta.severity = severity;
  meta.thread = core::ThreadId();
  meta.depth = kRecordPathFrames;
  if (want_stack || TraceLocationMatches(meta.file, meta.line)) {
    // The stack value follows the caller's values; their list is not changed.
    ArgStack stack = CallerWithArgs(0);
    DropInnerFrames(stack, IsLoggingFrame);
    std::string with_stack(format);
    with_stack += kStackSuffix;
    std::vector<core::FormatArg> extended(args.begin(), args.end());
    extended.emplace_back(stack);
    Dispatch(meta, with_stack, extended);
    return;
  }
  Dispatch(meta, format, args);
}

namespace internal {

void Record(const Call& call, std::string_view format, std::span<const core::FormatArg> args) {
  Meta meta;
  Locate(call.depth, meta);
  meta.context = call.context;
  meta.verbose = call.verbose;
  RecordAt(meta, call.severity, call.want_stack, format, args);
}

void LogValues(const Call& call, std::span<const core::FormatArg> args) {
  if (args.size() == 1) {
    Record(call, "%v", args);
    return;
  }
  std::string format;
  AppendValuesFormat(format, args);
  Record(call, format, args);
}

void LogFormat(const Call& call, std::string_view format, std::span<const core::FormatArg> args) {
  Record(call, format, args);
}

void EndAfterFatal() { FlushAndAbort(); }

void EndAfterExit() { EndProcessAfterExit(); }

}  // namespace internal

Verbose VDepth(Depth depth, Level level) {
  if (depth.depth() != 0) return Verbose(VerbosityEnabledAtUnknownSite(level));
  return Verbose(VerbosityEnabled(depth.where(), level));
}

}  // namespace logging
