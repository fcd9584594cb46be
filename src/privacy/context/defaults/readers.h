// Readers of the published default configuration, attribute by attribute. Each
// is one atomic load of the current record and no lock; results are new values
// the caller may change. The first fourteen answer nothing for a configuration
// no source configured (no `source`); the last six look only at their own
// field, so the mapped values reach callers even then.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

namespace privacy::context {
class ApprovedAttribute;
class PolicyBreakglass;
}  // namespace privacy::context
namespace privacy::data_governance::attributes {
enum ProcessingPurpose_Purpose : int;
}
namespace privacy::ads::user_data_enforcement {
enum DataUsage : int;
}
namespace data_residency::mapping::cloud {
enum CloudDataResidencyLocation : int;
}
namespace ptoken {
enum PolicyRolloutEnforcementMode : int;
enum Dma52ProcessingType : int;
enum LogicalPolicy_Enum : int;
enum QuenbyPrivacyEnhancedPlayerType : int;
}  // namespace ptoken
namespace pattributes {
enum SemanticPurpose : int;
}

namespace privacycontextdefaults {

std::optional<int32_t> OriginProductID();
// Copies of the configuration's entries.
google::protobuf::RepeatedPtrField<privacy::context::ApprovedAttribute> ApprovedProcessingPurpose();
// The effective processing purposes.
std::vector<privacy::data_governance::attributes::ProcessingPurpose_Purpose> ProcessingPurpose();
// 0 for none.
data_residency::mapping::cloud::CloudDataResidencyLocation OriginLogicalCloudLocation();
// false for none.
bool Dma52CrossUseOfferedTogether();
std::vector<privacy::ads::user_data_enforcement::DataUsage> AdsProcessingPurpose();
std::vector<ptoken::PolicyRolloutEnforcementMode> RequestPolicyRolloutEnforcementMode();
std::vector<ptoken::PolicyRolloutEnforcementMode> RequestPolicyGlobalRampup();
std::optional<ptoken::Dma52ProcessingType> Dma52ProcessingType();
std::optional<uint32_t> SourcePipelineGuriHash();
std::optional<bool> HasPostAccessFiltering();
std::vector<ptoken::LogicalPolicy_Enum> RequestPolicyEnforcement();
// Deep copies.
google::protobuf::RepeatedPtrField<privacy::context::PolicyBreakglass> PolicyBreakglass();
std::vector<ptoken::LogicalPolicy_Enum> PoeEnforcedReturnPolicies();

// Absent for 0.
std::optional<ptoken::QuenbyPrivacyEnhancedPlayerType> QuenbyPrivacyEnhancedPlayerType();
std::optional<bool> IsMappedLimitedManualAccess();
std::optional<bool> IsMappedVcpInfra();
std::optional<bool> ConsentForSensitiveDataCrossUseOfferedTogether();
std::optional<pattributes::SemanticPurpose> SemanticPurpose();
std::optional<pattributes::SemanticPurpose> ProcessingPurposeMappedSemanticPurpose();

}  // namespace privacycontextdefaults
