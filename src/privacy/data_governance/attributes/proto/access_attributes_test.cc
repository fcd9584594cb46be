// The access, cloud, third-party, sensitive-data, sanitization, compliance-
// programme, audio and consumer-trust attribute schemas: registration with
// their imports and options, read through the descriptor API, and their
// encodings byte for byte.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/log_init.h"
#include "core/schema/schema_names.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "privacy/data_governance/attributes/proto/access_attributes_schema.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/audio.pb.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/cloud.pb.h"
#include "privacy/data_governance/attributes/proto/cloud_admin_access.pb.h"
#include "privacy/data_governance/attributes/proto/consent_for_sensitive_data.pb.h"
#include "privacy/data_governance/attributes/proto/consumer_trust.pb.h"
#include "privacy/data_governance/attributes/proto/encryption_key_properties.pb.h"
#include "privacy/data_governance/attributes/proto/harrowby_access.pb.h"
#include "privacy/data_governance/attributes/proto/kivrel.pb.h"
#include "privacy/data_governance/attributes/proto/pii_and_content_sanitization.pb.h"
#include "privacy/data_governance/attributes/proto/third_party.pb.h"
#include "privacy/data_governance/attributes/proto/trusted_core_access.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "velmor/api/inclusion.pb.h"

namespace privacy::data_governance::attributes {
namespace {

namespace cls = classification;
using attributes_testing::Field;
using attributes_testing::Imports;
using attributes_testing::kAnnotationsScope;
using attributes_testing::kClassificationFile;
using attributes_testing::kInclusionFile;
using google::protobuf::DescriptorPool;
using security::wire_testing::Bytes;
using security::wire_testing::DeclaredNumbers;
using security::wire_testing::Encode;
using security::wire_testing::ReservedNumbers;
using security::wire_testing::RoundTrip;

// Brings all eleven attribute schemas into the generated descriptor pool for the three tests that
// inspect files, options and enum values. The encoding tests do not call it and use the generated
// classes directly, partly through ExpectWire, which parses a row's bytes and compares what is
// written back. Bytes are spaced hex, where a tag is the field number times 8 plus the wire type.
// Much of what those tests pin down is proto3 presence: which zero values reach the wire and which
// vanish.
void InitAccessSchemas() {
  InitTrustedCoreAccessSchema();
  InitHarrowbyAccessSchema();
  InitCloudAdminAccessSchema();
  InitCloudSchema();
  InitThirdPartySchema();
  InitConsentForSensitiveDataSchema();
  InitEncryptionKeyPropertiesSchema();
  InitPiiAndContentSanitizationSchema();
  InitKivrelSchema();
  InitAudioSchema();
  InitConsumerTrustSchema();
}

// One wire case: input bytes for a fresh record of the prototype's type, and
// what that record writes back.
struct WireCase {
  const char* name;
  // Kept as a reference, so the record has to outlive the row. The callers pass default instances,
  // which live as long as the program.
  const google::protobuf::Message& prototype;
  const char* input;
  const char* output;
};

// New() makes an empty record of the prototype's concrete type, which the caller owns, so one loop
// serves unrelated record types. A row that fails to parse ends this function and skips the rows
// after it, but the calling test carries on, since ASSERT only returns from the function it is in.
void ExpectWire(std::initializer_list<WireCase> cases) {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<google::protobuf::Message> m(row.prototype.New());
    ASSERT_TRUE(m->ParseFromString(Bytes(row.input)));
    EXPECT_EQ(Encode(*m), row.output);
  }
}

TEST(AccessAttributesSchemaTest, FilesRegisterOnceWithImportsAndInclusion) {
  InitAccessSchemas();
  InitAccessSchemas();  // a second init changes nothing
  // Order matters in the comparison: the inclusion option comes before the classification file.
  // The audio row differs by having the log annotations between the two.
  const std::vector<std::string> kPlain = {kInclusionFile, kClassificationFile};
  const struct {
    const char* path;
    std::vector<std::string> imports;
    int messages;
    int enums;
  } kFiles[] = {
      {"privacy/data_governance/attributes/proto/trusted_core_access.proto", kPlain, 2, 1},
      {"privacy/data_governance/attributes/proto/harrowby_access.proto", kPlain, 2, 1},
      {"privacy/data_governance/attributes/proto/cloud_admin_access.proto", kPlain, 1, 1},
      {"privacy/data_governance/attributes/proto/cloud.proto", kPlain, 3, 1},
      {"privacy/data_governance/attributes/proto/third_party.proto", kPlain, 3, 1},
      {"privacy/data_governance/attributes/proto/consent_for_sensitive_data.proto", kPlain, 2, 0},
      {"privacy/data_governance/attributes/proto/encryption_key_properties.proto", kPlain, 2, 0},
      {"privacy/data_governance/attributes/proto/pii_and_content_sanitization.proto",
       {kInclusionFile, kClassificationFile, "google/protobuf/timestamp.proto"},
       4,
       0},
      {"privacy/data_governance/attributes/proto/kivrel.proto",
       {kInclusionFile, kClassificationFile, "privacy/data_governance/attributes/proto/common.proto"},
       3,
       1},
      {"privacy/data_governance/attributes/proto/audio.proto",
       {kInclusionFile, "logs/proto/logs_annotations/logs_annotations.proto", kClassificationFile},
       7,
       1},
      {"privacy/data_governance/attributes/proto/consumer_trust.proto", kPlain, 2, 1},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.path);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Imports(file), f.imports);
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    const auto& scopes = file->options().GetExtension(::velmor::api::inclusion).scopes();
    // Comparing the whole list requires exactly one scope, so an additional scope fails just as a
    // missing one does.
    EXPECT_EQ(std::vector<std::string>(scopes.begin(), scopes.end()), std::vector<std::string>{kAnnotationsScope});
    std::vector<const google::protobuf::Descriptor*> messages;
    std::vector<const google::protobuf::EnumDescriptor*> enums;
    for (int i = 0; i < file->message_type_count(); ++i) {
      // The lists accumulate over the file's top-level messages, giving totals for the whole file
      // rather than for one message.
      attributes_testing::CollectTypes(file->message_type(i), messages, enums);
    }
    EXPECT_EQ(static_cast<int>(messages.size()), f.messages);
    // Enums declared outside a message are not reached through the messages, so the file's own
    // count is added. For cloud_admin_access.proto the one expected enum is DataFormat, which sits
    // at package level.
    EXPECT_EQ(static_cast<int>(enums.size()) + file->enum_type_count(), f.enums);
  }
  const auto* pool = DescriptorPool::generated_pool();
  // The two status enums share value names, each in its own message's scope;
  // DataFormat's are names of the package.
  for (const char* value : {"TrustedCoreAccess.Rpc.NOT_ANNOTATION_COMPATIBLE",
                            "HarrowbyAccess.Rpc.NOT_ANNOTATION_COMPATIBLE", "FORMAT_FULL"}) {
    // Protobuf enum values are siblings of their enum type, not children of it. The path therefore
    // names the enclosing message Rpc but not the enum, and FORMAT_FULL follows the package
    // directly.
    EXPECT_NE(pool->FindEnumValueByName(std::string(attributes_testing::kPackage) + value), nullptr) << value;
  }
  EXPECT_TRUE(
      Audio::descriptor()->file()->options().GetExtension(::logs_proto::file_not_used_for_logging_except_enums));
}

