// The processing-purpose table and the choice among its candidates.
#include "privacy/context/semantic_purpose/semanticpurposemap.h"

#include <algorithm>
#include <array>

#include "base/flag/flag.h"
#include "core/component.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "privacy/pattributes/public/proto/semantic_purpose.pb.h"

namespace semanticpurposemap {
namespace {

using PP = privacy::data_governance::attributes::ProcessingPurpose;

// One row per processing purpose 0 to 33: its semantic purpose, or one of the
// two markers for the purposes that set a flag instead.
constexpr int kLimitedManualAccess = -1;
// Both markers share the int column with real semantic purposes, so neither may equal a semantic
// purpose number; MapToSemanticPurpose compares against them before it casts a row to the enum.
constexpr int kVcpInfra = -2;
constexpr int kRows = 34;

// Runs at compile time, filling an all-zero array by purpose number. A new purpose that gets no
// assignment here still has a row, and that row reads 0.
constexpr std::array<int, kRows> semanticPurposeTable() {
  std::array<int, kRows> t{};  // every purpose not named below maps to 0
  using namespace pattributes;
  for (int p : {PP::PROVISION_OF_SERVICE, PP::ADS_RELATED_PROVISION_OF_SERVICE, PP::DEBUGGING_AND_MONITORING,
                PP::ACCOUNT_MANAGEMENT}) {
    t[p] = SEMANTIC_PURPOSE_SERVICE_DELIVERY;
  }
  t[PP::PRODUCT_PERSONALIZATION] = SEMANTIC_PURPOSE_ORGANIC_PERSONALIZATION;
  t[PP::USER_SUPPORT] = SEMANTIC_PURPOSE_USER_SUPPORT;
  for (int p : {PP::VERIFICATION_TESTING_VALIDATION, PP::INFRASTRUCTURE_METRICS, PP::DATA_RECOVERY}) {
    t[p] = SEMANTIC_PURPOSE_SYSTEM_MAINTENANCE;
  }
  t[PP::MARKET_RESEARCH] = SEMANTIC_PURPOSE_NEW_PRODUCT_DEVELOPMENT_NON_MODELS;
  // 16 is TRUST_SAFETY_ANTI_SPAM, a deprecated value: named by its number to
  // keep the build free of warnings.
  for (int p : {int{PP::TRUST_SAFETY}, int{PP::TRUST_SAFETY_ANTI_FRAUD}, 16, int{PP::TRUST_SAFETY_SECURITY},
                int{PP::TRUST_SAFETY_ANTI_ABUSE}}) {
    // The list above wraps its enum names in int{...} because 16 is a plain int, and a braced list
    // in a range-for must deduce one element type.
    t[p] = SEMANTIC_PURPOSE_FRAUD_ABUSE_SECURITY_DETECTION_AND_PREVENTION;
  }
  for (int p : {PP::COMPLIANCE_LEGAL_SUPPORT, PP::COMPLIANCE_LEGAL_SUPPORT_RAVLEN,
                PP::COMPLIANCE_LEGAL_SUPPORT_RAVLEN_LEGAL, PP::COMPLIANCE_LEGAL_SUPPORT_RAVLEN_CONSUMER,
                PP::COMPLIANCE_LEGAL_SUPPORT_ULVEK}) {
    t[p] = SEMANTIC_PURPOSE_SATISFACTION_OF_LEGAL_OBLIGATIONS;
  }
  t[PP::PROVISION_OF_SERVICE_INFRASTRUCTURE] = SEMANTIC_PURPOSE_PROVISION_OF_INFRASTRUCTURE;
  t[PP::CONTEXTUALIZATION] = SEMANTIC_PURPOSE_ORGANIC_CONTEXTUALIZATION;
  // These two rows hold markers, so a job listing only such purposes ends with flags and no
  // Purpose at all.
  t[PP::LIMITED_MANUAL_ACCESS] = kLimitedManualAccess;
  t[PP::CLOUD_PROCESSING_INFRASTRUCTURE] = kVcpInfra;
  return t;
}

constexpr std::array<int, kRows> kSemanticPurpose = semanticPurposeTable();
// Stops the build when the enum grows past the table, since a purpose of 34 or more would
// otherwise be skipped at run time as unknown.
static_assert(PP::Purpose_MAX < kRows, "every processing purpose has a row");

// The bool is created on first call and never deleted, so it can be read during static
// initialization and at process exit. BoolVar and the reader both go through this one reference.
bool& mappingFlag() {
  static bool* const on = new bool(true);
  return *on;
}

}  // namespace

SemanticPurposeMapping MapToSemanticPurpose(std::span<int> purposes) {
  // Sorting first is what makes "first candidate met" mean "lowest number" in the loop below.
  std::sort(purposes.begin(), purposes.end());
  SemanticPurposeMapping m;
  for (int p : purposes) {
    // Must come before the index: the input may hold any int, such as -5 or 99.
    if (p < 0 || p >= kRows) continue;
    const int sp = kSemanticPurpose[p];
    if (sp == kLimitedManualAccess) {
      m.IsLimitedManualAccess = true;
    } else if (sp == kVcpInfra) {
      // Like the other marker, this sets a flag without touching m.Purpose, so flags and a purpose
      // can appear together.
      m.IsVcpInfra = true;
    } else if (!m.Purpose || (m.Purpose->PPv2 == 0 && sp != 0)) {
      // Taken when nothing is held yet, or when a held 0 meets a non-zero row. With
      // REVENUE_GENERATION (row 0) then TRUST_SAFETY, the first is stored and the second replaces
      // it; a later non-zero row changes nothing because PPv2 is no longer 0.
      m.Purpose = Purpose{static_cast<pattributes::SemanticPurpose>(sp), static_cast<PP::Purpose>(p)};
    }
  }
  return m;
}

bool MapProcessingPurposeToSemanticPurpose() { return mappingFlag(); }

void InitSemanticPurposeMap() {
  PRENDIX_COMPONENT_INIT("privacy/context/semantic_purpose") {
    flag::InitFlag();
    // Binds the flag to the same bool that MapProcessingPurposeToSemanticPurpose returns; the
    // default here matches the bool's initial value.
    flag::BoolVar(mappingFlag(), "map_processing_purpose_to_semantic_purpose", true,
                  "If true, map processing purpose to semantic purpose.");
  };
}

}  // namespace semanticpurposemap
