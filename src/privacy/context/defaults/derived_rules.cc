// Derived rules of the default configuration.
#include "privacy/context/defaults/derived_rules.h"

#include <algorithm>

#include "privacy/context/bitfield_internal/bitfieldprivacycontextdefaultconfig.h"
#include "privacy/context/defaults/field_setters.h"
#include "privacy/context/defaults/host_kind.h"
#include "privacy/context/proto/approved_attribute.pb.h"
#include "privacy/context/proto/privacy_context_bitfield.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/semantic_purpose/semanticpurposemap.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::ApprovedAttribute;
using privacy::context::PrivacyContextDefaultConfig;
using Purposes = privacy::data_governance::attributes::ProcessingPurpose;

// The purposes of the list in use: the approved one when it is not empty.
std::vector<int> purposeNumbers(const PrivacyContextDefaultConfig& config) {
  std::vector<int> purposes;
  if (config.approved_processing_purposes_size() > 0) {
    for (const ApprovedAttribute& entry : config.approved_processing_purposes()) {
      purposes.push_back(entry.processing_purpose());
    }
  } else {
    purposes.assign(config.processing_purpose().begin(), config.processing_purpose().end());
  }
  return purposes;
}

// The request bit is set and true.
bool bitOn(const PrivacyContextDefaultConfig& config, int index) {
  const bitfieldinternal::Bit bit = bitfieldprivacycontextdefaultconfig::Value(&config, index);
  return bit.ok && bit.value;
}

}  // namespace

std::vector<Purposes::Purpose> processingPurposeMutable(const PrivacyContextDefaultConfig& config) {
  std::vector<Purposes::Purpose> purposes;
  if (!config.has_source()) return purposes;
  for (int purpose : purposeNumbers(config)) purposes.push_back(static_cast<Purposes::Purpose>(purpose));
  return purposes;
}

void mapPPv1ToPPv2(PrivacyContextDefaultConfig& config) {
  if (!semanticpurposemap::MapProcessingPurposeToSemanticPurpose()) return;
  std::vector<int> purposes = purposeNumbers(config);
  const semanticpurposemap::SemanticPurposeMapping m = semanticpurposemap::MapToSemanticPurpose(purposes);
  if (!config.has_semantic_purpose() && m.Purpose && m.Purpose->PPv2 != 0) {
    config.set_mapped_semantic_purpose(m.Purpose->PPv2);
  }
  if (!bitOn(config, privacy::context::IS_LIMITED_MANUAL_ACCESS) && m.IsLimitedManualAccess) {
    config.set_mapped_lma(true);
  }
  if (!bitOn(config, privacy::context::IS_VELMOR_CLOUD_PLATFORM_INFRA) && m.IsVcpInfra) {
    config.set_mapped_vcp_infra(true);
  }
}

void removeLimitedManualAccess(PrivacyContextDefaultConfig& config) {
  const auto purposes = config.processing_purpose();
  const auto approved = config.approved_processing_purposes();
  clearProcessingPurposeAndMappings(config);
  for (int purpose : purposes) {
    if (purpose != Purposes::LIMITED_MANUAL_ACCESS) {
      config.add_processing_purpose(static_cast<Purposes::Purpose>(purpose));
    }
  }
  for (const ApprovedAttribute& entry : approved) {
    if (entry.processing_purpose() != Purposes::LIMITED_MANUAL_ACCESS) {
      *config.add_approved_processing_purposes() = entry;
    }
  }
  if (config.processing_purpose_size() == 0 && config.approved_processing_purposes_size() == 0) {
    config.clear_processing_purpose_source();
  }
}

bool maybeSetCorpToolDefault(PrivacyContextDefaultConfig& config) {
  if (config.has_origin_product_id() || !isCorpTool()) return false;
  setOriginProductID(kCorpToolProductID, PrivacyContextDefaultConfig::INTRINSIC, config);
  if (config.approved_processing_purposes_size() > 0) {
    config.add_approved_processing_purposes()->set_processing_purpose(Purposes::LIMITED_MANUAL_ACCESS);
  } else {
    config.add_processing_purpose(Purposes::LIMITED_MANUAL_ACCESS);
  }
  if (!config.has_source()) config.set_source(PrivacyContextDefaultConfig::INTRINSIC);
  return true;
}

}  // namespace privacycontextdefaults