TEST(AccessAttributesSchemaTest, DocumentationOptionsReadBack) {
  InitAccessSchemas();
  const struct {
    const char* field;
    const char* label;        // null: absent
    const char* description;  // null: absent
  } kFields[] = {
      {"ThirdParty.Data.data_category", "", ""},
      {"ThirdParty.Data.license_info", nullptr, nullptr},
      {"ThirdParty.Data.allowed_for_commercial_use", "DataEligibleForCommercial",
       "Data which is allowed to be used in commercial products"},
      {"ThirdParty.Data.LicenseInfo.expire_date_time", "license_expire_date_time", nullptr},
      {"TrustedCoreAccess.Rpc.tca_status", "TCA status", "Annotation of whether or not access conveys TCA privileges."},
      {"HarrowbyAccess.Rpc.harrowby_status", "Harrowby status",
       "Annotation of whether or not access conveys Harrowby capabilities."},
      {"EncryptionKeyProperties.protected_data", nullptr, nullptr},
      {"EncryptionKeyProperties.ProtectedData.source", "Source",
       "Describes who or what created or provided the data protected by the encryption key."},
      {"PiiAndContentSanitization.sanitization", "PII and Content Sanitization",
       "The PII and Content Sanitization that occurred on the dataset."},
  };
  for (const auto& row : kFields) {
    SCOPED_TRACE(row.field);
    const auto* field = Field(row.field);
    ASSERT_NE(field, nullptr);
    const auto& options = field->options();
    // GetExtension returns the option's default when the option is absent, so the text alone
    // cannot show whether it was written. The expire_date_time row has a label but no description,
    // and only the presence checks state that outright.
    EXPECT_EQ(options.HasExtension(cls::field_label), row.label != nullptr);
    EXPECT_EQ(options.HasExtension(cls::field_description), row.description != nullptr);
    EXPECT_EQ(options.GetExtension(cls::field_label), row.label ? row.label : "");
    EXPECT_EQ(options.GetExtension(cls::field_description), row.description ? row.description : "");
  }
  EXPECT_EQ(Field("Audio.Process.processing_purpose")->options().GetExtension(cls::field_label),
            "Describes reason for processing audio");
  EXPECT_EQ(Field("Audio.Data.AudioCategory.audio_acquired")->options().GetExtension(cls::field_label),
            "Acquired R&D Audio Data");
  const auto& vcp = Field("Cloud.Process.is_vcp_infra")->options();
  EXPECT_EQ(vcp.GetExtension(cls::field_label), "Is VCP Infrastructure");
  EXPECT_TRUE(vcp.HasExtension(cls::field_description));
  std::vector<const google::protobuf::FieldDescriptor*> protected_options;
  // ListFields reports whichever options are set, extensions included. This goes further than the
  // table row for the same field, which rules out only a label and a description.
  Field("EncryptionKeyProperties.protected_data")
      ->options()
      .GetReflection()
      ->ListFields(Field("EncryptionKeyProperties.protected_data")->options(), &protected_options);
  EXPECT_TRUE(protected_options.empty());  // no option at all
  EXPECT_TRUE(Field("SanitizationProcess.Quandle.inspect_template_path")->options().deprecated());
  EXPECT_TRUE(Field("SanitizationProcess.Quandle.deidentify_template_path")->options().deprecated());
  // Only the two path fields are marked deprecated, and the id field beside them must stay usable.
  EXPECT_FALSE(Field("SanitizationProcess.Quandle.inspect_template_id")->options().deprecated());

  // The lookup is by number, so it does not depend on where the value stands in the enum.
  const auto* private_contract = ThirdParty::Data::ThirdPartyDataCategory_descriptor()->FindValueByNumber(3);
  EXPECT_EQ(private_contract->name(), "DATA_CATEGORY_PRIVATE_CONTRACT");
  EXPECT_EQ(private_contract->options().GetExtension(cls::label), "Commercial Licensed Data");
  EXPECT_EQ(private_contract->options().GetExtension(cls::description),
            "Data comes with the commerical data license or contract.");
  const auto* tolvane = ConsumerTrust::Storage::PolicyEnforcementState_descriptor()->FindValueByNumber(1);
  EXPECT_EQ(tolvane->options().GetExtension(cls::label), "Via TOLVANE");
  EXPECT_TRUE(TrustedCoreAccess::Rpc::TcaStatus_descriptor()->options().HasExtension(cls::enum_go_link));
  EXPECT_EQ(Cloud::descriptor()->options().GetExtension(cls::message_description),
            "Annotations associated with Cloud production objects.");

  // The numbers are listed in declaration order, which here is not ascending. In AudioCategory the
  // gap at 3 is the reserved number checked next. Reserving it keeps a later field from taking a
  // number that existing data may still carry.
  EXPECT_EQ(DeclaredNumbers(SanitizationProcess::Quandle::descriptor()), (std::vector<int>{5, 6, 3, 4, 1, 2}));
  EXPECT_EQ(DeclaredNumbers(Audio::Data::AudioCategory::descriptor()), (std::vector<int>{1, 2, 5, 6, 4}));
  EXPECT_EQ(ReservedNumbers(Audio::Data::AudioCategory::descriptor()), std::vector<int>{3});
  EXPECT_EQ(ReservedNumbers(Audio::Data::AudioCategory::UserAudio::descriptor()), (std::vector<int>{1, 2, 3, 4}));
}

