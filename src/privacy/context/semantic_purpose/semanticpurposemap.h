// Maps a job's first-generation processing purposes to one semantic purpose
// and two flags (cloud-platform infrastructure, limited manual access). The
// privacy defaults use it when map_processing_purpose_to_semantic_purpose is
// on; the map itself does not read that switch.
#pragma once

#include <optional>
#include <span>

namespace pattributes {
enum SemanticPurpose : int;
}  // namespace pattributes

namespace privacy::data_governance::attributes {
enum ProcessingPurpose_Purpose : int;
}  // namespace privacy::data_governance::attributes

namespace semanticpurposemap {

// A semantic purpose with the processing purpose it came from.
struct Purpose {
  pattributes::SemanticPurpose PPv2;
  privacy::data_governance::attributes::ProcessingPurpose_Purpose PPv1;
};

struct SemanticPurposeMapping {
  std::optional<semanticpurposemap::Purpose> Purpose;
  bool IsVcpInfra = false;
  bool IsLimitedManualAccess = false;
};

// Sorts `purposes` (processing-purpose numbers; any int, since the lists hold
// an open enum) ascending in place, then keeps the lowest-numbered purpose
// that maps to a non-zero semantic purpose, or failing that the lowest one
// mapping to 0. LIMITED_MANUAL_ACCESS and CLOUD_PROCESSING_INFRASTRUCTURE set
// their flags instead; numbers without a row give nothing.
SemanticPurposeMapping MapToSemanticPurpose(std::span<int> purposes);

// map_processing_purpose_to_semantic_purpose, read without a lock (flags are
// written once, during flag parsing).
bool MapProcessingPurposeToSemanticPurpose();

// Declares map_processing_purpose_to_semantic_purpose.
void InitSemanticPurposeMap();

}  // namespace semanticpurposemap
