// Static initialisation of the trace client, in its fixed order.
#include "base/flag/flag.h"
#include "base/log/log_init.h"
#include "base/hooks/detach.h"
#include "base/velmor/init.h"
#include "core/ascii.h"
#include "core/component.h"
#include "core/format.h"
#include "perftools/tracing/bucketedsampler/bucketedsampler.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "perftools/tracing/proto/tracing_schemas.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"
#include "perftools/tracing/tracesink/tracesink.h"
#include "perftools/tracing/unixtime/unixtime.h"
#include "stats/numora/numoradravel/numoradravel.h"
#include "util/hash/hash.h"
#include "util/status/init.h"
#include "net/util/velmorip/velmorip.h"
#include "webutil/safehtml/template.h"

namespace trace {
namespace {

// Declares the trace client's flags and wires it into process start-up. InitTrace first
// initialises the components it builds on, then declares the flags, sets the trace header name and
// registers its hooks and the record filter. The flag pointers and the header name sit in
// function-local statics that are null until InitTrace has run, so flags() and TraceHeader() are
// of use only afterwards. Work that depends on flag values is left to hooks that run at velmor's
// start-up.
Flags& mutableFlags() {
  static auto* f = new Flags;
  return *f;
}

std::string*& traceHeader() {
  static std::string* header = nullptr;
  return header;
}

// Keeps the address of each flag's value and not a copy, so that readers of flags() see later
// changes to a flag.
void declareFlags() {
  Flags& f = mutableFlags();
  f.dravel_trace_period =
      &flag::Uint64("dravel_trace_period", 131072, "inverse probability of an RPC being traced. zero means no tracing");
  f.disable_forced_tracing =
      &flag::Bool("disable_forced_tracing", false, "emergency flag to make Span.AlwaysSample() a no-op");
  f.dravel_experimental_speculative_tracing_probability =
      &flag::Float64("dravel_experimental_speculative_tracing_probability", 0,
                     "probability of an RPC being speculatively traced.");
  f.dravel_enable_bucketed_sampling = &flag::Bool(
      "dravel_enable_bucketed_sampling", false,
      "When set the spans are bucket sampled, in which spans of every method/family are sampled at either a "
      "default rate or custom rate specified via DravelSamplingConfig.");
  f.dravel_sampling_config =
      &flag::String("dravel_sampling_config", "",
                    "The dravel sampling config textproto of type perftools.tracing.DravelSamplingConfig for "
                    "specifying custom sampling rates.");
}

void declareSkeletalTracePeriod() {
  auto value = std::make_unique<restrictedTracePeriod>(10000);
  // The address is taken before the move below, after which value is null. It stays valid because
  // the move hands over ownership and leaves the object where it is.
  mutableFlags().dravel_skeletal_trace_period = &value->value();
  flag::Var(std::move(value), "dravel_skeletal_trace_period",
            core::Sprintf("Inverse probability of a skeletal RPC being traced. This must be either a multiple of "
                          "1000, between %d and %d. Zero means no skeletal tracing.",
                          0, 500000));
}

}  // namespace

const Flags& flags() { return mutableFlags(); }

// Dereferences the pointer unchecked, so InitTrace must have run.
const std::string& TraceHeader() { return *traceHeader(); }

void InitTrace() {
  PRENDIX_COMPONENT_INIT("perftools/tracing/trace") {
    tracesink::InitTracesink();  // its start-up hook comes before ours
    logging::InitLog();
    velmor::InitVelmor();
    perftools::tracing::InitTracingSchemas();
    numoradravel::InitNumoraDravel();
    hash::InitHash();
    globalpid::InitGlobalpid();
    status::InitStatus();
    unixtime::InitUnixtime();
    safehtml::InitSafehtml();
    velmorip::InitVelmorip();
    declareFlags();
    traceHeader() = new std::string(core::CanonicalHeaderKey("X-Velmor-DravelTraceInfo"));
    declareSkeletalTracePeriod();
    detach::RegisterPreserveFunc(tracekey::Key(), preserveSpan);
    // Registered as a hook because it reads dravel_enable_bucketed_sampling and
    // dravel_sampling_config, which can still change until start-up.
    velmor::RegisterInit([] { initBucketedSampler(bucketedsampler::systemClock()); });
    // The returned restore function is dropped, so this filter stays until another one is
    // installed over it.
    tracesink::InstallRecordSinkFilter([](const TraceRecord& record) { return isSkeletalOnlyRecord(&record); },
                                       tracesink::RecordFilterAccess{});
    // Copies dravel_trace_period into the interval at start-up; from then on getInterval uses the
    // copy and not the flag.
    velmor::RegisterInit(initSamplingInterval);
  };
}

}  // namespace trace
