// Registration of the request-statistics schema.
#pragma once

namespace statsrequest {

// Registers "stats/request/statsrequest.proto" after the legacy histogram and
// the data-policy annotations it imports.
void InitStatsRequestSchema();

}  // namespace statsrequest