TEST(AccessAttributesSchemaTest, KivrelProductTable) {
  InitAccessSchemas();
  const auto* product = Kivrel::Product_descriptor();
  // Stops the test on a wrong count, since value(n) in the loop below must stay within the table.
  ASSERT_EQ(product->value_count(), 44);
  EXPECT_EQ(product->value(0)->name(), "PRODUCT_NONE");
  EXPECT_EQ(product->value(0)->options().GetExtension(cls::label), "None");
  for (int n = 0; n < 44; ++n) {
    const auto* value = product->value(n);
    SCOPED_TRACE(value->name());
    EXPECT_EQ(value->number(), n);  // no gaps, in order
    // The three retired numbers keep their places so that the table stays without gaps. They are
    // expected to carry both deprecation marks and to have neither a label nor a link.
    const bool retired = n == 4 || n == 5 || n == 14;
    EXPECT_EQ(value->options().deprecated(), retired);
    EXPECT_EQ(value->options().GetExtension(cls::deprecated_as_an_error), retired);
    EXPECT_EQ(value->options().HasExtension(cls::label), !retired);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: a match returns 0, anything else npos.
    EXPECT_EQ(value->name().rfind("PRODUCT_", 0), 0u);
    // Value 0 has a label but no link, so the condition needs n > 0 in addition to excluding the
    // retired numbers.
    EXPECT_EQ(value->options().HasExtension(cls::go_link), n > 0 && !retired);
  }
  // The message on value 4 has to mention value 2 by name. The name is taken from the descriptor,
  // so renaming value 2 without updating that message fails here.
  EXPECT_NE(product->value(4)->options().GetExtension(cls::deprecated_message).find(product->value(2)->name()),
            std::string::npos);
  // Retirement does not imply a message: value 5 is retired like value 4 but carries none.
  EXPECT_FALSE(product->value(5)->options().HasExtension(cls::deprecated_message));
}

