// Registration of the privacy-context portability record (package
// privacy.context).
#pragma once

namespace privacy::context {

// Registers privacy_context_portability.proto after the eleven files it imports.
void InitPrivacyContextPortabilitySchema();

}  // namespace privacy::context
