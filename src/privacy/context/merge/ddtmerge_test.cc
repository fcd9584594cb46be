// The data-governance part's merge, attribute by attribute, from tables of
// incoming and held records written in text form.
#include "privacy/context/merge/ddtmerge.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "privacy/context/proto/personal_intelligence_hints.pb.h"
#include "privacy/data_governance/attributes/proto/ddt.pb.h"

namespace ddtmerge {
namespace {

using privacy::data_governance::attributes::DDTContext;

// A failed parse is only recorded, because an ASSERT cannot be used in a function that returns a
// value. The table then runs on with whatever the parser left in the message, so a later mismatch
// in the same row may just follow from this failure.
DDTContext ddt(const std::string& text) {
  DDTContext out;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &out)) << text;
  return out;
}

// The dash stands for a null pointer, which differs from a record that is present with no field
// set. Only the inputs understand it: want goes straight to the parser, where a dash would fail.
struct Row {
  const char* name;
  const char* in;   // text form; "-" for an absent record
  const char* cur;  // text form; "-" for an absent record
  const char* want;
};

// Checks two things per row: the merged record equals the wanted one, and writing to it afterwards
// leaves both inputs as they were. The checks do not stop the loop, so one run reports each
// failing row.
void ExpectMerges(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool has_in = std::string(row.in) != "-";
    const bool has_cur = std::string(row.cur) != "-";
    // An absent side still gets an empty record so that the comparisons below need no special
    // case; the merge itself is given a null pointer for it.
    const DDTContext in = has_in ? ddt(row.in) : DDTContext();
    const DDTContext cur = has_cur ? ddt(row.cur) : DDTContext();
    // Copied before the merge, so the final comparison catches a merge that changes its inputs as
    // well as a result that shares storage with them.
    const DDTContext in_before = in;
    const DDTContext cur_before = cur;
    DDTContext got = MergeDDTContext(has_in ? &in : nullptr, has_cur ? &cur : nullptr);
    // Equals compares repeated fields in order and tells an unset field from one set to its
    // default. The rows rely on both: a union in the wrong order fails, and so does a result that
    // drops an empty custom_search.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, ddt(row.want)))
        << "got: " << got.ShortDebugString();
    // The result is independent of both inputs.
    got.set_confidentiality(privacy::data_governance::attributes::classification::CONFIDENTIALITY_NEED_TO_KNOW);
    // Writes two levels down, because a write to a top-level number would not reveal a shared
    // nested message. The mutable calls create the messages where the result has none.
    got.mutable_minors_data()->mutable_teens_category()->set_teens_data(
        privacy::data_governance::attributes::classification::Category::NO);
    got.mutable_personal_intelligence_hints()->set_personal_intelligence_hints_bitset(99);
    EXPECT_EQ(in.SerializeAsString(), in_before.SerializeAsString());
    EXPECT_EQ(cur.SerializeAsString(), cur_before.SerializeAsString());
  }
}

TEST(DDTMergeTest, AbsentSides) {
  ExpectMerges({
      {"both absent", "-", "-", ""},
      {"in absent", "-", "confidentiality: CONFIDENTIALITY_PUBLIC", "confidentiality: CONFIDENTIALITY_PUBLIC"},
      {"cur absent", "source: 3", "-", "source: 3"},
  });
}

// The ranking is undefined, public, confidential, need to know, and the later value wins whichever
// side holds it. A field missing on one side ranks as undefined; when both sides lack it, it stays
// unset and undefined is not written.
TEST(DDTMergeTest, ConfidentialityLaterWins) {
  ExpectMerges({
      {"confidential over public", "confidentiality: CONFIDENTIALITY_CONFIDENTIAL",
       "confidentiality: CONFIDENTIALITY_PUBLIC", "confidentiality: CONFIDENTIALITY_CONFIDENTIAL"},
      {"need to know kept", "confidentiality: CONFIDENTIALITY_PUBLIC", "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW",
       "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW"},
      {"in without the field, held present", "source: 1", "confidentiality: CONFIDENTIALITY_PUBLIC",
       "confidentiality: CONFIDENTIALITY_PUBLIC source: 1"},
      {"in without the field, held absent", "source: 1", "source: 1", "source: 1"},
      {"equal keeps the held", "confidentiality: CONFIDENTIALITY_PUBLIC", "confidentiality: CONFIDENTIALITY_PUBLIC",
       "confidentiality: CONFIDENTIALITY_PUBLIC"},
      {"held absent reads undefined", "confidentiality: CONFIDENTIALITY_PUBLIC", "source: 1",
       "confidentiality: CONFIDENTIALITY_PUBLIC source: 1"},
  });
}

