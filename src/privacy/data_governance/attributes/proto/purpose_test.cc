// The two generations of processing purposes: registration, every value's
// options read through the descriptors, the alias and the open enums.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include "core/schema/schema_names.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "privacy/data_governance/attributes/proto/purpose_schema.h"
#include "privacy/pattributes/public/proto/semantic_purpose.pb.h"
#include "privacy/pattributes/public/proto/semantic_purpose_schema.h"
#include "purposetest/versioned.pb.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

namespace cls = classification;
namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;

// One value of a purpose enum: its options as the schema gives them.
struct PurposeValue {
  const char* name;
  // Not the position in the enum: ProcessingPurpose declares number 21 second.
  int number;
  const char* label;   // "": none
  // The name of another value of the same enum, not its label or number.
  const char* parent;  // "": none
  // The standard protobuf option. It is independent of the next flag:
  // SEMANTIC_PURPOSE_LEGAL_OBLIGATION sets only this one, TRUST_SAFETY_ANTI_SPAM sets both.
  bool deprecated;
  bool deprecated_as_an_error;
};

// Every value is listed, in declaration order; each but value 0 carries a
// description and a link, value 0 no option at all.
void ExpectValues(const EnumDescriptor* type, const std::vector<PurposeValue>& values) {
  // Keeps values[i] within bounds below. A failed ASSERT returns from this helper only, so the
  // calling test goes on with its remaining checks.
  ASSERT_EQ(type->value_count(), static_cast<int>(values.size()));
  for (int i = 0; i < type->value_count(); ++i) {
    // Goes by position, which reaches every declared value, aliases included. A lookup by number
    // would return the first value declared with 13 and never the second.
    const auto* value = type->value(i);
    const PurposeValue& want = values[i];
    // Adds the value's name to each failure in this round of the loop; otherwise a failed row of a
    // long table could not be told from the others.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(value->name(), want.name);
    EXPECT_EQ(value->number(), want.number);
    const auto& opts = value->options();
    // An absent string extension reads as the empty string, so one comparison covers both labelled
    // and unlabelled rows.
    EXPECT_EQ(opts.GetExtension(cls::label), want.label);
    EXPECT_EQ(opts.GetExtension(cls::parent), want.parent);
    // Presence is checked apart from the text, because a parent explicitly set to an empty string
    // would pass the comparison above.
    EXPECT_EQ(opts.HasExtension(cls::parent), *want.parent != '\0');
    if (*want.parent != '\0') {
      // The parent is plain text to the protobuf compiler, which does not check that it names a
      // value. This lookup catches a misspelt or renamed parent.
      EXPECT_NE(type->FindValueByName(want.parent), nullptr);
    }
    EXPECT_EQ(opts.deprecated(), want.deprecated);
    EXPECT_EQ(opts.GetExtension(cls::deprecated_as_an_error), want.deprecated_as_an_error);
    if (want.number == 0) {
      // A size of zero is stricter than checking the known extensions one by one: any option that
      // is set, even one kept as an unknown field, would add bytes.
      EXPECT_EQ(opts.ByteSizeLong(), 0u);
    } else {
      // Only presence is required here, since the table has no column for these texts; the tests
      // compare some of them separately.
      EXPECT_FALSE(opts.GetExtension(cls::description).empty());
      EXPECT_FALSE(opts.GetExtension(cls::go_link).empty());
    }
  }
}

