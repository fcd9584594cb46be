// The debug-log span: its flags and error values, the choice of client
// adapter, the span's start, its entries and its side-channel record.
#include "frameworks/debug/marblot/marblotspan/marblotspan.h"
#include "frameworks/debug/marblot/marblotspan/trace_link.h"

#include <array>

#include "base/flag/flag.h"
#include "core/component.h"
#include "frameworks/debug/marblot/clientadapter/clientadapter.h"
#include "frameworks/debug/marblot/core/proto/core_schema.h"
#include "frameworks/debug/marblot/core/proto/processor_behavior.pb.h"
#include "frameworks/debug/marblot/core/proto/request_extension.pb.h"
#include "frameworks/debug/marblot/coreutils/coreutils.h"
#include "frameworks/debug/marblot/marblotconstants/marblotconstants.h"
#include "net/proto2/bridge/message_set.h"
#include "net/proto2/protoflag/enum_flag.h"
#include "security/narv/l2/proto/narv_l2_schemas.h"

namespace marblotspan {
namespace {

// Span::New makes a span when this flag allows it, picks a client adapter and takes state and
// owner from the incoming side channel, the parent or the root switch. The logging methods build
// an entry and pass it to LogMarblotEntry, which fills in what is missing and gives it to the
// adapter. AddToSideChannel writes the span's identity, state and owner in the form that New reads
// on the receiving side. InitMarblotspan has to run first, since it declares the flags and brings
// up the components used here.
bool allowMarblotTracing = false;
// Read by AddToSideChannel to decide whether request metadata already in a side channel may be
// replaced. The default permits it.
marblot::ProcessorBehavior::Type processorBehaviour = marblot::ProcessorBehavior::PROCESSOR_NOT_LINKED;

// The values index the array in fixedError, so both lists must keep the same order and length.
enum FixedError {
  kClientAdapterNotInitialized,
  kMarblotSpanNotEnabled,
  kMarblotEntryIsNil,
  kLogRPCMetadataParamsIsNil,
};

// The error values are made together on first use, which the init forces
// during static initialisation, and never destroyed.
const core::Error& fixedError(FixedError which) {
  static const auto* const kErrors = new std::array<core::Error, 4>{
      core::New("client adapter is not set or not initialized"),
      core::New("Marblot span is not enabled"),
      core::New("MarblotEntry is nil"),
      core::New("LogRPCMetadataParams is nil"),
  };
  return (*kErrors)[which];
}

void declareFlags() {
  flag::BoolVar(allowMarblotTracing, "trace_span_allow_marblot_tracing", false,
                "If true, trace spans are also traced by Marblot, which logs their calls as debug-log entries. "
                "See https://docs.prendix.invalid/debug/marblot-span-tracing.");
  protoflag::newEnumFlag(&processorBehaviour, nullptr, "trace_span_processor_behaviour",
                         marblot::ProcessorBehavior::PROCESSOR_NOT_LINKED,
                         "Behavior of how marblot::Processor library interacts with Marblot tracer library when a "
                         "binary has linked both",
                         {});
}

using marblot::core::MarblotEntry;
using marblot::core::TracingState;

// Microseconds since the Unix epoch: whole seconds times 1,000,000 plus the
// nanoseconds within the second divided by 1000, remainder dropped (a floor
// division of the nanoseconds, also before the epoch).
int64_t microsOf(core::Time t) {
  // Integer division rounds toward zero, so a negative remainder takes one more off: -1500 ns
  // gives -1 with remainder -500, hence -2 microseconds.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
}

// Goes through ClockOp, so a replaced clock also sets the start times and the timestamps of
// entries and streams.
int64_t nowMicros() { return microsOf(ClockOp()()); }

// Whole seconds since the Unix epoch of the zero time (year 1), the deadline
// of a call that has none.
constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

double deadlineSeconds(const std::optional<core::Time>& deadline) {
  // Returned directly, as this time in nanoseconds, about -6.2e19, would not fit in 64 bits.
  if (!deadline) return static_cast<double>(kZeroTimeUnixSeconds);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
  // Rounds down as microsOf does: half a second before the epoch gives -1, and 1.9 seconds after
  // it gives 1.
  const int64_t seconds = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  return static_cast<double>(seconds);
}

marblot::core::RPCMetadata::SecurityLevel requestedLevel(security_narv_l2::SecurityLevel level) {
  switch (level) {
    case security_narv_l2::INTEGRITY_ONLY:
      return marblot::core::RPCMetadata::INTEGRITY;
    case security_narv_l2::INTEGRITY_AND_PRIVACY:
      return marblot::core::RPCMetadata::PRIVACY_AND_INTEGRITY;
    // Any other level, including one added later, is recorded as NONE.
    default:
      return marblot::core::RPCMetadata::NONE;
  }
}

// The first ready adapter of "DefaultClient" and "EnvelopeClient". Factories
// and InitOk run outside the registry's lock.
std::shared_ptr<clientadapter::ClientAdapter> chooseAdapter() {
  // The order is the preference. A name without a factory, a null adapter or a failed InitOk just
  // moves on to the next name, and the reason is not reported.
  for (const char* name : {"DefaultClient", "EnvelopeClient"}) {
    const clientadapter::Factory factory = clientadapter::Get(name);
    if (!factory) continue;
    std::shared_ptr<clientadapter::ClientAdapter> adapter = factory();
    if (adapter != nullptr && adapter->InitOk().ok()) return adapter;
  }
  return nullptr;
}

}  // namespace

// Made on first use and never destroyed, so it can be called during static initialisation and
// while the process ends.
core::Replaceable<core::Time()>& ClockOp() {
  static auto* const op = new core::Replaceable<core::Time()>([] { return core::Now(); });
  return *op;
}

// There are three outcomes: an error, a span, or a null pointer without an error when tracing is
// off or the name is ignored. Callers must check the pointer even on success.
core::Result<std::shared_ptr<Span>> Span::New(const Options& options) {
  if (!allowMarblotTracing) return std::shared_ptr<Span>();
  std::shared_ptr<Span> span(new Span);
  span->adapter_ = chooseAdapter();
  if (span->adapter_ == nullptr) return ErrorClientAdapterNotInitialized();
  // The adapter was ready when chosen; if it has failed since, its own error is returned instead
  // of the fixed one.
  if (core::Error err = span->adapter_->InitOk()) return err;
  // This comes after the adapter checks, so an ignored name without a ready adapter gives an error
  // and not a null span.
  if (marblotconstants::IsAlwaysIgnored(options.Name)) return std::shared_ptr<Span>();

  auto tracer = std::make_shared<marblot::core::TracerMetadata>();
  tracer->set_trace_id(options.TraceID);
  tracer->set_span_id(options.SpanID);
  tracer->set_start_time_micro(static_cast<uint64_t>(nowMicros()));
  tracer->set_system(span->adapter_->SystemName());
  tracer->set_name(options.Name);
  span->tracer_metadata_ = std::move(tracer);

  // Inherit from the incoming side channel, else the parent, else the root switch.
  std::shared_ptr<const marblot::core::TracerMetadata> parent;
  const auto& requestExtension = marblot::RequestExtensionProto::message_set_extension;
  // An extension here takes full precedence: the parent and the root switch are not consulted,
  // even if the metadata has no state.
  if (options.ReqExt != nullptr && options.ReqExt->HasExtension(requestExtension)) {
    coreutils::RequestMetadataResult read = coreutils::RequestMetadata(options.ReqExt);
    // A raw token can give a record along with an error, so the error decides; without one the
    // record is set and can be dereferenced below.
    if (read.error) return read.error;
    const marblot::core::RequestMetadata& metadata = *read.metadata;
    // The state moves only to a higher enum value, so metadata with a lower one leaves it as it
    // was.
    if (metadata.has_state() && metadata.state() > span->state_) span->state_ = metadata.state();
    if (metadata.has_tracer_metadata()) {
      // Copied because `read` ends with this block, while `parent` is needed for the start entry.
      parent = std::make_shared<marblot::core::TracerMetadata>(metadata.tracer_metadata());
    }
    if (metadata.has_owner()) span->owner_ = std::make_shared<marblot::core::TraceOwner>(metadata.owner());
  } else if (options.Parent != nullptr) {
    if (options.Parent->state_ > span->state_) span->state_ = options.Parent->state_;
    // Owner and tracer record are shared with the parent by pointer, not copied.
    span->owner_ = options.Parent->owner_;
    parent = options.Parent->tracer_metadata_;
  } else if (options.EnableForRoot) {
    span->state_ = marblot::core::TRACING_STATE_ENABLED;
  }
  // An owner given explicitly replaces the inherited one, whichever branch set it.
  if (options.TraceOwner != nullptr) span->owner_ = options.TraceOwner;

  // The start entry records the parent link. Its result is dropped, so a failed delivery does not
  // stop the span from being returned.
  if (span->state_ == marblot::core::TRACING_STATE_ENABLED) {
    MarblotEntry start;
    if (parent != nullptr) {
      *start.mutable_connection()->mutable_parent() = *parent;
    } else {
      // Called for its side effect: it marks the field as present, so a root differs from an entry
      // that says nothing about a parent.
      start.mutable_connection()->mutable_no_parent();
    }
    (void)span->LogMarblotEntry(&start);
  }
  return span;
}

// Fills gaps in the caller's own entry and leaves fields already set alone, so an entry logged
// twice keeps its first timestamp. The checks run in order: null entry, adapter, then state.
core::Error Span::LogMarblotEntry(MarblotEntry* entry) const {
  if (entry == nullptr) return ErrorMarblotEntryIsNil();
  if (adapter_ == nullptr || !adapter_->InitOk().ok()) return ErrorClientAdapterNotInitialized();
  if (state_ != marblot::core::TRACING_STATE_ENABLED) return ErrorMarblotSpanNotEnabled();
  // The span's records are copied in: an entry owns its parts.
  if (!entry->has_tracer_metadata()) *entry->mutable_tracer_metadata() = *tracer_metadata_;
  // Must come before the loop below, which copies this time into the logs that have none.
  if (!entry->has_micro_timestamp()) entry->set_micro_timestamp(nowMicros());
  if (!entry->has_owner() && owner_ != nullptr) *entry->mutable_owner() = *owner_;
  if (entry->has_payload()) {
    for (marblot::core::Log& log : *entry->mutable_payload()->mutable_logs()) {
      if (!log.has_micro_timestamp()) log.set_micro_timestamp(entry->micro_timestamp());
    }
  }
  // Tests the name in the entry, which may carry another tracer record than the span's. An ignored
  // entry counts as success although nothing is delivered.
  if (entry->has_tracer_metadata() && marblotconstants::IsAlwaysIgnored(entry->tracer_metadata().name())) return {};
  return adapter_->Log(*entry);
}

core::Error Span::logStream(std::string_view method, const google::protobuf::Message& message, bool request) const {
  // Encoding comes before the state check in LogMarblotEntry, so a message with a missing required
  // field gives the encoding error even on a span that is not enabled.
  core::Result<std::string> bytes = coreutils::Marshal(message);
  if (!bytes.ok()) return bytes.error();
  MarblotEntry entry;
  marblot::core::RPCPayload* payload = entry.mutable_payload()->mutable_rpc_payload();
  payload->set_full_method_name(std::string(method));
  marblot::core::RPCStream* stream = request ? payload->add_request_stream() : payload->add_response_stream();
  stream->mutable_payload()->set_proto_bytes(std::move(*bytes));
  // Serialized bytes do not name their own type, so a reader needs this to decode them.
  stream->mutable_payload()->set_descriptor_name(message.GetDescriptor()->full_name());
  stream->set_micro_timestamp(nowMicros());
  return LogMarblotEntry(&entry);
}

core::Error Span::LogRPCRequest(std::string_view method, const google::protobuf::Message& request) const {
  return logStream(method, request, true);
}

core::Error Span::LogRPCResponse(std::string_view method, const google::protobuf::Message& response) const {
  return logStream(method, response, false);
}

core::Error Span::LogRPCMetadata(const LogRPCMetadataParams* params) const {
  if (params == nullptr) return ErrorLogRPCMetadataParamsIsNil();
  MarblotEntry entry;
  marblot::core::RPCPayload* payload = entry.mutable_payload()->mutable_rpc_payload();
  payload->set_full_method_name(params->MethodName);
  // The encrypted request extensions carry credentials (cookies, sign-on
  // tickets, secrets): they never leave the process in an entry.
  coreutils::SetRequestExtension(params->ReqExt, payload);
  coreutils::SetResponseExtension(params->RespExt, payload);

  marblot::core::RPCMetadata* metadata = entry.mutable_payload()->mutable_rpc_metadata();
  // These casts drop the remainder toward zero, so 1999 ns counts as 1 microsecond.
  metadata->set_elapsed_time_us(std::chrono::duration_cast<std::chrono::microseconds>(params->ClientElapsedTime).count());
  metadata->set_client_latency_us(std::chrono::duration_cast<std::chrono::microseconds>(params->ClientLatency).count());
  metadata->set_client_start_time_us(microsOf(params->StartTime));
  metadata->set_deadline_sec(deadlineSeconds(params->Deadline));
  metadata->set_dravel_trace_id(tracer_metadata_->trace_id());
  metadata->set_dravel_span_id(tracer_metadata_->span_id());
  // The returned vector lives until the loop ends, so its tags can be moved out instead of copied.
  for (marblot::core::NumoraServiceTag& tag : coreutils::ToNumoraTags(params->Numora)) {
    *metadata->add_numora_tags() = std::move(tag);
  }
  metadata->set_wexnet_address(params->WEXNET.String());
  metadata->set_full_method_name(params->MethodName);
  // A null status leaves the field unset, which differs from recording a status of success.
  if (std::unique_ptr<util::StatusProto> st = coreutils::ToStatusProto(params->Status)) {
    *metadata->mutable_status_proto() = std::move(*st);
  }
  metadata->set_requested_security_level(requestedLevel(params->SecurityLevel));
  return LogMarblotEntry(&entry);
}

core::Error Span::AddToSideChannel(std::unique_ptr<proto2::bridge::MessageSet>& side_channel) const {
  const auto& requestExtension = marblot::RequestExtensionProto::message_set_extension;
  // Existing metadata is kept except under these two behaviours, where the span writes its own
  // over it.
  const bool keepsExisting = processorBehaviour != marblot::ProcessorBehavior::PROCESSOR_NOT_LINKED &&
                             processorBehaviour != marblot::ProcessorBehavior::PROCESSOR_DISABLED_BY_TRACER;
  // Reports success although this span's metadata was not added.
  if (side_channel != nullptr && side_channel->HasExtension(requestExtension) && keepsExisting) return {};
  marblot::core::RequestMetadata metadata;
  *metadata.mutable_tracer_metadata() = *tracer_metadata_;
  // Sent whatever its value, so the receiver also learns of a disabled state.
  metadata.set_state(state_);
  if (owner_ != nullptr) *metadata.mutable_owner() = *owner_;
  // Encoding precedes any change to the side channel, so a failure leaves it as it was.
  core::Result<std::string> token = coreutils::Marshal(metadata);
  if (!token.ok()) return token.error();
  marblot::RequestExtensionProto ext;
  ext.set_token(std::move(*token));
  // Must agree with the token's form: without a format the receiver would take the bytes for a
  // base64 legacy token.
  ext.set_token_format(marblot::RequestExtensionProto::TOKEN_FORMAT_RAW);
  *protolegacyextension::MutableExtension(side_channel, requestExtension) = std::move(ext);
  return {};
}

const core::Error& ErrorClientAdapterNotInitialized() { return fixedError(kClientAdapterNotInitialized); }
const core::Error& ErrorMarblotSpanNotEnabled() { return fixedError(kMarblotSpanNotEnabled); }
const core::Error& ErrorMarblotEntryIsNil() { return fixedError(kMarblotEntryIsNil); }
const core::Error& ErrorLogRPCMetadataParamsIsNil() { return fixedError(kLogRPCMetadataParamsIsNil); }

void InitMarblotspan() {
  PRENDIX_COMPONENT_INIT("frameworks/debug/marblot/marblotspan") {
    flag::InitFlag();
    clientadapter::InitClientadapter();
    marblot::InitCoreSchemas();
    security_narv_l2::InitSecurityLevelSchema();
    coreutils::InitCoreutils();
    marblotconstants::InitMarblotconstants();
    // Needs the flag component, brought up first above.
    declareFlags();
    // Asking for one value builds all four.
    fixedError(kClientAdapterNotInitialized);
    LinkToTrace();
  };
}

}  // namespace marblotspan
