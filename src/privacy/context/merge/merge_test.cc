// The compliance, in-process and dark-launch merges, and the switch of the
// dark-launch merge.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "privacy/context/merge/compliancepolicymerge.h"
#include "privacy/context/merge/darklaunchevaluationmerge.h"
#include "privacy/context/merge/pcinternalmerge.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/compliance_policy_context.pb.h"
#include "privacy/context/proto/privacy_context_internal.pb.h"

namespace privacy::context {
namespace {

using text_testing::ExpectText;
using text_testing::FromText;

// Sets the dark-launch switch for one test and puts the default back.
class ScopedPropagation {
 public:
  // The switch is looked up by name and shared by the whole process, so a test holds this object
  // for as long as it needs the setting. Init comes first, and the set after it must succeed.
  // Several tests build this object, so Init has to tolerate repeated calls in one process.
  explicit ScopedPropagation(bool on) {
    darklaunchevaluationmerge::InitDarkLaunchEvaluationMerge();
    EXPECT_TRUE(flag::Set("prequest_enable_darklaunch_evaluation_propagation", on ? "true" : "false").ok());
  }
  // Writes true, not the value found at construction, so scopes cannot be nested around an off
  // setting. The literal has to match the flag's declared default, which the last test checks.
  ~ScopedPropagation() { (void)flag::Set("prequest_enable_darklaunch_evaluation_propagation", "true"); }
};

// Incoming entries are matched to held ones by aldune_id and new ones are appended. At most the
// last incoming authenticated entry keeps the flag: with 1 held and 2 and 3 incoming, all
// authenticated, only 3 has it afterwards. A present false or an actor key of 0 clears the held
// field, while a status of 0 is stored as a value. Attribution is replaced whole, so the held
// visibility scope disappears with it. An entry without an id counts as account 0, and with
// duplicate held ids only the first entry is updated.
TEST(CompliancePolicyMergeTest, Table) {
  const struct {
    const char* name;
    const char* in;  // "-" for absent
    const char* cur;
    const char* want;
  } kRows[] = {
      {"in absent copies held", "-", "aldune_mappings { aldune_id: 1 is_authenticated_user: true }",
       "aldune_mappings { aldune_id: 1 is_authenticated_user: true }"},
      {"only the last incoming authenticated stays, held loses the flag",
       "aldune_mappings { aldune_id: 2 is_authenticated_user: true } "
       "aldune_mappings { aldune_id: 3 is_authenticated_user: true }",
       "aldune_mappings { aldune_id: 1 is_authenticated_user: true }",
       "aldune_mappings { aldune_id: 1 } aldune_mappings { aldune_id: 2 } "
       "aldune_mappings { aldune_id: 3 is_authenticated_user: true }"},
      {"present false clears", "aldune_mappings { aldune_id: 1 is_authenticated_user: false }",
       "aldune_mappings { aldune_id: 1 is_authenticated_user: true sorvin_service_status: 4 }",
       "aldune_mappings { aldune_id: 1 sorvin_service_status: 4 }"},
      {"actor key 0 clears, status taken whatever its value",
       "aldune_mappings { aldune_id: 1 actor_context_key: 0 sorvin_service_status: 0 }",
       "aldune_mappings { aldune_id: 1 actor_context_key: 9 sorvin_service_status: 4 }",
       "aldune_mappings { aldune_id: 1 sorvin_service_status: 0 }"},
      {"attribution type 0 removes the held one",
       "aldune_mappings { aldune_id: 1 attribution_info { attribution_type: ATTRIBUTION_TYPE_UNSPECIFIED } }",
       "aldune_mappings { aldune_id: 1 attribution_info { attribution_type: ATTRIBUTION_TYPE_HUMAN } }",
       "aldune_mappings { aldune_id: 1 }"},
      {"attribution without a type removes the held one",
       "aldune_mappings { aldune_id: 1 attribution_info { source_attribution_display_preference: "
       "ATTRIBUTION_DISPLAY_PREFERENCE_ENABLED } }",
       "aldune_mappings { aldune_id: 1 attribution_info { attribution_type: ATTRIBUTION_TYPE_HUMAN } }",
       "aldune_mappings { aldune_id: 1 }"},
      {"attribution replaced by a copy",
       "aldune_mappings { aldune_id: 1 attribution_info { attribution_type: ATTRIBUTION_TYPE_AGENT } }",
       "aldune_mappings { aldune_id: 1 attribution_info { attribution_type: ATTRIBUTION_TYPE_HUMAN "
       "attribution_visibility_scope_type: ATTRIBUTION_VISIBILITY_SCOPE_HIDDEN } }",
       "aldune_mappings { aldune_id: 1 attribution_info { attribution_type: ATTRIBUTION_TYPE_AGENT } }"},
      {"new account appended with its id", "aldune_mappings { sorvin_service_status: 2 }",
       "aldune_mappings { aldune_id: 5 }", "aldune_mappings { aldune_id: 5 } aldune_mappings { aldune_id: 0 "
       "sorvin_service_status: 2 }"},
      {"held absent", "aldune_mappings { aldune_id: 5 actor_context_key: 3 }", "-",
       "aldune_mappings { aldune_id: 5 actor_context_key: 3 }"},
      {"no incoming authentication keeps the held one, the entry without the fact left as it is",
       "aldune_mappings { aldune_id: 2 sorvin_service_status: 1 } aldune_mappings { aldune_id: 1 }",
       "aldune_mappings { aldune_id: 1 is_authenticated_user: true actor_context_key: 6 }",
       "aldune_mappings { aldune_id: 1 is_authenticated_user: true actor_context_key: 6 } "
       "aldune_mappings { aldune_id: 2 sorvin_service_status: 1 }"},
      {"the first held entry of an account takes the facts",
       "aldune_mappings { aldune_id: 4 actor_context_key: 8 }",
       "aldune_mappings { aldune_id: 4 } aldune_mappings { aldune_id: 4 actor_context_key: 2 }",
       "aldune_mappings { aldune_id: 4 actor_context_key: 8 } aldune_mappings { aldune_id: 4 actor_context_key: 2 }"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const bool has_in = std::string(row.in) != "-";
    const bool has_cur = std::string(row.cur) != "-";
    const auto in = has_in ? FromText<CompliancePolicyContext>(row.in) : CompliancePolicyContext();
    const auto cur = has_cur ? FromText<CompliancePolicyContext>(row.cur) : CompliancePolicyContext();
    // The bytes are taken before the merge, so they expose a change made by the merge itself as
    // well as one made through the result.
    const std::string in_bytes = in.SerializeAsString();
    const std::string cur_bytes = cur.SerializeAsString();
    CompliancePolicyContext got =
        compliancepolicymerge::MergeCompliancePolicyContext(has_in ? &in : nullptr, has_cur ? &cur : nullptr);
    ExpectText(got, row.want);
    got.add_aldune_mappings()->set_aldune_id(77);
    // Appending an entry tests the list, and this loop tests the nested messages: an
    // attribution_info still shared with an input would change that input's bytes.
    for (auto& m : *got.mutable_aldune_mappings()) m.mutable_attribution_info()->set_attribution_type(
        CompliancePolicyContext::AttributionInfoPolicyContext::ATTRIBUTION_TYPE_HUMAN_IN_THE_LOOP);
    EXPECT_EQ(in.SerializeAsString(), in_bytes);
    EXPECT_EQ(cur.SerializeAsString(), cur_bytes);
  }
  // Two null inputs still give a record here, one that encodes to no bytes, whereas the in-process
  // merge below returns no value for the same case.
  EXPECT_EQ(compliancepolicymerge::MergeCompliancePolicyContext(nullptr, nullptr).ByteSizeLong(), 0u);
}

// The switch is on because the last rows expect evaluations to be merged. An absent result and an
// empty one differ: two absent sides give no value, but a dedup key of 0 that clears the only held
// field leaves a present, empty record. Markers are united and sorted, while the dedup key and
// testing intent are replaced, so an incoming false overrides a held true. An evaluation that ends
// up empty is dropped from the result, as when a remove marker takes away its only purpose.
TEST(PrivacyContextInternalMergeTest, Table) {
  ScopedPropagation on(true);
  const struct {
    const char* name;
    const char* in;  // "-" for absent
    const char* cur;
    const char* want;  // "-" for absent
  } kRows[] = {
      {"both absent", "-", "-", "-"},
      {"in absent copies held", "-", "jls_flow_id: 4", "jls_flow_id: 4"},
      {"held absent starts empty", "jls_flow_id: 4", "-", "jls_flow_id: 4"},
      {"markers united and sorted", "in_process_metadata: 3 in_process_metadata: 1",
       "in_process_metadata: 1 in_process_metadata: 2",
       "in_process_metadata: 1 in_process_metadata: 2 in_process_metadata: 3"},
      {"flow id 0 removes the held", "jls_flow_id: 0", "jls_flow_id: 9 jls_external_dedup_key: 2",
       "jls_external_dedup_key: 2"},
      {"dedup key replaced, 0 clears", "jls_external_dedup_key: 5", "jls_external_dedup_key: 2",
       "jls_external_dedup_key: 5"},
      {"dedup key 0", "jls_external_dedup_key: 0", "jls_external_dedup_key: 2", ""},
      {"testing intent replaced", "testing_intent_metadata { testing_intent: false }",
       "testing_intent_metadata { testing_intent: true }", "testing_intent_metadata { testing_intent: false }"},
      {"merged empty evaluation removed", "dark_launch_evaluation { }", "jls_flow_id: 1", "jls_flow_id: 1"},
      {"remove marker empties the held evaluation",
       "dark_launch_evaluation { remove_semantic_purpose { } }",
       "dark_launch_evaluation { semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY }", ""},
      {"evaluation merged", "dark_launch_evaluation { limited_manual_access: true }",
       "dark_launch_evaluation { evaluation_ids: 2 }",
       "dark_launch_evaluation { evaluation_ids: 2 limited_manual_access: true }"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const bool has_in = std::string(row.in) != "-";
    const bool has_cur = std::string(row.cur) != "-";
    const auto in = has_in ? FromText<PrivacyContextInternal>(row.in) : PrivacyContextInternal();
    const auto cur = has_cur ? FromText<PrivacyContextInternal>(row.cur) : PrivacyContextInternal();
    const std::string cur_bytes = cur.SerializeAsString();
    std::optional<PrivacyContextInternal> got =
        pcinternalmerge::MergePrivacyContextInternal(has_in ? &in : nullptr, has_cur ? &cur : nullptr);
    if (std::string(row.want) == "-") {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // Stops the test here, since the lines below dereference the optional and that is undefined
    // when it is empty.
    ASSERT_TRUE(got.has_value());
    ExpectText(*got, row.want);
    // A write to the marker list and one inside the nested evaluation, so that sharing with the
    // held record at either level shows up in its bytes.
    got->add_in_process_metadata(IN_PROCESS_METADATA_CSD_CUOT_MODIFIED);
    got->mutable_dark_launch_evaluation()->add_evaluation_ids(50);
    EXPECT_EQ(cur.SerializeAsString(), cur_bytes);
  }
}

// Each slot can carry a value, a clear marker, a remove marker or nothing. A value or clear marker
// replaces what is held, and the clear marker itself stays in the result. A remove marker empties
// the slot and is not kept. Nothing incoming leaves the slot alone, even if it holds a remove
// marker. A product id of 0 is an ordinary value and replaces 7, unlike the flow id above, where 0
// removes.
TEST(DarkLaunchEvaluationMergeTest, SlotsReplaceClearRemoveOrStay) {
  ScopedPropagation on(true);
  const struct {
    const char* name;
    const char* src;
    const char* dest;
    const char* want;
  } kRows[] = {
      {"remove empties", "remove_semantic_purpose { }", "semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY", ""},
      {"value replaces", "semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY", "clear_semantic_purpose { }",
       "semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY"},
      {"clear replaces with the marker", "clear_processing_purpose { }",
       "processing_purpose { processing_purpose: PROVISION_OF_SERVICE }", "clear_processing_purpose { }"},
      {"list replaces", "processing_purpose { processing_purpose: PROVISION_OF_SERVICE_INFRASTRUCTURE }",
       "processing_purpose { processing_purpose: PROVISION_OF_SERVICE }",
       "processing_purpose { processing_purpose: PROVISION_OF_SERVICE_INFRASTRUCTURE }"},
      {"nothing leaves it", "", "remove_processing_purpose { } dma52_cross_use_offered_together: false",
       "remove_processing_purpose { } dma52_cross_use_offered_together: false"},
      {"dma52 value, clear, remove", "dma52_cross_use_offered_together: true clear_limited_manual_access { } "
       "remove_cloud_processing_infrastructure { }",
       "remove_dma52_cross_use_offered_together { } limited_manual_access: true cloud_processing_infrastructure: true",
       "dma52_cross_use_offered_together: true clear_limited_manual_access { }"},
      {"cloud clear", "clear_cloud_processing_infrastructure { }", "cloud_processing_infrastructure: false",
       "clear_cloud_processing_infrastructure { }"},
      {"limited manual access remove", "remove_limited_manual_access { }", "clear_limited_manual_access { }", ""},
      {"product value replaces", "origin_associated_product_id: 0", "origin_associated_product_id: 7",
       "origin_associated_product_id: 0"},
      {"product remove empties", "remove_origin_associated_product_id { }", "origin_associated_product_id: 7", ""},
      {"unnamed purpose number carried", "semantic_purpose: 99", "", "semantic_purpose: 99"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto src = FromText<DarkLaunchEvaluation>(row.src);
    auto dest = FromText<DarkLaunchEvaluation>(row.dest);
    darklaunchevaluationmerge::Merge(src, dest);
    ExpectText(dest, row.want);
  }
}

TEST(DarkLaunchEvaluationMergeTest, EvaluationIdentifiersAndInvalidIndex) {
  logging::InitLog();
  ScopedPropagation on(true);
  // Registered by reference below and not unregistered in this test, so the object is left on the
  // heap to outlive the function; a local variable would leave the logger with a dangling sink.
  auto* records = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view message) {
        // Keeps only the records about skipped indexes, so unrelated log output cannot upset the
        // exact comparison at the end.
        return meta.severity == logging::Severity::kInfo && message.starts_with("skipping invalid");
      });
  logging::RegisterTextSink(*records);

  auto dest = FromText<DarkLaunchEvaluation>("evaluation_ids: 3");
  // Applied indexes point into the evaluation_ids of their own record, so they must be translated
  // when the lists are united. Incoming index 0 means id 7; in the united list 3, 7 that id sits
  // at 1, and 1 is the index expected.
  darklaunchevaluationmerge::Merge(FromText<DarkLaunchEvaluation>("evaluation_ids: 7 evaluation_ids: 3 "
                                                                  "applied_evaluation_idxs: 0"),
                                   dest);
  ExpectText(dest, "evaluation_ids: 3 evaluation_ids: 7 applied_evaluation_idxs: 1");
  EXPECT_TRUE(records->Take().empty());

  auto dest2 = FromText<DarkLaunchEvaluation>("evaluation_ids: 1 applied_evaluation_idxs: 0");
  // The source has three ids, so index 5 is out of range and is skipped without stopping the
  // merge. Index 2 means id 6, which lands at position 3 of 1, 4, 5, 6. The held index 0 still
  // points at id 1, giving 0 and 3.
  darklaunchevaluationmerge::Merge(FromText<DarkLaunchEvaluation>("evaluation_ids: 4 evaluation_ids: 5 "
                                                                  "evaluation_ids: 6 applied_evaluation_idxs: 5 "
                                                                  "applied_evaluation_idxs: 2"),
                                   dest2);
  ExpectText(dest2,
             "evaluation_ids: 1 evaluation_ids: 4 evaluation_ids: 5 evaluation_ids: 6 applied_evaluation_idxs: 0 "
             "applied_evaluation_idxs: 3");
  // Exactly one record is expected: the valid index 2 must not be logged, and the range in the
  // text is that of the source list, not of the united one.
  EXPECT_EQ(records->Take(), std::vector<std::string>{"skipping invalid applied_evaluation_idxs: 5 not in [0, 3)"});
}

TEST(DarkLaunchEvaluationMergeTest, SwitchOffChangesNothingAndFlagIsDeclared) {
  ScopedPropagation off(false);
  auto dest = FromText<DarkLaunchEvaluation>("evaluation_ids: 3 semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY");
  const std::string before = dest.SerializeAsString();
  // The source would both add an id and remove the held purpose, so the byte comparison fails if
  // either kind of change gets past the switch.
  darklaunchevaluationmerge::Merge(FromText<DarkLaunchEvaluation>("evaluation_ids: 9 remove_semantic_purpose { }"),
                                   dest);
  EXPECT_EQ(dest.SerializeAsString(), before);

  const flag::Flag* declared = flag::Lookup("prequest_enable_darklaunch_evaluation_propagation");
  // Must be fatal, because the pointer is dereferenced next.
  ASSERT_NE(declared, nullptr);
  // The current value is false at this point, so this shows that setting the flag leaves its
  // declared default alone.
  EXPECT_EQ(declared->def_value, "true");
  // The text is compared exactly, including the two spaces after "even if"; a change to the flag's
  // usage string has to be repeated here.
  EXPECT_EQ(declared->usage,
            "Enable merging of DarkLaunchEvaluation signals into the PrivacyContext. Existing DarkLaunchEvaluation "
            "signals from upstream will continue to be propagated even if  this flag is set to false.");
}

}  // namespace
}  // namespace privacy::context
