// Registration of the usage-restriction options (package security.context).
#pragma once

namespace security::context {

// Registers usage_restriction.proto after the policy bundle types.
void InitUsageRestrictionSchema();

}  // namespace security::context
