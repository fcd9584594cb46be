// The trace sink: receives the trace records of finished spans and delivers
// them to the destination chosen once at start-up (the trace daemon's log
// files, the local sidecar, or nowhere).
#pragma once

namespace tracesink {

// Declares the sink's flags, registers its schemas and its start-up hook.
void InitTracesink();

}  // namespace tracesink
