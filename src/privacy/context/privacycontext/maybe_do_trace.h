// The delta-record step shared by the outgoing defaults and the dark-launch
// defaults.
#pragma once

#include <functional>
#include <utility>

#include "perftools/tracing/trace/trace.h"
#include "privacy/context/traceprivacycontextdelta/traceprivacycontextdelta.h"

namespace privacycontext {

// Writes the delta only on a traced span; only then is the filler wrapped
// for the writer.
template <typename F>
void maybeDoTrace(bool traced, traceprivacycontextdelta::Delta::Action action, F&& filler, trace::Span* span) {
  if (traced) {
    traceprivacycontextdelta::TraceDelta(span, action,
                                         std::function<void(traceprivacycontextdelta::Delta&)>(std::forward<F>(filler)));
  }
}

}  // namespace privacycontext
