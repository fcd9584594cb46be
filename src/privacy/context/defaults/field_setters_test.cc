// The field setters of the default configuration, each row on a configuration
// written in the text form.
#include "privacy/context/defaults/field_setters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/defaults/internal/privacycontextdefaultsinternal.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/approved_attribute.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "production/crash_analysis/reporter.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;
using Purposes = privacy::data_governance::attributes::ProcessingPurpose;
using text_testing::ExpectText;
using text_testing::FromText;

// The starting texts mostly carry the role tag while the setters are called with the flag tag, so
// the tag in the result shows whether the setter wrote it.
constexpr auto kRole = PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT;
constexpr auto kFlag = PrivacyContextDefaultConfig::FLAG_OVERRIDE;
// Plain int, because the setters take purposes as numbers. In the expected texts USER_SUPPORT is 5
// and TRUST_SAFETY is 12.
constexpr int kNothing = Purposes::PROCESSING_PURPOSE_NOTHING;
constexpr int kUserSupport = Purposes::USER_SUPPORT;
constexpr int kTrustSafety = Purposes::TRUST_SAFETY;

// Purposes, approved purposes and the three mapped fields, tagged by the role.
constexpr const char* kFull =
    "processing_purpose: [USER_SUPPORT] approved_processing_purposes { processing_purpose: TRUST_SAFETY } "
    "processing_purpose_source: ENV_ROLE_DEFAULT mapped_semantic_purpose: 3 mapped_lma: true mapped_vcp_infra: false";
// A smaller starting state for rows that must change nothing: an unwanted write would show in the
// list or in the tag.
constexpr const char* kUserSupportByRole =
    "processing_purpose: [USER_SUPPORT] processing_purpose_source: ENV_ROLE_DEFAULT";

