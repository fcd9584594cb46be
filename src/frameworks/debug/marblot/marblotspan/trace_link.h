// The debug-log span as the trace client holds it. InitMarblotspan makes the
// trace client create its debug-log spans here, so a traced span with Marblot
// tracing on gets one whenever its parent has one.
#pragma once

#include <memory>

#include "frameworks/debug/marblot/marblotspan/marblotspan.h"
#include "perftools/tracing/trace/trace.h"

namespace marblotspan {

// `span` wrapped for trace::SetMarblotSpan; null stays null.
std::shared_ptr<trace::MarblotSpan> ForTrace(std::shared_ptr<Span> span);
// The debug-log span a trace span holds; null when it holds none or one made
// elsewhere.
std::shared_ptr<Span> FromTrace(const std::shared_ptr<trace::MarblotSpan>& held);

// Makes the trace client's debug-log spans with Span::New (done once by
// InitMarblotspan).
void LinkToTrace();

}  // namespace marblotspan
