// The process-wide switches of privacy-context propagation. Each accessor reads
// its flag without a lock: flags are written once, during flag parsing.
#pragma once

#include <cstdint>

namespace wrapper {

// ddt_rpc_propagation: contexts travel with Rillet unary and older streaming
// calls; the master switch of propagation, trace records and monitoring.
bool IsEnabled();
// ddt_rpc_stream_propagation: contexts received with bidirectional streams
// are taken into the holder.
bool IsStreamEnabled();
// ddt_go_backward_propagation.
bool IsBackwardEnabled();
// ddt_rpc_stream_backward_propagation.
bool IsBackwardBidiEnabled();
// ddt_trace.
bool IsTracingEnabled();
// ddt_enable_multihop_propagation_of_evaluation_result.
bool IsEvaluationMultihopEnabled();
// enable_compliance_policy_context_forward_propagation.
bool IsCPCForwardPropagationEnabled();
// enable_compliance_policy_context_backward_propagation.
bool IsCPCBackwardPropagationEnabled();
// ddt_debug_log_missing_product_ids.
int64_t DebugLogMissingProductIds();
// ddt_go_ptrace_propagation.
bool IsPtracePropagationEnabled();

// Brings up the component: the fifteen switches, the retired flag
// ddt_product_id_from_env and the detach preserver of the holder's key.
void InitWrapper();

}  // namespace wrapper
