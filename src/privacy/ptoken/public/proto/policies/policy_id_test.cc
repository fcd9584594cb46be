// The policy identifiers as the pool registers them: numbering, order,
// reserved and unused numbers, named values, deprecated marks, and the
// message that can never gain a field.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>

#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"
#include "privacy/ptoken/public/proto/policies/policy_id.pb.h"
#include "privacy/ptoken/public/proto/policies/policy_id_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace ptoken {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

// Checks the file-level facts after registering the schema. The tests that follow take their
// descriptors from the generated accessors and make no init call of their own.
TEST(PolicyIdTest, FileRegisteredWithItsOptions) {
  InitPolicyIdSchema();
  const auto* file =
      DescriptorPool::generated_pool()->FindFileByName("privacy/ptoken/public/proto/policies/policy_id.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest");
  // HasExtension is used because reading an unset boolean option would give false as well, and the
  // two cases would look the same. The rollout modes file does set this option.
  EXPECT_FALSE(file->options().HasExtension(logs_proto::file_not_used_for_logging_except_enums));
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "storage/datapol/annotations/proto/semantic_annotations.proto");
  // One message at file level is enough, because the enum of identifiers is nested in PolicyId and
  // reached as PolicyId::Enum.
  EXPECT_EQ(file->message_type_count(), 1);
  EXPECT_EQ(file->extension_count(), 0);
}

// Ties the total to its parts: the unspecified value, ten test policies from 3000 to 3009, the
// compound one at 3100, six values from 1 to 6, and 410 from 4000 upwards. That makes 1 + 10 + 1 +
// 6 + 410 = 428, so adding a value means changing the total and the part it belongs to.
TEST(PolicyIdTest, NumberingOrderAndReservedRange) {
  const auto* ids = PolicyId::Enum_descriptor();
  ASSERT_EQ(ids->value_count(), 428);
  // The head of the enum has a fixed order of its own. Index 10 holds 3009 and index 11 holds
  // 3100, which the name checks below confirm.
  const int kFirst[] = {0, 3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008, 3009, 3100};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ids->value(i)->number(), kFirst[i]) << i;
  EXPECT_EQ(ids->value(0)->name(), "UNSPECIFIED_POLICY");
  EXPECT_EQ(ids->value(10)->name(), "TESTONLY_POLICY_9");
  EXPECT_EQ(ids->value(11)->name(), "TESTONLY_COMPOUND_POLICY");
  // From index 12 on, the values are sorted by name and not by number. The loop starts at 13 so
  // that its first pair is 12 and 13, leaving out the step from the fixed head into the sorted
  // part. Names compare byte by byte, and an underscore sorts after capital letters and digits, so
  // SEARCHANALYTICS_3P_MEDIA belongs before SEARCH_INCOGNITO_STORE. A new value has to be inserted
  // at its sorted place, whatever its number.
  for (int i = 13; i < ids->value_count(); ++i) {
    EXPECT_LT(ids->value(i - 1)->name(), ids->value(i)->name()) << i;
  }
  std::set<int> numbers;
  for (int i = 0; i < ids->value_count(); ++i) numbers.insert(ids->value(i)->number());
  // A set drops repeats, so a size equal to the value count proves that no two names share a
  // number.
  EXPECT_EQ(numbers.size(), 428u);

  ASSERT_EQ(ids->reserved_range_count(), 1);
  EXPECT_EQ(ids->reserved_range(0)->start, 7);
  // Reserved ranges of an enum include their end, so 127 itself is reserved. For a message the end
  // is exclusive, as the last test of this file shows.
  EXPECT_EQ(ids->reserved_range(0)->end, 127);  // inclusive
  EXPECT_EQ(ids->reserved_name_count(), 0);
  for (int n = 7; n <= 127; ++n) EXPECT_EQ(ids->FindValueByNumber(n), nullptr) << n;
  // 100 lies inside the reserved range. The rollout mapping tests rely on this number being
  // invalid when they parse it as a policy identifier.
  EXPECT_FALSE(PolicyId::Enum_IsValid(100));

  // 4000 to 4429 less the unused numbers, which are neither declared nor reserved.
  std::set<int> unused = {4336, 4355};
  // Adds the 18 numbers from 4372 to 4389 to the two single gaps, which makes 20. The span from
  // 4000 to 4429 has 430 numbers, and 430 - 20 = 410 is the count expected after the loop.
  for (int n = 4372; n <= 4389; ++n) unused.insert(n);
  int from_4000 = 0;
  for (int n = 4000; n <= 4429; ++n) {
    const bool declared = ids->FindValueByNumber(n) != nullptr;
    // Comparing the two booleans catches both directions: a number in the gap list that has been
    // declared, and a number outside the list that has gone missing.
    EXPECT_EQ(declared, unused.count(n) == 0) << n;
    // Being unused is not the same as being reserved. Nothing in the enum's declaration blocks
    // these numbers, so this test is where the gaps are recorded, and filling one means updating
    // the list.
    EXPECT_FALSE(ids->IsReservedNumber(n)) << n;
    from_4000 += declared;
  }
  EXPECT_EQ(from_4000, 410);
  // The set is ordered, so its last element is the highest number in the whole enum and nothing is
  // declared above 4429.
  EXPECT_EQ(*numbers.rbegin(), 4429);
}

