/*
 * Writes a privacy context change to a request's trace. InitTraceprivacycontextdelta brings up the
 * trace client and the record schema; TraceDelta then builds one record per call and hands it to
 * the span's log.
 */
#include "privacy/context/traceprivacycontextdelta/traceprivacycontextdelta.h"

#include <memory>

#include "core/component.h"
#include "privacy/context/proto/privacy_context_delta_schema.h"

namespace traceprivacycontextdelta {
namespace {

// Regular or speculative tracing.
constexpr trace::Mask kTracedMask = trace::MaskRPCTracingOn | trace::MaskSpeculativeCollectingOn;
static_assert(kTracedMask == 0x8001);
constexpr trace::Chan kDeltaChannel = 31;

}  // namespace

void InitTraceprivacycontextdelta() {
  PRENDIX_COMPONENT_INIT("privacy/context/traceprivacycontextdelta") {
    trace::InitTrace();
    privacy::context::InitPrivacyContextDeltaSchema();
  };
}

void TraceDelta(trace::Span* span, Delta::Action action, const std::function<void(Delta&)>& filler) {
  // Tested before anything is allocated, so untraced requests pay only for this check.
  if (span == nullptr || (span->Mask & kTracedMask) == 0) return;
  // Shared, because the logged lambda below holds its own reference and the record must outlive
  // this call.
  auto record = std::make_shared<Delta>();
  record->set_language(Delta::LANGUAGE_THREE);
  record->set_action(action);
  // Runs after language and action are set, so a filler could overwrite them.
  filler(*record);
  trace::Log(span, kDeltaChannel, "", trace::Filler([record](proto2::bridge::MessageSet& set) {
               *set.MutableExtension(Delta::message_set_extension) = *record;
             }));
}

}  // namespace traceprivacycontextdelta