// The earlier value wins in the order other, content, core content, security configuration,
// configuration, attribute, with undefined losing to attribute. Metadata loses to content in both
// directions, so the outcome cannot come from preferring one side.
TEST(DDTMergeTest, SemanticContextEarlierWinsAfterMetadata) {
  ExpectMerges({
      {"metadata against content", "semantic_context: CONTEXT_METADATA", "semantic_context: CONTEXT_CONTENT",
       "semantic_context: CONTEXT_CONTENT"},
      {"content against metadata", "semantic_context: CONTEXT_CONTENT", "semantic_context: CONTEXT_METADATA",
       "semantic_context: CONTEXT_CONTENT"},
      {"other against content", "semantic_context: CONTEXT_OTHER", "semantic_context: CONTEXT_CONTENT",
       "semantic_context: CONTEXT_OTHER"},
      {"security configuration against configuration", "semantic_context: CONTEXT_SECURITY_CONFIGURATION",
       "semantic_context: CONTEXT_CONFIGURATION", "semantic_context: CONTEXT_SECURITY_CONFIGURATION"},
      {"undefined in", "semantic_context: CONTEXT_UNDEFINED", "semantic_context: CONTEXT_ATTRIBUTE",
       "semantic_context: CONTEXT_ATTRIBUTE"},
      {"undefined held", "semantic_context: CONTEXT_ATTRIBUTE", "semantic_context: CONTEXT_UNDEFINED",
       "semantic_context: CONTEXT_ATTRIBUTE"},
  });
}

// Each neighbouring pair of every winner order: a swap of two neighbours
// changes some row. (The three types are closed: a number outside them never
// reaches the merge.)
TEST(DDTMergeTest, OrdersPairByPair) {
  // Acceptance numbers rank 5, 4, 3, 6, 2, 1, 0 from strongest to weakest. A plain numeric maximum
  // would pass the other acceptance rows but fail where 6 comes in and 3 is held: it would give 6
  // where 3 is wanted. The last row shows that an incoming UNDEFINED is still written when the
  // held record has no custom_search.
  ExpectMerges({
      {"confidential against need to know", "confidentiality: CONFIDENTIALITY_CONFIDENTIAL",
       "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW", "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW"},
      {"need to know against confidential", "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW",
       "confidentiality: CONFIDENTIALITY_CONFIDENTIAL", "confidentiality: CONFIDENTIALITY_NEED_TO_KNOW"},
      {"undefined against public", "confidentiality: CONFIDENTIALITY_UNDEFINED",
       "confidentiality: CONFIDENTIALITY_PUBLIC", "confidentiality: CONFIDENTIALITY_PUBLIC"},
      {"content against core content", "semantic_context: CONTEXT_CORE_CONTENT", "semantic_context: CONTEXT_CONTENT",
       "semantic_context: CONTEXT_CONTENT"},
      {"core content against security configuration", "semantic_context: CONTEXT_SECURITY_CONFIGURATION",
       "semantic_context: CONTEXT_CORE_CONTENT", "semantic_context: CONTEXT_CORE_CONTENT"},
      {"configuration against security configuration", "semantic_context: CONTEXT_CONFIGURATION",
       "semantic_context: CONTEXT_SECURITY_CONFIGURATION", "semantic_context: CONTEXT_SECURITY_CONFIGURATION"},
      {"attribute against configuration", "semantic_context: CONTEXT_ATTRIBUTE",
       "semantic_context: CONTEXT_CONFIGURATION", "semantic_context: CONTEXT_CONFIGURATION"},
      {"configuration against attribute", "semantic_context: CONTEXT_CONFIGURATION",
       "semantic_context: CONTEXT_ATTRIBUTE", "semantic_context: CONTEXT_CONFIGURATION"},
      {"acceptance 5 over 4", "custom_search { murrel_request_accept_status: 4 }",
       "custom_search { murrel_request_accept_status: 5 }", "custom_search { murrel_request_accept_status: 5 }"},
      {"acceptance 4 over 3", "custom_search { murrel_request_accept_status: 4 }",
       "custom_search { murrel_request_accept_status: 3 }", "custom_search { murrel_request_accept_status: 4 }"},
      {"acceptance 3 over 6", "custom_search { murrel_request_accept_status: 6 }",
       "custom_search { murrel_request_accept_status: 3 }", "custom_search { murrel_request_accept_status: 3 }"},
      {"acceptance 6 over 2", "custom_search { murrel_request_accept_status: 2 }",
       "custom_search { murrel_request_accept_status: 6 }", "custom_search { murrel_request_accept_status: 6 }"},
      {"acceptance 2 over 1", "custom_search { murrel_request_accept_status: 1 }",
       "custom_search { murrel_request_accept_status: 2 }", "custom_search { murrel_request_accept_status: 2 }"},
      {"acceptance 1 over 0", "custom_search { murrel_request_accept_status: 0 }",
       "custom_search { murrel_request_accept_status: 1 }", "custom_search { murrel_request_accept_status: 1 }"},
      {"health fitness both undefined", "custom_search { has_final_intent_health_fitness: UNDEFINED }", "source: 1",
       "source: 1 custom_search { has_final_intent_health_fitness: UNDEFINED }"},
  });
}

