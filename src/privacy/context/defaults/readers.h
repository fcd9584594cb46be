// Readers of the published default configuration, attribute by attribute. Each
// is one atomic load of the current record and no lock; results are new values
// the caller may change. The first fourteen answer nothing for a configuration
// no source configured (no `source`); the last six look only at their own
// field, so the mapped values reach callers even then. The readers of single
// values are defined here, inline, so that a call costs the load and the field
// tests and nothing more; this puts the configuration record in the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaults {
namespace internal {

// The published configuration when a source configured it, else null.
inline const privacy::context::PrivacyContextDefaultConfig* configured() {
  const privacy::context::PrivacyContextDefaultConfig* config = defaultCfg.config();
  return config != nullptr && config->has_source() ? config : nullptr;
}

// The published configuration, configured or not; never null once the
// component is up.
inline const privacy::context::PrivacyContextDefaultConfig& published() {
  const privacy::context::PrivacyContextDefaultConfig* config = defaultCfg.config();
  return config != nullptr ? *config : privacy::context::PrivacyContextDefaultConfig::default_instance();
}

template <typename T>
std::optional<T> present(bool has, T value) {
  return has ? std::optional<T>(value) : std::nullopt;
}

// Calls `f` with each effective processing purpose of `config`: those of the
// approved list (0 for an entry without one) when it has entries, else the
// plain list.
template <typename F>
void forEachEffectivePurpose(const privacy::context::PrivacyContextDefaultConfig& config, F f) {
  if (config.approved_processing_purposes_size() > 0) {
    for (const auto& entry : config.approved_processing_purposes()) f(static_cast<int>(entry.processing_purpose()));
  } else {
    for (int purpose : config.processing_purpose()) f(purpose);
  }
}

}  // namespace internal

inline std::optional<int32_t> OriginProductID() {
  const auto* config = internal::configured();
  if (config == nullptr) return std::nullopt;
  return internal::present(config->has_origin_product_id(), config->origin_product_id());
}
// Copies of the configuration's entries.
google::protobuf::RepeatedPtrField<privacy::context::ApprovedAttribute> ApprovedProcessingPurpose();
// The effective processing purposes.
std::vector<privacy::data_governance::attributes::ProcessingPurpose_Purpose> ProcessingPurpose();
// 0 for none.
inline data_residency::mapping::cloud::CloudDataResidencyLocation OriginLogicalCloudLocation() {
  const auto* config = internal::configured();
  if (config == nullptr || !config->has_origin_logical_cloud_location()) {
    return data_residency::mapping::cloud::CloudDataResidencyLocation{};
  }
  return config->origin_logical_cloud_location();
}
// false for none.
inline bool Dma52CrossUseOfferedTogether() {
  const auto* config = internal::configured();
  return config != nullptr && config->dma52_cross_use_offered_together();
}
std::vector<privacy::ads::user_data_enforcement::DataUsage> AdsProcessingPurpose();
std::vector<ptoken::PolicyRolloutEnforcementMode> RequestPolicyRolloutEnforcementMode();
std::vector<ptoken::PolicyRolloutEnforcementMode> RequestPolicyGlobalRampup();
inline std::optional<ptoken::Dma52ProcessingType> Dma52ProcessingType() {
  const auto* config = internal::configured();
  if (config == nullptr) return std::nullopt;
  return internal::present(config->has_dma52_processing_type(), config->dma52_processing_type());
}
inline std::optional<uint32_t> SourcePipelineGuriHash() {
  const auto* config = internal::configured();
  if (config == nullptr) return std::nullopt;
  return internal::present(config->has_source_pipeline_guri_hash(), config->source_pipeline_guri_hash());
}
inline std::optional<bool> HasPostAccessFiltering() {
  const auto* config = internal::configured();
  if (config == nullptr) return std::nullopt;
  return internal::present(config->has_post_access_filtering(), config->post_access_filtering());
}
std::vector<ptoken::LogicalPolicy_Enum> RequestPolicyEnforcement();
// Deep copies.
google::protobuf::RepeatedPtrField<privacy::context::PolicyBreakglass> PolicyBreakglass();
std::vector<ptoken::LogicalPolicy_Enum> PoeEnforcedReturnPolicies();

// Absent for 0.
inline std::optional<ptoken::QuenbyPrivacyEnhancedPlayerType> QuenbyPrivacyEnhancedPlayerType() {
  const auto& config = internal::published();
  return internal::present(
      config.has_quenby_privacy_enhanced_player_type() && config.quenby_privacy_enhanced_player_type() != 0,
      config.quenby_privacy_enhanced_player_type());
}
inline std::optional<bool> IsMappedLimitedManualAccess() {
  const auto& config = internal::published();
  return internal::present(config.has_mapped_lma(), config.mapped_lma());
}
inline std::optional<bool> IsMappedVcpInfra() {
  const auto& config = internal::published();
  return internal::present(config.has_mapped_vcp_infra(), config.mapped_vcp_infra());
}
inline std::optional<bool> ConsentForSensitiveDataCrossUseOfferedTogether() {
  const auto& config = internal::published();
  return internal::present(config.has_consent_for_sensitive_data_cross_use_offered_together(),
                           config.consent_for_sensitive_data_cross_use_offered_together());
}
inline std::optional<pattributes::SemanticPurpose> SemanticPurpose() {
  const auto& config = internal::published();
  return internal::present(config.has_semantic_purpose(), config.semantic_purpose());
}
inline std::optional<pattributes::SemanticPurpose> ProcessingPurposeMappedSemanticPurpose() {
  const auto& config = internal::published();
  return internal::present(config.has_mapped_semantic_purpose(), config.mapped_semantic_purpose());
}

}  // namespace privacycontextdefaults
