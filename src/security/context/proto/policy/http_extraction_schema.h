// Registration of the HTTP request extraction rules (package security.context).
#pragma once

namespace security::context {

// Registers http_extraction.proto.
void InitHttpExtractionSchema();

}  // namespace security::context
