/*
 * No switch state is kept here: each gated call asks the wrapper again, then forwards its
 * arguments unchanged to privacycontext or stops. The two getters report a closed gate as a null
 * context with a status, while the stream merges return without a sign. The bidi predicate builds
 * on the backward one, so it can hold only when that one does.
 */
#include "privacy/context/propagation/propagation.h"

#include "core/component.h"
#include "privacy/context/wrapper/switches.h"
#include "util/status/status.h"

namespace propagation {

void InitPropagation() {
  PRENDIX_COMPONENT_INIT("privacy/context/propagation") { privacycontext::InitPrivacyContext(); };
}

privacycontext::Outgoing GetForRequest(const core::Context& ctx) {
  // Tested before privacycontext is reached, so with propagation off no default is applied and no
  // snapshot is written.
  if (!wrapper::IsEnabled()) return {nullptr, status::New(9, "propagation disabled")};
  return privacycontext::GetForRequest(ctx);
}

privacycontext::Outgoing GetForResponse(const core::Context& ctx) {
  if (!wrapper::IsEnabled()) return {nullptr, status::New(9, "propagation disabled")};
  return privacycontext::GetForResponse(ctx);
}

void MergeFromStreamRequest(const core::Context& ctx, privacy::context::PrivacyContext* pc) {
  if (wrapper::IsEnabled() && wrapper::IsStreamEnabled()) privacycontext::MergeFromRequest(ctx, pc);
}

void MergeFromResponse(const core::Context& ctx, const privacy::context::PrivacyContext* pc) {
  privacycontext::MergeFromResponse(ctx, pc);
}

void MergeFromStreamResponse(const core::Context& ctx, const privacy::context::PrivacyContext* pc) {
  if (IsBackwardBidiEnabled()) privacycontext::MergeFromResponse(ctx, pc);
}

bool IsBackwardEnabled() { return wrapper::IsEnabled() && wrapper::IsBackwardEnabled(); }

bool IsBackwardBidiEnabled() { return IsBackwardEnabled() && wrapper::IsBackwardBidiEnabled(); }

}  // namespace propagation
