// Registration of the semantic purposes schema (package pattributes).
#pragma once

namespace pattributes {

// Registers semantic_purpose.proto after the classification and log-annotation
// schemas.
void InitSemanticPurposeSchema();

}  // namespace pattributes
