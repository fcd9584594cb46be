// Registration of the privacy-context delta trace record
// (privacy.context.PrivacyContextDeltaTraceInfo).
#pragma once

namespace privacy::context {

// Registers privacy_context_delta.proto after the message set it extends.
void InitPrivacyContextDeltaSchema();

}  // namespace privacy::context
