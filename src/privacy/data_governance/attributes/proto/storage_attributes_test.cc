// The location, encryption, retention, wipe-out and sampling attribute schemas:
// registration with their imports and options, read through the descriptor API,
// and their encodings byte for byte.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/schema/schema_names.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/common.pb.h"
#include "privacy/data_governance/attributes/proto/common_schema.h"
#include "privacy/data_governance/attributes/proto/targeted_policy_sampling.pb.h"
#include "privacy/pattributes/public/proto/wipeout/wipeout_service.pb.h"
#include "privacy/pattributes/public/proto/wipeout/wipeout_service_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "velmor/api/inclusion.pb.h"

namespace privacy::data_governance::attributes {
namespace {

namespace cls = classification;
using attributes_testing::Imports;
using attributes_testing::kAnnotationsScope;
using attributes_testing::kClassificationFile;
using attributes_testing::kInclusionFile;
using google::protobuf::DescriptorPool;
using security::wire_testing::Bytes;
using security::wire_testing::Encode;
using security::wire_testing::RoundTrip;

// Puts the four schemas whose files, options and extensions the tests look up into the generated
// pool. Tests that search the pool by name call it first, and repeated calls are fine, as the
// registration test shows by making two in a row.
void InitAll() {
  InitCommonSchema();
  InitRetentionSchema();
  InitTargetedPolicySamplingSchema();
  pattributes::wipeout::InitWipeoutServiceSchema();
}

// Copies the repeated scopes into a vector so that a test can compare them with ==, element by
// element and in order. A file without the inclusion option yields the extension's default
// instance and so an empty vector.
std::vector<std::string> Scopes(const google::protobuf::FileDescriptor* file) {
  const auto& scopes = file->options().GetExtension(::velmor::api::inclusion).scopes();
  return {scopes.begin(), scopes.end()};
}

TEST(StorageAttributesSchemaTest, FilesRegisterOnceWithImportsAndInclusion) {
  InitAll();
  InitAll();  // a second init changes nothing
  // The two counts cover top-level declarations only. WipeoutService holds its environment enum
  // inside the message, so its row says 1 message and 0 enums, while retention.proto declares just
  // one top-level enum.
  const struct {
    const char* path;
    std::vector<std::string> imports;
    std::vector<std::string> scopes;
    int messages;
    int enums;
  } kFiles[] = {
      {"privacy/data_governance/attributes/proto/common.proto",
       {kClassificationFile, kInclusionFile},
       {kAnnotationsScope},
       2,
       0},
      {"privacy/data_governance/attributes/proto/retention.proto", {kInclusionFile}, {kAnnotationsScope}, 0, 1},
      {"privacy/data_governance/attributes/proto/targeted_policy_sampling.proto",
       {"net/proto2/bridge/proto/message_set.proto", kClassificationFile, kInclusionFile},
       {kAnnotationsScope},
       1,
       0},
      {"privacy/pattributes/public/proto/wipeout/wipeout_service.proto", {kInclusionFile}, {"all"}, 1, 0},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.path);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.path);
    // A failed lookup has to end the test here, since the checks below dereference the descriptor.
    ASSERT_NE(file, nullptr);
    // Both vectors keep their order, so swapping two imports in the schema fails this check just
    // as a missing import does.
    EXPECT_EQ(Imports(file), f.imports);
    EXPECT_EQ(Scopes(file), f.scopes);
    EXPECT_EQ(file->message_type_count(), f.messages);
    EXPECT_EQ(file->enum_type_count(), f.enums);
    // The protobuf default is SPEED, so this holds only if the file sets the option itself.
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
  }
  const auto* pool = DescriptorPool::generated_pool();
  // A nested enum is found under its message's name, whereas ExemptReason below sits directly in
  // the package.
  EXPECT_NE(pool->FindEnumTypeByName("pattributes.wipeout.WipeoutService.WipeoutServiceEnvironment"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("privacy.data_governance.attributes.ExemptReason"), nullptr);
  // The extension is declared inside the message it carries, so the message name is part of its
  // full name.
  const auto* ext = pool->FindExtensionByName(
      "privacy.data_governance.attributes.TargetedPolicySamplingCriteria.message_set_extension");
  ASSERT_NE(ext, nullptr);
  // Lookup by extended message and number has to reach the same descriptor as lookup by name. This
  // number is also the type id in the message-set bytes tested further down.
  EXPECT_EQ(pool->FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(), 525004809), ext);
  EXPECT_EQ(ext->message_type(), TargetedPolicySamplingCriteria::descriptor());
  EXPECT_EQ(TargetedPolicySamplingCriteria::descriptor()->file()->syntax(),
            google::protobuf::FileDescriptor::SYNTAX_PROTO2);
}

