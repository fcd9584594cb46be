// Starting a span: identifiers, the inherited or fresh sampling decisions,
// the time tag and the initiator identifier, and the explicit sampling
// operations. The decisions compare the trace identifier (or its
// fingerprint) with a threshold: no lock, no allocation.
#include <unistd.h>

#include <cmath>
#include <limits>

#include "base/log/log.h"
#include "core/format.h"
#include "core/random.h"
#include "perftools/tracing/bucketedsampler/bucketedsampler.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"
#include "stats/numora/numoradravel/numoradravel.h"
#include "util/hash/hash.h"
#include "util/rate/sometimes.h"
#include "util/status/status.h"

namespace trace {
namespace {

// This and the speculative mask share MaskForced, so clearing kSpeculativeMask from a span also
// takes away its forced bit.
constexpr Mask kForcedMask = MaskRPCTracingOn | MaskForced;                   // 0x3
constexpr Mask kSpeculativeMask = MaskSpeculativeCollectingOn | MaskForced;   // 0x8002

// Initiator identifier bits.
constexpr uint64_t kInitiatorFromProcess = 0x40300000000;  // bits 32, 33 and 42
// Given to the child of a traced parent that carries no initiator identifier, since 0 is what
// untraced spans hold.
constexpr uint64_t kInitiatorUnknown = 1;

// The time tag advances every 15 minutes and repeats every 60 hours.
constexpr int64_t kTagSeconds = 900;
constexpr int64_t kTagCount = 240;
constexpr int kTagShift = 24;

constexpr core::Duration kMarblotErrorInterval = std::chrono::seconds(300);

// Start() reads an identifier of 0 as not yet set, so a drawn 0 is thrown away and the next number
// taken.
uint64_t newID() {
  for (;;) {
    if (const uint64_t id = RandomOp()(); id != 0) return id;
  }
}

Mask tagMask(core::Time now) {
  const int64_t s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t tag = (s / kTagSeconds) % kTagCount;
  // A remainder takes the sign of its dividend: 900 seconds before the epoch gives -1, which
  // becomes 239.
  if (tag < 0) tag += kTagCount;
  // Adding 1 keeps the tag in 1 to 240, so it is never 0 and fits in eight bits. At 215999 s the
  // quotient 239 gives tag 240; at 216000 s the remainder is 0 and the tag is 1 again.
  return static_cast<Mask>(tag + 1) << kTagShift;
}

bool traced(const Span& s) { return (s.Mask & kTracedMask) != 0; }
bool tracedAnyKind(const Span& s) { return (s.Mask & kTracedAnyKindMask) != 0; }

}  // namespace

// The answer depends only on the two arguments, so equal settings choose the same traces wherever
// it is asked. With an inverse probability of 5, the hash has to fall in about the lowest fifth of
// the 64-bit range.
bool shouldSampleWithFingerprintMethod(uint64_t traceID, int64_t inverseProbability) {
  // Besides meaning "none", this keeps 0 out of the division and stops a negative number from
  // turning into a huge unsigned one.
  if (inverseProbability <= 0) return false;
  const uint64_t threshold = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(inverseProbability);
  uint64_t a = traceID, b = 0xe08c1d668b756f82, c = 0x2b992ddfa23249d6;
  hash::mix64(a, b, c);
  return c < threshold;
}

double probabilityOfPeriod(double period) { return period < 1 ? 0 : 1 / period; }

// 1/q only for 0 < q <= 1, so that a probability that is not a number
// samples nothing.
double periodOfProbability(double q) { return q > 0 && q <= 1 ? 1 / q : 0; }

// The largest trace identifier that a period selects, itself included: 131072 is 2^17, so the
// answer is 2^64 / 2^17 = 2^47.
uint64_t maxSampleID(double period) {
  // Trace identifiers are not 0, so a limit of 0 selects none. NaN needs its own check because it
  // would pass the next comparison and reach the conversion to an integer.
  if (period == 0 || std::isnan(period)) return 0;
  // A period of 1 would give 2^64, which does not fit in 64 bits, so the maximum is returned
  // directly.
  if (period <= 1) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::ldexp(1.0, 64) / period);
}

