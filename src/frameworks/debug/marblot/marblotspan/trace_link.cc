/*
 * Carries debug-log spans through the trace client inside that client's own span type. LinkToTrace
 * installs a factory that unwraps the parent, builds the new span with Span::New and wraps the
 * result. FromTrace recovers a span only from the wrapper class that ForTrace builds.
 */
#include "frameworks/debug/marblot/marblotspan/trace_link.h"

#include <utility>

namespace marblotspan {
namespace {

class HeldSpan final : public trace::MarblotSpan {
 public:
  explicit HeldSpan(std::shared_ptr<Span> span) : span_(std::move(span)) {}
  const std::shared_ptr<Span>& span() const { return span_; }

 private:
  std::shared_ptr<Span> span_;
};

core::Result<std::shared_ptr<trace::MarblotSpan>> newForTrace(const trace::MarblotSpanOptions& options) {
  core::Result<std::shared_ptr<Span>> made = Span::New(
      {.Name = options.name, .TraceID = options.trace_id, .SpanID = options.span_id, .Parent = FromTrace(options.parent)});
  if (!made.ok()) return made.error();
  return ForTrace(std::move(*made));
}

}  // namespace

std::shared_ptr<trace::MarblotSpan> ForTrace(std::shared_ptr<Span> span) {
  if (span == nullptr) return nullptr;
  return std::make_shared<HeldSpan>(std::move(span));
}

std::shared_ptr<Span> FromTrace(const std::shared_ptr<trace::MarblotSpan>& held) {
  // The cast yields null both for an empty pointer and for another class of span, so one test
  // covers both.
  const auto* ours = dynamic_cast<const HeldSpan*>(held.get());
  return ours == nullptr ? nullptr : ours->span();
}

void LinkToTrace() { trace::NewMarblotSpanOp().Replace(newForTrace); }

}  // namespace marblotspan
