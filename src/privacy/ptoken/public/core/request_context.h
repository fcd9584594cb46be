// Readers of the request context that answer an absent context: the privacy
// context's per-call monitoring reads these four without testing for one.
#pragma once

#include <vector>

#include "privacy/ptoken/public/core/request_context.pb.h"

namespace ptoken {

// poe_enforced_return_policies as stored (order and duplicates kept); empty
// when the field is empty or `context` is null.
std::vector<LogicalPolicy::Enum> GetPoeEnforcedReturnPolicies(const PRequestContext* context);

// processing_purpose as stored; empty when the field is empty or `context` is null.
std::vector<privacy::data_governance::attributes::ProcessingPurpose::Purpose> GetProcessingPurpose(
    const PRequestContext* context);

// Whether semantic_purpose is present, whatever its value (0 included); false
// for a null `context`.
bool HasSemanticPurpose(const PRequestContext* context);

// The stored semantic_purpose; SEMANTIC_PURPOSE_UNSPECIFIED when it is absent
// or `context` is null.
pattributes::SemanticPurpose GetSemanticPurpose(const PRequestContext* context);

}  // namespace ptoken
