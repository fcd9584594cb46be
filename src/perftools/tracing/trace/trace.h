// The trace client: spans of a distributed trace, their sampling decisions
// (reached alike by every process of a trace), their annotations and the
// records of finished spans, handed to the trace sink. The RPC core starts
// and finishes spans; nothing in this program does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "perftools/tracing/unixtime/unixtime.h"

namespace proto2::bridge {
class MessageSet;
}
namespace status {
class Status;
}

namespace help {
struct Request;
struct Response;
}  // namespace help

namespace skeletaltracing {
// Limits who may use skeletal tracing; never inspected.
struct Access {};
}  // namespace skeletaltracing

namespace trace {

// Sampling mask bits.
using Mask = uint32_t;
inline constexpr Mask MaskRPCTracingOn = 0x1;
inline constexpr Mask MaskForced = 0x2;
inline constexpr Mask MaskSkeletalTracingOn = 0x10;
inline constexpr Mask MaskMarblotTracingOn = 0x4000;
inline constexpr Mask MaskSpeculativeCollectingOn = 0x8000;

// What a span stands for.
using Type = int8_t;
inline constexpr Type LocalType = 0;
inline constexpr Type ClientType = 1;
inline constexpr Type ServerType = 2;

// An annotation channel number.
using Chan = uint32_t;

struct ChildSamplerDecision {
  bool Keep = false;
  double RelativeProbability = 0;
};
// Decimates the children of a span; nothing in this program installs one.
class ChildSampler {
 public:
  virtual ~ChildSampler() = default;
  virtual ChildSamplerDecision MakeDecision(std::string_view name) = 0;
};

// A debug-log span that mirrors a traced span (made by the debug-log library).
class MarblotSpan {
 public:
  virtual ~MarblotSpan() = default;
};
struct MarblotSpanOptions {
  std::string name;
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  std::shared_ptr<MarblotSpan> parent;
};
// Makes a debug-log span; the default makes none (no debug-log library here).
core::Replaceable<core::Result<std::shared_ptr<MarblotSpan>>(const MarblotSpanOptions&)>& NewMarblotSpanOp();

// The process-wide random source of span and trace identifiers.
core::Replaceable<uint64_t()>& RandomOp();

// The discard marker of a full annotation channel: how many annotations it
// stands for.
struct discarded {
  int64_t count = 0;
  std::string String() const;
};
// Fills an empty message set when the record is built.
using Filler = std::function<void(proto2::bridge::MessageSet&)>;
// A value with a text form, read when the record is built.
using TextForm = std::function<std::string()>;
// One annotation value: the kinds a trace record can hold (monostate is
// never stored).
using AnnotationValue =
    std::variant<std::monostate, int32_t, bool, double, float, std::string, int64_t, Filler, TextForm, discarded>;

// One timed operation of a trace. Callers allocate it, may preset TraceID,
// ID, SamplingProbability and ChildSampler before Start, and pass it by
// reference; the fields ending in "_" belong to the trace client.
class Span {
 public:
  Span() = default;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  uint64_t TraceID = 0;
  uint64_t ID = 0;
  uint64_t ParentID = 0;
  ::trace::Mask Mask = 0;
  ::trace::Type Type = LocalType;
  double SamplingProbability = 0;
  uint64_t InitiatorID = 0;
  std::atomic<int32_t> NumChildren{0};
  double RelativeSkeletalSamplingProbability = 0;
  std::shared_ptr<::trace::ChildSampler> ChildSampler;

  // The status reported at Finish; absent until SetStatus.
  std::shared_ptr<const status::Status> status_;
  // The start time; 0 before Start and again after Finish.
  unixtime::Nano start_;
  std::string name_;
  struct Annotation {
    unixtime::Nano ts;
    std::string key;
    AnnotationValue value;
  };
  // Guards annotation_ and overflow_.
  mutable std::mutex mu_;
  std::map<Chan, std::vector<Annotation>> annotation_;
  bool overflow_ = false;
  std::shared_ptr<MarblotSpan> marblotSpan_;
};

// Starts `span`, as a child of `parent` when given: identifiers, the sampling
// decision (inherited from a parent, else made here), the start time.
void Start(Span& span, Span* parent, Type type, std::string_view name);

// Traced (normal or speculative sampling); false for an absent span.
bool TracingEnabled(const Span* span);
// Traced by any kind, skeletal included; false for an absent span.
bool TracingEnabledAnyKind(const Span* span);

// Explicit sampling after Start.
void AlwaysSample(Span& span);
void AlwaysSpeculativelySample(Span& span);
void TailSample(Span& span);
void NeverSample(Span& span);
void TestOnlyAlwaysSkeletallySample(Span& span, skeletaltracing::Access access);
void InflationarySample(Span& span, double probability);

void SetMarblotSpan(Span& span, std::shared_ptr<MarblotSpan> marblot);
const std::shared_ptr<MarblotSpan>& GetMarblotSpan(const Span& span);

// "name: %q,TraceID: %x, ID: %x, ..." of the span's facts.
std::string String(const Span& span);

// Whether the skeletal decision selects the trace at this inverse probability.
bool ShouldSkeletallySampleTraceID(uint64_t traceID, int64_t inverseProbability);

// The HTTP request header that carries a caller's trace context, in canonical
// header form (matched without regard to case).
const std::string& TraceHeader();

// Declares the tracing flags and registers the trace client's start-up hooks
// after the trace sink's: the bucketed sampler set-up, then the sampling
// interval set-up.
void InitTrace();

// Starts the span of an incoming HTTP request: a trusted peer's trace header
// makes it the server half of the caller's span; otherwise it starts as a
// local child of the span in the request's context.
void StartHTTP(Span& span, const help::Request& request, std::string_view name);

// The trace viewer link of a traced span; ("", false) for an absent or
// untraced one.
std::pair<std::string, bool> DravelURL(const Span* span);

// The /tracez page: a temporary override of the sampling period, and its reset.
void ZHandler(help::Response& response, const help::Request& request);

// The span a context holds, and whether it holds one.
std::pair<Span*, bool> FromContext(const core::Context& ctx);

}  // namespace trace

namespace tracekey {
// The key of the current span (a trace::Span*) in a request context.
const core::ContextKey<trace::Span*>& Key();
}  // namespace tracekey