TEST(AccessAttributesSchemaTest, AccessEncodings) {
  // Explicit presence: the zero value set is written; unset is absent.
  TrustedCoreAccess::Rpc tca;
  EXPECT_FALSE(tca.has_tca_status());
  EXPECT_EQ(Encode(tca), "");
  tca.set_tca_status(TrustedCoreAccess::Rpc::TCA_STATUS_UNDEFINED);
  EXPECT_TRUE(tca.has_tca_status());
  // 08 is field 1 as a varint and 00 is the stored zero. A reader can therefore tell a status
  // deliberately set to undefined from one that was not annotated.
  EXPECT_EQ(Encode(tca), "08 00");
  HarrowbyAccess::Rpc harrowby;
  EXPECT_FALSE(harrowby.has_harrowby_status());
  harrowby.set_harrowby_status(HarrowbyAccess::Rpc::HARROWBY_STATUS_UNDEFINED);
  EXPECT_EQ(Encode(harrowby), "08 00");
  CloudAdminAccess admin;
  EXPECT_FALSE(admin.has_data_format());
  admin.set_data_format(FORMAT_UNSPECIFIED);
  EXPECT_EQ(Encode(admin), "08 00");
  Cloud::Process process;
  EXPECT_FALSE(process.has_is_vcp_infra());
  process.set_is_vcp_infra(false);
  EXPECT_EQ(Encode(process), "08 00");
  TrustedCoreAccess access;
  // Calling the mutable accessor is enough to make a sub-record present, even if nothing is set in
  // it. It is written as its tag and a length of zero.
  access.mutable_rpc();
  EXPECT_EQ(Encode(access), "0A 00");

  // Implicit presence: zero values are not written.
  ThirdParty::Data data;
  data.set_allowed_for_commercial_use(cls::Category::UNDEFINED);
  data.mutable_license_info()->set_expire_date_time("");
  EXPECT_EQ(Encode(data), "12 00");  // only the present, empty licence record
  ThirdParty::Data ml;
  ml.set_allowed_for_ml(cls::Category::YES);
  // 20 is field 4 as a varint. The nonzero value is written, in contrast to the zero category
  // above.
  EXPECT_EQ(Encode(ml), "20 01");

  // Open enums keep unnamed numbers; packed and unpacked input read the same.
  ExpectWire({
      {"data_category 9", ThirdParty::Data::default_instance(), "0A 01 09", "0A 01 09"},
      {"tca_status 7", TrustedCoreAccess::Rpc::default_instance(), "08 07", "08 07"},
      {"commitments packed", Cloud::Data::default_instance(), "0A 02 01 01", "0A 02 01 01"},
      {"commitments unpacked", Cloud::Data::default_instance(), "08 01 08 01", "0A 02 01 01"},
  });
  ThirdParty::Data nine;
  // 9 has no name in the enum, but a proto3 field stores it as an ordinary value and not among the
  // unknown fields, so printers see it.
  ASSERT_TRUE(nine.ParseFromString(Bytes("0A 01 09")));
  std::string text;
  google::protobuf::TextFormat::PrintToString(nine, &text);
  EXPECT_EQ(text, "data_category: 9\n");
  // The name helper gives the decimal number when the enum has no name for it, in agreement with
  // the text format.
  EXPECT_EQ(core::schema::EnumValueName(ThirdParty::Data::ThirdPartyDataCategory_descriptor(), 9), "9");
  EXPECT_EQ(core::schema::EnumValueName(TrustedCoreAccess::Rpc::TcaStatus_descriptor(), 7), "7");
  TrustedCoreAccess::Rpc seven;
  ASSERT_TRUE(seven.ParseFromString(Bytes("08 07")));
  // The string is used a second time. PrintToString replaces its content, so the text below holds
  // the second record alone.
  google::protobuf::TextFormat::PrintToString(seven, &text);
  EXPECT_EQ(text, "tca_status: 7\n");
}

