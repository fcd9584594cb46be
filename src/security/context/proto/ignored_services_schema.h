// Registration of the ignored-services list (security.context).
#pragma once

namespace security::context {

// Registers ignored_services.proto.
void InitIgnoredServicesSchema();

}  // namespace security::context
