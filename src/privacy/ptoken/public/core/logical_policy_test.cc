// The logical policies as the pool registers them: the file's options, the
// large-scale obligation option, the numbering and order of the values, and
// which values carry which option.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>

#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "net/proto2/option_numbers.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"
#include "privacy/ptoken/public/core/logical_policy_schema.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace ptoken {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

// The numbers of the values of `type` for which `has` holds.
template <typename Has>
std::set<int> NumbersWhere(const EnumDescriptor* type, Has has) {
  // The set sorts the numbers and drops repeats, so callers can compare against a plain list
  // whatever the declaration order. Two values sharing a number would show up as one.
  std::set<int> out;
  for (int i = 0; i < type->value_count(); ++i) {
    // Passes the whole value descriptor, so a predicate can look at the options as well as the
    // number or name.
    if (has(*type->value(i))) out.insert(type->value(i)->number());
  }
  return out;
}

TEST(LogicalPolicyTest, FileRegisteredWithItsOptionsAndExtension) {
  InitLogicalPolicySchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("privacy/ptoken/public/core/logical_policy.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_TRUE(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest");
  // The count is asserted before the indexed reads, because an index past the last import is not
  // valid.
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/descriptor.proto");
  EXPECT_EQ(file->dependency(1)->name(), "logs/proto/logs_annotations/logs_annotations.proto");
  EXPECT_EQ(file->dependency(2)->name(), "storage/datapol/annotations/proto/semantic_annotations.proto");
  // The policy enum is nested in the single message, so the file has no top-level enum. That
  // message declares no fields, as the last check of this test confirms, and only gives the enum
  // its scope.
  EXPECT_EQ(file->message_type_count(), 1);
  EXPECT_EQ(file->enum_type_count(), 0);

  const auto* obligation = pool->FindExtensionByName("ptoken.large_scale_obligation");
  ASSERT_NE(obligation, nullptr);
  // The number is checked against a literal and then against the shared constant, so that neither
  // the schema nor the constant can move unnoticed.
  EXPECT_EQ(obligation->number(), 502280208);
  EXPECT_EQ(obligation->number(), proto2::option_numbers::kLargeScaleObligation);
  EXPECT_EQ(obligation->containing_type()->full_name(), "google.protobuf.EnumValueOptions");
  EXPECT_EQ(obligation->type(), FieldDescriptor::TYPE_BOOL);
  // An optional bool keeps presence, so an option set to false differs from one that is absent.
  // The obligation test uses both HasExtension and GetExtension for that reason.
  EXPECT_EQ(obligation->label(), FieldDescriptor::LABEL_OPTIONAL);
  EXPECT_EQ(LogicalPolicy::descriptor()->field_count(), 0);
}

TEST(LogicalPolicyTest, EveryNumberOnceAndNamesSorted) {
  const auto* policies = LogicalPolicy::Enum_descriptor();
  // Together with the checks below this proves the numbering dense: 136 values with 136 distinct
  // numbers between 0 and 135 use each number exactly once. A new policy therefore takes 136, and
  // the counts and the upper bound here move with it.
  ASSERT_EQ(policies->value_count(), 136);
  std::set<int> numbers;
  // Duplicates vanish in the set, so a number used twice makes its size fall below the value
  // count.
  for (int i = 0; i < policies->value_count(); ++i) numbers.insert(policies->value(i)->number());
  EXPECT_EQ(numbers.size(), 136u);
  EXPECT_EQ(*numbers.begin(), 0);
  EXPECT_EQ(*numbers.rbegin(), 135);
  EXPECT_EQ(policies->value(0)->name(), "UNSPECIFIED");
  // Positions 0 and 1 are exempt from the name order. The second position holds number 32, so the
  // index of a value says nothing about its number.
  EXPECT_EQ(policies->value(1)->name(), "TESTONLY_LOGICAL_POLICY");
  EXPECT_EQ(policies->value(1)->number(), 32);
  // Starting at 3 makes the first comparison that of positions 2 and 3, which leaves out the two
  // fixed entries. The order is strict and by character code, so digits come before the
  // underscore: DMA52 precedes DMA_CONSENT_FILTERING.
  for (int i = 3; i < policies->value_count(); ++i) {
    EXPECT_LT(policies->value(i - 1)->name(), policies->value(i)->name()) << i;
  }
}

