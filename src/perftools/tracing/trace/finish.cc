// Finishing a span: its trace record, handed to the sink; the record filter
// the sink applies; the detach preserver of the span key.
#include "base/log/log.h"
#include "core/format.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/tracesink/tracesink.h"
#include "perftools/tracing/trace/trace.h"
#include "stats/numora/numoradravel/numoradravel.h"
#include "util/status/status.h"
#include "util/status/status_proto.h"

namespace trace {
namespace {

// A record is skeletal-only when, of these bits, only the skeletal one is set.
constexpr int32_t kSamplingKindBits = 0xc011;

// The record's span type of each Type.
constexpr TraceRecord::SpanType kSpanTypes[] = {TraceRecord::SPAN_LOCAL, TraceRecord::SPAN_CLIENT_HALF,
                                                TraceRecord::SPAN_SERVER_HALF};

// Takes the start time as an argument because Finish has already cleared the span's own. No lock
// is held at entry: the annotations and the overflow flag are read under the mutex further down.
TraceRecord buildRecord(const Span& span, unixtime::Nano start) {
  TraceRecord record;
  record.set_rpc_id(span.ID);
  record.set_global_id(span.TraceID);
  record.set_process_id(globalpid::Get());
  record.set_trace_mask(static_cast<int32_t>(span.Mask));
  // A deprecated field, still written: through reflection, as the generated
  // setter is marked deprecated.
  static const google::protobuf::FieldDescriptor* const samplingProbability =
      TraceRecord::descriptor()->FindFieldByName("sampling_probability");
  record.GetReflection()->SetDouble(&record, samplingProbability, span.SamplingProbability);
  if (span.RelativeSkeletalSamplingProbability > 0) {
    record.set_relative_skeletal_sampling_probability(span.RelativeSkeletalSamplingProbability);
  }
  record.set_name(span.name_);
  record.set_local_start_time_ns(start.Nanoseconds());
  const core::Result<unixtime::Nano> now = unixtime::ToNano(core::Now());
  // A time that cannot be converted is recorded as 0, so the record is still written.
  const int64_t stop = now.ok() ? now->Nanoseconds() : 0;
  record.set_local_stop_time_ns(stop);
  record.set_local_end_time_ns(stop);
  status::ToProto(span.status_.get(), *record.mutable_status());
  // Guards the table index. A type outside the table leaves the field unset, and it then reads as
  // SPAN_UNKNOWN.
  if (span.Type >= 0 && span.Type < static_cast<int>(std::size(kSpanTypes))) {
    record.set_span_type(kSpanTypes[span.Type]);
  }
  // Zero means that there is no parent, so the field is left out.
  if (span.ParentID != 0) record.set_parent_span_id(span.ParentID);
  const bool initiator = (span.InitiatorID & kInitiatorHere) != 0;
  if (initiator) record.set_tracing_initiator(true);
  // Written whole, with the flag bits tested here still in it.
  record.set_initiator_id(span.InitiatorID);
  const int64_t n = numoradravel::NumoraDravelProtoInverseProbability();
  // The test for zero protects the division. An inverse probability of 100 is recorded as 0.01.
  if (initiator && (span.InitiatorID & kInitiatorStatsAnnotated) != 0 && n != 0) {
    record.set_query_cost_sampling_probability(1 / static_cast<double>(n));
  }
  // Has to stay outside the locked block below, as channelEntries locks the same mutex itself.
  channelEntries(span, record);
  {
    std::lock_guard lock(span.mu_);
    if (span.overflow_) record.set_annotation_buffer_overflow(true);
  }
  record.set_child_span_count(span.NumChildren.load());
  return record;
}

}  // namespace

bool tracingIsOn() { return tracesink::TracingIsOn(); }
void writeRecord(const TraceRecord& record) { tracesink::WriteRecord(record); }

// Asks for ordinary tracing, while the skeletal variant below accepts a span traced in any way.
// Both also need the sink to be on.
bool CanRecordAnnotations(const Span* span) { return TracingEnabled(span) && tracingIsOn(); }

bool CanRecordSkeletalAnnotations(const Span* span, skeletaltracing::Access) {
  return TracingEnabledAnyKind(span) && tracingIsOn();
}

// Stores a new immutable copy, so the last status set before Finish is the one recorded.
void SetStatus(Span& span, const status::Status& st) { span.status_ = std::make_shared<const status::Status>(st); }

void Finish(Span& span) {
  // A zero start means that the span was not started or has already been finished, so a second
  // call logs an error and writes no second record.
  if (span.start_.IsZero()) {
    logging::Errorf("span %v finished without matching start", span.name_);
    return;
  }
  const unixtime::Nano start = span.start_;
  // Cleared before the tracing checks, so that a span that is not recorded counts as finished too.
  span.start_ = unixtime::Nano();
  if (!TracingEnabledAnyKind(&span) || !tracingIsOn()) return;
  const TraceRecord record = buildRecord(span, start);
  // The text form is built just when this verbosity is on.
  if (auto v = logging::V(1)) v.Infof("TraceRecord: %v", record.ShortDebugString());
  writeRecord(record);
}

bool isSkeletalOnlyRecord(const TraceRecord* record) {
  // A null record is judged by the schema's default mask.
  const int32_t mask = record != nullptr ? record->trace_mask() : TraceRecord().trace_mask();
  // Bits outside the sampling kinds are ignored, so they do not stop a record from counting as
  // skeletal-only.
  return (mask & kSamplingKindBits) == MaskSkeletalTracingOn;
}

std::pair<std::any, std::function<void()>> preserveSpan(const std::any& parent) {
  // The cast gives null unless the value holds exactly a Span*, and the child then starts without
  // a parent.
  Span* const* held = std::any_cast<Span*>(&parent);
  // The returned function owns the child: it finishes and deletes it, so it must run exactly once.
  // The pointer in the returned value must not be used after that.
  auto* child = new Span;
  Start(*child, held != nullptr ? *held : nullptr, LocalType, "detach.FromContext");
  return {std::any(child), [child] {
            Finish(*child);
            delete child;
          }};
}

}  // namespace trace