// Goes from the file to its values: imports and file option first, then the enum's table, then the
// descriptions and links that the table leaves out.
TEST(SemanticPurposeSchemaTest, RegisteredWithEveryValue) {
  pattributes::InitSemanticPurposeSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(
      "privacy/pattributes/public/proto/semantic_purpose.proto");
  ASSERT_NE(file, nullptr);
  // The vectors are compared element by element, so a reordered import fails as well as a missing
  // one.
  EXPECT_EQ(attributes_testing::Imports(file),
            (std::vector<std::string>{"privacy/data_governance/attributes/proto/classification.proto",
                                      "logs/proto/logs_annotations/logs_annotations.proto"}));
  EXPECT_TRUE(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  const auto* type = pattributes::SemanticPurpose_descriptor();
  // Without allow_alias the schema could not give number 13 to two names.
  EXPECT_TRUE(type->options().allow_alias());
  // The label shared by every value from number 3 up; only 1 and 2 have labels of their own.
  constexpr char kSp[] = "Semantic Purpose";
  // There are 27 rows for the 26 numbers 0 to 25, because 13 appears twice.
  // SEMANTIC_PURPOSE_ADS_CUSTOMIZATION has to come before its deprecated alias: lookups by number
  // return the value declared first.
  ExpectValues(type, {
                         {"SEMANTIC_PURPOSE_UNSPECIFIED", 0, "", "", false, false},
                         {"SEMANTIC_PURPOSE_SERVICE_DELIVERY", 1, "Semantic Purpose Service Delivery", "", false, false},
                         {"SEMANTIC_PURPOSE_LEGAL_OBLIGATION", 2, "Semantic Purpose Legal Delivery", "", true, false},
                         {"SEMANTIC_PURPOSE_PRODUCT_IMPROVEMENTS_MODELS", 3, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_PRODUCT_IMPROVEMENTS_NON_MODELS", 4, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_NEW_PRODUCT_DEVELOPMENT_MODELS", 5, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_NEW_PRODUCT_DEVELOPMENT_NON_MODELS", 6, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_ORGANIC_PERSONALIZATION", 7, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_ORGANIC_CONTEXTUALIZATION", 8, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_CUSTOMIZATION_USER_EXPERIENCE", 9, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_CUSTOMIZATION_CONTENT", 10, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_ADS_PERSONALIZATION", 11, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_ADS_CONTEXTUALIZATION", 12, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_ADS_CUSTOMIZATION", 13, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_CUSTOMIZATION_ADS", 13, kSp, "", true, false},
                         {"SEMANTIC_PURPOSE_FIRST_PARTY_ANALYTICS", 14, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_FIRST_PARTY_MARKETING_AND_ADVERTISING", 15, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_THIRD_PARTY_ANALYTICS", 16, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_MARKETING_COMMUNICATIONS", 17, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_MANDATORY_SERVICES_AND_TRANSACTION_COMMUNICATIONS", 18, kSp, "", false,
                          false},
                         {"SEMANTIC_PURPOSE_FRAUD_ABUSE_SECURITY_DETECTION_AND_PREVENTION", 19, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_SATISFACTION_OF_LEGAL_OBLIGATIONS", 20, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_PROVISION_OF_INFRASTRUCTURE", 21, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT", 22, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_ONLINE_PROCESSING_WITH_CUSTOM_ENFORCEMENT", 23, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_USER_SUPPORT", 24, kSp, "", false, false},
                         {"SEMANTIC_PURPOSE_SYSTEM_MAINTENANCE", 25, kSp, "", false, false},
                     });
  const auto& delivery = type->FindValueByNumber(1)->options();
  EXPECT_EQ(delivery.GetExtension(cls::description), "To provide and maintain Velmor services, products and features.");
  EXPECT_EQ(type->FindValueByNumber(2)->options().GetExtension(cls::description),
            "To protect Velmor, our users, and the public.");
  // The index is a position, not a number. The two agree up to 13; position 14 is the alias, so it
  // is covered as well, and from there each position is one ahead of its number.
  for (int i = 3; i < type->value_count(); ++i) {
    EXPECT_EQ(type->value(i)->options().GetExtension(cls::description), "redacted") << type->value(i)->name();
  }

  // The links: one text per group, different between groups.
  const std::vector<std::vector<int>> kGroups = {{1},  {3, 4},         {5, 6},       {7, 8, 9, 10}, {11, 12, 13},
                                                 {14, 15, 16}, {17, 18}, {2, 19, 20}, {21, 22, 23},  {24}, {25}};
  // Collects one link per group. As a set it drops repeats, so two groups with the same link would
  // leave it smaller than the list of groups.
  std::set<std::string> texts;
  for (const auto& group : kGroups) {
    const std::string text = type->FindValueByNumber(group[0])->options().GetExtension(cls::go_link);
    // Compares each member with the first of its group, so 19 and 20 must carry the same link as
    // 2. Together the groups name each number from 1 to 25 once.
    for (int number : group) {
      EXPECT_EQ(type->FindValueByNumber(number)->options().GetExtension(cls::go_link), text) << number;
    }
    texts.insert(text);
  }
  // Eleven groups must leave eleven different texts. The inner loop proves equality within a
  // group, this line the difference between groups.
  EXPECT_EQ(texts.size(), kGroups.size());
  // The alias has to be fetched by name, since the lookup of 13 in the loop above finds only
  // SEMANTIC_PURPOSE_ADS_CUSTOMIZATION.
  EXPECT_EQ(type->FindValueByName("SEMANTIC_PURPOSE_CUSTOMIZATION_ADS")->options().GetExtension(cls::go_link),
            type->FindValueByNumber(13)->options().GetExtension(cls::go_link));
}

TEST(SemanticPurposeSchemaTest, AliasAndOpenEnum) {
  // Number to name is ambiguous for 13, and the name declared first is the one expected. The
  // parses below go the other way, where both names are valid.
  EXPECT_EQ(core::schema::EnumValueName(pattributes::SemanticPurpose(13)), "SEMANTIC_PURPOSE_ADS_CUSTOMIZATION");
  purposetest::Versioned versioned;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString("semantic_purpose: SEMANTIC_PURPOSE_CUSTOMIZATION_ADS",
                                                            &versioned));
  EXPECT_EQ(versioned.semantic_purpose(), 13);
  // Removes the 13 left by the text parse; otherwise the check after the JSON parse could pass on
  // the old value.
  versioned.Clear();
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"semanticPurpose": "SEMANTIC_PURPOSE_CUSTOMIZATION_ADS"})",
                                                          &versioned)
                  .ok());
  EXPECT_EQ(versioned.semantic_purpose(), 13);
  // A deprecated value that has its own number still parses by name. The text parser clears the
  // message first, so the earlier 13 plays no part.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString("semantic_purpose: SEMANTIC_PURPOSE_LEGAL_OBLIGATION",
                                                            &versioned));
  EXPECT_EQ(versioned.semantic_purpose(), 2);

  // Hex 10 is the tag of field 2 with a varint, and 1A is 26, one past the last declared number.
  // An open enum stores it in the field instead of moving it to the unknown fields.
  ASSERT_TRUE(wt::ParsePartial("10 1A", versioned));
  EXPECT_EQ(versioned.semantic_purpose(), 26);
  // A number without a name is rendered as its decimal digits.
  EXPECT_EQ(core::schema::EnumValueName(versioned.semantic_purpose()), "26");
  EXPECT_EQ(wt::Encode(versioned), "10 1A");
}

