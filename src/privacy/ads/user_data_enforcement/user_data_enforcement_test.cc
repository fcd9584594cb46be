// The ads user-data enforcement schemas as the pool registers them: the data
// usages against their table, the bit vector's encodings, the consent source
// types, and how fields of both open enums keep numbers they do not declare.
#include "privacy/ads/user_data_enforcement/user_data_enforcement_schemas.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compliancetest/usage_holder.pb.h"
#include "core/schema/schema_names.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "privacy/ads/user_data_enforcement/consent-source-type.pb.h"
#include "privacy/ads/user_data_enforcement/data-usage.pb.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace privacy::ads::user_data_enforcement {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using privacy::data_governance::attributes::attributes_testing::Imports;
using security::wire_testing::Bytes;
using security::wire_testing::Encode;
namespace classification = privacy::data_governance::attributes::classification;

// Checks two generated enum schemas at two levels: their descriptors, for names, numbers, order
// and options, and their wire bytes, through messages that hold the enums in single and repeated
// fields. File runs both registrations before it looks a path up, so a test gets the descriptor
// whichever test runs first, and null if the pool has no such file. Some tests call it just for
// the registration and then use the generated descriptor function. Byte strings are written in
// hex, with Bytes turning them into input and Encode turning a message back into the same
// notation.
const FileDescriptor* File(const char* path) {
  InitDataUsageSchema();
  InitConsentSourceTypeSchema();
  return DescriptorPool::generated_pool()->FindFileByName(path);
}

