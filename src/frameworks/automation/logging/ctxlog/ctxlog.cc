// The context logger's one operation: header, scrubbing, the process-log
// record and the dispatch to the context's loggers.
#include "frameworks/automation/logging/ctxlog/ctxlog.h"

#include <memory>
#include <utility>

#include "base/hooks/detach.h"
#include "base/log/log_init.h"
#include "core/component.h"

namespace ctxlog {
namespace {

// One link of a context's logger chain; `parent` leads outward.
struct LoggerListEntry {
  // Links are const and shared, so contexts derived from the same parent can share the outer part
  // of their chains.
  std::shared_ptr<const LoggerListEntry> parent;
  Logger logger;
};
using LoggerChain = std::shared_ptr<const LoggerListEntry>;

const core::ContextKey<LoggerChain>& CustomLoggerContext() {
  static const core::ContextKey<LoggerChain> key("ctxlog: the loggers attached to a context");
  return key;
}

const core::ContextKeyBase& LogQuietingContext() {
  // The value is untyped, which is why ShouldPrint has to check that it really holds a bool.
  static const core::ContextKeyBase key("ctxlog: a boolean true suppresses the process-log record");
  return key;
}

// Declared so that detached contexts keep it; nothing in this system sets it.
const core::ContextKeyBase& LogTrackingContext() {
  static const core::ContextKeyBase key("ctxlog: the log tracking value of a request");
  return key;
}

// A detached context keeps the parent's value unchanged, with no clean-up.
std::pair<std::any, std::function<void()>> KeepValue(const std::any& parent) { return {parent, nullptr}; }

std::vector<HeaderFragment>& Fragments() {
  // Never freed, so it stays usable while the process shuts down. Nothing here locks it, so
  // fragments must be added before logging starts on several threads.
  static auto* fragments = new std::vector<HeaderFragment>();
  return *fragments;
}

std::vector<ScrubberFunc>& Scrubbers() {
  // Held like the fragments; the order of registration is the order of scrubbing.
  static auto* scrubbers = new std::vector<ScrubberFunc>();
  return *scrubbers;
}

std::string FormatValues(std::string_view format, const std::vector<Value>& values) {
  std::vector<core::FormatArg> args;
  args.reserve(values.size());
  for (const Value& v : values) args.push_back(v.arg());
  return core::FormatArgs(format, args);
}

// "[v1 v2] " from the fragments that give a value; "" when none does.
std::string Header(const core::Context& ctx) {
  std::vector<Value> kept;
  for (const HeaderFragment& fragment : Fragments()) {
    // A fragment without a value is skipped entirely, so it leaves no stray space in the header.
    if (std::optional<Value> v = fragment(ctx)) kept.push_back(std::move(*v));
  }
  if (kept.empty()) return "";
  std::string header = "[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) header += ' ';
    // Values go in as arguments, never as the format, so a percent sign inside one is printed as
    // it stands.
    header += FormatValues("%v", {kept[i]});
  }
  return header + "] ";
}

// Only arguments pass through here; the format text and the header values do not.
std::vector<Value> ScrubArgs(const std::vector<Value>& args) {
  std::vector<Value> scrubbed;
  scrubbed.reserve(args.size());
  for (const Value& arg : args) {
    Value v = arg;
    // Scrubbers form a chain: each gets the result of the one before. They work on a copy, so the
    // caller's arguments stay unchanged.
    for (const ScrubberFunc& scrub : Scrubbers()) v = scrub(v);
    scrubbed.push_back(std::move(v));
  }
  return scrubbed;
}

bool ShouldPrint(const core::Context& ctx) {
  const std::any* quiet = ctx.Value(LogQuietingContext());
  if (quiet == nullptr) return true;
  // The pointer form of any_cast gives null for another type instead of throwing. Anything but a
  // bool true therefore leaves printing on.
  const bool* flag = std::any_cast<bool>(quiet);
  return flag == nullptr || !*flag;
}

void WriteRecord(const core::Context& ctx, const std::source_location& where, bool verbose, std::string_view message) {
  const logging::Depth at(where);
  if (!verbose) {
    logging::InfoContextDepthf(ctx, at, "%s", message);
  } else if (logging::VerbosityEnabled(where, 0)) {
    // Verbosity has just been checked for the caller's file, hence the constant true.
    logging::Verbose(true).InfoContextDepthf(ctx, at, "%s", message);
  }
}

// Runs the context's loggers, innermost first, on one shared record.
void Dispatch(const core::Context& ctx, int depth, const std::source_location& where, const std::string& header,
              std::string_view format, const std::vector<Value>& scrubbed) {
  const LoggerChain* chain = CustomLoggerContext().Get(ctx);
  // With no loggers attached, the record is not even formatted.
  if (chain == nullptr || *chain == nullptr) return;
  LogInfo info;
  info.Time = TimeThunk()();
  info.Severity = "INFO";
  info.File = where.file_name();
  info.Line = static_cast<int>(where.line());
  info.RawMessage = FormatValues(format, scrubbed);
  // With header "[a b] " and raw message "done" this is "[a b] done"; RawMessage keeps the text
  // without the header.
  info.Message = header + info.RawMessage;
  info.CurrentContext = ctx;
  // Adds this function's own frame, as InfoDepth did for its own before calling.
  info.Depth = depth + 1;
  for (const LoggerListEntry* entry = chain->get(); entry != nullptr; entry = entry->parent.get()) {
    // `info` is a local, so a logger must not keep the pointer after it returns.
    entry->logger(&info);
  }
}

}  // namespace

