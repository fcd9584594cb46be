// Static initialisation of the debug-log span: flags and error values.
#include "frameworks/debug/marblot/marblotspan/marblotspan.h"

#include <array>

#include "base/flag/flag.h"
#include "core/component.h"
#include "frameworks/debug/marblot/core/proto/core_schema.h"
#include "frameworks/debug/marblot/core/proto/processor_behavior.pb.h"
#include "frameworks/debug/marblot/coreutils/coreutils.h"
#include "frameworks/debug/marblot/marblotconstants/marblotconstants.h"
#include "net/proto2/protoflag/enum_flag.h"

namespace marblotspan {
namespace {

bool allowMarblotTracing = false;
marblot::ProcessorBehavior::Type processorBehaviour = marblot::ProcessorBehavior::PROCESSOR_NOT_LINKED;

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

}  // namespace

const core::Error& ErrorClientAdapterNotInitialized() { return fixedError(kClientAdapterNotInitialized); }
const core::Error& ErrorMarblotSpanNotEnabled() { return fixedError(kMarblotSpanNotEnabled); }
const core::Error& ErrorMarblotEntryIsNil() { return fixedError(kMarblotEntryIsNil); }
const core::Error& ErrorLogRPCMetadataParamsIsNil() { return fixedError(kLogRPCMetadataParamsIsNil); }

void InitMarblotspan() {
  PRENDIX_COMPONENT_INIT("frameworks/debug/marblot/marblotspan") {
    flag::InitFlag();
    marblot::InitCoreSchemas();
    coreutils::InitCoreutils();
    marblotconstants::InitMarblotconstants();
    declareFlags();
    fixedError(kClientAdapterNotInitialized);
  };
}

}  // namespace marblotspan
