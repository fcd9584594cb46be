// Field setters of the default configuration.
#include "privacy/context/defaults/field_setters.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "cloud/security/dataresidency/enforcement/utils/data_residency_handling/locationtranslator/locationtranslator.h"
#include "privacy/ads/user_data_enforcement/data-usage.pb.h"
#include "privacy/context/defaults/internal/privacycontextdefaultsinternal.h"
#include "privacy/context/defaults/normalize.h"
#include "privacy/context/proto/approved_attribute.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/data_governance/attributes/proto/privacy_documentation.h"
#include "privacy/data_governance/attributes/proto/privacy_documentation.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "production/crash_analysis/reporter.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::ApprovedAttribute;
using privacy::context::PrivacyContextDefaultConfig;
using Purposes = privacy::data_governance::attributes::ProcessingPurpose;
namespace attributes = privacy::data_governance::attributes;

// A purpose that counts: neither unspecified nor the removal marker, and one
// the configuration's closed list can hold.
bool isSettablePurpose(int purpose) {
  // Zero and the removal marker are declared values, so Purpose_IsValid alone would let them
  // through; each needs its own comparison. An undeclared number such as 99 fails only the last
  // test.
  return purpose != Purposes::PROCESSING_PURPOSE_UNSPECIFIED &&
         purpose != Purposes::PROCESSING_PURPOSE_NOTHING && Purposes::Purpose_IsValid(purpose);
}

}  // namespace

void setOriginProductID(int32_t productID, PrivacyContextDefaultConfig::Source src,
                        PrivacyContextDefaultConfig& config) {
  // The identifier is stored without any check, so 0 is written too and the field then counts as
  // present.
  config.set_origin_product_id(productID);
  config.set_origin_product_id_source(src);
  // The hook runs after both fields are written, and it runs on every call, even when the
  // identifier equals the old one.
  privacycontextdefaultsinternal::OnProductIDChange()(productID, src);
  // The crash reporter gets the identifier separately from the configuration, so the two agree
  // only as long as changes go through this setter.
  dma52::SetProductIDForQuillet(productID);
}

void clearProcessingPurposeAndMappings(PrivacyContextDefaultConfig& config) {
  // Both purpose setters call this right before they write, so a plain and an approved list do not
  // stand side by side and no mapped value outlives the purposes it was stored with. The source
  // tag is left to the caller, which writes its own afterwards.
  config.clear_processing_purpose();
  config.clear_approved_processing_purposes();
  config.clear_mapped_vcp_infra();
  config.clear_mapped_lma();
  config.clear_mapped_semantic_purpose();
}

bool setProcessingPurpose(std::span<const int> purposes, PrivacyContextDefaultConfig::Source src,
                          PrivacyContextDefaultConfig& config) {
  if (purposes.empty()) return false;
  // The marker removes only when it is the whole list. Two markers make a list of size 2, which
  // goes on to the filter, ends up empty and changes nothing.
  if (purposes.size() == 1 && purposes[0] == Purposes::PROCESSING_PURPOSE_NOTHING) {
    clearProcessingPurposeAndMappings(config);
    // The tag is written although no purpose remains, so the configuration still shows which
    // source removed them.
    config.set_processing_purpose_source(src);
    return true;
  }
  std::vector<int> kept;
  std::copy_if(purposes.begin(), purposes.end(), std::back_inserter(kept), isSettablePurpose);
  // This check has to come before the clearing below; otherwise a list such as {99} would wipe the
  // stored purposes and put nothing in their place.
  if (kept.empty()) return false;
  // Sorts upwards and drops repeats: {12, 5, 12} becomes {5, 12}.
  normalize(kept);
  clearProcessingPurposeAndMappings(config);
  // Add appends, and it amounts to a replacement only because the list was emptied on the line
  // before.
  config.mutable_processing_purpose()->Add(kept.begin(), kept.end());
  config.set_processing_purpose_source(src);
  return true;
}

bool setApprovedProcessingPurpose(const ApprovedAttributes& purposes, PrivacyContextDefaultConfig::Source src,
                                  PrivacyContextDefaultConfig& config) {
  // The pointers refer to the caller's entries, which stay in place during the call, so nothing is
  // copied until an entry is known to be kept.
  std::vector<const ApprovedAttribute*> withPurpose;
  for (const ApprovedAttribute& entry : purposes) {
    if (entry.has_processing_purpose()) withPurpose.push_back(&entry);
  }
  if (withPurpose.empty()) return false;
  // Entries without a purpose are already gone here, so a marker next to such an entry still
  // counts as a lone one.
  if (withPurpose.size() == 1 &&
      withPurpose[0]->processing_purpose() == Purposes::PROCESSING_PURPOSE_NOTHING) {
    clearProcessingPurposeAndMappings(config);
    config.set_processing_purpose_source(src);
    return true;
  }
  ApprovedAttributes kept;
  for (const ApprovedAttribute* entry : withPurpose) {
    const int purpose = entry->processing_purpose();
    // The marker gets this far only as part of a longer list, where it is dropped. The kept
    // entries are deep copies, because normalising moves their contents about and the caller's
    // list must stay as it was.
    if (purpose != Purposes::PROCESSING_PURPOSE_UNSPECIFIED &&
        purpose != Purposes::PROCESSING_PURPOSE_NOTHING) {
      *kept.Add() = *entry;
    }
  }
  if (kept.empty()) return false;
  clearProcessingPurposeAndMappings(config);
  *config.mutable_approved_processing_purposes() = normalizeApprovedProcessingPurposes(std::move(kept));
  config.set_processing_purpose_source(src);
  return true;
}

