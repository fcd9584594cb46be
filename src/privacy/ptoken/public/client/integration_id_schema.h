// Registration of the integration identifiers (ptoken.IntegrationId).
#pragma once

namespace ptoken {

// Registers integration_id.proto after the best-practice opt-outs it sets.
void InitIntegrationIdSchema();

}  // namespace ptoken