// Each row checks the return value together with the resulting configuration, because a setter
// could report no change and still have cleared something.
TEST(FieldSettersTest, SetProcessingPurpose) {
  struct Row {
    const char* name;
    const char* before;
    std::vector<int> purposes;
    bool changed;
    const char* after;
  };
  // Rows that start from kFull also show what happens to the approved list and the mapped fields:
  // a successful write removes them, while {99} must leave all of them in place. The marker
  // appears alone and inside a longer list, since only the first form removes purposes.
  const Row rows[] = {
      {"a lone removal marker clears everything and tags", kFull, {kNothing}, true,
       "processing_purpose_source: FLAG_OVERRIDE"},
      {"the marker inside a longer list is ignored", kFull, {kNothing, kUserSupport}, true,
       "processing_purpose: [USER_SUPPORT] processing_purpose_source: FLAG_OVERRIDE"},
      {"only zeros change nothing", kUserSupportByRole, {0, 0}, false, kUserSupportByRole},
      {"normalised", "", {kTrustSafety, kUserSupport, kTrustSafety}, true,
       "processing_purpose: [5, 12] processing_purpose_source: FLAG_OVERRIDE"},
      {"empty changes nothing", kUserSupportByRole, {}, false, kUserSupportByRole},
      {"an undeclared number is left out", "", {kUserSupport, 99}, true,
       "processing_purpose: [USER_SUPPORT] processing_purpose_source: FLAG_OVERRIDE"},
      {"only undeclared numbers change nothing", kFull, {99}, false, kFull},
      {"a plain list replaces an approved list",
       "approved_processing_purposes { processing_purpose: TRUST_SAFETY } processing_purpose_source: ENV_ROLE_DEFAULT",
       {kUserSupport}, true, "processing_purpose: [USER_SUPPORT] processing_purpose_source: FLAG_OVERRIDE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The configuration is parsed anew for every row, so no row depends on the one before it.
    auto cfg = FromText<PrivacyContextDefaultConfig>(row.before);
    EXPECT_EQ(setProcessingPurpose(row.purposes, kFlag, cfg), row.changed);
    ExpectText(cfg, row.after);
  }
}

// Follows the plain purpose test and adds what only records can show: merged documents, entries
// without a purpose and an untouched input list.
TEST(FieldSettersTest, SetApprovedProcessingPurpose) {
  struct Row {
    const char* name;
    const char* before;
    const char* purposes;  // ApprovedAttribute records, one per line
    bool changed;
    const char* after;
  };
  // In the first row USER_SUPPORT occurs twice with TRUST_SAFETY between. The result has two
  // entries, TRUST_SAFETY (12) first, and the USER_SUPPORT entry holds document 1 and then
  // document 2.
  const Row rows[] = {
      {"repeated purposes merge their documents, highest purpose first", "",
       "processing_purpose: USER_SUPPORT approval { document { harnis { id: 1 } } }\n"
       "processing_purpose: TRUST_SAFETY\n"
       "processing_purpose: USER_SUPPORT approval { document { kesvane { id: 2 } } }",
       true,
       "approved_processing_purposes { processing_purpose: TRUST_SAFETY } "
       "approved_processing_purposes { processing_purpose: USER_SUPPORT "
       "  approval { document { harnis { id: 1 } } document { kesvane { id: 2 } } } } "
       "processing_purpose_source: FLAG_OVERRIDE"},
      {"entries without a purpose are ignored", "",
       "approval { document { jorvel { id: 3 } } }\nprocessing_purpose: USER_SUPPORT", true,
       "approved_processing_purposes { processing_purpose: USER_SUPPORT } processing_purpose_source: FLAG_OVERRIDE"},
      {"only entries without a purpose change nothing", kUserSupportByRole,
       "approval { document { jorvel { id: 3 } } }\napproval {}", false, kUserSupportByRole},
      {"a lone removal marker clears everything and tags", kFull, "processing_purpose: PROCESSING_PURPOSE_NOTHING",
       true, "processing_purpose_source: FLAG_OVERRIDE"},
      {"the marker inside a longer list is dropped", "",
       "processing_purpose: PROCESSING_PURPOSE_NOTHING\nprocessing_purpose: USER_SUPPORT", true,
       "approved_processing_purposes { processing_purpose: USER_SUPPORT } processing_purpose_source: FLAG_OVERRIDE"},
      {"only unspecified purposes change nothing", kUserSupportByRole,
       "processing_purpose: PROCESSING_PURPOSE_UNSPECIFIED\nprocessing_purpose: PROCESSING_PURPOSE_UNSPECIFIED", false,
       kUserSupportByRole},
      {"an approved list replaces a plain list", kFull, "processing_purpose: USER_SUPPORT", true,
       "approved_processing_purposes { processing_purpose: USER_SUPPORT } processing_purpose_source: FLAG_OVERRIDE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ApprovedAttributes purposes;
    std::string text = row.purposes;
    // Splits the text at line breaks. For the last line find returns npos, which min turns into
    // the text size, so start ends up one past the size and the loop stops. With "a\nb", of size
    // 3, end is 1 and then 3, and start goes 0, 2, 4. An empty text would give one empty record.
    for (size_t start = 0; start <= text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      *purposes.Add() = FromText<privacy::context::ApprovedAttribute>(text.substr(start, end - start));
      start = end + 1;
    }
    // Kept for comparison after the call: the setter works with pointers into the caller's list,
    // and normalising swaps entries out of the list it is given.
    const ApprovedAttributes input = purposes;
    auto cfg = FromText<PrivacyContextDefaultConfig>(row.before);
    EXPECT_EQ(setApprovedProcessingPurpose(purposes, kFlag, cfg), row.changed);
    ExpectText(cfg, row.after);
    // Stops the test on a size mismatch, so the loop below cannot index past the end.
    ASSERT_EQ(purposes.size(), input.size());
    for (int i = 0; i < input.size(); ++i) {
      // Generated messages have no equality operator, so the entries are compared by their
      // serialised bytes.
      EXPECT_EQ(purposes[i].SerializeAsString(), input[i].SerializeAsString()) << "the caller's entry " << i;
    }
  }
}

// Covers two cases the setter rows leave out: a first entry that has no approval to append to, and
// a single entry without a purpose.
TEST(FieldSettersTest, NormalizeApprovedProcessingPurposes) {
  // A short name for the parser of one record.
  const auto entry = FromText<privacy::context::ApprovedAttribute>;
  ApprovedAttributes noApproval;
  *noApproval.Add() = entry("processing_purpose: USER_SUPPORT");
  *noApproval.Add() = entry("processing_purpose: USER_SUPPORT approval { document { jorvel { id: 7 } } }");
  // The first entry is the one kept, so its approval has to be created before the second entry's
  // document can be added to it.
  const ApprovedAttributes merged = normalizeApprovedProcessingPurposes(noApproval);
  ASSERT_EQ(merged.size(), 1);
  ExpectText(merged[0], "processing_purpose: USER_SUPPORT approval { document { jorvel { id: 7 } } }");

  // Zero or one entry comes back as it was, whatever it holds.
  ApprovedAttributes one;
  *one.Add() = entry("approval { document { jorvel { id: 7 } } }");
  // The setter would drop an entry without a purpose before it got here. Called directly, the
  // function returns it unchanged, because lists of one skip the merge.
  const ApprovedAttributes same = normalizeApprovedProcessingPurposes(one);
  ASSERT_EQ(same.size(), 1);
  ExpectText(same[0], "approval { document { jorvel { id: 7 } } }");
  EXPECT_TRUE(normalizeApprovedProcessingPurposes({}).empty());
}

TEST(FieldSettersTest, SetAdsProcessingPurpose) {
  // Starting state of every row. Usage 4 stays visible when only the tag is rewritten.
  constexpr const char* kLoggingByRole = "ads_processing_purpose: [4] ads_processing_purpose_source: ENV_ROLE_DEFAULT";
  struct Row {
    const char* name;
    std::vector<int> usages;
    bool changed;
    const char* after;
  };
  // The return value speaks of the usages alone: {0} and {8} return false although the tag moves
  // to FLAG_OVERRIDE. Only the empty list leaves the tag as well. In the normalised row, {4, 1, 4}
  // becomes [1, 4].
  const Row rows[] = {
      {"only zeros write the tag alone", {0}, false,
       "ads_processing_purpose: [4] ads_processing_purpose_source: FLAG_OVERRIDE"},
      {"normalised", {4, 1, 4}, true, "ads_processing_purpose: [1, 4] ads_processing_purpose_source: FLAG_OVERRIDE"},
      {"an undeclared usage writes the tag alone", {8}, false,
       "ads_processing_purpose: [4] ads_processing_purpose_source: FLAG_OVERRIDE"},
      {"empty changes nothing", {}, false, kLoggingByRole},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cfg = FromText<PrivacyContextDefaultConfig>(kLoggingByRole);
    EXPECT_EQ(setAdsProcessingPurpose(row.usages, kFlag, cfg), row.changed);
    ExpectText(cfg, row.after);
  }
}

// Calls the clearing directly, since both purpose setters write a new tag right after it and would
// hide a tag that had been lost.
TEST(FieldSettersTest, ClearKeepsTheSourceTag) {
  auto cfg = FromText<PrivacyContextDefaultConfig>(kFull);
  clearProcessingPurposeAndMappings(cfg);
  ExpectText(cfg, "processing_purpose_source: ENV_ROLE_DEFAULT");
  // Presence is checked rather than the value: kFull sets mapped_vcp_infra to false, so reading
  // the value could not tell a cleared field from a set one.
  EXPECT_FALSE(cfg.has_mapped_lma());
  EXPECT_FALSE(cfg.has_mapped_vcp_infra());
  EXPECT_FALSE(cfg.has_mapped_semantic_purpose());
}

// The setters that reach other components: the product-identifier hook, the
// crash reporter, the location translator and the process log.
class ConnectedSettersTest : public testing::Test {
 protected:
  // Runs once, before the first test of this fixture.
  static void SetUpTestSuite() { InitPrivacyContextDefaults(); }
  // The crash reporter's identifier lives outside the configuration and would otherwise carry over
  // from one test to the next.
  void TearDown() override { dma52::SetProductIDForQuillet(0); }
};

TEST_F(ConnectedSettersTest, SetOriginProductID) {
  using Call = std::pair<int32_t, PrivacyContextDefaultConfig::Source>;
  // Zero is among the rows because the setter must store it like any other identifier instead of
  // taking it for a missing one.
  const Call rows[] = {{5301, kRole}, {0, kFlag}, {134217728, PrivacyContextDefaultConfig::INTRINSIC}};
  for (const auto& [id, src] : rows) {
    SCOPED_TRACE(id);
    // A new list for each row, so the comparison below demands exactly one hook call with this
    // row's pair.
    std::vector<Call> hooked;
    // The lambda writes to hooked by reference. The replacement is declared after the vector and
    // is therefore destroyed first, while the vector still exists.
    auto hook = privacycontextdefaultsinternal::OnProductIDChange().ScopedReplace(
        [&](int32_t got, PrivacyContextDefaultConfig::Source gotSrc) { hooked.emplace_back(got, gotSrc); });
    // A value that no row uses. Without it, the row with 0 could pass on an identifier left at 0
    // even if the setter stored nothing.
    dma52::SetProductIDForQuillet(-1);
    // Identifier 7 and the DYNAMIC tag differ from every row, so values that were not overwritten
    // would be noticed.
    auto cfg = FromText<PrivacyContextDefaultConfig>("origin_product_id: 7 origin_product_id_source: DYNAMIC");
    setOriginProductID(id, src, cfg);
    // Matters for the row with 0, where the value alone would look the same as an unset field.
    EXPECT_TRUE(cfg.has_origin_product_id());
    EXPECT_EQ(cfg.origin_product_id(), id);
    EXPECT_EQ(cfg.origin_product_id_source(), src);
    EXPECT_EQ(hooked, (std::vector<Call>{{id, src}}));
    EXPECT_EQ(dma52::ProductIDForQuillet(), id) << "what the crash reporter's product callback writes";
  }
}

TEST_F(ConnectedSettersTest, SetOriginLogicalCloudLocation) {
  using privacy::data_governance::attributes::ProcessingDefaultsAnnotationsOverlay;
  // A valid earlier location, so the rows that fail can show that both the location and its tag
  // survive.
  constexpr const char* kEuropeByRole =
      "origin_logical_cloud_location: EUROPE_WEST1 origin_logical_location_source: ENV_ROLE_DEFAULT";
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> records;  // intended_data_locations of each record
    bool changed;
    const char* after;
    std::vector<std::string> warnings;
  };
  // The known location sits in the second record behind an empty one, which shows that the records
  // are joined. "us" with "eu" fails silently, while "mars" fails with a warning that names it.
  const Row rows[] = {
      {"no records", {}, false, kEuropeByRole, {}},
      {"two locations across two records", {{"us"}, {"eu"}}, false, kEuropeByRole, {}},
      {"one known location", {{}, {"us-central1"}}, true,
       "origin_logical_cloud_location: US_CENTRAL1 origin_logical_location_source: FLAG_OVERRIDE", {}},
      {"an unknown location", {{"mars"}}, false, kEuropeByRole,
       {"Failed to set origin logical cloud location in default config: invalid intended Cloud location: mars"}},
  };
  // A reference to one shared collector, so each row first empties it and then sees only its own
  // warnings.
  logging::CapturedMessages& warnings = logging::CaptureRecordsOf(logging::Severity::kWarning);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)warnings.Take();
    ResidencyRecords residency;
    // An empty inner list still adds a record, one without locations.
    for (const std::vector<std::string>& locations : row.records) {
      auto* record = residency.Add();
      for (const std::string& location : locations) record->add_intended_data_locations(location);
    }
    auto cfg = FromText<PrivacyContextDefaultConfig>(kEuropeByRole);
    EXPECT_EQ(setOriginLogicalCloudLocation(residency, kFlag, cfg), row.changed);
    ExpectText(cfg, row.after);
    // Rows with an empty list also require silence: finding no location must not be logged as an
    // error.
    EXPECT_EQ(warnings.Take(), row.warnings);
  }
  // Pins the number behind the name, which the rows above refer to by name only.
  EXPECT_EQ(static_cast<int>(data_residency::mapping::cloud::US_CENTRAL1), 132);
}

}  // namespace
}  // namespace privacycontextdefaults
