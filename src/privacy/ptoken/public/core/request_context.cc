// Null-safe readers of the request context.
#include "privacy/ptoken/public/core/request_context.h"

namespace ptoken {
namespace {

// The elements of a packed enum list, converted back to their enum type.
template <typename E>
std::vector<E> EnumList(const google::protobuf::RepeatedField<int>& stored) {
  std::vector<E> out;
  // Sized once up front, so the appends below do not reallocate.
  out.reserve(stored.size());
  // The cast does no range check. Parsing a proto2 enum field puts undeclared numbers among the
  // unknown fields, so they do not reach this list.
  for (const int number : stored) out.push_back(static_cast<E>(number));
  return out;
}

}  // namespace

std::vector<LogicalPolicy::Enum> GetPoeEnforcedReturnPolicies(const PRequestContext* context) {
  if (context == nullptr) return {};
  return EnumList<LogicalPolicy::Enum>(context->poe_enforced_return_policies());
}

std::vector<privacy::data_governance::attributes::ProcessingPurpose::Purpose> GetProcessingPurpose(
    const PRequestContext* context) {
  if (context == nullptr) return {};
  return EnumList<privacy::data_governance::attributes::ProcessingPurpose::Purpose>(context->processing_purpose());
}

bool HasSemanticPurpose(const PRequestContext* context) {
  // Tests presence and not value, so a stored 0 still answers true.
  return context != nullptr && context->has_semantic_purpose();
}

pattributes::SemanticPurpose GetSemanticPurpose(const PRequestContext* context) {
  // Gives the same answer as an unset field; a caller that must tell either from an explicit 0
  // needs HasSemanticPurpose.
  if (context == nullptr) return pattributes::SEMANTIC_PURPOSE_UNSPECIFIED;
  return context->semantic_purpose();
}

}  // namespace ptoken