TEST(UserDataEnforcementSchemaTest, FilesRegisteredWithTheirImportsAndOptions) {
  const auto* usage = File("privacy/ads/user_data_enforcement/data-usage.proto");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->package(), "privacy.ads.user_data_enforcement");
  EXPECT_EQ(usage->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The comparison is of whole vectors, so a missing, additional or reordered import fails the
  // test.
  EXPECT_EQ(Imports(usage), (std::vector<std::string>{"logs/proto/logs_annotations/logs_annotations.proto",
                                                      "privacy/data_governance/attributes/proto/classification.proto",
                                                      "storage/datapol/annotations/proto/semantic_annotations.proto"}));
  EXPECT_TRUE(usage->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  EXPECT_EQ(usage->options().GetExtension(datapol::file_vetting_status), "latest");
  EXPECT_EQ(usage->message_type_count(), 1);
  EXPECT_EQ(usage->enum_type_count(), 1);

  const auto* consent = File("privacy/ads/user_data_enforcement/consent-source-type.proto");
  ASSERT_NE(consent, nullptr);
  EXPECT_EQ(consent->package(), "privacy.ads.user_data_enforcement");
  EXPECT_EQ(Imports(consent), std::vector<std::string>{"storage/datapol/annotations/proto/semantic_annotations.proto"});
  // HasExtension separates an option that is absent from one set to false. This file does not
  // import the log annotations that define the option, so it has to be absent.
  EXPECT_FALSE(consent->options().HasExtension(logs_proto::file_not_used_for_logging_except_enums));
  EXPECT_EQ(consent->options().GetExtension(datapol::file_vetting_status), "latest");
  EXPECT_EQ(consent->message_type_count(), 0);
}

// One expected enum value. The position of a row matters as much as its contents, because the test
// matches row i with the i-th declared value; a new value must be inserted at its declared place.
struct UsageRow {
  const char* name;
  int64_t number;
  const char* label;
};

// The data usages in declaration order, with their labels.
const UsageRow kUsages[] = {
    {"DATA_USAGE_NONE", 0, "Data Usage None"},
    {"DATA_USAGE_TARGETING", 1, "Data Usage Targeting"},
    {"DATA_USAGE_NEGATIVE_AD_SELECTION_NEEDS_PRIVACY_APPROVAL", 2, "Data Usage Negative Ad Selection"},
    {"DATA_USAGE_LOGGING", 4, "Data Usage Logging"},
    {"DATA_USAGE_GENERATE_PREDICTION_QEM", 8192, "Data Usage Generate Prediction Qem"},
    {"DATA_USAGE_GENERATE_PREDICTION_QEM_WITH_CARVEOUT_NEEDS_PRIVACY_APPROVAL", 16384,
     "Data Usage Generate Prediction Qem With Carveout"},
    {"DATA_USAGE_LOGGING_FOR_TARGETING", 2097152, "Data Usage Logging For Targeting"},
    {"DATA_USAGE_PRIVACY_CONTROL_NEEDS_PRIVACY_APPROVAL", 16, "Data Usage Privacy Control"},
    {"DATA_USAGE_AD_EXCHANGE", 32, "Data Usage Ad Exchange"},
    {"DATA_USAGE_ADSPAM", 64, "Data Usage Adspam"},
    {"DATA_USAGE_READ_FOR_TREVASS_WRITE", 128, "Data Usage Read For Trevass Write"},
    {"DATA_USAGE_MEASUREMENT_EXTERNAL", 512, "Data Usage Measurement External"},
    {"DATA_USAGE_MEASUREMENT", 67108864, "Data Usage Measurement"},
    {"DATA_USAGE_EXPERIMENTS", 1024, "Data Usage Experiments"},
    {"DATA_USAGE_AGGREGATE_SERVER_METRICS", 2048, "Data Usage Aggregate Server Metrics"},
    {"DATA_USAGE_CHECK_COOKIE_LINKAGE_NEEDS_PRIVACY_APPROVAL", 4096, "Data Usage Check Cookie Linkage"},
    {"DATA_USAGE_COOKIE_MATCHING", 32768, "Data Usage Cookie Matching"},
    {"DATA_USAGE_CLICK_URL_CUSTOMIZATION", 65536, "Data Usage Click Url Customization"},
    {"DATA_USAGE_ORVEX_TARGETING_IN_HALDRUM", 131072, "Data Usage Orvex Targeting In Haldrum"},
    {"DATA_USAGE_TRIGGER_ELIGIBLE_COOKIE_LINK_NEEDS_PRIVACY_APPROVAL", 262144,
     "Data Usage Trigger Eligible Cookie Link"},
    {"DATA_USAGE_SHARE_EXTERNALLY", 524288, "Data Usage Share Externally"},
    {"DATA_USAGE_CROSS_DOMAIN_SEQUENCING_NEEDS_PRIVACY_APPROVAL", 1048576, "Data Usage Cross Domain Sequencing"},
    {"DATA_USAGE_PUBLISHER_DATA_PREDICTION_PROCESSING_AND_SHARING", 4194304,
     "Data Usage Publisher Data Prediction Processing And Sharing"},
    {"DATA_USAGE_UI_CUSTOMIZATION", 8388608, "Data Usage UI Customization"},
    {"DATA_USAGE_POLICY_CONTROL_NEEDS_PRIVACY_APPROVAL", 16777216, "Data Usage Policy Control"},
    {"DATA_USAGE_COUNTERFACTUAL_EXPERIMENT", 134217728, "Data Usage Counterfactual Experiment"},
    {"DATA_USAGE_FILL_CLICK_URL_DATA_NEEDS_PRIVACY_APPROVAL_DEPRECATED", 33554432, "Data Usage Fill Click Url Data"},
    {"DATA_USAGE_MUTES", 268435456, "Data Usage Mutes"},
    {"DATA_USAGE_READ_LOC_CONTEXT_FOR_GEO_LOC_DATA_PROTO_NEEDS_PRIVACY_APPROVAL", 536870912,
     "Data Usage Read Loc Context For Geo Loc Data Proto"},
    {"DATA_USAGE_READ_FROM_CACHE_NEEDS_PRIVACY_APPROVAL", 1073741824, "Data Usage Read From Cache"},
    {"DATA_USAGE_VIDEO_ADS_SEQUENCING", 33, "Data Usage Video Ads Sequencing"},
    {"DATA_USAGE_A1_INFRA_DMA52_POLICY_CONTROL_CARVE_OUT_NEEDS_PRIVACY_APPROVAL", 34,
     "Data Usage A1 Infra Dma52 Policy Control Carve Out"},
    {"DATA_USAGE_STORE_VISIT_LIFT_MEASUREMENT", 35, "Data Usage Store Visit Lift Measurement"},
    {"DATA_USAGE_SURVEY_LIFT", 36, "Data Usage Survey Lift"},
    {"DATA_USAGE_SHARE_EXTERNALLY_IN_BID_REQUESTS", 37, "Data Usage Share Externally in Bid Requests"},
    {"DATA_USAGE_INFRASTRUCTURE_METRICS_NEEDS_PRIVACY_APPROVAL", 38,
     "Data Usage for ProcessingPurpose::INFRASTRUCTURE_METRICS"},
    {"DATA_USAGE_PROVISION_OF_SERVICE_INFRASTRUCTURE_NEEDS_PRIVACY_APPROVAL", 39,
     "Data Usage for ProcessingPurpose::PROVISION_OF_SERVICE_INFRASTRUCTURE"},
    {"DATA_USAGE_VERIFICATION_TESTING_VALIDATION_NEEDS_PRIVACY_APPROVAL", 40,
     "Data Usage for ProcessingPurpose::VERIFICATION_TESTING_VALIDATION"},
    {"DATA_USAGE_MEDIATION_GROUP_SELECTION", 41, "Data Usage for Tessaly Mediation Group Selection"},
    {"DATA_USAGE_CONVERSION_ATTRIBUTION", 42, "Data Usage for Conversion Attribution"},
    {"DATA_USAGE_A1_INFRA_AADC_INFERENCE_PRIVACY_CONTROL_CARVEOUT", 43,
     "Data Usage for A1 Infra AADC Inference Privacy Control Carveout"},
    {"DATA_USAGE_RESTRICTED_VIRTUAL_COPY_NEEDS_PRIVACY_APPROVAL", 44,
     "Data Usage for Restricted Virtual Copy (currently based on Ads Dual Observation paradigm)"},
    {"DATA_USAGE_NON_PERSONAL_AGGREGATE_TARGETING_MODELS", 45,
     "Data Usage for Non Personal Aggregate Targeting Models"},
    {"DATA_USAGE_DEMOGRAPHICS_MEASUREMENT_VELMOR_NO_KIDS", 46,
     "Data Usage for Demographics Measurement on Velmor Properties"},
    {"DATA_USAGE_STRUCTURAL_SIGNALS", 47, "Data Usage for Structural Signals"},
};

TEST(UserDataEnforcementSchemaTest, DataUsagesInDeclarationOrderWithTheirOptions) {
  // Called for the registration alone; the returned descriptor is not needed.
  File("privacy/ads/user_data_enforcement/data-usage.proto");
  const auto* type = DataUsage_descriptor();
  // This has to be an ASSERT: the loop below indexes kUsages by the descriptor's count, and a
  // longer enum would read past the table. The fixed 45 on the next line then catches a value
  // added to or dropped from both sides at once.
  ASSERT_EQ(type->value_count(), static_cast<int>(std::size(kUsages)));
  ASSERT_EQ(type->value_count(), 45);
  EXPECT_EQ(type->options().GetExtension(classification::enum_description),
            "The intended usage/purpose for the data used in ads systems.");
  // Only the presence of a link is checked, here and for each value, so the link text can change
  // without touching the test.
  EXPECT_FALSE(type->options().GetExtension(classification::enum_go_link).empty());
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* value = type->value(i);
    const UsageRow& row = kUsages[i];
    // Adds the row's name to any failure in this iteration, which would otherwise show only the
    // mismatched values.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(value->name(), row.name);
    EXPECT_EQ(value->number(), row.number);
    EXPECT_EQ(value->options().GetExtension(classification::label), row.label);
    EXPECT_FALSE(value->options().GetExtension(classification::go_link).empty());
    // Exactly one row, 2^25, must be marked deprecated, and each other row must not be.
    EXPECT_EQ(value->options().deprecated(), row.number == 33554432);
    // The bit values are single bits; the 15 declared last are 33 to 47 in order.
    if (i >= 30) {
      // Row 30 must be 33 and row 44, the last, must be 47. These are consecutive numbers, not
      // bits: 33 has two bits set, so it could not be combined with the earlier values in a mask
      // without ambiguity.
      EXPECT_EQ(row.number, 33 + (i - 30));
    } else if (i > 0) {
      // Clearing the lowest set bit leaves 0 only for a single bit: 8192 & 8191 is 0, while 33 &
      // 32 is 32. Row 0 holds the value 0, which is no bit, and is left out. Rows 1 to 29 thus
      // take 29 of the bits 0 to 30, with two gaps checked below.
      EXPECT_EQ(row.number & (row.number - 1), 0);
    }
  }
  // 8 and 256 (bits 3 and 8) are not declared.
  EXPECT_EQ(type->FindValueByNumber(8), nullptr);
  EXPECT_EQ(type->FindValueByNumber(256), nullptr);
  // With no declared value to name, the helper falls back to the decimal number.
  EXPECT_EQ(core::schema::EnumValueName(type, 8), "8");
  EXPECT_EQ(core::schema::EnumValueName(type, 256), "256");
}

