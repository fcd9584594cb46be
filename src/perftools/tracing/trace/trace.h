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
#include <source_location>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/format.h"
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

// The random source of span and trace identifiers; defaults to core::RandomOp().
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

namespace internal {
// The %T name of a value the formatter knows nothing of.
struct unnamedType {
  static constexpr std::string_view kTypeName = "object";
  std::string String() const { return ""; }
};
}  // namespace internal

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

// Stores the status reported at Finish.
void SetStatus(Span& span, const status::Status& st);
// Ends the span; when it is traced by any kind and the sink is on, hands its
// trace record to the sink. A span finished twice, or never started, is
// reported at ERROR and nothing else happens.
void Finish(Span& span);

// Starts `span`, as a child of `parent` when given: identifiers, the sampling
// decision (inherited from a parent, else made here), the start time.
void Start(Span& span, Span* parent, Type type, std::string_view name);

// Traced (normal or speculative sampling); false for an absent span.
bool TracingEnabled(const Span* span);
// Traced by any kind, skeletal included; false for an absent span.
bool TracingEnabledAnyKind(const Span* span);

// Traced and the sink is on.
bool CanRecordAnnotations(const Span* span);
// Traced by any kind and the sink is on.
bool CanRecordSkeletalAnnotations(const Span* span, skeletaltracing::Access access);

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

namespace internal {

// The annotation value of `value`, or the error "cannot handle type %T
// annotation" for a kind a trace record cannot hold (an absent value
// included). A value with a text form given through a shared pointer is read
// when the record is built; any other is copied.
template <typename T>
core::Result<AnnotationValue> toAnnotationValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return AnnotationValue(value);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return AnnotationValue(value);
  } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) {
    return AnnotationValue(static_cast<int64_t>(value));
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    return AnnotationValue(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>) {
    return AnnotationValue(std::string(std::string_view(value)));
  } else if constexpr (std::is_convertible_v<const T&, Filler> && std::is_invocable_v<const T&, proto2::bridge::MessageSet&>) {
    return AnnotationValue(Filler(value));
  } else if constexpr (std::is_convertible_v<const T&, TextForm> && std::is_invocable_r_v<std::string, const T&>) {
    return AnnotationValue(TextForm(value));
  } else if constexpr (core::Stringer<T> && std::is_copy_constructible_v<T>) {
    auto copy = std::make_shared<const T>(value);
    return AnnotationValue(TextForm([copy] { return std::string(copy->String()); }));
  } else if constexpr (requires { typename T::element_type; } &&
                       requires(const T& p) { { p->String() } -> std::convertible_to<std::string>; }) {
    if (value == nullptr) return core::Errorf("cannot handle type %T annotation", nullptr);
    return AnnotationValue(TextForm([value] { return std::string(value->String()); }));
  } else if constexpr (std::is_constructible_v<core::FormatArg, const T&>) {
    return core::Errorf("cannot handle type %T annotation", value);
  } else {
    return core::Errorf("cannot handle type %T annotation", unnamedType{});
  }
}

// Stores the annotation whatever the span's sampling; the error of a value
// that cannot be stored.
core::Error logUnchecked(Span& span, Chan channel, std::string_view key, core::Result<AnnotationValue> value);
// Writes the error of logUnchecked at INFO with verbosity 1, for `where`.
void logRefused(const core::Error& err, const std::source_location& where);
bool canLog(const Span* span, bool anyKind);

}  // namespace internal

// Adds an annotation to a traced span while the sink is on; nothing
// otherwise. A value of a kind the record cannot hold is reported at INFO
// with verbosity 1.
template <typename T>
void Log(Span* span, Chan channel, std::string_view key, const T& value,
         std::source_location where = std::source_location::current()) {
  if (!internal::canLog(span, false)) return;
  if (core::Error err = internal::logUnchecked(*span, channel, key, internal::toAnnotationValue(value))) {
    internal::logRefused(err, where);
  }
}
// The same for a span traced by any kind, skeletal included.
template <typename T>
void LogIfTracedAnyKind(Span* span, Chan channel, std::string_view key, const T& value, skeletaltracing::Access,
                        std::source_location where = std::source_location::current()) {
  if (!internal::canLog(span, true)) return;
  if (core::Error err = internal::logUnchecked(*span, channel, key, internal::toAnnotationValue(value))) {
    internal::logRefused(err, where);
  }
}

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
