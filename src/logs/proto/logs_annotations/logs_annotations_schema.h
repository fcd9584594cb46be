// Registration of the log-annotation options (logs_proto).
#pragma once

namespace logs_proto {

// Registers logs_annotations.proto, after the descriptor schema it imports.
void InitLogsAnnotationsSchema();

}  // namespace logs_proto
