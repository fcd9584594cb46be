// Registration of the credential conditions (package security.context).
#pragma once

namespace security::context {

// Registers creds_condition.proto after the data-access scope condition and
// the usage-restriction options.
void InitCredsConditionSchema();

}  // namespace security::context
