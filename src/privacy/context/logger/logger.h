// Writes a snapshot of a request's privacy context to the request's span at
// each propagation point ("Sending", "Received", "Returning",
// "Response_Received").
#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace logger {

// Brings up the trace client and the holder's switches.
void InitLogger();

// With `pc` present, ddt_rpc_propagation and ddt_trace on and a span in
// `ctx`: logs on channel 0 a filler that, when the span builds its record,
// sets the snapshot (label, the context as read for GET_REDACTED_REASON,
// language 3) as extension 391707468. The filler keeps `pc`, which the caller
// must not change afterwards.
void Log(const core::Context& ctx, std::string_view label,
         std::shared_ptr<const privacy::context::PrivacyContext> pc);
// Log of a copy of `pc` (null: nothing), made only when the record is
// written, for a context the caller goes on changing.
void LogCopy(const core::Context& ctx, std::string_view label, const privacy::context::PrivacyContext* pc);

}  // namespace logger