TEST(LogicalPolicyTest, NamedValuesAtTheirNumbers) {
  // Pins names to numbers, which the density check cannot do: two policies could swap numbers and
  // still pass there. The table is a selection, so a policy without a row, such as number 2, is
  // not pinned here. Rows may stand in any order, as 39 and 87 at the end show.
  const struct {
    const char* name;
    int number;
  } kNamed[] = {
      {"UNSPECIFIED", 0},
      {"DMA52", 1},
      {"K12_MONETIZATION_PROHIBITION", 3},
      {"SEARCH_SIGNED_OUT_RESTRICTIONS", 8},
      {"USER_PERSONALIZATION_SETTINGS", 9},
      {"PAYMENTS_PERSONALIZATION_SETTINGS", 10},
      {"AADC_GUEST_LOGGING", 12},
      {"NO_ADS_ACCESS", 13},
      {"ADS_KIDS", 14},
      {"CLOUD_LOCATION_RESTRICTION", 17},
      {"PRODUCT_ASSOCIATION_RESTRICTION", 18},
      {"SEARCH_MODEL_TRAINING_PRIVACY_CONTROL", 20},
      {"GEO_DATA_INTEGRITY", 22},
      {"OPT_IN_PURPOSE_CONSENT", 23},
      {"NEED_TO_KNOW_POLICY", 24},
      {"SEARCH_ANALYTICS_3P_MEDIA", 25},
      {"ADS_P13N", 29},
      {"TESTONLY_LOGICAL_POLICY", 32},
      {"ADS_CUSTOMER_SOURCE_ANNOTATION", 36},
      {"GEO_DATA_FLOW", 37},
      {"SEARCH_QUERY_ALLOWLIST", 40},
      {"SEARCH_INCOGNITO_STORE", 43},
      {"ML_MODEL_RETENTION", 46},
      {"GEO_DATA_ACCESS", 47},
      {"ANONYMIZATION_APPROVAL", 50},
      {"ANONYMIZATION_STORAGE", 51},
      {"DMA_CONSENT_FILTERING", 52},
      {"PERSONAL_LOGS", 59},
      {"SEARCH_ANALYTICS_NO_PERSONALIZATION_FROM_LOGS", 67},
      {"SEARCH_ANALYTICS_SEARCH_GROWTH_SESSIONS", 69},
      {"SEARCH_ANALYTICS_SESSIONS", 70},
      {"TEST_ALWAYS_FAIL", 71},
      {"ML_APPROVAL", 73},
      {"SEARCH_ANNOTATION", 74},
      {"STORAGE_LEVELS", 75},
      {"ML_FILTERING", 78},
      {"ML_MODEL_STORAGE", 79},
      {"NO_BROAD_READERS", 80},
      {"PERSONAL_CONTEXT_CONSENT", 84},
      {"ADS_ACL_VALIDATION", 89},
      {"GEO_HOMEWORK_LOCATION_PROPAGATION", 90},
      {"ML_MODEL_ACCESS", 92},
      {"SEARCH_ANALYTICS_HEALTH_AND_FITNESS", 96},
      {"SEARCH_SERVICES_CAN_TAILOR", 98},
      {"ISOLATED_ENVIRONMENT_DATA_STORE", 102},
      {"ADS_ANNOTATION", 103},
      {"WIPEOUT_STORAGE_TTL_COMPLIANT_WITH_PLAN", 104},
      {"ML_DATASET_RESIDENCY", 105},
      {"PRODUCT_ASSOCIATION_VALIDATION", 106},
      {"AGENT_HITL_SECURITY_POLICY", 107},
      {"ADS_WIPEOUT_PLAN_VALIDATION", 109},
      {"S2S_PROPAGATION", 110},
      {"ML_DATA_UPSTREAM_ASSETS", 112},
      {"SEARCH_CONTEXTUALIZATION", 114},
      {"WIPEOUT_LABELING", 118},
      {"TEST_DATA_COPY", 119},
      {"OWNER_APPROVAL", 121},
      {"PERSONAL_INTELLIGENCE_DATA_SHARING", 124},
      {"PERSONAL_INTELLIGENCE_STORAGE", 125},
      {"SEARCH_SUSPICIOUS_QUERY_FILTERING", 128},
      {"SEARCH_AI_PCONTEXT_HEALTH_FORWARD", 129},
      {"SEARCH_AI_PCONTEXT_P13N_FORWARD", 130},
      {"POSI_ENFORCEMENT", 39},
      {"CSD_DATA_SHARING", 87},
  };
  const auto* policies = LogicalPolicy::Enum_descriptor();
  for (const auto& row : kNamed) {
    // Looks up by name and then checks the number, so a renamed policy fails as missing and a
    // renumbered one as a mismatch.
    const auto* value = policies->FindValueByName(row.name);
    ASSERT_NE(value, nullptr) << row.name;
    EXPECT_EQ(value->number(), row.number) << row.name;
  }
  LogicalPolicy::Enum parsed;
  // Parsing returns false for an unknown name, so it is asserted before the result is read.
  ASSERT_TRUE(LogicalPolicy::Enum_Parse("GEO_DATA_ACCESS", &parsed));
  EXPECT_EQ(parsed, LogicalPolicy::GEO_DATA_ACCESS);
  EXPECT_EQ(static_cast<int>(parsed), 47);
}

