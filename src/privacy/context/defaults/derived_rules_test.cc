// Rules that derive attributes of the default configuration, each row a
// configuration as the sources would leave it.
#include "privacy/context/defaults/derived_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "core/scoped_env.h"
#include "pellar/common/data_protection_attributes.pb.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/defaults/field_setters.h"
#include "privacy/context/defaults/host_kind.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "privacy/rollouts/proto/rollout_signal.pb.h"
#include "privacy/rollouts/rolloutsignalmapping/rolloutsignalmapping.h"
#include "production/crash_analysis/reporter.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;
using text_testing::ExpectText;
using text_testing::FromText;

// Bits 20 and 21 of the request bitfield: byte 2, masks 0x10 and 0x20.
constexpr const char* kBit21On = R"(bitfield_set: "\000\000\040" bitfield_value: "\000\000\040" )";
// Bit 21 present but false: the set byte has 0x20, the value byte has not. bitOn reads this as
// off, so the limited-manual-access mark is still expected.
constexpr const char* kBit21Off = R"(bitfield_set: "\000\000\040" bitfield_value: "\000\000\000" )";
// Octal 020 is 0x10, the mask of bit 20: 20 = 2 * 8 + 4, so byte 2 and 1 << 4.
constexpr const char* kBit20On = R"(bitfield_set: "\000\000\020" bitfield_value: "\000\000\020" )";

class DerivedRulesTest : public testing::Test {
 protected:
  // Runs once for the suite, ahead of its tests: the component init first, then the launch-group
  // mappings, which the opt-out tests look up by group and mode.
  static void SetUpTestSuite() {
    InitPrivacyContextDefaults();
    rolloutsignalmapping::internal::DecodeBuiltinLaunchGroupMappings();
  }
  // Setting an origin product identifier also reaches state outside the configuration, so it is
  // put back to 0 after each test and does not carry over into the next.
  void TearDown() override { dma52::SetProductIDForQuillet(0); }
};

using Purposes = privacy::data_governance::attributes::ProcessingPurpose;
using LaunchGroup = privacy::rollouts::LaunchGroup;
constexpr auto kByRole = PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT;
constexpr auto kByFlag = PrivacyContextDefaultConfig::FLAG_OVERRIDE;

TEST_F(DerivedRulesTest, EffectiveProcessingPurposes) {
  // Rows in turn: purposes without a source give nothing; list order is kept, 12 before 5; a
  // non-empty approved list hides the plain TRUST_SAFETY, and its entry without a purpose reads as
  // 0; a source without purposes gives nothing.
  const std::pair<const char*, std::vector<int>> rows[] = {
      {"processing_purpose: [USER_SUPPORT, TRUST_SAFETY]", {}},
      {"source: ENV_ROLE_DEFAULT processing_purpose: [TRUST_SAFETY, USER_SUPPORT]", {12, 5}},
      {"source: ENV_ROLE_DEFAULT processing_purpose: [TRUST_SAFETY] "
       "approved_processing_purposes { processing_purpose: USER_SUPPORT } approved_processing_purposes {}",
       {5, 0}},
      {"source: ENV_ROLE_DEFAULT", {}},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    std::vector<int> got;
    for (auto purpose : processingPurposeMutable(FromText<PrivacyContextDefaultConfig>(text))) got.push_back(purpose);
    EXPECT_EQ(got, want);
  }
}