// Incoming 3, 1 and held 1, 2 give 1, 2, 3, with the shared 1 kept once. An empty incoming list is
// a separate case: the held 2, 1 keeps its order, so sorting unconditionally would break that row.
TEST(DDTMergeTest, SourcesAndTagsSortedUnion) {
  ExpectMerges({
      {"sources", "source: 3 source: 1", "source: 1 source: 2", "source: 1 source: 2 source: 3"},
      {"tags", "dataset_tags: 3 dataset_tags: 1", "dataset_tags: 1 dataset_tags: 2",
       "dataset_tags: 1 dataset_tags: 2 dataset_tags: 3"},
      {"empty in leaves held", "confidentiality: CONFIDENTIALITY_UNDEFINED", "source: 2 source: 1 dataset_tags: 4",
       "confidentiality: CONFIDENTIALITY_UNDEFINED source: 2 source: 1 dataset_tags: 4"},
  });
}

// The acceptance field can hold several values, but the merge leaves one, the strongest of both
// sides together: incoming 5 and 1 with nothing held become a single 5. For health fitness, YES
// wins from either side. Two empty custom_search messages give one that is present and still
// empty.
TEST(DDTMergeTest, AcceptanceByNumberAndHealthFitness) {
  ExpectMerges({
      {"2 against 3", "custom_search { murrel_request_accept_status: 2 }",
       "custom_search { murrel_request_accept_status: 3 }", "custom_search { murrel_request_accept_status: 3 }"},
      {"4 alone", "custom_search { murrel_request_accept_status: 4 }", "source: 1",
       "source: 1 custom_search { murrel_request_accept_status: 4 }"},
      {"both empty", "custom_search { }", "custom_search { }", "custom_search { }"},
      {"5 and 1 against none", "custom_search { murrel_request_accept_status: 5 murrel_request_accept_status: 1 }",
       "source: 1", "source: 1 custom_search { murrel_request_accept_status: 5 }"},
      {"0 against 6", "custom_search { murrel_request_accept_status: 0 }",
       "custom_search { murrel_request_accept_status: 6 }", "custom_search { murrel_request_accept_status: 6 }"},
      {"YES in", "custom_search { has_final_intent_health_fitness: YES }",
       "custom_search { has_final_intent_health_fitness: NO }", "custom_search { has_final_intent_health_fitness: YES }"},
      {"YES held", "custom_search { has_final_intent_health_fitness: NO }",
       "custom_search { has_final_intent_health_fitness: YES }", "custom_search { has_final_intent_health_fitness: YES }"},
      {"NO and absent", "custom_search { has_final_intent_health_fitness: NO }", "source: 1",
       "source: 1 custom_search { has_final_intent_health_fitness: NO }"},
  });
}

