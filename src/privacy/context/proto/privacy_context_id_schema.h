// Registration of the privacy context's identifier (privacy.context.PrivacyContextId).
#pragma once

namespace privacy::context {

// Registers privacy_context_id.proto after the files it imports.
void InitPrivacyContextIdSchema();

}  // namespace privacy::context