TEST_F(DerivedRulesTest, MapPPv1ToPPv2) {
  // One list that triggers all three results: USER_SUPPORT gives the semantic purpose, the other
  // two the marks. A row can then block one result and show that the others still come.
  const std::string lmaVcp =
      "processing_purpose: [USER_SUPPORT, LIMITED_MANUAL_ACCESS, CLOUD_PROCESSING_INFRASTRUCTURE] ";
  const std::string mapped = "mapped_semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT ";
  struct Row {
    const char* name;
    std::string before;
    // What the rule adds to the before text. The expected text is the two joined, so a row also
    // fails when the rule changes or drops an input field.
    std::string added;
  };
  const Row rows[] = {
      {"all three", lmaVcp, mapped + "mapped_lma: true mapped_vcp_infra: true"},
      {"an own semantic purpose", lmaVcp + "semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY",
       "mapped_lma: true mapped_vcp_infra: true"},
      {"bit 21 on", lmaVcp + kBit21On, mapped + "mapped_vcp_infra: true"},
      {"bit 21 set but false", lmaVcp + kBit21Off, mapped + "mapped_lma: true mapped_vcp_infra: true"},
      {"bit 20 on", lmaVcp + kBit20On, mapped + "mapped_lma: true"},
      {"the approved list first",
       "processing_purpose: [TRUST_SAFETY] approved_processing_purposes { processing_purpose: USER_SUPPORT }", mapped},
      {"no purposes", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cfg = FromText<PrivacyContextDefaultConfig>(row.before);
    mapPPv1ToPPv2(cfg);
    ExpectText(cfg, row.before + " " + row.added);
  }
  // flag::Set yields a true value on failure, hence ASSERT_FALSE. With the flag off the rule
  // returns before reading the purposes, so the configuration stays as it was.
  ASSERT_FALSE(flag::Set("map_processing_purpose_to_semantic_purpose", "false"));
  auto cfg = FromText<PrivacyContextDefaultConfig>(lmaVcp);
  mapPPv1ToPPv2(cfg);
  ExpectText(cfg, lmaVcp);
  // The flag is process-wide; left off, it would make later tests that expect mapped values fail,
  // such as the mapped_lma check in LimitedManualAccessOfAReplacedRoleProduct.
  ASSERT_FALSE(flag::Set("map_processing_purpose_to_semantic_purpose", "true"));
}

TEST_F(DerivedRulesTest, RemoveLimitedManualAccess) {
  // Mapped values are present beforehand so that the rows show them being cleared, even where
  // other purposes remain.
  constexpr const char* kMapped = " mapped_lma: true mapped_vcp_infra: true mapped_semantic_purpose: 1";
  // The first row loses its last purpose and with it the source tag; the second keeps two purposes
  // in order and the tag; the third filters the approved list, where the remaining entry keeps its
  // approval and the source field is not touched.
  const std::pair<std::string, std::string> rows[] = {
      {std::string("processing_purpose: [LIMITED_MANUAL_ACCESS] processing_purpose_source: ENV_ROLE_DEFAULT") +
           kMapped,
       ""},
      {std::string("processing_purpose: [USER_SUPPORT, LIMITED_MANUAL_ACCESS, TRUST_SAFETY] "
                   "processing_purpose_source: ENV_ROLE_DEFAULT") +
           kMapped,
       "processing_purpose: [USER_SUPPORT, TRUST_SAFETY] processing_purpose_source: ENV_ROLE_DEFAULT"},
      {"approved_processing_purposes { processing_purpose: LIMITED_MANUAL_ACCESS } "
       "approved_processing_purposes { processing_purpose: USER_SUPPORT approval { document { jorvel { id: 1 } } } } "
       "processing_purpose_source: ENV_ROLE_DEFAULT source: ENV_ROLE_DEFAULT",
       "approved_processing_purposes { processing_purpose: USER_SUPPORT approval { document { jorvel { id: 1 } } } } "
       "processing_purpose_source: ENV_ROLE_DEFAULT source: ENV_ROLE_DEFAULT"},
  };
  for (const auto& [before, after] : rows) {
    SCOPED_TRACE(before);
    auto cfg = FromText<PrivacyContextDefaultConfig>(before);
    removeLimitedManualAccess(cfg);
    ExpectText(cfg, after);
  }
}

TEST_F(DerivedRulesTest, CorpToolDefault) {
  constexpr const char* kCorpProduct = "origin_product_id: 101794855 origin_product_id_source: INTRINSIC ";
  struct Row {
    const char* name;
    const char* host;
    // An empty value does not count as a test run: the row with an empty string still gets the
    // default, the one with /tmp/t does not.
    const char* testTmpdir;
    const char* before;
    bool applied;
    std::string after;
  };
  // Approved purposes get the new purpose appended to the approved list, while the existing
  // purpose tag and source stay FLAG_OVERRIDE. The row with origin_product_id 0 shows that a
  // present zero blocks the default.
  const Row rows[] = {
      {"no sources", "desk1.corp.velmor.com", nullptr, "", true,
       std::string(kCorpProduct) + "processing_purpose: [LIMITED_MANUAL_ACCESS] source: INTRINSIC"},
      {"approved purposes", "desk1.corp.velmor.com", "",
       "approved_processing_purposes { processing_purpose: USER_SUPPORT } processing_purpose_source: FLAG_OVERRIDE "
       "source: FLAG_OVERRIDE",
       true,
       std::string(kCorpProduct) +
           "approved_processing_purposes { processing_purpose: USER_SUPPORT } "
           "approved_processing_purposes { processing_purpose: LIMITED_MANUAL_ACCESS } "
           "processing_purpose_source: FLAG_OVERRIDE source: FLAG_OVERRIDE"},
      {"a product identifier already", "desk1.corp.velmor.com", nullptr, "origin_product_id: 0", false,
       "origin_product_id: 0"},
      {"inside a test run", "desk1.corp.velmor.com", "/tmp/t", "", false, ""},
      {"not corporate", "abc12.prod.velmor.com", nullptr, "", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The lambda holds its own copy of the name. Host and environment replacements are scoped to
    // the loop body, so a row does not inherit the previous row's machine.
    const std::string name = row.host;
    auto host = hostnameSource().ScopedReplace([name] { return core::Result<std::string>(name); });
    core::ScopedEnv env("TEST_TMPDIR", row.testTmpdir);
    auto cfg = FromText<PrivacyContextDefaultConfig>(row.before);
    EXPECT_EQ(maybeSetCorpToolDefault(cfg), row.applied);
    ExpectText(cfg, row.after);
    // Entry 1 is the one the rule appended; it must not claim an approval. The size check guards
    // the index for rows with fewer entries.
    EXPECT_FALSE(cfg.approved_processing_purposes_size() > 1 && cfg.approved_processing_purposes(1).has_approval());
  }
}

// The role gives 99803183 with limited manual access alone; what later
// sources do decides whether the purpose goes.
TEST_F(DerivedRulesTest, LimitedManualAccessOfAReplacedRoleProduct) {
  const auto role = FromText<pellar::DataProtectionAttributes>(
      "default_product_id: 99803183 processing_purpose: [LIMITED_MANUAL_ACCESS]");
  // Builds the state after the role source has run: identifier, purpose and source tagged
  // ENV_ROLE_DEFAULT. The setters write value and tag together, whereas rows that need the two to
  // disagree write the fields directly.
  const auto fromRole = [] {
    PrivacyContextDefaultConfig cfg;
    setOriginProductID(kLimitedManualAccessRoleProductID, kByRole, cfg);
    const int lma[] = {Purposes::LIMITED_MANUAL_ACCESS};
    EXPECT_TRUE(setProcessingPurpose(lma, kByRole, cfg));
    cfg.set_source(kByRole);
    return cfg;
  };
  struct Row {
    const char* name;
    std::function<void(PrivacyContextDefaultConfig&)> later;  // the later sources
    const char* role;                                          // empty: the role above
    bool remove;
  };
  const Row rows[] = {
      {"the flag replaces the product",
       [](PrivacyContextDefaultConfig& cfg) {
         // The setter replaces value and tag, so the identifier is no longer the role's while the
         // purpose still is: the case for removal.
         setOriginProductID(67108865, kByFlag, cfg);
         cfg.set_source(kByFlag);
       },
       "", true},
      {"the flag also sets purposes",
       [](PrivacyContextDefaultConfig& cfg) {
         setOriginProductID(67108865, kByFlag, cfg);
         const int lma[] = {Purposes::LIMITED_MANUAL_ACCESS};
         // Same purpose, new tag: it now stems from the flag and has to stay although the list
         // looks unchanged.
         setProcessingPurpose(lma, kByFlag, cfg);
         cfg.set_source(kByFlag);
       },
       "", false},
      {"nothing replaces the product", [](PrivacyContextDefaultConfig&) {}, "", false},
      // Each condition alone keeps the purpose.
      {"the role's product again, from another source",
       [](PrivacyContextDefaultConfig& cfg) {
         // Changes the tag alone; the value is still 99803183, so the identifier test of the rule
         // fails.
         cfg.set_origin_product_id_source(kByFlag);
         cfg.set_source(kByFlag);
       },
       "", false},
      {"another product still tagged as the role's",
       [](PrivacyContextDefaultConfig& cfg) {
         // Bypasses the setter so the tag stays ENV_ROLE_DEFAULT beside a new value, which the
         // rule treats as not replaced.
         cfg.set_origin_product_id(67108865);
         cfg.set_source(kByFlag);
       },
       "", false},
      {"another purpose besides",
       [](PrivacyContextDefaultConfig& cfg) {
         setOriginProductID(67108865, kByFlag, cfg);
         // Two effective purposes now, still tagged as the role's; the rule asks for exactly one.
         cfg.add_processing_purpose(Purposes::USER_SUPPORT);
         cfg.set_source(kByFlag);
       },
       "", false},
      {"another role product",
       [](PrivacyContextDefaultConfig& cfg) {
         setOriginProductID(67108865, kByFlag, cfg);
         cfg.set_source(kByFlag);
       },
       "default_product_id: 5", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivacyContextDefaultConfig cfg = fromRole();
    row.later(cfg);
    // Mapping runs ahead of the removal, so mapped_lma is really there to be cleared; the final
    // text, without any mapped field, checks that.
    mapPPv1ToPPv2(cfg);
    EXPECT_TRUE(cfg.mapped_lma());
    const auto rowRole = *row.role == '\0' ? role : FromText<pellar::DataProtectionAttributes>(row.role);
    ASSERT_EQ(shouldRemoveLimitedManualAccess(rowRole, cfg), row.remove);
    if (!row.remove) continue;
    removeLimitedManualAccess(cfg);
    ExpectText(cfg, "source: FLAG_OVERRIDE origin_product_id: 67108865 origin_product_id_source: FLAG_OVERRIDE");
  }
}

TEST_F(DerivedRulesTest, LaunchGroupOptOut) {
  const auto consentRole =
      FromText<pellar::DataProtectionAttributes>("conditional_opt_out_of_launch_group: [OPT_IN_PURPOSE_CONSENT_WAVE1]");
  constexpr const char* kPersonalization =
      "source: ENV_ROLE_DEFAULT processing_purpose: [PRODUCT_PERSONALIZATION] "
      "processing_purpose_source: ENV_ROLE_DEFAULT ";
  struct Row {
    const char* name;
    std::string before;
    const pellar::DataProtectionAttributes& role;
    bool applied;
    std::string after;
    std::vector<std::string> infos;
  };
  const pellar::DataProtectionAttributes noGroup;
  // In the first row 3, 5, 3 gets 11 appended and the second 3 dropped, and the tag moves from
  // ENV_ROLE_DEFAULT to INTRINSIC. Modes 10 and 9 belong to the group as opt-out and opt-in, so
  // either keeps the list as it is. The last row has the purpose but no source, hence no effective
  // purpose.
  const Row rows[] = {
      {"appended, with repeats of the whole list removed",
       std::string(kPersonalization) + "request_policy_rollout_enforcement_mode: [3, 5, 3] "
                                       "request_policy_rollout_enforcement_mode_source: ENV_ROLE_DEFAULT",
       consentRole, true,
       std::string(kPersonalization) + "request_policy_rollout_enforcement_mode: [3, 5, 11] "
                                       "request_policy_rollout_enforcement_mode_source: INTRINSIC",
       {"Setting OPT_IN_PURPOSE_CONSENT_OPT_OUT_FILTERING mode due to launch group OPT_IN_PURPOSE_CONSENT_WAVE1 in "
        "default config."}},
      {"an opt-out mode already there", std::string(kPersonalization) + "request_policy_rollout_enforcement_mode: [10]",
       consentRole, false, std::string(kPersonalization) + "request_policy_rollout_enforcement_mode: [10]", {}},
      {"an opt-in mode already there", std::string(kPersonalization) + "request_policy_rollout_enforcement_mode: [9]",
       consentRole, false, std::string(kPersonalization) + "request_policy_rollout_enforcement_mode: [9]", {}},
      {"the group not listed by the role", kPersonalization, noGroup, false, kPersonalization, {}},
      {"the purpose missing", "source: ENV_ROLE_DEFAULT processing_purpose: [USER_SUPPORT]", consentRole, false,
       "source: ENV_ROLE_DEFAULT processing_purpose: [USER_SUPPORT]", {}},
      {"purposes without a source", "processing_purpose: [PRODUCT_PERSONALIZATION]", consentRole, false,
       "processing_purpose: [PRODUCT_PERSONALIZATION]", {}},
  };
  // The same capture serves the whole loop, so it is emptied at the start of each row; otherwise
  // records from earlier rows would count. Rows that are not applied expect no record.
  logging::CapturedMessages& infos = logging::CaptureRecordsOf(logging::Severity::kInfo);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)infos.Take();
    auto cfg = FromText<PrivacyContextDefaultConfig>(row.before);
    EXPECT_EQ(potentiallySetLaunchGroupOptout(Purposes::PRODUCT_PERSONALIZATION,
                                              LaunchGroup::OPT_IN_PURPOSE_CONSENT_WAVE1, row.role, cfg),
              row.applied);
    ExpectText(cfg, row.after);
    EXPECT_EQ(infos.Take(), row.infos);
  }
}

// The infrastructure wave maps all three opt-in modes: each alone keeps the
// opt-out away; a mode of another kind does not. A group without mappings
// never opts out.
TEST_F(DerivedRulesTest, LaunchGroupOptOutOfEachOptInMode) {
  constexpr const char* kInfrastructure =
      "source: ENV_ROLE_DEFAULT processing_purpose: [PROVISION_OF_SERVICE_INFRASTRUCTURE] ";
  // Lists both groups, so a row that is not applied cannot be explained by the role's list;
  // LAUNCH_GROUP_UNSPECIFIED stops at the empty mode lookup instead.
  const auto role = FromText<pellar::DataProtectionAttributes>(
      "conditional_opt_out_of_launch_group: [POSI_WAVE1, LAUNCH_GROUP_UNSPECIFIED]");
  const struct {
    const char* name;
    LaunchGroup::Enum group;
    const char* modes;  // request_policy_rollout_enforcement_mode before
    const char* after;  // the modes after; nullptr: unchanged, not applied
  } rows[] = {
      {"discovery opt-in", LaunchGroup::POSI_WAVE1, "[POSI_ENFORCEMENT_WAVE1_DISCOVERY_OPT_IN]", nullptr},
      {"early enforcement", LaunchGroup::POSI_WAVE1, "[POSI_ENFORCEMENT_WAVE1_EARLY_ENFORCEMENT]", nullptr},
      {"hard enforcement", LaunchGroup::POSI_WAVE1, "[POSI_ENFORCEMENT_WAVE1_OPT_IN]", nullptr},
      {"weak opt-out filtering is none of them", LaunchGroup::POSI_WAVE1,
       "[POSI_ENFORCEMENT_WEAK_OPT_OUT_FILTERING]",
       "[POSI_ENFORCEMENT_WEAK_OPT_OUT_FILTERING, POSI_ENFORCEMENT_OPT_OUT_FILTERING]"},
      {"a group without mappings", LaunchGroup::LAUNCH_GROUP_UNSPECIFIED, "[]", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = std::string(kInfrastructure) + "request_policy_rollout_enforcement_mode: " + row.modes;
    auto cfg = FromText<PrivacyContextDefaultConfig>(before);
    EXPECT_EQ(potentiallySetLaunchGroupOptout(Purposes::PROVISION_OF_SERVICE_INFRASTRUCTURE, row.group, role, cfg),
              row.after != nullptr);
    // The before text has no mode tag, so INTRINSIC in the expected text comes from the rule. The
    // weak filtering mode stays first and the group's own is appended behind it.
    ExpectText(cfg, row.after == nullptr
                        ? before
                        : std::string(kInfrastructure) + "request_policy_rollout_enforcement_mode: " + row.after +
                              " request_policy_rollout_enforcement_mode_source: INTRINSIC");
  }
}

}  // namespace
}  // namespace privacycontextdefaults
