// Registration of the per-call monitoring record (privacy.context.go.MonitoringData).
#pragma once

namespace privacy::context::go {

// Registers monitoring_data.proto after the files it imports.
void InitMonitoringDataSchema();

}  // namespace privacy::context::go
