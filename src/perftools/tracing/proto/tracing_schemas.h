// Registration of the tracing schemas (the process description, trace records,
// trace contexts, span links, channels and per-call RPC facts).
#pragma once

namespace perftools::tracing {

// Registers every schema file of perftools/tracing/proto after the schemas they
// import.
void InitTracingSchemas();

}  // namespace perftools::tracing
