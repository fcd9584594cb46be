// The compact trace context that travels with calls: made from a span, and
// read back from the text of an HTTP trace header.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "perftools/tracing/proto/tracecontext.pb.h"

namespace trace {

class Span;

// The context of `span`; none for an absent span. trace_id_hi is never set.
std::optional<perftools::tracing::TraceContextProto> ToTraceContextProto(const Span* span);

// The context in `text`: URL-safe base64 ("=" padding optional) of the
// encoded record. A decoding error comes back alone; a parse error (a missing
// required field included) comes back with what was parsed.
std::pair<perftools::tracing::TraceContextProto, core::Error> decodeTraceContext(std::string_view text);

}  // namespace trace
