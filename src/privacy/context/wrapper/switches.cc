// The fifteen propagation switches, declared in a fixed order, and the
// component's init.
#include "privacy/context/wrapper/switches.h"

#include "base/flag/flag.h"
#include "base/hooks/detach.h"
#include "base/retiredflag/retiredflag.h"
#include "core/component.h"
#include "privacy/context/merge/darklaunchevaluationmerge.h"
#include "privacy/context/wrapper/wrapper.h"

namespace wrapper {
namespace {

// The storage behind the flags: parsing writes these members and the accessors below read them.
// Each initial value repeats the default passed at the flag's declaration, so an accessor called
// before declareSwitches gives the default answer too. Change a default in both places, or reads
// before and after declaration could differ.
struct Switches {
  bool rpcPropagation = true;
  bool rpcStreamPropagation = true;
  bool goBackwardPropagation = true;
  bool rpcStreamBackwardPropagation = true;
  bool trace = true;
  bool grpcPropagation = true;
  bool grpcStreamPropagation = true;
  bool grpcBackwardPropagation = true;
  bool singleEncodingForGrpc = true;
  // The only boolean here that starts off.
  bool doubleEncodingForGrpc = false;
  bool multihopEvaluationResult = true;
  bool cpcForwardPropagation = true;
  bool cpcBackwardPropagation = true;
  // A number, not an on/off value: zero logs nothing, and 3 asks for the first three RPCs
  // according to the flag's usage text.
  int64_t debugLogMissingProductIds = 0;
  bool ptracePropagation = true;
};

// The object is built on first use, and C++ makes that initialisation happen once even with
// concurrent callers. It is never deleted, so the members bound to flags stay valid until the
// process ends, including for code that runs during static destruction.
Switches& switches() {
  static Switches* const s = new Switches;
  return *s;
}

// Binds each flag to its member, so setting a flag changes what the matching accessor returns
// without a further copy step. The name strings are what command lines and flag::Lookup use, so
// renaming a member is harmless while renaming a string is not.
void declareSwitches() {
  Switches& s = switches();
  flag::BoolVar(s.rpcPropagation, "ddt_rpc_propagation", true,
                "If true, PrivacyContext will be propagated with Rillet unary and streaming RPCs.");
  flag::BoolVar(s.rpcStreamPropagation, "ddt_rpc_stream_propagation", true,
                "If true, PrivacyContext received with Rillet bidirectional streams will be propagated.");
  flag::BoolVar(s.goBackwardPropagation, "ddt_go_backward_propagation", true,
                "If true, PrivacyContext backward propagation will be enabled on the response path for Rillet unary "
                "and streaming RPC.");
  flag::BoolVar(s.rpcStreamBackwardPropagation, "ddt_rpc_stream_backward_propagation", true,
                "If true, PrivacyContext returned on Rillet bidirectional streams will be merged back.");
  flag::BoolVar(s.trace, "ddt_trace", true, "If true, PrivacyContext changes will be added to traces (requestz, dravel)");
  flag::BoolVar(s.grpcPropagation, "ddt_grpc_propagation", true,
                "If true, PrivacyContext will be propagated with gRPC unary calls.");
  flag::BoolVar(s.grpcStreamPropagation, "ddt_grpc_stream_propagation", true,
                "If true, PrivacyContext will be propagated with gRPC streaming calls.");
  flag::BoolVar(s.grpcBackwardPropagation, "ddt_grpc_backward_propagation", true,
                "If true, PrivacyContext backward propagation will be enabled for gRPC unary calls.");
  flag::BoolVar(s.singleEncodingForGrpc, "ddt_enable_single_encoding_for_grpc", true,
                "If enabled, then encode gRPC PrivacyContext in single encoding format gRPC header (post migration "
                "format). This flags controls both sending request and receiving response encoding format. This is an "
                "internal flag for gRPC PrivacyContext encoding migration and should *NOT* be used by external users.");
  // Declared independently of the single-encoding flag: setting one does not change the other
  // here.
  flag::BoolVar(s.doubleEncodingForGrpc, "ddt_enable_double_encoding_for_grpc", false,
                "If enabled, then encode gRPC PrivacyContext in double encoding format gRPC header (pre migration "
                "format). This flags controls both sending request and receiving response encoding format. This is an "
                "internal flag for gRPC PrivacyContext encoding migration and should *NOT* be used by external users.");
  flag::BoolVar(s.multihopEvaluationResult, "ddt_enable_multihop_propagation_of_evaluation_result", true,
                "If true, PolicyEvaluationResults will be merged from the RPC response into PrivacyContext, and this "
                "enabling multihop propagation of PolicyEvaluationResult");
  flag::BoolVar(s.cpcForwardPropagation, "enable_compliance_policy_context_forward_propagation", true,
                "If true, CompliancePolicyContext will be part of PrivacyContext copied for forward propagation.");
  flag::BoolVar(s.cpcBackwardPropagation, "enable_compliance_policy_context_backward_propagation", true,
                "If true, enable CompliancePolicyContext backward propagation.");
  flag::IntVar(s.debugLogMissingProductIds, "ddt_debug_log_missing_product_ids", 0,
               "If nonzero, will log incoming and outgoing RPCs with missing (or 0) product ids along with debugging "
               "data. Only the first N RPCs will be logged, for flag value N.");
  flag::BoolVar(s.ptracePropagation, "ddt_go_ptrace_propagation", true,
                "If enabled, the targeted_dravel_sampling_signal in the policy evaluation results container will be "
                "backward propagated.");
}

}  // namespace

// preserveHolder asks this as well, so turning the flag off also stops detached contexts from
// receiving the parent's holder.
bool IsEnabled() { return switches().rpcPropagation; }
bool IsStreamEnabled() { return switches().rpcStreamPropagation; }
bool IsBackwardEnabled() { return switches().goBackwardPropagation; }
bool IsBackwardBidiEnabled() { return switches().rpcStreamBackwardPropagation; }
bool IsTracingEnabled() { return switches().trace; }
bool IsEvaluationMultihopEnabled() { return switches().multihopEvaluationResult; }
bool IsCPCForwardPropagationEnabled() { return switches().cpcForwardPropagation; }
bool IsCPCBackwardPropagationEnabled() { return switches().cpcBackwardPropagation; }
int64_t DebugLogMissingProductIds() { return switches().debugLogMissingProductIds; }
// MergePolicyEvaluationResults asks this on each merge with a non-null input, so a changed flag
// takes effect at the next merge.
bool IsPtracePropagationEnabled() { return switches().ptracePropagation; }

void InitWrapper() {
  // The body has to take effect once per process, since a second pass would declare the same flag
  // names again. The tests call InitWrapper at the start of each case and rely on this macro for
  // that.
  PRENDIX_COMPONENT_INIT("privacy/context/wrapper") {
    // The flag and retired-flag packages come up before declareSwitches and NewBool use them, so
    // keep these calls first.
    flag::InitFlag();
    retiredflag::InitRetiredFlag();
    darklaunchevaluationmerge::InitDarkLaunchEvaluationMerge();
    declareSwitches();
    // Keeps the old name known to flag::Lookup. No member is bound to it, so a value given for it
    // has no effect on the accessors above.
    retiredflag::NewBool("ddt_product_id_from_env");
    // Must name the same key that WithHolder stores under; that is how detach::FromContext finds
    // the parent's holder and passes it to preserveHolder.
    detach::RegisterPreserveFunc(wrapperKey(), preserveHolder);
  };
}

}  // namespace wrapper