// The effective user identifier fills the low bits below the process bits. The stats mark hangs on
// the trace identifier, so for one trace it comes out the same under the same stats flags.
uint64_t initiatorIDFromCurrentProcess(uint64_t traceID) {
  uint64_t id = kInitiatorFromProcess | static_cast<uint64_t>(geteuid());
  if (numoradravel::NumoraAddAnnotationsToDravel() &&
      shouldSampleWithFingerprintMethod(traceID, numoradravel::NumoraDravelProtoInverseProbability())) {
    id |= kInitiatorStatsAnnotated;
  }
  return id;
}

namespace {

void makeNormalSamplingDecision(Span& s, double period) {
  // Stored even when the trace is not selected: a span that is later collected speculatively keeps
  // this value, and Start() clears it for spans that end up untraced.
  s.SamplingProbability = probabilityOfPeriod(period);
  if (s.TraceID <= maxSampleID(period)) {
    s.Mask |= MaskRPCTracingOn;
    s.Mask &= ~kSpeculativeMask;
    s.InitiatorID = initiatorIDFromCurrentProcess(s.TraceID);
  }
}

// Only root spans decide; children inherit the bit through the mask.
void makeSkeletalSamplingDecision(Span& s) {
  // Read before the mask changes, so that the initiator set by an earlier decision is not
  // replaced.
  const bool wasTraced = traced(s);
  if ((s.Mask & MaskSkeletalTracingOn) != 0 || s.ParentID != 0) return;
  const int64_t p = *flags().dravel_skeletal_trace_period;
  if (!shouldSampleWithFingerprintMethod(s.TraceID, p)) return;
  s.Mask |= MaskSkeletalTracingOn;
  // The fingerprint check has refused a period of 0 or less, so the division is sound here.
  s.RelativeSkeletalSamplingProbability = 1 / static_cast<double>(p);
  if (!wasTraced) s.InitiatorID = initiatorIDFromCurrentProcess(s.TraceID);
}

// It compares the same trace identifier as the normal decision, so for a root it adds traces only
// when its probability is above the normal one. SamplingProbability is left as it was.
void makeSpeculativeSamplingDecision(Span& s) {
  const double period = periodOfProbability(*flags().dravel_experimental_speculative_tracing_probability);
  if (s.TraceID <= maxSampleID(period)) {
    s.Mask |= kSpeculativeMask;
    s.InitiatorID = initiatorIDFromCurrentProcess(s.TraceID);
  }
}

// Forced sampling, whatever disable_forced_tracing says.
void forceSample(Span& s) {
  const bool wasTraced = traced(s);
  s.Mask |= kForcedMask;
  s.SamplingProbability = 1.0;
  if (!wasTraced) s.InitiatorID = initiatorIDFromCurrentProcess(s.TraceID);
}

// The sampler hears of each span once. For a span already traced its answer is ignored; otherwise
// a grant forces the span, even with disable_forced_tracing set.
void bucketSample(Span& s, std::string_view name) {
  bucketedsampler::BucketedSampler* sampler = bucketedSampler();
  if (sampler == nullptr) return;
  if (traced(s)) {
    sampler->RecordEvent(name, true);
  } else if (sampler->RecordEvent(name, false)) {
    forceSample(s);
  }
}

// Only a traced child is offered to the parent's child sampler. A kept one has its probability
// scaled, 0.5 times 0.5 giving 0.25; a relative probability of 0 leaves 0 and marks the span as
// forced.
void maybeDecimateChild(const Span* parent, Span& child, std::string_view name) {
  if (parent == nullptr || parent->ChildSampler == nullptr || !traced(child)) return;
  const ChildSamplerDecision d = parent->ChildSampler->MakeDecision(name);
  if (!d.Keep) {
    NeverSample(child);
    return;
  }
  child.SamplingProbability *= d.RelativeProbability;
  if (d.RelativeProbability == 0) child.Mask |= MaskForced;
}

// A span gets a debug-log span only under a parent that has one, so a root never gets it here. A
// failure is logged at most once per interval and the span goes on without it.
void startMarblot(Span& s, const Span* parent) {
  if ((s.Mask & MaskMarblotTracingOn) == 0 || parent == nullptr || parent->marblotSpan_ == nullptr) return;
  core::Result<std::shared_ptr<MarblotSpan>> made = NewMarblotSpanOp()(MarblotSpanOptions{
      .name = s.name_, .trace_id = s.TraceID, .span_id = s.ID, .parent = parent->marblotSpan_});
  if (!made.ok()) {
    static auto* sometimes = new rate::Sometimes({.Interval = kMarblotErrorInterval});
    sometimes->Do([&] { logging::Errorf("Failed to create MarblotSpan: %v", made.error()); });
    return;
  }
  s.marblotSpan_ = std::move(*made);
}

void inheritFromParent(Span& s, Span& parent) {
  s.TraceID = parent.TraceID;
  s.ParentID = parent.ID;
  s.Mask = parent.Mask;
  s.SamplingProbability = parent.SamplingProbability;
  // An initiator of 0 would make the child look untraced, so a traced parent without one yields
  // the unknown marker.
  if (tracedAnyKind(parent) && parent.InitiatorID == 0) {
    s.InitiatorID = kInitiatorUnknown;
  } else {
    s.InitiatorID = parent.InitiatorID & ~kInitiatorHere;
  }
  // Atomic, because children of one parent may start on several threads at once.
  parent.NumChildren.fetch_add(1);
}

}  // namespace