TEST(StorageAttributesSchemaTest, DocumentationOptionsReadBack) {
  InitAll();
  const auto* key_status = EncryptionProperties::CryptographicKeyStatus_descriptor();
  const auto* inaccessible = key_status->FindValueByName("CRYPTOGRAPHIC_KEY_STATUS_INACCESSIBLE_TO_ZODORUDE");
  ASSERT_NE(inaccessible, nullptr);
  EXPECT_EQ(inaccessible->options().GetExtension(cls::label), "Cryptographic Key Inaccessible to Zodorude");
  EXPECT_FALSE(inaccessible->options().GetExtension(cls::description).empty());
  // GetExtension returns an empty string for an absent label as well as for an empty one, so
  // HasExtension is what proves that the zero value has no label.
  EXPECT_FALSE(key_status->value(0)->options().HasExtension(cls::label));
  // The empty label for status 0 matches a missing label too, because the loop reads it with
  // GetExtension alone.
  const struct {
    int number;
    const char* label;
  } kStatusLabels[] = {{0, ""}, {1, "Not Encrypted"}, {2, "Partially Encrypted"}, {3, "Encrypted"}};
  for (const auto& row : kStatusLabels) {
    const auto* value = EncryptionProperties::EncryptionStatus_descriptor()->FindValueByNumber(row.number);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->options().GetExtension(cls::label), row.label) << row.number;
  }
  const auto& key_field = EncryptionProperties::descriptor()->FindFieldByName("cryptographic_key_status")->options();
  EXPECT_EQ(key_field.GetExtension(cls::field_label), "Cryptographic Key Status");
  EXPECT_FALSE(EncryptionProperties::descriptor()->FindFieldByName("status")->options().HasExtension(cls::field_label));

  const auto* location = Location::descriptor();
  // Stops before the loop if a field is added or dropped. Each of the four fields must be
  // deprecated, so a live field in Location would fail the loop as well.
  ASSERT_EQ(location->field_count(), 4);
  for (int i = 0; i < location->field_count(); ++i) {
    const auto& options = location->field(i)->options();
    SCOPED_TRACE(location->field(i)->name());
    EXPECT_TRUE(options.deprecated());
    EXPECT_TRUE(options.GetExtension(cls::field_deprecated_as_an_error));
    // The fields are marked as errors without a message of their own. HasExtension tells an absent
    // message from an empty one.
    EXPECT_FALSE(options.HasExtension(cls::field_deprecated_message));
  }
  ASSERT_EQ(location->reserved_range_count(), 1);
  // The end of a reserved range in a message is exclusive, so 3 to 4 covers the single number 3.
  EXPECT_EQ(location->reserved_range(0)->start, 3);
  EXPECT_EQ(location->reserved_range(0)->end, 4);

  const struct {
    const char* field;
    const char* label;
  } kSamplingLabels[] = {{"sampling_denominator", "Sampling denominator"},
                         {"policy", "Policy id"},
                         {"verdict_reason_id", "Verdict reason id"},
                         {"target_end_date", "Target end date"}};
  for (const auto& row : kSamplingLabels) {
    const auto* field = TargetedPolicySamplingCriteria::descriptor()->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr) << row.field;
    // Presence is what lets a set zero or empty string be told from an unset field; the presence
    // test below relies on it.
    EXPECT_TRUE(field->has_presence()) << row.field;
    EXPECT_EQ(field->options().GetExtension(cls::field_label), row.label);
    // Only the existence of a description is checked, so its wording can change freely, while the
    // label above has to match exactly.
    EXPECT_FALSE(field->options().GetExtension(cls::field_description).empty()) << row.field;
  }
}

