// Annotations of a span.
#include "core/format.h"
#include "perftools/tracing/trace/trace.h"

namespace trace {

std::string discarded::String() const { return core::Sprintf("(%d events discarded)", count); }

}  // namespace trace
