// The trace client: spans of a distributed trace, their sampling decisions and
// the records of finished spans, handed to the trace sink.
#pragma once

#include <string>

namespace trace {

// The HTTP request header that carries a caller's trace context, in canonical
// header form (matched without regard to case).
const std::string& TraceHeader();

// Declares the tracing flags and registers the trace client's start-up hooks
// after the trace sink's: the bucketed sampler set-up, then the sampling
// interval set-up.
void InitTrace();

}  // namespace trace