ApprovedAttributes normalizeApprovedProcessingPurposes(ApprovedAttributes purposes) {
  // The early return also keeps a single entry that has no purpose, which the merge below would
  // file under the default purpose.
  if (purposes.size() <= 1) return purposes;
  ApprovedAttributes merged;
  // Points from a purpose to its entry in merged. RepeatedPtrField keeps each element at its
  // address while it grows, so the pointers survive later Add calls. They must not be used after
  // the sort, which moves contents between elements.
  std::map<int, ApprovedAttribute*> byPurpose;
  for (ApprovedAttribute& entry : purposes) {
    auto [at, isNew] = byPurpose.try_emplace(entry.processing_purpose(), nullptr);
    if (isNew) {
      at->second = merged.Add();
      // Swap takes the contents without copying them. That is allowed because the list was passed
      // by value.
      at->second->Swap(&entry);
      continue;
    }
    // Without this check, mutable_approval below would give the kept entry an empty approval when
    // neither entry had one.
    if (!entry.has_approval()) continue;
    ApprovedAttribute& kept = *at->second;
    // The documents are collected in a list, extended and set back as a whole. Kept documents stay
    // first: id 1 followed by a repeated entry with id 2 gives 1, 2. Equal documents are not
    // merged.
    attributes::PrivacyDocumentList documents = attributes::GetDocument(kept.mutable_approval());
    for (const attributes::PrivacyDocument& document : attributes::GetDocument(&entry.approval())) {
      *documents.Add() = document;
    }
    attributes::SetDocument(*kept.mutable_approval(), std::move(documents));
  }
  // Purposes are unique by now, so the order is fully determined even though std::sort is not
  // stable. It runs opposite to the plain list: 12 comes before 5.
  std::sort(merged.begin(), merged.end(), [](const ApprovedAttribute& a, const ApprovedAttribute& b) {
    return a.processing_purpose() > b.processing_purpose();
  });
  return merged;
}

bool setAdsProcessingPurpose(std::span<const int> usages, PrivacyContextDefaultConfig::Source src,
                             PrivacyContextDefaultConfig& config) {
  if (usages.empty()) return false;
  // Unlike the purpose setters, this writes the tag before filtering. With usages [4] stored, an
  // input of {0} changes the tag, keeps [4] and returns false.
  config.set_ads_processing_purpose_source(src);
  std::vector<int> kept;
  std::copy_if(usages.begin(), usages.end(), std::back_inserter(kept), [](int usage) {
    return usage != privacy::ads::user_data_enforcement::DATA_USAGE_NONE &&
           privacy::ads::user_data_enforcement::DataUsage_IsValid(usage);
  });
  if (kept.empty()) return false;
  normalize(kept);
  // Assign replaces the old usages, so no clearing is needed; the purpose setters leave this list
  // alone.
  config.mutable_ads_processing_purpose()->Assign(kept.begin(), kept.end());
  return true;
}

bool setOriginLogicalCloudLocation(const ResidencyRecords& residency, PrivacyContextDefaultConfig::Source src,
                                   PrivacyContextDefaultConfig& config) {
  // All records are joined before translating, since the configuration holds one location for the
  // whole job. Records naming "us" and "eu" are therefore judged together, not one after the
  // other.
  std::vector<std::string> locations;
  for (const auto& record : residency) {
    locations.insert(locations.end(), record.intended_data_locations().begin(),
                     record.intended_data_locations().end());
  }
  const auto location = locationtranslator::TranslateToCloudDataResidencyLocation(locations);
  if (!location.ok()) {
    logging::Warningf("Failed to set origin logical cloud location in default config: %v", location.error().Message());
    return false;
  }
  // Zero is a successful translation without a single location, as for "us" with "eu". It is not
  // logged, unlike an unknown name.
  if (*location == 0) return false;
  config.set_origin_logical_cloud_location(*location);
  config.set_origin_logical_location_source(src);
  return true;
}

}  // namespace privacycontextdefaults