// Each field is decided by itself, so one category can mix both sides: in the field by field row,
// children_data takes the incoming YES while jastrels_data keeps the held YES. A category the held
// record lacks is copied whole, beside a held category that stays. The undeclared number 7 gives
// way to NO when held, and does not even replace UNDEFINED when it comes in.
TEST(DDTMergeTest, MinorsPerFieldYesBeatsNoBeatsUndefined) {
  ExpectMerges({
      {"held YES teens kept", "minors_data { teens_category { teens_data: NO } }",
       "minors_data { teens_category { teens_data: YES } }", "minors_data { teens_category { teens_data: YES } }"},
      {"incoming YES teens taken", "minors_data { teens_category { teens_data: YES } }",
       "minors_data { teens_category { teens_data: NO } }", "minors_data { teens_category { teens_data: YES } }"},
      {"held without minors takes in whole", "minors_data { children_category { children_data: NO } }", "source: 1",
       "source: 1 minors_data { children_category { children_data: NO } }"},
      {"children taken whole over a held message without one",
       "minors_data { children_category { children_data: NO jastrels_data: YES } }",
       "minors_data { teens_category { teens_data: YES } }",
       "minors_data { teens_category { teens_data: YES } children_category { children_data: NO jastrels_data: YES } }"},
      {"field by field",
       "minors_data { children_category { children_data: YES jastrels_data: NO dunvoles_data: UNDEFINED "
       "edu_children_data: NO } }",
       "minors_data { children_category { children_data: NO jastrels_data: YES dunvoles_data: NO "
       "edu_children_data: UNDEFINED } }",
       "minors_data { children_category { children_data: YES jastrels_data: YES dunvoles_data: NO "
       "edu_children_data: NO } }"},
      {"held undeclared value loses to NO", "minors_data { teens_category { teens_data: NO } }",
       "minors_data { teens_category { teens_data: 7 } }", "minors_data { teens_category { teens_data: NO } }"},
      {"incoming undeclared value never wins", "minors_data { children_category { children_data: 7 } }",
       "minors_data { children_category { children_data: UNDEFINED } }",
       "minors_data { children_category { children_data: UNDEFINED } }"},
  });
}

// Status rows are matched by user_index and come out in its order: for user 1 the incoming 1 and
// held 4 become 5, and user 0 moves to the front. A row needs both fields, so a status without an
// index is dropped, not read as user 0. Hint bitsets 5 and 3 give 7, which tells a bitwise OR from
// a sum of 8 or a maximum of 5.
TEST(DDTMergeTest, AccessControlAndHints) {
  ExpectMerges({
      {"rows united by user index",
       "deskora_access_control_context { user_index_service_status_mappings { user_index: 1 service_status: 1 } }",
       "deskora_access_control_context { user_index_service_status_mappings { user_index: 1 service_status: 4 } "
       "user_index_service_status_mappings { user_index: 0 service_status: 2 } }",
       "deskora_access_control_context { user_index_service_status_mappings { user_index: 0 service_status: 2 } "
       "user_index_service_status_mappings { user_index: 1 service_status: 5 } }"},
      {"rows missing a field ignored",
       "deskora_access_control_context { user_index_service_status_mappings { user_index: 3 } "
       "user_index_service_status_mappings { service_status: 8 } }",
       "deskora_access_control_context { user_index_service_status_mappings { user_index: 2 service_status: 1 } }",
       "deskora_access_control_context { user_index_service_status_mappings { user_index: 2 service_status: 1 } }"},
      {"both empty", "deskora_access_control_context { }", "deskora_access_control_context { }",
       "deskora_access_control_context { }"},
      {"hints OR", "personal_intelligence_hints { personal_intelligence_hints_bitset: 5 }",
       "personal_intelligence_hints { personal_intelligence_hints_bitset: 3 }",
       "personal_intelligence_hints { personal_intelligence_hints_bitset: 7 }"},
      {"hints, held absent", "personal_intelligence_hints { }", "source: 1",
       "source: 1 personal_intelligence_hints { personal_intelligence_hints_bitset: 0 }"},
  });
  // Called directly because merging two records without hints leaves the hints out, as the row
  // with a lone source of 3 shows, so the table cannot show what two null pointers give.
  const privacy::context::PersonalIntelligenceHints none = mergePersonalIntelligenceHints(nullptr, nullptr);
  EXPECT_TRUE(none.has_personal_intelligence_hints_bitset());
  EXPECT_EQ(none.personal_intelligence_hints_bitset(), 0u);
}

}  // namespace
}  // namespace ddtmerge
