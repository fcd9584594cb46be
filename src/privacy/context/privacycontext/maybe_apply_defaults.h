// Applying the process defaults to a privacy context before it leaves the
// process with an outgoing call.
#pragma once

#include <memory>

#include "core/context.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "util/status/status.h"

namespace privacycontext {

// Brings up the default configuration, the outgoing state, the attribute
// setters and the trace writers.
void InitPrivacyContext();

// Fills in what nothing upstream decided from the published default
// configuration. Without an enabled, configured default configuration nothing
// changes (a traced span gets the default-trace record saying so); otherwise
// `pc` afterwards holds a context with a request part, created when absent,
// and `st` is OK. Delta records go to the request's span when it is traced.
void MaybeApplyDefaults(const core::Context& ctx, std::unique_ptr<privacy::context::PrivacyContext>& pc,
                        status::Status& st);

}  // namespace privacycontext