void AddHeaderFragment(HeaderFragment fragment) { Fragments().push_back(std::move(fragment)); }

void AddScrubber(ScrubberFunc scrubber) { Scrubbers().push_back(std::move(scrubber)); }

core::Context AttachLogger(const core::Context& parent, Logger logger) {
  const LoggerChain* current = CustomLoggerContext().Get(parent);
  // The new link points at the parent's chain, or at null to end it. The parent context itself
  // keeps its old chain.
  auto entry = std::make_shared<const LoggerListEntry>(LoggerListEntry{current ? *current : nullptr, std::move(logger)});
  return core::WithValue(parent, CustomLoggerContext(), LoggerChain(std::move(entry)));
}

core::Context WithQuieting(const core::Context& parent, std::any value) {
  return core::WithValue(parent, LogQuietingContext(), std::move(value));
}

core::Replaceable<core::Time()>& TimeThunk() {
  static core::Replaceable<core::Time()> op([] { return core::Now(); });
  return op;
}

namespace internal {

// Header and scrubbed arguments are worked out once and shared by both outputs. Quieting and
// verbosity hold back only the process-log record; attached loggers run regardless.
void InfoDepth(const core::Context& ctx, int depth, const std::source_location& where, bool verbose,
               std::string_view format, std::vector<Value> args) {
  const std::string header = Header(ctx);
  const std::vector<Value> scrubbed = ScrubArgs(args);
  if (ShouldPrint(ctx)) WriteRecord(ctx, where, verbose, header + FormatValues(format, scrubbed));
  Dispatch(ctx, depth + 1, where, header, format, scrubbed);
}

}  // namespace internal

void InitCtxlog() {
  PRENDIX_COMPONENT_INIT("frameworks/automation/logging/ctxlog") {
    logging::InitLog();
    // Registered so that work running on a detached context still reaches the loggers and obeys
    // the quieting of its parent.
    detach::RegisterPreserveFunc(CustomLoggerContext(), KeepValue);
    detach::RegisterPreserveFunc(LogTrackingContext(), KeepValue);
    detach::RegisterPreserveFunc(LogQuietingContext(), KeepValue);
  };
}

Verbose V(logging::Level level, std::source_location where) {
  // The level is judged against the caller's location, once, when V is called.
  return Verbose(logging::VerbosityEnabled(where, level));
}

}  // namespace ctxlog
