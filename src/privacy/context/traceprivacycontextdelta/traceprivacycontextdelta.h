// Writes one delta record to a request's span whenever a library changes an
// attribute of the request's privacy context.
#pragma once

#include <functional>

#include "perftools/tracing/trace/trace.h"
#include "privacy/context/proto/privacy_context_delta.pb.h"

namespace traceprivacycontextdelta {

using Delta = privacy::context::PrivacyContextDeltaTraceInfo;

// Registers the delta record's schema; brings up the trace client.
void InitTraceprivacycontextdelta();

// On a traced span (mask bit 0 or 15), builds a record with language 3 and
// `action`, lets `filler` set its other fields at once, and logs it on
// channel 31 as extension 518215928 of the record's message set. On an absent
// or untraced span nothing happens and `filler` is not called.
void TraceDelta(trace::Span* span, Delta::Action action, const std::function<void(Delta&)>& filler);

}  // namespace traceprivacycontextdelta
