// The gate in front of the request's privacy context on the RPC core's call
// paths: each operation passes through to privacycontext only while the
// propagation switches it depends on are on.
#pragma once

#include "core/context.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace propagation {

// Brings up the privacy context's entry points.
void InitPropagation();

// privacycontext::GetForRequest and GetForResponse; code 9 "propagation
// disabled" while ddt_rpc_propagation is off.
privacycontext::Outgoing GetForRequest(const core::Context& ctx);
privacycontext::Outgoing GetForResponse(const core::Context& ctx);

// privacycontext::MergeFromRequest of a context received on a stream, while
// ddt_rpc_propagation and ddt_rpc_stream_propagation are on.
void MergeFromStreamRequest(const core::Context& ctx, privacy::context::PrivacyContext* pc);
// privacycontext::MergeFromResponse, ungated: the caller asks
// IsBackwardEnabled first.
void MergeFromResponse(const core::Context& ctx, const privacy::context::PrivacyContext* pc);
// privacycontext::MergeFromResponse of a context returned on a stream, while
// IsBackwardBidiEnabled holds.
void MergeFromStreamResponse(const core::Context& ctx, const privacy::context::PrivacyContext* pc);

// ddt_rpc_propagation and ddt_go_backward_propagation both on.
bool IsBackwardEnabled();
// Those two and ddt_rpc_stream_backward_propagation all on.
bool IsBackwardBidiEnabled();

}  // namespace propagation