TEST(UserDataEnforcementSchemaTest, UsageFieldsKeepEveryNumber) {
  compliancetest::UsageHolder unset;
  // Unset enum fields read as the value numbered 0, and an unset message encodes to no bytes at
  // all.
  EXPECT_EQ(unset.usage(), DATA_USAGE_NONE);
  EXPECT_EQ(unset.consent_source(), CONSENT_SOURCE_TYPE_UNKNOWN);
  EXPECT_EQ(Encode(unset), "");

  // The deprecated value is reached by number: it encodes, decodes and names
  // like the others.
  compliancetest::UsageHolder deprecated;
  deprecated.set_usage(static_cast<DataUsage>(33554432));
  // 08 is field 1 as a varint. Each 80 carries seven zero bits and a continuation flag, so the
  // final 10 hex, which is 16, is shifted by 21 bits: 16 * 2^21 = 33,554,432.
  EXPECT_EQ(Encode(deprecated), "08 80 80 80 10");
  compliancetest::UsageHolder back;
  ASSERT_TRUE(back.ParseFromString(Bytes("08 80 80 80 10")));
  EXPECT_EQ(static_cast<int>(back.usage()), 33554432);
  EXPECT_EQ(core::schema::EnumValueName(back.usage()),
            "DATA_USAGE_FILL_CLICK_URL_DATA_NEEDS_PRIVACY_APPROVAL_DEPRECATED");

  // Undeclared bits stay in the list, in order.
  compliancetest::UsageHolder list;
  // Field 2, packed, four bytes long: 08 is 8, 80 02 is 2 * 128 = 256, and 01 is 1. The payload
  // has four bytes but three elements, because 256 needs two.
  ASSERT_TRUE(list.ParseFromString(Bytes("12 04 08 80 02 01")));
  ASSERT_EQ(list.usages_size(), 3);
  EXPECT_EQ(list.usages(0), 8);
  EXPECT_EQ(list.usages(1), 256);
  EXPECT_EQ(list.usages(2), DATA_USAGE_TARGETING);
  EXPECT_EQ(Encode(list), "12 04 08 80 02 01");
  // The numbers 8 and 256 sit in the list itself; had the enum been handled as closed, they would
  // have moved to the unknown fields and lost their place before the 1.
  EXPECT_TRUE(list.GetReflection()->GetUnknownFields(list).empty());

  // An undeclared consent source is kept in the field.
  compliancetest::UsageHolder consent;
  // Field 3 as a varint with the value 9, while the declared sources end at 4.
  ASSERT_TRUE(consent.ParseFromString(Bytes("18 09")));
  EXPECT_EQ(static_cast<int>(consent.consent_source()), 9);
  EXPECT_EQ(Encode(consent), "18 09");
  EXPECT_EQ(core::schema::EnumValueName(consent.consent_source()), "9");
}