// Pins a selection of names to their numbers. The order and count checks above would still pass if
// two values swapped numbers, but stored records carry the number, so such a swap would silently
// change their meaning.
TEST(PolicyIdTest, NamedValuesAtTheirNumbers) {
  // The rows need not follow any order, because each is looked up by name. The last two, 4204 and
  // 4294, are the policies that the rollout mapping tests use.
  const struct {
    const char* name;
    int number;
  } kNamed[] = {
      {"DMA52_DATA_SHARING_V4_PROD", 1},
      {"DMA52_DATA_SHARING_V5", 2},
      {"DMA52_DATA_SHARING_V6", 3},
      {"DMA52_DATA_SHARING_V7", 4},
      {"DMA52_DATA_SHARING_V6_1", 5},
      {"DMA52_DATA_SHARING_V7_1", 6},
      {"DARK_LAUNCH_INFRASTRUCTURE_RPC_BLOCKING", 4022},
      {"DMA52_ADS_POLICY", 4061},
      {"DMA52_DATA_DELETION", 4062},
      {"DMA52_DATA_SHARING", 4063},
      {"DMA52_DATA_SHARING_V1_5", 4064},
      {"DMA52_DATA_SHARING_V2", 4065},
      {"DMA52_DATA_SHARING_V3", 4066},
      {"DMA52_DATA_SHARING_V3_PROD", 4067},
      {"DMA52_DATA_SHARING_V4", 4068},
      {"DPIA_DATA_STORE", 4069},
      {"EECC_CROSS_PRODUCT_CONSENT_RETAIN", 4071},
      {"ESSENTIAL_ONLY_MODE_DATA_RETURN", 4072},
      {"ESSENTIAL_ONLY_MODE_DATA_SHOULD_DELETE", 4073},
      {"ESSENTIAL_ONLY_MODE_DATA_STORE", 4074},
      {"SEARCHANALYTICS_3P_MEDIA", 4096},
      {"SEARCHANALYTICS_HEALTH_AND_FITNESS", 4097},
      {"SEARCH_INCOGNITO_STORE", 4098},
      {"SEARCH_RELIABILITY_FILTER_NON_CRITICAL_DATA", 4099},
      {"TTL_RETAIN", 4101},
      {"WIPEOUT_ENTITY_CAN_RETAIN_HIDDEN_DATA", 4102},
      {"WIPEOUT_ENTITY_CAN_RETAIN_VISIBLE_DATA", 4103},
      {"WIPEOUT_ENTITY_DELETE", 4104},
      {"WIPEOUT_ENTITY_RETAIN", 4105},
      {"WIPEOUT_ENTITY_VISIBILITY_REMEDIATION", 4106},
      {"WIPEOUT_SERVICE_CAN_RETAIN_HIDDEN_DATA", 4107},
      {"WIPEOUT_SERVICE_CAN_RETAIN_VISIBLE_DATA", 4108},
      {"WIPEOUT_SERVICE_DELETE", 4109},
      {"WIPEOUT_SERVICE_RETAIN", 4110},
      {"WIPEOUT_SERVICE_VISIBILITY_REMEDIATION", 4111},
      {"DMA52_DATA_DELETION_V2", 4123},
      {"RESTRICT_LOGGING_IN_SEARCH", 4127},
      {"SENSITIVE_LOCATION_STORE", 4128},
      {"ENTITY_CARD", 4131},
      {"DPIA_DATA_STORE_V2", 4133},
      {"SEARCH_INCOGNITO_STORE_V2", 4136},
      {"DPIA_DATA_STORE_V3", 4137},
      {"PAYMENTS_CALLING_SEARCH_QUERY_REWRITE", 4140},
      {"NO_ADS_ACCESS_V1", 4141},
      {"DMA52_DATA_DELETION_V5", 4143},
      {"SEARCH_INCOGNITO_USER_IP", 4144},
      {"DPIA_DATA_STORE_V4", 4145},
      {"ADS_KIDS_CROSS_PRODUCT_V5", 4147},
      {"DEVELOPMENT_OWNED_TEST_ACCOUNTS_ONLY_FORWARD", 4149},
      {"DEVELOPMENT_NO_MINOR_ACCOUNTS_ALLOWED_FORWARD", 4153},
      {"PRODUCT_ASSOCIATION_RESTRICTION", 4157},
      {"SEARCHANALYTICS_HEALTH_AND_FITNESS_LOGS_DATA", 4158},
      {"SEARCH_MODEL_TRAINING_PRIVACY_CONTROL", 4159},
      {"GEO_DATA_INTEGRITY", 4162},
      {"OPT_IN_PURPOSE_CONSENT_V1", 4167},
      {"NEED_TO_KNOW_POLICY", 4168},
      {"CLOUD_LOCATION_RETURN_RESTRICTION", 4172},
      {"SEARCHANALYTICS_3P_MEDIA_FROM_MEDIA_SIGNALS", 4174},
      {"CLOUD_LOCATION_STORE_RESTRICTION", 4175},
      {"ADS_PERSONALIZATION", 4181},
      {"SEARCH_INCOGNITO_STORE_V3", 4188},
      {"NO_ADS_ACCESS_V2", 4190},
      {"SEARCH_DELETION_INITIATED_READ_EXCLUSIONS", 4193},
      {"ADS_CUSTOMER_SOURCE_ANNOTATION", 4194},
      {"OPT_IN_PURPOSE_CONSENT_V2", 4195},
      {"GEO_DATA_FLOW_SQL", 4200},
      {"RESTRICT_LOGGING_IN_SEARCH_V2", 4201},
      {"SEARCH_DARK_LAUNCH_DATA_MUTATIONS", 4203},
      {"SEARCH_QUERY_ALLOWLIST", 4205},
      {"SEARCH_MODEL_TRAINING_PRIVACY_CONTROL_V2", 4207},
      {"SEARCH_QUERY_ANONYMIZATION", 4210},
      {"SEARCH_DELETION_INITIATED_READ_EXCLUSIONS_V1", 4213},
      {"ML_MODEL_RETENTION", 4220},
      {"ADS_KIDS_CROSS_PRODUCT_V6", 4221},
      {"GEO_DATA_ACCESS", 4223},
      {"SEARCH_COMPLIANT_TRAINING_RECORD", 4225},
      {"ANONYMIZATION_APPROVAL", 4229},
      {"ANONYMIZATION_STORAGE", 4230},
      {"DMA_CONSENT_FILTERING", 4231},
      {"PERSONAL_LOGS", 4241},
      {"SEARCH_ANALYTICS_NO_PERSONALIZATION_FROM_LOGS", 4249},
      {"SEARCH_ANALYTICS_SEARCH_GROWTH_SESSIONS", 4251},
      {"SEARCH_ANALYTICS_SESSIONS", 4252},
      {"TEST_ALWAYS_FAIL", 4253},
      {"SEARCH_GENERATIVE_AI_RESTRICTED_DATA", 4256},
      {"SEARCH_GENERATIVE_AI_RESTRICTED_DATA_DIFF", 4257},
      {"ML_DATA_APPROVAL", 4258},
      {"SEARCH_ANNOTATION", 4261},
      {"STORAGE_LEVELS_NO_BROAD_ACCESS", 4266},
      {"RESTRICT_DEBUG_LOGGING", 4271},
      {"SEARCH_SENSITIVE_RANKING_SIGNALS", 4272},
      {"STORAGE_LEVELS_BY_DEFAULT", 4274},
      {"SEARCHANALYTICS_HEALTH_AND_FITNESS_LOGS_DATA_V2", 4275},
      {"ML_MODEL_STORAGE", 4277},
      {"STORAGE_LEVELS", 4279},
      {"NO_BROAD_READERS", 4280},
      {"PERSONAL_CONTEXT_CONSENT_V1", 4286},
      {"SEARCH_QUERY_ALLOWLIST_V2", 4292},
      {"SEARCH_QUERY_ANONYMIZATION_V2", 4293},
      {"ML_MODEL_RETENTION_VALID_TTL", 4297},
      {"SEARCHANALYTICS_3P_MEDIA_FROM_MEDIA_SIGNALS_V2", 4299},
      {"ADS_ACL_VALIDATION", 4306},
      {"GEO_HOMEWORK_LOCATION_PROPAGATION", 4308},
      {"ML_DATA_APPROVAL_V2", 4311},
      {"SEARCHANALYTICS_HEALTH_AND_FITNESS_V2", 4333},
      {"SEARCH_QUERYSETS_DATA_SHARING", 4337},
      {"SEARCH_SERVICES_CAN_TAILOR_V1", 4340},
      {"CLOUD_LOCATION_RETURN_RESTRICTION_V2", 4342},
      {"CLOUD_LOCATION_STORE_RESTRICTION_V2", 4343},
      {"STORAGE_LEVELS_NO_INSECURE_ROLES", 4345},
      {"ISOLATED_ENVIRONMENT_DATA_STORE_V1", 4346},
      {"STORAGE_LEVELS_FULL", 4349},
      {"STORAGE_LEVELS_ONLY_EXISTING_SUBJECTS", 4350},
      {"ADS_ANNOTATION", 4351},
      {"WIPEOUT_STORAGE_TTL_COMPLIANT_WITH_PLAN", 4354},
      {"ML_DATASET_RESIDENCY", 4356},
      {"AGENT_HITL_SECURITY_POLICY", 4357},
      {"PRODUCT_ASSOCIATION_VALIDATION", 4359},
      {"STORAGE_LEVELS_NO_EXPLICIT_HUMAN_IN_ACL", 4361},
      {"ADS_WIPEOUT_PLAN_VALIDATION", 4364},
      {"PERSONAL_CONTEXT_CONSENT_V2", 4365},
      {"S2S_PROPAGATION", 4366},
      {"SEARCH_MODEL_TRAINING_PRIVACY_CONTROL_V3", 4368},
      {"ML_DATA_UPSTREAM_ASSETS", 4369},
      {"ML_DATA_APPROVAL_V3", 4392},
      {"PERSONAL_CONTEXT_CONSENT_V3", 4394},
      {"SEARCH_CONTEXTUALIZATION", 4395},
      {"WIPEOUT_LABELING", 4403},
      {"TEST_DATA_COPY", 4404},
      {"OWNER_APPROVAL", 4406},
      {"PERSONAL_INTELLIGENCE_DATA_SHARING_V1", 4409},
      {"PERSONAL_INTELLIGENCE_STORAGE_V1", 4410},
      {"SEARCH_PERSONAL_INTELLIGENCE_STORAGE_V1", 4413},
      {"SEARCH_SUSPICIOUS_QUERY_FILTERING", 4418},
      {"ML_MODEL_ACCESS", 4419},
      {"SEARCH_AI_PCONTEXT_HEALTH_FORWARD", 4420},
      {"SEARCH_AI_PCONTEXT_P13N_FORWARD", 4421},
      {"OPT_IN_PURPOSE_CONSENT_V3", 4422},
      {"SEARCH_AI_PCONTEXT_P13N_FORWARD_V2", 4426},
      {"POSI_ENFORCEMENT_V1", 4204},
      {"CSD_DATA_SHARING_V1", 4294},
  };
  const auto* ids = PolicyId::Enum_descriptor();
  for (const auto& row : kNamed) {
    const auto* value = ids->FindValueByName(row.name);
    // Stops at a missing name before the next line dereferences the result, and prints which row
    // failed.
    ASSERT_NE(value, nullptr) << row.name;
    EXPECT_EQ(value->number(), row.number) << row.name;
  }
  // One name, two number spaces.
  EXPECT_EQ(ids->FindValueByName("GEO_DATA_ACCESS")->number(), 4223);
  // The same name has the number 47 among the logical policies and 4223 here, so a number from one
  // enum must not be cast to the other. Converting between them has to go through a name or an
  // explicit table.
  EXPECT_EQ(LogicalPolicy::Enum_descriptor()->FindValueByName("GEO_DATA_ACCESS")->number(), 47);
}

