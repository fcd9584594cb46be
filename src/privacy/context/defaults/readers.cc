// Readers of the published default configuration that build lists.
#include "privacy/context/defaults/readers.h"

#include "privacy/context/defaults/derived_rules.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;

// A configured repeated enum field as a new list of its values.
template <typename Enum, typename Field>
std::vector<Enum> enumList(const Field& (PrivacyContextDefaultConfig::*field)() const) {
  // The pointer is taken once, so the null test and the read below see the same record even if
  // another is published in between. A record without `source` comes back as null here and gives
  // an empty list.
  const PrivacyContextDefaultConfig* config = internal::configured();
  if (config == nullptr) return {};
  std::vector<Enum> out;
  // The generated accessor of a repeated enum field yields plain ints, hence the cast. Order and
  // duplicates are kept: a configured [3, 1] gives {3, 1}.
  for (int value : (config->*field)()) out.push_back(static_cast<Enum>(value));
  return out;
}

}  // namespace

google::protobuf::RepeatedPtrField<privacy::context::ApprovedAttribute> ApprovedProcessingPurpose() {
  const PrivacyContextDefaultConfig* config = internal::configured();
  if (config == nullptr) return {};
  // The accessor returns a reference into the published record; the by-value return type is what
  // makes the copy.
  return config->approved_processing_purposes();
}

// Passes on the published record with or without a `source`, unlike its neighbours here. The
// readers test expects an empty list for a record without one, so that check rests with
// processingPurposeMutable.
std::vector<privacy::data_governance::attributes::ProcessingPurpose_Purpose> ProcessingPurpose() {
  return processingPurposeMutable(internal::published());
}

std::vector<privacy::ads::user_data_enforcement::DataUsage> AdsProcessingPurpose() {
  return enumList<privacy::ads::user_data_enforcement::DataUsage>(&PrivacyContextDefaultConfig::ads_processing_purpose);
}

std::vector<ptoken::PolicyRolloutEnforcementMode> RequestPolicyRolloutEnforcementMode() {
  return enumList<ptoken::PolicyRolloutEnforcementMode>(
      &PrivacyContextDefaultConfig::request_policy_rollout_enforcement_mode);
}

std::vector<ptoken::PolicyRolloutEnforcementMode> RequestPolicyGlobalRampup() {
  return enumList<ptoken::PolicyRolloutEnforcementMode>(&PrivacyContextDefaultConfig::request_policy_global_rampup);
}

std::vector<ptoken::LogicalPolicy_Enum> RequestPolicyEnforcement() {
  return enumList<ptoken::LogicalPolicy_Enum>(&PrivacyContextDefaultConfig::request_policy_enforcement);
}

google::protobuf::RepeatedPtrField<privacy::context::PolicyBreakglass> PolicyBreakglass() {
  const PrivacyContextDefaultConfig* config = internal::configured();
  if (config == nullptr) return {};
  return config->policies_breakglass();
}

std::vector<ptoken::LogicalPolicy_Enum> PoeEnforcedReturnPolicies() {
  return enumList<ptoken::LogicalPolicy_Enum>(&PrivacyContextDefaultConfig::poe_enforced_return_policies);
}

}  // namespace privacycontextdefaults
