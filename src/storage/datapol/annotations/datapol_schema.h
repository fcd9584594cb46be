// Registration of the data-policy annotation schemas (package datapol).
#pragma once

namespace datapol {

// Registers retention_annotations, datapol_classification and
// semantic_annotations, after the descriptor schema they import.
void InitDatapolAnnotations();

}  // namespace datapol