TEST(LogicalPolicyTest, ObligationAndDeprecatedMarksOnExactlyTheirValues) {
  const auto* policies = LogicalPolicy::Enum_descriptor();
  // GetExtension gives false for an absent option, so the set holds just the values where the
  // option is true. Comparing whole sets catches a mark that was added by mistake as well as one
  // that was lost.
  EXPECT_EQ(NumbersWhere(policies,
                         [](const auto& v) { return v.options().GetExtension(large_scale_obligation); }),
            (std::set<int>{1, 23, 32, 39, 87}));
  // The same comparison for the built-in deprecated option, which only 61 and 62 carry.
  EXPECT_EQ(NumbersWhere(policies, [](const auto& v) { return v.options().deprecated(); }),
            (std::set<int>{61, 62}));
  // The sets above cannot tell an option set to false from one that is missing; here both must be
  // ruled out. Number 71 is a test policy without the mark, unlike the test policy 32, which has
  // it.
  for (const int absent : {0, 71}) {
    const auto& options = policies->FindValueByNumber(absent)->options();
    EXPECT_FALSE(options.HasExtension(large_scale_obligation)) << absent;
    EXPECT_FALSE(options.GetExtension(large_scale_obligation)) << absent;
  }
  EXPECT_EQ(policies->FindValueByNumber(71)->name(), "TEST_ALWAYS_FAIL");
  // No value carries any other option.
  EXPECT_EQ(NumbersWhere(policies,
                         [](const auto& v) {
                           // Takes a copy, because options() returns a const reference to what the
                           // registered descriptor owns, and the two known options are cleared
                           // from the copy only.
                           auto rest = v.options();
                           rest.clear_deprecated();
                           rest.ClearExtension(large_scale_obligation);
                           // Whatever is left after clearing takes up bytes, including options
                           // held as unknown fields, so a size of 0 means that nothing else was
                           // set. The expected set is empty.
                           return rest.ByteSizeLong() != 0;
                         }),
            std::set<int>{});
}

}  // namespace
}  // namespace ptoken
