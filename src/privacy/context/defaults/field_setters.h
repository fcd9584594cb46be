// The operations that write one attribute group of the default configuration
// each, with the same rules whoever calls them: which input values count, how
// lists are cleaned and ordered, when the attribute's source tag is written and
// whether anything changed. They work on the private copy a builder gets from
// the holder's update and take no lock.
//
// Purpose and data-usage lists come in as numbers: a list read from an open
// enumeration may hold numbers the configuration's closed lists cannot take,
// and those are left out where 0 (and, for purposes, the removal marker) is.
#pragma once

#include <cstdint>
#include <span>

#include <google/protobuf/repeated_ptr_field.h>

namespace privacy::data_governance::attributes {
class ProcessingDefaultsAnnotationsOverlay_ResidencyData;
}  // namespace privacy::data_governance::attributes

namespace privacy::context {
class ApprovedAttribute;
class PrivacyContextDefaultConfig;
enum PrivacyContextDefaultConfig_Source : int;
}  // namespace privacy::context

namespace privacycontextdefaults {

using ApprovedAttributes = google::protobuf::RepeatedPtrField<privacy::context::ApprovedAttribute>;
using ResidencyData = privacy::data_governance::attributes::ProcessingDefaultsAnnotationsOverlay_ResidencyData;
using ResidencyRecords = google::protobuf::RepeatedPtrField<ResidencyData>;

// Sets origin_product_id and its tag as given (the finished configuration is
// validated later), tells the product-identifier hook and stores the
// identifier for the crash reporter.
void setOriginProductID(int32_t productID, privacy::context::PrivacyContextDefaultConfig_Source src,
                        privacy::context::PrivacyContextDefaultConfig& config);

// Empties both purpose lists and clears the three mapped fields;
// processing_purpose_source keeps its value.
void clearProcessingPurposeAndMappings(privacy::context::PrivacyContextDefaultConfig& config);

// `purposes` are ProcessingPurpose.Purpose numbers. A lone
// PROCESSING_PURPOSE_NOTHING removes the purposes; otherwise 0, that marker and
// undeclared numbers are ignored, and a list with nothing left changes nothing.
// The stored list is normalised and replaces the approved list. True when the
// configuration changed.
bool setProcessingPurpose(std::span<const int> purposes, privacy::context::PrivacyContextDefaultConfig_Source src,
                          privacy::context::PrivacyContextDefaultConfig& config);

// The same for approved purposes: entries without a purpose are ignored, and
// the stored list is normalizeApprovedProcessingPurposes of the kept entries.
bool setApprovedProcessingPurpose(const ApprovedAttributes& purposes,
                                  privacy::context::PrivacyContextDefaultConfig_Source src,
                                  privacy::context::PrivacyContextDefaultConfig& config);

// One entry per purpose, a later entry's approval documents appended to the
// kept entry's, sorted by purpose number from highest to lowest. Lists of zero
// or one entry come back unchanged.
ApprovedAttributes normalizeApprovedProcessingPurposes(ApprovedAttributes purposes);

// `usages` are DataUsage numbers. The tag is written whenever the list is not
// empty; 0 and undeclared numbers are ignored, and a list with nothing left
// keeps the old usages. The stored list is normalised. True when the usages
// changed.
bool setAdsProcessingPurpose(std::span<const int> usages, privacy::context::PrivacyContextDefaultConfig_Source src,
                             privacy::context::PrivacyContextDefaultConfig& config);

// Translates the intended data locations of all `residency` records, in
// order, into one cloud location and sets it with its tag. False, with the
// configuration unchanged, for no location (0) and for a translation error,
// which is logged as a WARNING.
bool setOriginLogicalCloudLocation(const ResidencyRecords& residency,
                                   privacy::context::PrivacyContextDefaultConfig_Source src,
                                   privacy::context::PrivacyContextDefaultConfig& config);

}  // namespace privacycontextdefaults
