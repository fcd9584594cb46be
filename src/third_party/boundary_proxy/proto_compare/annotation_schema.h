// Registration of the comparison and redaction annotations (proto_compare).
#pragma once

namespace proto_compare {

// Registers annotation.proto, after the descriptor schema it imports.
void InitAnnotationSchema();

}  // namespace proto_compare
