// Readers of the published default configuration.
#include "privacy/context/defaults/readers.h"

#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/derived_rules.h"
#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;

// The published configuration when a source configured it, else null.
const PrivacyContextDefaultConfig* configured() {
  const PrivacyContextDefaultConfig* config = defaultCfg.config();
  return config != nullptr && config->has_source() ? config : nullptr;
}

// The published configuration, configured or not; never null once the
// component is up.
const PrivacyContextDefaultConfig& published() {
  const PrivacyContextDefaultConfig* config = defaultCfg.config();
  return config != nullptr ? *config : PrivacyContextDefaultConfig::default_instance();
}

// A configured repeated enum field as a new list of its values.
template <typename Enum, typename Field>
std::vector<Enum> enumList(const Field& (PrivacyContextDefaultConfig::*field)() const) {
  const PrivacyContextDefaultConfig* config = configured();
  if (config == nullptr) return {};
  std::vector<Enum> out;
  for (int value : (config->*field)()) out.push_back(static_cast<Enum>(value));
  return out;
}

template <typename T>
std::optional<T> present(bool has, T value) {
  return has ? std::optional<T>(value) : std::nullopt;
}

}  // namespace

std::optional<int32_t> OriginProductID() {
  const PrivacyContextDefaultConfig* config = configured();
  if (config == nullptr) return std::nullopt;
  return present(config->has_origin_product_id(), config->origin_product_id());
}

google::protobuf::RepeatedPtrField<privacy::context::ApprovedAttribute> ApprovedProcessingPurpose() {
  const PrivacyContextDefaultConfig* config = configured();
  if (config == nullptr) return {};
  return config->approved_processing_purposes();
}

std::vector<privacy::data_governance::attributes::ProcessingPurpose_Purpose> ProcessingPurpose() {
  return processingPurposeMutable(published());
}

data_residency::mapping::cloud::CloudDataResidencyLocation OriginLogicalCloudLocation() {
  const PrivacyContextDefaultConfig* config = configured();
  if (config == nullptr || !config->has_origin_logical_cloud_location()) {
    return data_residency::mapping::cloud::CloudDataResidencyLocation{};
  }
  return config->origin_logical_cloud_location();
}

bool Dma52CrossUseOfferedTogether() {
  const PrivacyContextDefaultConfig* config = configured();
  return config != nullptr && config->dma52_cross_use_offered_together();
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

std::optional<ptoken::Dma52ProcessingType> Dma52ProcessingType() {
  const PrivacyContextDefaultConfig* config = configured();
  if (config == nullptr) return std::nullopt;
  return present(config->has_dma52_processing_type(), config->dma52_processing_type());
}

std::optional<uint32_t> SourcePipelineGuriHash() {
  const PrivacyContextDefaultConfig* config = configured();
  if (config == nullptr) return std::nullopt;
  return present(config->has_source_pipeline_guri_hash(), config->source_pipeline_guri_hash());
}

std::optional<bool> HasPostAccessFiltering() {
  const PrivacyContextDefaultConfig* config = configured();
  if (config == nullptr) return std::nullopt;
  return present(config->has_post_access_filtering(), config->post_access_filtering());
}

std::vector<ptoken::LogicalPolicy_Enum> RequestPolicyEnforcement() {
  return enumList<ptoken::LogicalPolicy_Enum>(&PrivacyContextDefaultConfig::request_policy_enforcement);
}

google::protobuf::RepeatedPtrField<privacy::context::PolicyBreakglass> PolicyBreakglass() {
  const PrivacyContextDefaultConfig* config = configured();
  if (config == nullptr) return {};
  return config->policies_breakglass();
}

std::vector<ptoken::LogicalPolicy_Enum> PoeEnforcedReturnPolicies() {
  return enumList<ptoken::LogicalPolicy_Enum>(&PrivacyContextDefaultConfig::poe_enforced_return_policies);
}

std::optional<ptoken::QuenbyPrivacyEnhancedPlayerType> QuenbyPrivacyEnhancedPlayerType() {
  const PrivacyContextDefaultConfig& config = published();
  return present(config.has_quenby_privacy_enhanced_player_type() && config.quenby_privacy_enhanced_player_type() != 0,
                 config.quenby_privacy_enhanced_player_type());
}

std::optional<bool> IsMappedLimitedManualAccess() {
  const PrivacyContextDefaultConfig& config = published();
  return present(config.has_mapped_lma(), config.mapped_lma());
}

std::optional<bool> IsMappedVcpInfra() {
  const PrivacyContextDefaultConfig& config = published();
  return present(config.has_mapped_vcp_infra(), config.mapped_vcp_infra());
}

std::optional<bool> ConsentForSensitiveDataCrossUseOfferedTogether() {
  const PrivacyContextDefaultConfig& config = published();
  return present(config.has_consent_for_sensitive_data_cross_use_offered_together(),
                 config.consent_for_sensitive_data_cross_use_offered_together());
}

std::optional<pattributes::SemanticPurpose> SemanticPurpose() {
  const PrivacyContextDefaultConfig& config = published();
  return present(config.has_semantic_purpose(), config.semantic_purpose());
}

std::optional<pattributes::SemanticPurpose> ProcessingPurposeMappedSemanticPurpose() {
  const PrivacyContextDefaultConfig& config = published();
  return present(config.has_mapped_semantic_purpose(), config.mapped_semantic_purpose());
}

}  // namespace privacycontextdefaults
