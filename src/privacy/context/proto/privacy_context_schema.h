// Registration of the privacy context (privacy.context.PrivacyContext) and its trace record.
#pragma once

namespace privacy::context {

// Registers privacy_context.proto after the files it imports.
void InitPrivacyContextSchema();

}  // namespace privacy::context
