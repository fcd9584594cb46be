// Registration of the privacy context's internal record (privacy.context.PrivacyContextInternal).
#pragma once

namespace privacy::context {

// Registers privacy_context_internal.proto after the files it imports.
void InitPrivacyContextInternalSchema();

}  // namespace privacy::context
