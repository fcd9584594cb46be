/*
 * Attaches a labelled, redacted snapshot of a privacy context to the current trace span. Both
 * entry points first ask snapshotSpan for a span, and do nothing more when it returns null.
 * Otherwise logSnapshot hands the span a filler that owns the label and a shared reference to the
 * context. The redaction and the message are produced when that filler runs, not at the time of
 * the call. Log shares the caller's context until then, while LogCopy gives the filler a private
 * copy.
 */
#include "privacy/context/logger/logger.h"

#include <memory>
#include <string>
#include <utility>

#include "core/component.h"
#include "perftools/tracing/trace/trace.h"
#include "privacy/context/builders/builders.h"
#include "privacy/context/wrapper/switches.h"
#include "privacy/context/wrapper/wrapper.h"

namespace logger {
namespace {

using privacy::context::PrivacyContext;
using privacy::context::PrivacyContextTraceInfo;

constexpr trace::Chan kSnapshotChannel = 0;

// The span that takes a snapshot of `pc`: none without a context, with either
// switch off or without a span.
trace::Span* snapshotSpan(const core::Context& ctx, const PrivacyContext* pc) {
  // The null and switch tests come before the span lookup, so a call with tracing off costs
  // little. LogCopy also relies on the null test: a returned span means `pc` can be dereferenced.
  if (pc == nullptr || !wrapper::IsEnabled() || !wrapper::IsTracingEnabled()) return nullptr;
  const auto [span, found] = trace::FromContext(ctx);
  return found ? span : nullptr;
}

void logSnapshot(trace::Span* span, std::string_view label, std::shared_ptr<const PrivacyContext> pc) {
  // The label is copied into a string because the caller's view may no longer be valid when the
  // filler runs.
  trace::Log(span, kSnapshotChannel, "",
             trace::Filler([label = std::string(label), pc = std::move(pc)](proto2::bridge::MessageSet& set) {
               privacy::context::PrivacyContextTraceInfoBuilder snapshot{.label = label,
                                                                        .language = PrivacyContextTraceInfo::GOLANG};
               // Without a converted context the snapshot is still written, with its label and
               // language only.
               if (auto redacted = wrapper::Convert(pc.get(), PrivacyContext::GET_REDACTED_REASON)) {
                 snapshot.privacy_context = std::move(*redacted);
               }
               *set.MutableExtension(PrivacyContextTraceInfo::message_set_extension) = snapshot.Build();
             }));
}

}  // namespace

void InitLogger() {
  PRENDIX_COMPONENT_INIT("privacy/context/logger") {
    trace::InitTrace();
    wrapper::InitWrapper();
  };
}

void Log(const core::Context& ctx, std::string_view label, std::shared_ptr<const PrivacyContext> pc) {
  // `pc` is only borrowed for the test and is moved once a span is known.
  if (trace::Span* span = snapshotSpan(ctx, pc.get())) logSnapshot(span, label, std::move(pc));
}

void LogCopy(const core::Context& ctx, std::string_view label, const PrivacyContext* pc) {
  // The copy is made inside the condition, so a call that logs nothing does not pay for it.
  if (trace::Span* span = snapshotSpan(ctx, pc)) logSnapshot(span, label, std::make_shared<const PrivacyContext>(*pc));
}

}  // namespace logger
