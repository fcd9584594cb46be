// Registration of the sidecar batch schema of the trace sink.
#pragma once

namespace perftools::tracing {

// Registers envelope_log_entry.proto after the data-policy annotations.
void InitEnvelopeLogEntrySchema();

}  // namespace perftools::tracing
