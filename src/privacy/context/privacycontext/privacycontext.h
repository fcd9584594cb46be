// The privacy context of the current request for the RPC core and any other
// code: the copy to read for a reason, the context to send with an outgoing
// call or return with a response, and the contexts that arrive with requests
// and come back with responses, folded into the request's holder.
#pragma once

#include <memory>
#include <source_location>

#include "core/context.h"
#include "privacy/context/privacycontext/maybe_apply_defaults.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "util/status/status.h"

namespace privacycontext {

// A context (absent when null) and the status of its lookup, in the canonical
// code space.
struct Lookup {
  std::unique_ptr<privacy::context::PrivacyContext> pc;
  status::Status st;
};

// The context to send or return: shared with the trace record written for it,
// so it no longer changes.
struct Outgoing {
  std::shared_ptr<const privacy::context::PrivacyContext> pc;
  status::Status st;
};

// The request's context as read for `reason`: code 9 without a holder, code 5
// when the holder holds none.
Lookup Get(const core::Context& ctx, privacy::context::PrivacyContext::Reason reason);
// Get, then the process defaults (which may make the context and replace the
// status).
Lookup GetWithDefault(const core::Context& ctx, privacy::context::PrivacyContext::Reason reason);

// The context for an outgoing call: GetWithDefault for forward propagation;
// with an OK status its in-process metadata is removed and the "Sending"
// record is written. While ddt_debug_log_missing_product_ids is above 0, a
// context with product 0 or none is logged (a few times, at `where`).
Outgoing GetForRequest(const core::Context& ctx, std::source_location where = std::source_location::current());

// Stores a copy of the context received with a request in the holder (a new
// empty one for null); a received context without an identifier gets a new
// one, in `pc` itself. Nothing without a holder.
void MergeFromRequest(const core::Context& ctx, privacy::context::PrivacyContext* pc,
                      std::source_location where = std::source_location::current());

// The context to return with a response: the held one as read for backward
// propagation, with the "Returning" record; code 9 without a holder, code 5
// when the holder holds none.
Outgoing GetForResponse(const core::Context& ctx);

// Folds the DDT part, the evaluation results and the compliance part of a
// context that came back with a response into the holder (each part under
// its switch), and writes the "Response_Received" record. Nothing without a
// holder.
void MergeFromResponse(const core::Context& ctx, const privacy::context::PrivacyContext* pc);

namespace internal {
// What the start-up hook does: the limiters of the outgoing and the incoming
// product-identifier debug records made anew, each running its action on the
// first N calls, N the value of ddt_debug_log_missing_product_ids now.
void resetDebugLogRates();
}  // namespace internal

}  // namespace privacycontext
