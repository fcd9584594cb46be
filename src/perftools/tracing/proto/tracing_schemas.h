// Registration of the tracing schemas (the process description, trace records,
// trace contexts, span links, channels, per-call RPC facts, the trace
// configuration and the trace log metadata).
#pragma once

namespace perftools::tracing {

// Registers every schema file of perftools/tracing/proto after the schemas they
// import.
void InitTracingSchemas();

}  // namespace perftools::tracing
