// What a client call tells the server about its tracing and stats in its
// request header: the span's mask, trace and parent, the sampling
// probability, the debug log's side channel and request record, and the
// stats context with its criticality. Called when a client call starts (just
// before its start hooks) and when a client stream is set up, on the task
// that starts the call, before the header is shared.
#pragma once

class RPC_Request;
namespace numora {
class Handle;
}

namespace rpc {

class Call;

// From the call's span: trace_mask when the mask is not 0, global_id and
// traced_info (the inverse sampling probability only for a probability above
// 0). A debug-logged call also gets the debug log's side channel in its
// request extensions and its request (the call's args) logged; failures keep
// the old extensions and are reported through the debug log's limiter.
void fillTraceInfo(RPC_Request& req, Call& call);

// From the stats handle (nothing for none): numora_context, and criticality
// when the handle's tags give one.
void fillNumoraInfo(RPC_Request& req, const numora::Handle* handle);

}  // namespace rpc