// The writer has one form and the reader accepts two, so data in the unpacked form stays readable.
// In the packed form 0A is field 1 with a length, here 2 bytes; in the unpacked form 08 is the
// same field as a varint, repeated before each element.
TEST(UserDataEnforcementSchemaTest, BitvectorIsWrittenPackedAndReadEitherWay) {
  DataUsageBitvector vector;
  vector.add_data_usages(1);
  vector.add_data_usages(2);
  EXPECT_EQ(Encode(vector), "0A 02 01 02");
  for (const char* bytes : {"0A 02 01 02", "08 01 08 02"}) {
    SCOPED_TRACE(bytes);
    // A new message for each form, so that no element from the previous round can hide a failed
    // read.
    DataUsageBitvector read;
    ASSERT_TRUE(read.ParseFromString(Bytes(bytes)));
    // Copied into vectors so that size, order and values are compared in one step.
    EXPECT_EQ(std::vector<uint64_t>(read.data_usages().begin(), read.data_usages().end()),
              (std::vector<uint64_t>{1, 2}));
  }
}

TEST(UserDataEnforcementSchemaTest, ConsentSourceTypes) {
  File("privacy/ads/user_data_enforcement/consent-source-type.proto");
  const auto* type = ConsentSourceType_descriptor();
  const std::vector<std::string> names = {"CONSENT_SOURCE_TYPE_UNKNOWN", "CONSENT_SOURCE_TYPE_ALDUNE",
                                          "CONSENT_SOURCE_TYPE_QUILLOP", "CONSENT_SOURCE_TYPE_QUENBY_VISITOR",
                                          "CONSENT_SOURCE_TYPE_AD_REQUEST"};
  // Guards the names[i] lookups below, which would run past the vector if the enum grew.
  ASSERT_EQ(type->value_count(), 5);
  for (int i = 0; i < type->value_count(); ++i) {
    EXPECT_EQ(type->value(i)->name(), names[i]);
    // The index doubles as the expected number, so the values must run from 0 to 4 without a gap
    // and in declaration order.
    EXPECT_EQ(type->value(i)->number(), i);
    // An options message of zero bytes has no option set, custom ones included, so these values
    // carry neither labels nor links, unlike the data usages.
    EXPECT_EQ(type->value(i)->options().ByteSizeLong(), 0u);
  }
}

}  // namespace
}  // namespace privacy::ads::user_data_enforcement
