// Registration of the default privacy configuration schema (package
// privacy.context).
#pragma once

namespace privacy::context {

// Registers privacy_context_config.proto after the fifteen files it imports.
void InitPrivacyContextConfigSchema();

}  // namespace privacy::context
