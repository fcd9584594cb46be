// Registration of the process-information schema (perftools.tracing).
#pragma once

namespace perftools::tracing {

// Registers process_info.proto after the three schemas it imports.
void InitProcessInfoSchema();

}  // namespace perftools::tracing