// A proto3 string must be valid UTF-8, and the byte FF can never be, so the parse fails as a
// whole. The result is stored and checked only after the capture ends, which keeps stderr from
// staying captured on a failure. The library's default log prefix must not appear in the captured
// text.
TEST(AccessAttributesSchemaTest, InvalidUtf8FailsToParseThroughTheProcessLog) {
  logging::InitLog();
  testing::internal::CaptureStderr();
  ThirdParty::Data::LicenseInfo license;
  const bool parsed = license.ParseFromString(Bytes("0A 01 FF"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(parsed);
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
}

TEST(AccessAttributesSchemaTest, SanitizationEncodings) {
  SanitizationProcess sanitization;
  sanitization.mutable_quandle();
  // Both records belong to the one-of process, so creating the second discards the first. Merely
  // asking for a mutable member switches the case, and switching back below starts from an empty
  // record.
  sanitization.mutable_caddow_human_review();
  EXPECT_EQ(sanitization.process_case(), SanitizationProcess::kCaddowHumanReview);
  EXPECT_FALSE(sanitization.has_quandle());
  sanitization.mutable_quandle();
  EXPECT_EQ(sanitization.process_case(), SanitizationProcess::kQuandle);
  EXPECT_FALSE(sanitization.has_caddow_human_review());
  SanitizationProcess last_wins;
  // The same rule holds on the wire: field 1 is read, then field 2 replaces it. The order of the
  // bytes decides, not the order of the declarations.
  ASSERT_TRUE(last_wins.ParseFromString(Bytes("0A 00 12 00")));
  EXPECT_EQ(last_wins.process_case(), SanitizationProcess::kCaddowHumanReview);

  SanitizationProcess::Quandle quandle;
  quandle.set_inspect_template_id(0);
  EXPECT_TRUE(quandle.has_inspect_template_id());
  // The template id has explicit presence, so a 0 that was set is written, under field 5.
  EXPECT_EQ(Encode(quandle), "28 00");
  SanitizationProcess::Quandle path;
  // Reflection sets the deprecated field without naming its generated setter, which is marked
  // deprecated and would draw a compiler warning.
  path.GetReflection()->SetString(
      &path, SanitizationProcess::Quandle::descriptor()->FindFieldByName("inspect_template_path"), "p");
  EXPECT_EQ(Encode(path), "0A 01 70");
  SanitizationProcess::Quandle detected;
  EXPECT_FALSE(detected.has_detection_timestamp());  // absent, not the epoch
  detected.mutable_detection_timestamp()->set_seconds(1);
  // 1A 02 is field 3 with two bytes, and 08 01 inside it is the timestamp's seconds field holding
  // 1. The nanoseconds are zero and are left out.
  EXPECT_EQ(Encode(detected), "1A 02 08 01");

  ConsentForSensitiveData::Process consent;
  // This bool has implicit presence, so setting false leaves no trace. The is_vcp_infra field of
  // Cloud::Process writes 08 00 for the same value.
  consent.set_cross_use_offered_together(false);
  EXPECT_EQ(Encode(consent), "");
  SanitizationProcess::CaddowHumanReview review;
  review.set_reviewed_with_caddow_pii_procedure(false);
  EXPECT_EQ(Encode(review), "");

  EncryptionKeyProperties::ProtectedData protected_data;
  // The cast builds the enum values from plain numbers, so the expected bytes 04 and 06 can be
  // read straight from these two lines.
  protected_data.add_source(cls::Source(4));
  protected_data.add_source(cls::Source(6));
  EXPECT_EQ(Encode(protected_data), "0A 02 04 06");
  // Two separately tagged elements are accepted and come back as one packed block of two bytes.
  EXPECT_EQ(RoundTrip<EncryptionKeyProperties::ProtectedData>("08 04 08 06"), "0A 02 04 06");
  EXPECT_EQ(RoundTrip<EncryptionKeyProperties::ProtectedData>("0A 01 63 10 2A"), "0A 01 63 10 2A");  // 99, 42
}

// Product 44, written 2C, is the first number past the table of 0 to 43, yet it survives because
// the enum is open. The reserved rows use numbers that their messages no longer declare. The
// parser keeps such fields as unknown and writes them back, so 18 01, field 3 of AudioCategory,
// returns unchanged.
TEST(AccessAttributesSchemaTest, ComplianceAudioAndTrustEncodings) {
  ExpectWire({
      {"product 44", Kivrel::Data::default_instance(), "0A 02 08 2C", "0A 02 08 2C"},
      {"processing_purpose 6", Audio::Process::default_instance(), "0A 01 06", "0A 01 06"},
      {"processing_purpose unpacked", Audio::Process::default_instance(), "08 01 08 01 08 03", "0A 03 01 01 03"},
      {"policy_enforcement_state unpacked", ConsumerTrust::Storage::default_instance(), "08 01 08 01 08 03",
       "0A 03 01 01 03"},
      {"reserved 3 of AudioCategory", Audio::Data::AudioCategory::default_instance(), "18 01", "18 01"},
      {"reserved 1 of UserAudio", Audio::Data::AudioCategory::UserAudio::default_instance(), "08 01", "08 01"},
      {"reserved 2 of EnterpriseAudio", Audio::Data::AudioCategory::EnterpriseAudio::default_instance(), "10 01",
       "10 01"},
      {"reserved 2 of SyntheticAudio", Audio::Data::AudioCategory::SyntheticAudio::default_instance(), "10 01",
       "10 01"},
  });
  Audio::Process listed;
  ASSERT_TRUE(listed.ParseFromString(Bytes("08 01 08 01 08 03")));
  ASSERT_EQ(listed.processing_purpose_size(), 3);  // duplicates and order kept
  // Index 2 holds the third byte, 03. A set-like reading that merged the two equal entries would
  // have left only two elements.
  EXPECT_EQ(listed.processing_purpose(2), Audio::Process::AUTOMATIC_SPEECH_RECOGNITION);
  Audio::Process packed;
  packed.add_processing_purpose(Audio::Process::SOUND_SEARCH);
  packed.add_processing_purpose(Audio::Process::SOUND_SEARCH);
  packed.add_processing_purpose(Audio::Process::AUTOMATIC_SPEECH_RECOGNITION);
  // Building the list through setters gives the same bytes as the unpacked input did in the table,
  // so both routes lead to one form.
  EXPECT_EQ(Encode(packed), "0A 03 01 01 03");
  ConsumerTrust::Storage trust;
  trust.add_policy_enforcement_state(ConsumerTrust::Storage::ENFORCEMENT_VIA_TOLVANE);
  trust.add_policy_enforcement_state(ConsumerTrust::Storage::ENFORCEMENT_VIA_TOLVANE);
  trust.add_policy_enforcement_state(ConsumerTrust::Storage::PolicyEnforcementState(3));
  EXPECT_EQ(Encode(trust), "0A 03 01 01 03");

  Kivrel::Data kivrel;
  kivrel.add_customer_tenancy()->mutable_encryption()->set_status(EncryptionProperties::ENCRYPTED);
  // Reading inwards, 0A 04 is one customer tenancy of four bytes, 1A 02 is its field 3, the
  // encryption record, and 08 03 is the status, where ENCRYPTED is 3.
  EXPECT_EQ(Encode(kivrel), "0A 04 1A 02 08 03");
  Kivrel::Data two;
  // An element of a repeated message field is written even when it is empty, here as 0A 00.
  // Dropping it would shift the second tenancy to index 0.
  two.add_customer_tenancy();
  two.add_customer_tenancy()->set_product(Kivrel::PRODUCT_OFFERING_1);
  EXPECT_EQ(Encode(two), "0A 00 0A 02 08 01");
  Kivrel::Data two_back;
  ASSERT_TRUE(two_back.ParseFromString(Bytes("0A 00 0A 02 08 01")));
  ASSERT_EQ(two_back.customer_tenancy_size(), 2);
  // Nothing was sent for the first tenancy's product, so the getter gives the enum's zero value.
  EXPECT_EQ(two_back.customer_tenancy(0).product(), Kivrel::PRODUCT_NONE);
  EXPECT_EQ(two_back.customer_tenancy(1).product(), Kivrel::PRODUCT_OFFERING_1);

  Kivrel::Data::CustomerTenancy zeros;
  zeros.set_context(cls::CONTEXT_UNDEFINED);
  EXPECT_EQ(Encode(zeros), "");
  Audio::Data::AudioCategory categories;
  categories.set_audio_acquired(cls::Category::UNDEFINED);
  categories.set_public_audio(cls::Category::UNDEFINED);
  // The zero category inside is dropped, but reaching it through mutable_user_audio has already
  // made the sub-record present.
  categories.mutable_user_audio()->set_public_audio(cls::Category::UNDEFINED);
  EXPECT_EQ(Encode(categories), "0A 00");  // only the present, empty sub-record
  Audio::Data audio;
  // The category set to zero leaves no bytes, while the empty audio_category record is written as
  // 0A 00.
  audio.set_is_copy(cls::Category::UNDEFINED);
  audio.mutable_audio_category();
  EXPECT_EQ(Encode(audio), "0A 00");
  Audio::Data audio_back;
  ASSERT_TRUE(audio_back.ParseFromString(Bytes("0A 00")));
  // Presence survives the round trip although the record holds no data, so code that only wants to
  // read should not call the mutable accessor.
  EXPECT_TRUE(audio_back.has_audio_category());
}

}  // namespace
}  // namespace privacy::data_governance::attributes
