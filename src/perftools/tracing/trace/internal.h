// What the trace client's own files share, and its tests reach: the tracing
// flags, the sampling interval, the bucketed sampler slot and the start-up
// hook bodies. Callers outside the trace client use trace.h.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "core/clock.h"
#include "perftools/tracing/trace/trace.h"

namespace bucketedsampler {
class BucketedSampler;
class TimeSource;
}  // namespace bucketedsampler

namespace help {
struct Request;
}
class TraceRecord;
class TraceRecord_ChannelEntry_AnnotationEntry;

namespace trace {

// Traced by normal or speculative sampling, and by any kind of sampling.
inline constexpr Mask kTracedMask = MaskRPCTracingOn | MaskSpeculativeCollectingOn;  // 0x8001
inline constexpr Mask kTracedAnyKindMask = kTracedMask | MaskSkeletalTracingOn;     // 0x8011

// Initiator identifier bits: the span started in this process, and its
// statistics were annotated.
inline constexpr uint64_t kInitiatorHere = uint64_t{1} << 33;
inline constexpr uint64_t kInitiatorStatsAnnotated = uint64_t{1} << 37;

// The addresses of the tracing documentation and of the trace viewer, for
// the /tracez page and the trace links.
inline constexpr std::string_view kTracingDocumentationURL = "https://tracing.example/docs";
inline constexpr std::string_view kTraceViewerHost = "traceviewer.example";

// The tracing flags, declared by InitTrace and read without a lock after
// start-up.
struct Flags {
  const uint64_t* dravel_trace_period = nullptr;
  const bool* disable_forced_tracing = nullptr;
  const double* dravel_experimental_speculative_tracing_probability = nullptr;
  const bool* dravel_enable_bucketed_sampling = nullptr;
  const std::string* dravel_sampling_config = nullptr;
  const int64_t* dravel_skeletal_trace_period = nullptr;
};
const Flags& flags();

// The flag value of dravel_skeletal_trace_period: 0 to 500000 in steps of
// 1000. A refused text leaves the value unchanged.
class restrictedTracePeriod final : public flag::Value {
 public:
  explicit restrictedTracePeriod(int64_t value) : value_(value) {}
  std::any Get() const override { return value_; }
  core::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(value_); }
  const int64_t& value() const { return value_; }

 private:
  int64_t value_;
};

// The normal sampling period and until when it holds.
struct samplingInterval {
  uint64_t period = 0;
  core::Time expiration;
  friend bool operator==(const samplingInterval&, const samplingInterval&) = default;
};
// The expiration of an interval that does not expire (the zero time).
inline constexpr core::Time neverExpire{};

// The current interval: (dravel_trace_period, neverExpire) while none is set
// and again from the first reading after an override expired.
samplingInterval getInterval();
// Replaces the interval as one value.
void setInterval(uint64_t period, core::Time expiration);
// The start-up hook body: the interval becomes (dravel_trace_period, neverExpire).
void initSamplingInterval();
// Forgets the interval, as before start-up (for tests).
void clearIntervalForTest();

// The per-name sampler, present only when bucketed sampling is on.
bucketedsampler::BucketedSampler* bucketedSampler();
// Installs `sampler` (null removes it). Only start-up and tests install one,
// while no span starts.
void setBucketedSampler(std::unique_ptr<bucketedsampler::BucketedSampler> sampler);
// The start-up hook body: with dravel_enable_bucketed_sampling on, parses
// dravel_sampling_config (a FATAL record ends the process when it is
// malformed) and installs a sampler on `ts`; nothing otherwise.
void initBucketedSampler(const bucketedsampler::TimeSource& ts);

// Applies the /tracez form: "override" empty, "start" (with "duration" and
// "samplingperiod") or "reset".
core::Error applyOverrideRequest(const help::Request& request);

// The entry of one annotation, and the channel entries of a span's
// annotations (under the span's mutex), for its trace record.
void annotationEntry(Chan channel, const Span::Annotation& a, TraceRecord_ChannelEntry_AnnotationEntry& entry);
void channelEntries(const Span& span, TraceRecord& record);

// The record filter installed in the sink: true for a record that is only
// skeletally sampled (also for none or one without a mask: the default 1).
bool isSkeletalOnlyRecord(const TraceRecord* record);

// The sink: whether it takes records, and handing one over.
bool tracingIsOn();
void writeRecord(const TraceRecord& record);

// The detach preserver of the span key: a child span of the detached
// context's span ("detach.FromContext"), finished by the returned action.
std::pair<std::any, std::function<void()>> preserveSpan(const std::any& parent);

// The sampling arithmetic of Start.
// True when the trace's fingerprint falls below (2^64 - 1) / inverseProbability.
bool shouldSampleWithFingerprintMethod(uint64_t traceID, int64_t inverseProbability);
// 0 below 1, else 1/period.
double probabilityOfPeriod(double period);
// 1/q for 0 < q <= 1, else 0 (a probability that is not a number samples nothing).
double periodOfProbability(double q);
// The largest trace identifier a period selects: 0 for 0, all for 1 or less,
// else 2^64/period.
uint64_t maxSampleID(double period);
// Who initiated tracing: this process's effective user with the initiator
// bits, and bit 37 when the stats library annotates this trace.
uint64_t initiatorIDFromCurrentProcess(uint64_t traceID);

}  // namespace trace