// Covers the nested Purpose enum in the same way, then adds what the flat enum has no need of: the
// parent tree and the options on the message's own fields.
TEST(ProcessingPurposeSchemaTest, RegisteredWithEveryValue) {
  InitPurposeSchema();
  const auto* file =
      DescriptorPool::generated_pool()->FindFileByName("privacy/data_governance/attributes/proto/purpose.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(attributes_testing::Imports(file),
            (std::vector<std::string>{"privacy/data_governance/attributes/proto/classification.proto",
                                      "privacy/ads/user_data_enforcement/data-usage.proto",
                                      "logs/proto/logs_annotations/logs_annotations.proto"}));
  EXPECT_TRUE(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  // The expected list is not in ascending order, so it fixes the order in which the fields are
  // declared as well as their numbers.
  EXPECT_EQ(wt::DeclaredNumbers(ProcessingPurpose::descriptor()), (std::vector<int>{1, 4, 2, 3}));
  const auto* type = ProcessingPurpose::Purpose_descriptor();
  // Rows follow the declaration order, which is neither numeric nor strictly grouped by parent:
  // LIMITED_MANUAL_ACCESS stands between COMPLIANCE_LEGAL_SUPPORT and its first child. A new value
  // needs its row at the same position as in the schema.
  ExpectValues(
      type,
      {
          {"PROCESSING_PURPOSE_UNSPECIFIED", 0, "", "", false, false},
          {"PROCESSING_PURPOSE_NOTHING", 21, "Processing Purpose Nothing", "", false, false},
          {"PROVISION_OF_SERVICE", 1, "Provision of service", "", false, false},
          {"PROVISION_OF_SERVICE_INFRASTRUCTURE", 18, "Provision of service > infrastructure", "PROVISION_OF_SERVICE",
           false, false},
          {"ADS_RELATED_PROVISION_OF_SERVICE", 2, "Ads related provision of service", "", false, false},
          {"PRODUCT_PERSONALIZATION", 3, "Product personalization", "", false, false},
          {"CONTEXTUALIZATION", 23, "Product contextualization", "", false, false},
          {"REVENUE_GENERATION", 4, "Revenue generation", "", false, false},
          {"USER_SUPPORT", 5, "User support", "", false, false},
          {"CLOUD_PROCESSING_INFRASTRUCTURE", 22, "Cloud processing infrastructure", "", false, false},
          {"CLOUD_PROCESSING_INFRASTRUCTURE_VALIDATION", 33, "Cloud processing infrastructure validation", "", false,
           false},
          {"ACCOUNT_MANAGEMENT", 24, "Account management", "", false, false},
          {"USER_COMMUNICATIONS", 25, "User communications", "", false, false},
          {"MODEL_TRAINING", 30, "Model Training", "", false, false},
          {"VERIFICATION_TESTING_VALIDATION", 6, "Verification, testing or validation", "", false, false},
          {"DEBUGGING_AND_MONITORING", 7, "Debugging and monitoring", "", false, false},
          {"INFRASTRUCTURE_METRICS", 8, "Infrastructure metrics", "", false, false},
          {"DATA_RECOVERY", 26, "Data recovery", "", false, false},
          {"BUSINESS_ANALYSIS", 9, "Business analysis", "", false, false},
          {"MARKET_RESEARCH", 10, "Market research", "", false, false},
          {"RESEARCH_EXPERIMENTATION", 11, "Research experimentation", "", false, false},
          {"TRUST_SAFETY", 12, "Trust and safety", "", false, false},
          {"TRUST_SAFETY_ANTI_FRAUD", 15, "Trust and safety > Anti Fraud", "TRUST_SAFETY", false, false},
          {"TRUST_SAFETY_ANTI_SPAM", 16, "Trust and safety > Anti Spam", "TRUST_SAFETY", true, true},
          {"TRUST_SAFETY_SECURITY", 17, "Trust and safety > Security", "TRUST_SAFETY", false, false},
          {"TRUST_SAFETY_ANTI_ABUSE", 19, "Trust and safety > Anti Abuse", "TRUST_SAFETY", false, false},
          {"COMPLIANCE_LEGAL_SUPPORT", 13, "Compliance and legal support", "", false, false},
          {"LIMITED_MANUAL_ACCESS", 14, "Limited manual access", "", false, false},
          {"COMPLIANCE_LEGAL_SUPPORT_RAVLEN", 20, "Compliance and legal support > Ravlen", "COMPLIANCE_LEGAL_SUPPORT",
           false, false},
          {"COMPLIANCE_LEGAL_SUPPORT_RAVLEN_LEGAL", 27, "Compliance and legal support > Ravlen > Legal Ravlen",
           "COMPLIANCE_LEGAL_SUPPORT_RAVLEN", false, false},
          {"COMPLIANCE_LEGAL_SUPPORT_RAVLEN_CONSUMER", 28, "Compliance and legal support > Ravlen > Consumer Ravlen",
           "COMPLIANCE_LEGAL_SUPPORT_RAVLEN", false, false},
          {"COMPLIANCE_LEGAL_SUPPORT_ULVEK", 29, "Compliance and legal support > Ulvek", "COMPLIANCE_LEGAL_SUPPORT",
           false, false},
          {"EXP_MODEL_TRAINING_FOR_PRODUCTION", 31, "Model training > Model training for production",
           "MODEL_TRAINING", false, false},
          {"MODEL_GROUNDING", 32, "Model grounding", "", false, false},
      });
  // The description of the deprecated value 16 has to mention TRUST_SAFETY_ANTI_ABUSE somewhere;
  // the wording around it is free.
  EXPECT_NE(type->FindValueByNumber(16)->options().GetExtension(cls::description).find("TRUST_SAFETY_ANTI_ABUSE"),
            std::string::npos);

  // The tree: every number 0 to 33 once, and the children of each parent.
  std::set<int> numbers;
  // Counts direct children by parent name. Names that nobody uses as a parent get no entry, so the
  // final comparison also rejects unexpected parents.
  std::map<std::string, int> children;
  for (int i = 0; i < type->value_count(); ++i) {
    numbers.insert(type->value(i)->number());
    const std::string parent = type->value(i)->options().GetExtension(cls::parent);
    // Values without a parent are skipped; otherwise they would add an entry under the empty name
    // and break the comparison of the whole map.
    if (!parent.empty()) ++children[parent];
  }
  // The table has 34 rows, so 34 distinct numbers mean that no two values share one, unlike in
  // SemanticPurpose. A new value changes this count, and usually the highest number below.
  EXPECT_EQ(numbers.size(), 34u);
  EXPECT_EQ(*numbers.rbegin(), 33);
  // Only the immediate parent counts. COMPLIANCE_LEGAL_SUPPORT has 2, RAVLEN and ULVEK, while the
  // two values below RAVLEN are counted under COMPLIANCE_LEGAL_SUPPORT_RAVLEN. The counts add up
  // to 10, the number of rows with a parent.
  EXPECT_EQ(children, (std::map<std::string, int>{{"PROVISION_OF_SERVICE", 1},
                                                  {"TRUST_SAFETY", 4},
                                                  {"COMPLIANCE_LEGAL_SUPPORT", 2},
                                                  {"COMPLIANCE_LEGAL_SUPPORT_RAVLEN", 2},
                                                  {"MODEL_TRAINING", 1}}));

  const auto* message = ProcessingPurpose::descriptor();
  // Fields use their own set of extensions, prefixed with field_, because an extension of enum
  // value options cannot be set on a field.
  const auto& cross_use = message->FindFieldByName("cross_use_offered_together")->options();
  EXPECT_EQ(cross_use.GetExtension(cls::field_label), "Cross Use Offered Together");
  EXPECT_FALSE(cross_use.GetExtension(cls::field_description).empty());
  EXPECT_FALSE(cross_use.GetExtension(cls::field_go_link).empty());
  const auto& ads = message->FindFieldByName("ads_processing_purpose")->options();
  EXPECT_EQ(ads.GetExtension(cls::field_label), "Ads related processing purposes");
  EXPECT_EQ(ads.GetExtension(cls::field_description), "List of fine grained processing purposes for Ads usage.");
  // This field carries no option at all, in contrast to the two above.
  EXPECT_EQ(message->FindFieldByName("cross_product_processing")->options().ByteSizeLong(), 0u);
}

TEST(ProcessingPurposeSchemaTest, Encodings) {
  // These fields do not track presence, so an explicit zero is the same as unset and nothing is
  // written.
  ProcessingPurpose zeros;
  zeros.set_purpose(ProcessingPurpose::PROCESSING_PURPOSE_UNSPECIFIED);
  zeros.set_cross_product_processing(cls::Category::UNDEFINED);
  zeros.set_cross_use_offered_together(cls::Category::UNDEFINED);
  ProcessingPurpose ads;
  // The enum is built from a bare number, so the test relies only on the encoding and not on the
  // names of DataUsage.
  ads.add_ads_processing_purpose(privacy::ads::user_data_enforcement::DataUsage(1));
  ads.add_ads_processing_purpose(privacy::ads::user_data_enforcement::DataUsage(2));
  // Hex 1A is the tag of field 3 with a length, 02 the length in bytes, and 01 02 the two values.
  // Packing writes the tag once for the whole list.
  wt::ExpectEncodings({{"zero values", zeros, ""}, {"ads purposes packed", ads, "1A 02 01 02"}});
  ProcessingPurpose back;
  // The same two values unpacked: hex 18 is field 3 as a varint, repeated for each element.
  // Parsers have to accept both forms, and encoding again gives the packed one.
  ASSERT_TRUE(wt::ParsePartial("18 01 18 02", back));
  EXPECT_EQ(wt::Encode(back), "1A 02 01 02");

  // Open: 34 stays the field's value.
  ASSERT_TRUE(wt::ParsePartial("10 22", back));
  EXPECT_EQ(back.purpose(), 34);
  EXPECT_EQ(core::schema::EnumValueName(back.purpose()), "34");
  // The list parsed before must be gone, or its bytes 1A 02 01 02 would follow; the expected
  // result therefore depends on each parse replacing the message's content.
  EXPECT_EQ(wt::Encode(back), "10 22");

  // The deprecated value stays valid in text.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString("purpose: TRUST_SAFETY_ANTI_SPAM", &back));
  EXPECT_EQ(back.purpose(), 16);
}

}  // namespace
}  // namespace privacy::data_governance::attributes