core::Replaceable<uint64_t()>& RandomOp() {
  // Created on first use and never deleted, so it stays usable while other statics are destroyed
  // at exit.
  static auto* op = new core::Replaceable<uint64_t()>(core::Random);
  return *op;
}

core::Replaceable<core::Result<std::shared_ptr<MarblotSpan>>(const MarblotSpanOptions&)>& NewMarblotSpanOp() {
  static auto* op = new core::Replaceable<core::Result<std::shared_ptr<MarblotSpan>>(const MarblotSpanOptions&)>(
      [](const MarblotSpanOptions&) -> core::Result<std::shared_ptr<MarblotSpan>> { return {nullptr}; });
  return *op;
}

// The decisions run in a fixed order because each reads the bits left by those before it:
// inherited or normal, skeletal, bucketed, child decimation, speculative. For a root, preset ID,
// TraceID and SamplingProbability are inputs; a child's TraceID and probability are overwritten
// from its parent.
void Start(Span& span, Span* parent, Type type, std::string_view name) {
  if (span.ID == 0) span.ID = newID();
  span.InitiatorID = 0;
  // One reading serves both the time tag and the start time, so the two cannot disagree.
  const core::Time now = core::Now();

  const samplingInterval interval = getInterval();
  double period = static_cast<double>(interval.period);

  if (parent != nullptr && parent->TraceID != 0) {
    inheritFromParent(span, *parent);
  } else {
    if (span.TraceID == 0) span.TraceID = newID();
    span.ParentID = 0;
    span.Mask = tagMask(now);
    // A preset probability replaces the flag's period but not a temporary override, which is known
    // by its finite expiration. A preset 0.25 becomes period 4 and selects identifiers up to 2^62.
    if (span.SamplingProbability > 0 && span.SamplingProbability <= 1 && interval.expiration == neverExpire) {
      period = 1 / span.SamplingProbability;
    }
    makeNormalSamplingDecision(span, period);
  }
  makeSkeletalSamplingDecision(span);
  if (*flags().dravel_enable_bucketed_sampling) bucketSample(span, name);
  maybeDecimateChild(parent, span, name);
  // Coming after decimation, this can still collect a child that was just dropped.
  if (!traced(span)) makeSpeculativeSamplingDecision(span);

  span.Type = type;
  const core::Result<unixtime::Nano> start = unixtime::ToNano(now);
  // A time that cannot be expressed as Nano becomes the zero value and does not stop the span.
  span.start_ = start.ok() ? *start : unixtime::Nano();
  span.name_ = std::string(name);
  span.annotation_.clear();
  span.overflow_ = false;

  // The normal decision stored its probability whether or not it selected the trace, so a span
  // untraced in every way is cleaned here.
  if (!tracedAnyKind(span)) {
    span.SamplingProbability = 0;
    span.InitiatorID = 0;
  }
  startMarblot(span, parent);
}