// Walks the options of each value as serialized bytes, so that an option is noticed whatever its
// kind, including one this test has no accessor for.
TEST(PolicyIdTest, OnlyFourValuesCarryAnOptionAndItIsDeprecated) {
  const auto* ids = PolicyId::Enum_descriptor();
  std::set<int> deprecated;
  for (int i = 0; i < ids->value_count(); ++i) {
    const auto* value = ids->value(i);
    const std::string options = value->options().SerializeAsString();
    // Options without any field set serialize to nothing, which is the normal case for a value
    // here.
    if (options.empty()) continue;
    // 08 01 is field 1 of the value options, the deprecated flag, set to true. A second option on
    // the same value would add bytes and fail the comparison.
    EXPECT_EQ(options, std::string("\x08\x01", 2)) << value->name();
    deprecated.insert(value->number());
  }
  // Comparing the whole set means that marking a further value as deprecated fails here, and so
  // does removing one of these four marks.
  EXPECT_EQ(deprecated, (std::set<int>{4243, 4244, 4291, 4301}));
}

// The message has one string field and can take no other: its remaining numbers are reserved and
// it has no extension range.
TEST(PolicyIdTest, MessageEncodingAndReservedFields) {
  const auto* record = PolicyId::descriptor();
  ASSERT_EQ(record->field_count(), 1);
  EXPECT_EQ(record->field(0)->name(), "policy_id");
  EXPECT_TRUE(record->field(0)->has_presence());
  ASSERT_EQ(record->reserved_range_count(), 1);
  EXPECT_EQ(record->reserved_range(0)->start, 2);
  // The end of a message's reserved range is exclusive, so kMaxNumber + 1 reserves everything from
  // 2 up to and including the highest legal field number.
  EXPECT_EQ(record->reserved_range(0)->end, google::protobuf::FieldDescriptor::kMaxNumber + 1);
  EXPECT_EQ(record->extension_range_count(), 0);

  PolicyId id;
  EXPECT_FALSE(id.has_policy_id());
  // An unset string reads as empty, so the text alone can't tell unset from set to empty. The has_
  // check above is the one that can.
  EXPECT_EQ(id.policy_id(), "");
  id.set_policy_id("p");
  // 0A is field 1 as a length-delimited record, 01 is the length and 70 is the letter p.
  EXPECT_EQ(wt::Encode(id), "0A 01 70");

  PolicyId later;
  // 10 05 is field 2 with the varint 5. Reserving a number restrains the schema, not the parser,
  // so the bytes are accepted, kept as one unknown field and written back unchanged.
  ASSERT_TRUE(wt::ParsePartial("10 05", later));
  EXPECT_FALSE(later.has_policy_id());
  EXPECT_EQ(later.GetReflection()->GetUnknownFields(later).field_count(), 1);
  EXPECT_EQ(wt::Encode(later), "10 05");
}

}  // namespace
}  // namespace ptoken