TEST(StorageAttributesSchemaTest, Encodings) {
  // Open enums keep a number without a name; its text is the number.
  EXPECT_EQ(RoundTrip<EncryptionProperties>("08 09"), "08 09");
  EXPECT_EQ(core::schema::EnumValueName(EncryptionProperties::EncryptionStatus_descriptor(), 9), "9");
  EncryptionProperties keys;
  // The same value goes in twice because a repeated field keeps duplicates; both must show up in
  // the bytes.
  keys.add_cryptographic_key_status(EncryptionProperties::CRYPTOGRAPHIC_KEY_STATUS_INACCESSIBLE_TO_ZODORUDE);
  keys.add_cryptographic_key_status(EncryptionProperties::CRYPTOGRAPHIC_KEY_STATUS_INACCESSIBLE_TO_ZODORUDE);
  // Tag 12 is field 2 with a length, 02 is the length, and the two 01 bytes are the two values.
  // They share one tag, so the field is written packed.
  EXPECT_EQ(Encode(keys), "12 02 01 01");
  // Here tag 10 is field 2 as a plain varint, given once per value. Both entries are read and come
  // out again in the packed form.
  EXPECT_EQ(RoundTrip<EncryptionProperties>("10 01 10 01"), "12 02 01 01");  // unpacked input is read too

  // Retired fields still encode; the reserved number is kept as unknown.
  Location location;
  // Reflection sets the field by name, without a call to the generated setter of a field that is
  // marked deprecated. In the expected bytes, 0A is field 1 with a length, 01 the length and 61
  // the letter a.
  location.GetReflection()->SetString(&location, Location::descriptor()->FindFieldByName("cluster"), "a");
  EXPECT_EQ(Encode(location), "0A 01 61");
  // Tag 18 is field 3 as a varint, the number Location reserves, so it has no field to land in and
  // must survive the round trip as it came.
  EXPECT_EQ(RoundTrip<Location>("18 01"), "18 01");

  pattributes::wipeout::WipeoutService service;
  service.set_name("w");
  service.set_environment(pattributes::wipeout::WipeoutService::WIPEOUT_SERVICE_ENV_DEV);
  // 0A 01 77 is field 1 holding the one letter w, and 10 02 is field 2 holding the environment,
  // whose number is 2.
  EXPECT_EQ(Encode(service), "0A 01 77 10 02");
}

TEST(StorageAttributesSchemaTest, SamplingCriteriaPresenceAndMessageSetItem) {
  InitAll();
  // With nothing set there are no bytes, and the getters fall back to 0 and the empty string. Only
  // the has_ methods tell this from a stored default.
  TargetedPolicySamplingCriteria unset;
  EXPECT_EQ(Encode(unset), "");
  EXPECT_FALSE(unset.has_sampling_denominator());
  EXPECT_EQ(unset.sampling_denominator(), 0);
  EXPECT_FALSE(unset.has_target_end_date());
  EXPECT_EQ(unset.target_end_date(), "");

  TargetedPolicySamplingCriteria zero;
  // Setting a field to its default still marks it present, so field 1 is written as 08 00 rather
  // than dropped.
  zero.set_sampling_denominator(0);
  EXPECT_EQ(Encode(zero), "08 00");
  TargetedPolicySamplingCriteria empty_date;
  empty_date.set_target_end_date("");
  // Tag 22 is field 4 with a length, and 00 is the length of the empty string.
  EXPECT_EQ(Encode(empty_date), "22 00");
  TargetedPolicySamplingCriteria free_text;
  // 0A is the length 10, the number of characters in the text. The field is a plain string, so
  // parsing accepts text that is no date and writes it back unchanged.
  ASSERT_TRUE(free_text.ParseFromString(Bytes("22 0A") + "not a date"));
  EXPECT_EQ(free_text.target_end_date(), "not a date");
  EXPECT_EQ(free_text.SerializeAsString(), Bytes("22 0A") + "not a date");

  // A criterion travels as a message-set item (type id 525004809), not as an
  // ordinary field of that number.
  const struct {
    const char* name;
    bool with_denominator;
    const char* bytes;
  } kItems[] = {
      {"empty criterion", false, "0B 10 89 E0 AB FA 01 1A 00 0C"},
      {"denominator 0", true, "0B 10 89 E0 AB FA 01 1A 02 08 00 0C"},
  };
  for (const auto& row : kItems) {
    SCOPED_TRACE(row.name);
    proto2::bridge::MessageSet set;
    // This call alone creates the item, so the row that sets nothing still encodes an item with an
    // empty message.
    auto* item = set.MutableExtension(TargetedPolicySamplingCriteria::message_set_extension);
    if (row.with_denominator) item->set_sampling_denominator(0);
    EXPECT_EQ(Encode(set), row.bytes);
    proto2::bridge::MessageSet back;
    ASSERT_TRUE(back.ParseFromString(Bytes(row.bytes)));
    ASSERT_TRUE(back.HasExtension(TargetedPolicySamplingCriteria::message_set_extension));
    const auto& typed = back.GetExtension(TargetedPolicySamplingCriteria::message_set_extension);
    // The value below reads 0 in both rows; presence is the only thing that separates them after
    // parsing.
    EXPECT_EQ(typed.has_sampling_denominator(), row.with_denominator);
    EXPECT_EQ(typed.sampling_denominator(), 0);
  }
}

}  // namespace
}  // namespace privacy::data_governance::attributes