bool TracingEnabled(const Span* span) { return span != nullptr && traced(*span); }
bool TracingEnabledAnyKind(const Span* span) { return span != nullptr && tracedAnyKind(*span); }

void AlwaysSample(Span& span) {
  if (*flags().disable_forced_tracing) return;
  forceSample(span);
}

// A span traced in any way, skeletal included, is left alone. The probability is not touched.
void AlwaysSpeculativelySample(Span& span) {
  if (*flags().disable_forced_tracing || tracedAnyKind(span)) return;
  span.Mask |= kSpeculativeMask;
  span.InitiatorID = initiatorIDFromCurrentProcess(span.TraceID);
}

// Turns a span that is being collected speculatively into a forced one; a span without the
// speculative bit is left alone, so this cannot start tracing by itself.
void TailSample(Span& span) {
  if (*flags().disable_forced_tracing || (span.Mask & MaskRPCTracingOn) != 0) return;
  if ((span.Mask & MaskSpeculativeCollectingOn) == 0) return;
  forceSample(span);  // bit 0x8000 stays
}

// The speculative and forced bits and the time tag stay, so a speculatively collected span still
// counts as traced afterwards, with probability and initiator 0.
void NeverSample(Span& span) {
  span.Mask &= ~(MaskRPCTracingOn | MaskSkeletalTracingOn);
  span.SamplingProbability = 0;
  span.InitiatorID = 0;
}

void TestOnlyAlwaysSkeletallySample(Span& span, skeletaltracing::Access) {
  const bool wasTraced = traced(span);
  span.Mask |= MaskSkeletalTracingOn;
  span.RelativeSkeletalSamplingProbability = 1.0;
  if (!wasTraced) span.InitiatorID = initiatorIDFromCurrentProcess(span.TraceID);
}

void InflationarySample(Span& span, double probability) {
  if ((span.Mask & MaskRPCTracingOn) != 0) return;
  // NaN passes through clamp unchanged; periodOfProbability() then gives 0 and nothing is
  // selected. A value of 1.5 becomes 1 and selects every trace.
  const double p = std::clamp(probability, 0.0, 1.0);
  if (span.TraceID <= maxSampleID(periodOfProbability(p))) {
    span.Mask |= MaskRPCTracingOn;
    span.Mask &= ~kSpeculativeMask;
    span.SamplingProbability = p;
    span.InitiatorID = initiatorIDFromCurrentProcess(span.TraceID);
  }
}

void SetMarblotSpan(Span& span, std::shared_ptr<MarblotSpan> marblot) { span.marblotSpan_ = std::move(marblot); }
const std::shared_ptr<MarblotSpan>& GetMarblotSpan(const Span& span) { return span.marblotSpan_; }

std::string String(const Span& span) {
  // As an int the type prints as its number and not as a name.
  const int type = span.Type;
  const core::FormatArg status = span.status_ ? core::FormatArg(*span.status_) : core::FormatArg(nullptr);
  return core::Sprintf(
      "name: %q,TraceID: %x, ID: %x, ParentID: %x, Mask: %x, Type: %v, Status: %v, SamplingProbability: %v, "
      "InitiatorID: %x, NumChildren: %v",
      span.name_, span.TraceID, span.ID, span.ParentID, span.Mask, type, status, span.SamplingProbability,
      span.InitiatorID, span.NumChildren.load());
}

bool ShouldSkeletallySampleTraceID(uint64_t traceID, int64_t inverseProbability) {
  return shouldSampleWithFingerprintMethod(traceID, inverseProbability);
}

std::pair<Span*, bool> FromContext(const core::Context& ctx) {
  const std::any* value = ctx.Value(tracekey::Key());
  if (value == nullptr) return {nullptr, false};
  // The pointer form of any_cast gives null for a value of another type and does not throw.
  Span* const* span = std::any_cast<Span*>(value);
  if (span == nullptr) return {nullptr, false};
  return {*span, true};
}

}  // namespace trace

namespace tracekey {
const core::ContextKey<trace::Span*>& Key() {
  static const auto* key = new core::ContextKey<trace::Span*>("the current trace span");
  return *key;
}
}  // namespace tracekey
