// The data-governance annotations root and the machine-learning attributes:
// registration with the whole family, declaration orders, presence, reserved
// numbers and options read through the descriptors, and encodings, bytes exact.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "core/component.h"
#include "core/schema/schema_names.h"
#include "privacy/data_governance/attributes/proto/annotations.pb.h"
#include "privacy/data_governance/attributes/proto/annotations_schema.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "privacy/data_governance/attributes/proto/ml.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "velmor/api/inclusion.pb.h"

namespace privacy::data_governance::attributes {
namespace {

using attributes_testing::Field;
using attributes_testing::Message;
using attributes_testing::Value;
using security::wire_testing::Bytes;
using security::wire_testing::DeclaredNumbers;
using security::wire_testing::Encode;
using security::wire_testing::RoundTrip;

// Checks the annotations schema at two levels: what its descriptors declare, and which bytes its
// messages read and write. The first test registers the schema and walks the file's imports; the
// second reads field orders, presence, reserved numbers and custom options from descriptors by
// name. The encoding tests then build messages, compare their exact hex bytes, and parse
// hand-written bytes back. Byte strings list a tag, then a length or value, where a tag is the
// field number times 8 plus the wire type. One message object is often parsed into repeatedly,
// which works because ParseFromString clears it first.
TEST(AnnotationsSchemaTest, RegisteredWithTheWholeFamily) {
  InitAnnotationsSchema();
  // The count is taken after the first registration, so the second call has to add nothing:
  // registering must be idempotent.
  const size_t components = core::InitializedComponents().size();
  InitAnnotationsSchema();
  EXPECT_EQ(core::InitializedComponents().size(), components);

  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("privacy/data_governance/attributes/proto/annotations.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->extension_count(), 0);
  // The inclusion option holds exactly two scopes in a fixed order. The size is asserted first
  // because the next lines index the list. The second scope is checked by prefix only: rfind with
  // position 0 can match only at the very start of the string.
  const auto& scopes = file->options().GetExtension(velmor::api::inclusion).scopes();
  ASSERT_EQ(scopes.size(), 2);
  EXPECT_EQ(scopes[0], "proto_file:security/context/proto/policy/rpc_security_policy.proto");
  EXPECT_EQ(scopes[1].rfind("velmor.", 0), 0u) << scopes[1];

  std::vector<const google::protobuf::Descriptor*> messages;
  std::vector<const google::protobuf::EnumDescriptor*> enums;
  ASSERT_EQ(file->message_type_count(), 1);
  // Everything is nested in one top-level message, so a single collecting call has to find all 12
  // messages and the one enum. A type moved to the top level would fail the count of one asserted
  // above.
  attributes_testing::CollectTypes(file->message_type(0), messages, enums);
  EXPECT_EQ(messages.size(), 12u);
  ASSERT_EQ(enums.size(), 1u);
  EXPECT_EQ(enums[0]->full_name(), "privacy.data_governance.attributes.Annotations.ServiceType");

  // The family is reachable from the root through its imports.
  std::vector<const google::protobuf::FileDescriptor*> pending{file};
  // Iterative walk over the import graph, with the root file as the first pending entry. The set
  // serves as both the result and the visited mark.
  std::set<std::string> reached;
  while (!pending.empty()) {
    const auto* f = pending.back();
    pending.pop_back();
    // insert returns false in its second member for a file already reached. Skipping it keeps an
    // import shared by several files from being expanded again.
    if (!reached.insert(f->name()).second) continue;
    for (int i = 0; i < f->dependency_count(); ++i) pending.push_back(f->dependency(i));
  }
  // These short names are completed with the directory and the .proto suffix. The second list
  // holds full paths, since those files live in other directories.
  for (const char* name : {"ml", "medical", "datapol", "product_association", "production_infrastructure",
                           "production_impact", "common", "residency", "ptoken", "kivrel", "ads", "identifiers",
                           "purpose", "processing_type", "ml_lineage", "annotations_version"}) {
    EXPECT_TRUE(reached.count(std::string("privacy/data_governance/attributes/proto/") + name + ".proto")) << name;
  }
  for (const char* path : {"storage/datapol/annotations/proto/deskora_annotations.proto",
                           "nurvo/teams/graph/external/proto/node_type.proto",
                           "privacy/pattributes/public/proto/semantic_purpose.proto",
                           "privacy/pattributes/public/proto/rollout_config_attributes.proto",
                           "privacy/pattributes/public/proto/wipeout/wipeout_service.proto"}) {
    EXPECT_TRUE(reached.count(path)) << path;
  }
}

TEST(AnnotationsSchemaTest, OrdersPresenceAndOptions) {
  EXPECT_EQ(attributes_testing::FieldNames(Message("Annotations")),
            (std::vector<std::string>{"data", "version", "storage", "rpc", "process", "annotation_id",
                                      "privacy_documentation", "custom"}));
  // The numbers come in declaration order, not sorted: 5 stands after 101 because that field is
  // declared last. Sorting the fields in the schema would break this check without changing any
  // number.
  EXPECT_EQ(DeclaredNumbers(Message("Annotations.Data")),
            (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 101, 5}));
  // With presence, a field explicitly set to false or zero differs from one never set and is
  // written out. The two fields checked after the loop lack it, so their zero value is
  // indistinguishable from unset and is dropped from the encoding.
  for (const char* name : {"Annotations.Storage.used_for_personalization", "Annotations.Process.semantic_purpose",
                           "Annotations.Process.enable_write_observations_computation",
                           "Annotations.Process.is_limited_manual_access", "Annotations.Process.is_ads_associated"}) {
    EXPECT_TRUE(Field(name)->has_presence()) << name;
  }
  EXPECT_FALSE(Field("Annotations.annotation_id")->has_presence());
  EXPECT_FALSE(Field("Annotations.version")->has_presence());
  EXPECT_EQ(security::wire_testing::ReservedNumbers(Message("Annotations.Storage")), std::vector<int>{1});
  EXPECT_EQ(security::wire_testing::ReservedNumbers(Message("Annotations.Rpc")), std::vector<int>{1});
  EXPECT_EQ(Message("Annotations.Process")->reserved_range_count(), 0);

  // Each row must be marked deprecated, carry the deprecated-as-an-error option and have a
  // message. Rows with nullptr require only that some text exists.
  const struct {
    const char* field;
    const char* message;  // nullptr: any non-empty text
  } kDeprecated[] = {
      {"Annotations.Data.allowed_locations", "Use message Residency."},
      {"Annotations.Storage.Custom.residency", "Do not use."},
      {"Annotations.Process.Custom.residency", "Do not use."},
      {"Annotations.Custom.production_impact", "Use custom.production_infrastructure.reason."},
      {"Annotations.Data.anonymization_bug_id", nullptr},
      {"Annotations.Data.Custom.medical", nullptr},
  };
  for (const auto& row : kDeprecated) {
    SCOPED_TRACE(row.field);
    const auto& options = Field(row.field)->options();
    EXPECT_TRUE(options.deprecated());
    EXPECT_TRUE(options.GetExtension(classification::field_deprecated_as_an_error));
    const std::string& message = options.GetExtension(classification::field_deprecated_message);
    if (row.message) {
      EXPECT_EQ(message, row.message);
    } else {
      EXPECT_NE(message, "");
    }
  }
  // The two fields must share one deprecation text. They are compared with each other, so
  // rewording is allowed as long as both change together.
  EXPECT_EQ(Field("Annotations.Data.Custom.medical")->options().GetExtension(classification::field_deprecated_message),
            Field("Medical.Data.sandbox")->options().GetExtension(classification::field_deprecated_message));

  const struct {
    const char* field;
    const char* label;
  } kLabels[] = {
      {"Annotations.Data.pseudonymization", "Data set pseudonymization strategies."},
      {"Annotations.Process.enable_write_observations_computation",
       "Used for enabling write observations (including COPY/POSI) computation."},
      {"Annotations.Process.is_ads_associated", "Ads Association"},
      {"MlModel.Data.model_architectures", "Architecture"},
  };
  for (const auto& row : kLabels) {
    EXPECT_EQ(Field(row.field)->options().GetExtension(classification::field_label), row.label) << row.field;
  }
  EXPECT_EQ(Field("Annotations.Process.is_ads_associated")
                ->options()
                .GetExtension(classification::field_expected_confidentiality),
            "CONFIDENTIALITY_NEED_TO_KNOW");
  EXPECT_EQ(Value("Annotations.LOAD_BALANCER")->options().GetExtension(classification::label), "Load balancer Service");
  EXPECT_EQ(Value("MlModel.Data.MODEL_DEPLOYMENT_USER_FACING_SERVER_SIDE")->options().GetExtension(classification::label),
            "User Facing and Server Side");
  // Only the existence of these texts is required. GetExtension returns the default for an option
  // that is not set, so a missing one fails the comparison with the empty string.
  EXPECT_NE(Message("Annotations.Process.GeoLocation")->options().GetExtension(classification::message_go_link), "");
  EXPECT_NE(Message("ML")->options().GetExtension(classification::message_description), "");
  EXPECT_NE(Message("MlModel")->options().GetExtension(classification::message_description), "");
  const auto* retention = Message("ML.Data")->FindOneofByName("retention");
  ASSERT_NE(retention, nullptr);
  EXPECT_EQ(retention->field_count(), 3);
  // Every field of the model annotation and every non-zero value of its enums
  // carries a label, a description and a link; the zero values carry nothing.
  const auto* model = Message("MlModel.Data");
  for (int i = 0; i < model->field_count(); ++i) {
    const auto& options = model->field(i)->options();
    EXPECT_NE(options.GetExtension(classification::field_description), "") << model->field(i)->name();
    EXPECT_NE(options.GetExtension(classification::field_go_link), "") << model->field(i)->name();
  }
  for (int e = 0; e < model->enum_type_count(); ++e) {
    for (int i = 0; i < model->enum_type(e)->value_count(); ++i) {
      const auto* value = model->enum_type(e)->value(i);
      // Options with nothing set take zero bytes. Comparing the two conditions checks both
      // directions at once: a non-zero value without options fails, and so does a zero value that
      // has some.
      EXPECT_EQ(value->options().ByteSizeLong() == 0, value->number() == 0) << value->name();
    }
  }
}

TEST(AnnotationsEncodingsTest, FamiliesPresenceAndLists) {
  Annotations empty;
  // annotation_id has no presence, so setting it to 0 leaves the message empty on the wire.
  empty.set_annotation_id(0);
  EXPECT_EQ(Encode(empty), "");
  Annotations id;
  id.set_annotation_id(1);
  // 29 is field 5 with wire type 1 (5 * 8 + 1 = 41), a fixed 64-bit value: eight bytes, lowest
  // first, even for the number 1.
  EXPECT_EQ(Encode(id), "29 01 00 00 00 00 00 00 00");

  Annotations family;
  family.mutable_storage();
  // Storage, rpc and process share one oneof, so creating rpc discards storage. Only 1A 00
  // remains: field 3 with length 0.
  family.mutable_rpc();
  EXPECT_FALSE(family.has_storage());
  EXPECT_EQ(Encode(family), "1A 00");
  Annotations read;
  // The same rule applies when parsing: storage (12) comes first, rpc (1A) follows, and the last
  // member on the wire wins.
  ASSERT_TRUE(read.ParseFromString(Bytes("12 00 1A 00")));
  EXPECT_EQ(read.family_specific_annotations_case(), Annotations::kRpc);
  ASSERT_TRUE(read.ParseFromString(Bytes("22 00")));
  EXPECT_EQ(read.family_specific_annotations_case(), Annotations::kProcess);

  // An unnamed service type is kept, printed and named by its number.
  EXPECT_EQ(RoundTrip<Annotations>("1A 02 28 07"), "1A 02 28 07");
  ASSERT_TRUE(read.ParseFromString(Bytes("1A 02 28 07")));
  std::string text;
  google::protobuf::TextFormat::PrintToString(read, &text);
  EXPECT_NE(text.find("service_type: 7"), std::string::npos) << text;
  EXPECT_EQ(core::schema::EnumValueName(read.rpc().service_type()), "7");

  Annotations ads;
  ads.mutable_process()->set_is_ads_associated(false);
  // 88 01 is a two-byte tag: 8 + 1 * 128 = 136 = 17 * 8, so field 17 as a varint. The final 00 is
  // the explicit false, written because the field has presence.
  EXPECT_EQ(Encode(ads), "22 03 88 01 00");
  ASSERT_TRUE(read.ParseFromString(Bytes("22 03 88 01 00")));
  EXPECT_TRUE(read.process().has_is_ads_associated());
  ASSERT_TRUE(read.ParseFromString(Bytes("22 00")));
  EXPECT_FALSE(read.process().has_is_ads_associated());

  Annotations source;
  source.mutable_data()->add_source(classification::SOURCE_USER);
  source.mutable_data()->add_source(classification::SOURCE_END_USER);
  // Packed form: 0A 04 opens data, 0A 02 opens field 1 with two bytes, and 04 05 are the values.
  // The parse below supplies the same values as separate varints (08 04 08 05), and encoding
  // brings them back to the packed form.
  EXPECT_EQ(Encode(source), "0A 04 0A 02 04 05");
  ASSERT_TRUE(read.ParseFromString(Bytes("0A 04 08 04 08 05")));
  EXPECT_EQ(Encode(read), "0A 04 0A 02 04 05");

  Annotations geo;
  // Each mutable call creates the message it passes through, so the empty geo is enough to make
  // rpc, reads and custom present. Its siblings writes and returns stay unset.
  geo.mutable_rpc()->mutable_reads()->mutable_custom()->mutable_geo();
  // AA 06 is 42 + 6 * 128 = 810 = 101 * 8 + 2, so custom is field 101. Inside it, 6A 00 is field
  // 13 with length 0.
  EXPECT_EQ(Encode(geo), "1A 07 22 05 AA 06 02 6A 00");
  EXPECT_FALSE(geo.rpc().has_writes());
  EXPECT_FALSE(geo.rpc().has_returns());

  EXPECT_EQ(RoundTrip<Annotations>("12 04 12 02 18 2A"), "12 04 12 02 18 2A");
  EXPECT_EQ(RoundTrip<Annotations>("22 04 42 02 08 09"), "22 04 42 02 08 09");
  EXPECT_EQ(RoundTrip<Annotations>("22 04 42 02 10 08"), "22 04 42 02 10 08");
  // Field 1 of storage is reserved: kept as unknown and written back.
  ASSERT_TRUE(read.ParseFromString(Bytes("12 02 08 05")));
  EXPECT_TRUE(read.has_storage());
  // The number 5 is held by the storage message itself, not by the outer annotation, so the
  // unknown fields are read from there.
  EXPECT_EQ(read.storage().GetReflection()->GetUnknownFields(read.storage()).field_count(), 1);
  EXPECT_EQ(Encode(read), "12 02 08 05");

  // A deprecated field encodes like any other (set through reflection).
  Annotations bug;
  auto* data = bug.mutable_data();
  // The setter must match the field's declared type, here uint64. The tag 40 in the expected bytes
  // is field 8 as a varint.
  data->GetReflection()->SetUInt64(data, data->GetDescriptor()->FindFieldByName("anonymization_bug_id"), 5);
  EXPECT_EQ(Encode(bug), "0A 02 40 05");

  // The overlay bytes of the processing defaults decode as a process.
  ASSERT_TRUE(read.ParseFromString(Bytes("22 05 62 01 01 68 01")));
  ASSERT_EQ(read.process().processing_type_size(), 1);
  EXPECT_EQ(read.process().processing_type(0), 1);
  EXPECT_TRUE(read.process().has_semantic_purpose());
  EXPECT_EQ(read.process().semantic_purpose(), 1);
  EXPECT_EQ(Encode(read), "22 05 62 01 01 68 01");
  // The other way: the overlay keeps a service type it does not declare among
  // its process's unknown fields.
  read.mutable_process()->set_service_type(Annotations::SERVER);
  ProcessingDefaultsAnnotationsOverlay overlay;
  ASSERT_TRUE(overlay.ParseFromString(read.SerializeAsString()));
  ASSERT_EQ(overlay.process().processing_type_size(), 1);
  const auto& unknown = overlay.process().GetReflection()->GetUnknownFields(overlay.process());
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 10);
  EXPECT_EQ(unknown.field(0).varint(), 1u);
}

TEST(AnnotationsEncodingsTest, MachineLearningRecords) {
  ML::Data data;
  data.set_is_high_retention(true);
  // The two flags belong to one oneof, so the later setter clears the earlier one. A oneof member
  // is written even when false, hence 28 00: field 5, value 0.
  data.set_is_low_retention(false);
  EXPECT_EQ(data.retention_case(), ML::Data::kIsLowRetention);
  EXPECT_EQ(Encode(data), "28 00");
  ML::Data read;
  ASSERT_TRUE(read.ParseFromString(Bytes("18 01 28 00")));
  EXPECT_EQ(read.retention_case(), ML::Data::kIsLowRetention);
  ML::Data quiet;
  // Outside a oneof and without presence, false and the zero enum value are both left out, so the
  // record encodes to nothing.
  quiet.set_is_encrypted(false);
  quiet.set_data_category(ML::Data::UNKNOWN_CATEGORY);
  EXPECT_EQ(Encode(quiet), "");

  MlModel::Data model;
  model.add_model_architectures(MlModel::Data::MODEL_ARCH_GENERATIVE);
  model.add_model_architectures(MlModel::Data::MODEL_ARCH_TRADITIONAL);
  model.set_synthesis(classification::Category::UNDEFINED);
  // Packed values keep their insertion order, 3 before 1, and the undefined synthesis adds no
  // bytes.
  EXPECT_EQ(Encode(model), "22 02 03 01");
  MlModel::Data back;
  ASSERT_TRUE(back.ParseFromString(Bytes("20 03 20 01")));
  EXPECT_EQ(attributes_testing::Ints(back.model_architectures()), (std::vector<int>{3, 1}));
  // Both numbers come back unchanged, and 07 returns in the packed form. A value moved to the
  // unknown fields would have been written as a separate varint, 20 07.
  EXPECT_EQ(RoundTrip<MlModel::Data>("22 01 07 30 09"), "22 01 07 30 09");

  Annotations ml;
  ml.mutable_process()->mutable_custom()->mutable_ml();
  // 3A 00 is the empty ml message as field 7 of custom, which is again field 101 of its parent.
  EXPECT_EQ(Encode(ml), "22 05 AA 06 02 3A 00");
  Annotations ml_back;
  ASSERT_TRUE(ml_back.ParseFromString(Bytes("22 05 AA 06 02 3A 00")));
  EXPECT_TRUE(ml_back.process().custom().has_ml());
}

}  // namespace
}  // namespace privacy::data_governance::attributes
