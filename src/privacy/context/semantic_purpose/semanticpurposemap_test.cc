// The purpose map: the table row by row, the choice among candidates, the two
// flags and the caller's list left sorted.
#include "privacy/context/semantic_purpose/semanticpurposemap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/flag/flag.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "privacy/pattributes/public/proto/semantic_purpose.pb.h"

namespace semanticpurposemap {
namespace {

using PP = privacy::data_governance::attributes::ProcessingPurpose;
using namespace pattributes;

// A row of the Part's table: every purpose in `purposes` maps to `semantic`.
struct TableRow {
  // Plain ints rather than enum values, so that a deprecated purpose can be listed by number.
  std::vector<int> purposes;
  SemanticPurpose semantic;
};

// Feeds the map one purpose at a time, so no choice among candidates takes place and a failure
// points at a single row of the table.
TEST(MapToSemanticPurpose, EachPurposeAloneMapsToItsRow) {
  const TableRow rows[] = {
      {{PP::PROCESSING_PURPOSE_UNSPECIFIED, PP::REVENUE_GENERATION, PP::BUSINESS_ANALYSIS,
        PP::RESEARCH_EXPERIMENTATION, PP::PROCESSING_PURPOSE_NOTHING, PP::USER_COMMUNICATIONS, PP::MODEL_TRAINING,
        PP::EXP_MODEL_TRAINING_FOR_PRODUCTION, PP::MODEL_GROUNDING, PP::CLOUD_PROCESSING_INFRASTRUCTURE_VALIDATION},
       SEMANTIC_PURPOSE_UNSPECIFIED},
      {{PP::PROVISION_OF_SERVICE, PP::ADS_RELATED_PROVISION_OF_SERVICE, PP::DEBUGGING_AND_MONITORING,
        PP::ACCOUNT_MANAGEMENT},
       SEMANTIC_PURPOSE_SERVICE_DELIVERY},
      {{PP::PRODUCT_PERSONALIZATION}, SEMANTIC_PURPOSE_ORGANIC_PERSONALIZATION},
      {{PP::USER_SUPPORT}, SEMANTIC_PURPOSE_USER_SUPPORT},
      {{PP::VERIFICATION_TESTING_VALIDATION, PP::INFRASTRUCTURE_METRICS, PP::DATA_RECOVERY},
       SEMANTIC_PURPOSE_SYSTEM_MAINTENANCE},
      {{PP::MARKET_RESEARCH}, SEMANTIC_PURPOSE_NEW_PRODUCT_DEVELOPMENT_NON_MODELS},
      {{PP::TRUST_SAFETY, PP::TRUST_SAFETY_ANTI_FRAUD, 16 /* TRUST_SAFETY_ANTI_SPAM */, PP::TRUST_SAFETY_SECURITY,
        PP::TRUST_SAFETY_ANTI_ABUSE},
       SEMANTIC_PURPOSE_FRAUD_ABUSE_SECURITY_DETECTION_AND_PREVENTION},
      {{PP::COMPLIANCE_LEGAL_SUPPORT, PP::COMPLIANCE_LEGAL_SUPPORT_RAVLEN, PP::COMPLIANCE_LEGAL_SUPPORT_RAVLEN_LEGAL,
        PP::COMPLIANCE_LEGAL_SUPPORT_RAVLEN_CONSUMER, 29},
       SEMANTIC_PURPOSE_SATISFACTION_OF_LEGAL_OBLIGATIONS},
      {{PP::PROVISION_OF_SERVICE_INFRASTRUCTURE}, SEMANTIC_PURPOSE_PROVISION_OF_INFRASTRUCTURE},
      {{PP::CONTEXTUALIZATION}, SEMANTIC_PURPOSE_ORGANIC_CONTEXTUALIZATION},
  };
  // Counts the purposes tried, so that one dropped from the rows above fails the test instead of
  // going unnoticed.
  int seen = 0;
  for (const TableRow& row : rows) {
    for (int p : row.purposes) {
      ++seen;
      // A named vector is needed because the function takes a span of mutable ints and sorts
      // through it.
      std::vector<int> list = {p};
      const SemanticPurposeMapping m = MapToSemanticPurpose(list);
      // Holds even for purposes whose row is 0: a zero row still yields a Purpose, with PPv2
      // unspecified. Only the marker rows and unknown numbers leave it absent.
      ASSERT_TRUE(m.Purpose.has_value()) << p;
      EXPECT_EQ(m.Purpose->PPv2, row.semantic) << p;
      // PPv1 must be the purpose passed in, which shows the source number is carried along and not
      // just the semantic one.
      EXPECT_EQ(m.Purpose->PPv1, p);
      EXPECT_FALSE(m.IsVcpInfra) << p;
      EXPECT_FALSE(m.IsLimitedManualAccess) << p;
    }
  }
  // The rows hold 10 + 4 + 1 + 1 + 3 + 1 + 5 + 5 + 1 + 1 = 32 purposes. LIMITED_MANUAL_ACCESS and
  // CLOUD_PROCESSING_INFRASTRUCTURE are left out because they give no Purpose, which brings the
  // total to 34.
  EXPECT_EQ(seen, 32) << "with the two flag rows, every purpose 0 to 33 has a row";
}

// One input list with the whole expected mapping. The name is shown by SCOPED_TRACE when a check
// fails.
struct Case {
  const char* name;
  std::vector<int> purposes;
  // When false, the semantic and from fields are placeholders and are not compared.
  bool hasPurpose;
  SemanticPurpose semantic;
  // The processing purpose expected in PPv1, which tells apart two inputs that share a semantic
  // purpose.
  int from;
  bool vcpInfra;
  bool limitedManualAccess;
};

// Covers lists where order, duplicates, zero rows, markers or unknown numbers affect the outcome.
TEST(MapToSemanticPurpose, ChoosesAmongCandidatesAndSortsTheCallersList) {
  // In "first non-zero kept" USER_SUPPORT wins although CONTEXTUALIZATION is listed first, because
  // the list is sorted before the choice. In "lowest of two zeros" both rows are 0, so
  // REVENUE_GENERATION, the lower number, stays. In "unknown numbers" 34 is the first value past
  // the table.
  const Case cases[] = {
      {"reordered", {PP::DEBUGGING_AND_MONITORING, PP::PROVISION_OF_SERVICE}, true,
       SEMANTIC_PURPOSE_SERVICE_DELIVERY, PP::PROVISION_OF_SERVICE, false, false},
      {"non-zero beats a lower zero", {PP::REVENUE_GENERATION, PP::TRUST_SAFETY}, true,
       SEMANTIC_PURPOSE_FRAUD_ABUSE_SECURITY_DETECTION_AND_PREVENTION, PP::TRUST_SAFETY, false, false},
      {"infrastructure alone", {PP::CLOUD_PROCESSING_INFRASTRUCTURE}, false, {}, 0, true, false},
      {"zero alone", {PP::MODEL_TRAINING}, true, SEMANTIC_PURPOSE_UNSPECIFIED, PP::MODEL_TRAINING, false, false},
      {"empty", {}, false, {}, 0, false, false},
      {"both flags", {PP::CLOUD_PROCESSING_INFRASTRUCTURE, PP::LIMITED_MANUAL_ACCESS}, false, {}, 0, true, true},
      {"duplicate", {PP::TRUST_SAFETY, PP::TRUST_SAFETY}, true,
       SEMANTIC_PURPOSE_FRAUD_ABUSE_SECURITY_DETECTION_AND_PREVENTION, PP::TRUST_SAFETY, false, false},
      {"unknown numbers", {34, 99}, false, {}, 0, false, false},
      {"unknown with a zero", {99, PP::MODEL_TRAINING}, true, SEMANTIC_PURPOSE_UNSPECIFIED, PP::MODEL_TRAINING, false,
       false},
      {"negative number", {-5, PP::USER_SUPPORT}, true, SEMANTIC_PURPOSE_USER_SUPPORT, PP::USER_SUPPORT, false,
       false},
      {"lowest of two zeros", {PP::MODEL_TRAINING, PP::REVENUE_GENERATION}, true, SEMANTIC_PURPOSE_UNSPECIFIED,
       PP::REVENUE_GENERATION, false, false},
      {"first non-zero kept", {PP::CONTEXTUALIZATION, PP::USER_SUPPORT, PP::MODEL_TRAINING}, true,
       SEMANTIC_PURPOSE_USER_SUPPORT, PP::USER_SUPPORT, false, false},
      {"flags beside a candidate", {PP::LIMITED_MANUAL_ACCESS, PP::MARKET_RESEARCH}, true,
       SEMANTIC_PURPOSE_NEW_PRODUCT_DEVELOPMENT_NON_MODELS, PP::MARKET_RESEARCH, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the cases are const and the call reorders its argument.
    std::vector<int> list = c.purposes;
    const SemanticPurposeMapping m = MapToSemanticPurpose(list);
    // An assertion rather than an expectation, since the lines below dereference the optional.
    ASSERT_EQ(m.Purpose.has_value(), c.hasPurpose);
    if (c.hasPurpose) {
      EXPECT_EQ(m.Purpose->PPv2, c.semantic);
      EXPECT_EQ(m.Purpose->PPv1, c.from);
    }
    EXPECT_EQ(m.IsVcpInfra, c.vcpInfra);
    EXPECT_EQ(m.IsLimitedManualAccess, c.limitedManualAccess);
    // The expected order is built from the untouched case, so it also shows that unknown, negative
    // and duplicate numbers stay in the caller's list.
    std::vector<int> sorted = c.purposes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(list, sorted) << "the caller's list is left in ascending order";
  }
}

TEST(SemanticPurposeMap, DeclaresItsSwitch) {
  // Has to run before the lookup, as it is what declares the flag.
  InitSemanticPurposeMap();
  const flag::Flag* f = flag::Lookup("map_processing_purpose_to_semantic_purpose");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->usage, "If true, map processing purpose to semantic purpose.");
  // The default is checked as text in the flag record and, on the next line, as the value the
  // reader returns.
  EXPECT_EQ(f->def_value, "true");
  EXPECT_TRUE(MapProcessingPurposeToSemanticPurpose());
}

}  // namespace
}  // namespace semanticpurposemap
