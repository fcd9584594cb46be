// The residency and geo attribute schemas: registration with their imports,
// options read through the descriptor API, and encodings byte for byte.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/schema/schema_names.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/geo.pb.h"
#include "privacy/data_governance/attributes/proto/geo_location.pb.h"
#include "privacy/data_governance/attributes/proto/residency.pb.h"
#include "privacy/data_governance/attributes/proto/residency_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

namespace cls = classification;
using attributes_testing::Field;
using attributes_testing::Imports;
using attributes_testing::kClassificationFile;
using google::protobuf::DescriptorPool;
using security::wire_testing::Bytes;
using security::wire_testing::Encode;
using security::wire_testing::RoundTrip;

// Checks three schema files, residency.proto, geo.proto and geo_location.proto, from their
// registration down to the bytes their messages produce. Each test first gets the descriptors
// registered through this helper or uses the generated types directly. The first two tests compare
// tables with what the descriptors report: imports, counts, JSON names, deprecations and labels.
// The last two build or parse small messages and compare the encoded bytes or the fields read
// back.
void InitResidencySchemas() {
  InitResidencySchema();
  InitGeoSchema();
  cls::InitGeoLocationSchema();
}

TEST(ResidencyAttributesSchemaTest, FilesRegisterOnceWithTheirImports) {
  InitResidencySchemas();
  InitResidencySchemas();  // a second init changes nothing
  const struct {
    const char* path;
    std::vector<std::string> imports;
    // Top-level messages only; for residency.proto these are Residency and AllowedLocations.
    // Nested ones are not counted.
    int messages;
    int enums;
  } kFiles[] = {
      {"privacy/data_governance/attributes/proto/residency.proto",
       {kClassificationFile, "privacy/data_governance/attributes/proto/common.proto"},
       2,
       0},
      {"privacy/data_governance/attributes/proto/geo.proto", {kClassificationFile}, 1, 0},
      {"privacy/data_governance/attributes/proto/geo_location.proto", {kClassificationFile}, 1, 0},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.path);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.path);
    ASSERT_NE(file, nullptr);
    // Order matters here: the classification file has to be the first import of each file.
    EXPECT_EQ(Imports(file), f.imports);
    EXPECT_EQ(file->message_type_count(), f.messages);
    EXPECT_EQ(file->enum_type_count(), f.enums);
  }
  const auto* pool = DescriptorPool::generated_pool();
  // The lookup by full name also proves the nesting, since each enclosing message is part of the
  // name.
  EXPECT_NE(pool->FindMessageTypeByName("privacy.data_governance.attributes.Residency.ResidencyPolicy.ResidencyData"),
            nullptr);
  EXPECT_NE(pool->FindEnumTypeByName(
                "privacy.data_governance.attributes.classification.GeoLocation.Process.CoarseningTransformation"),
            nullptr);
  // Three records share the short name; their full names keep them apart.
  EXPECT_NE(cls::GeoLocation::descriptor(), cls::Category::GeoLocation::descriptor());
  // Residency: seven messages, two enums in all.
  EXPECT_EQ(Residency::descriptor()->nested_type_count(), 4);
  EXPECT_EQ(Residency::descriptor()->enum_type_count(), 2);

  const struct {
    const char* field;
    const char* json;
  } kJson[] = {{"Residency.ResidencyPolicy.dr_data", "drData"},
               {"Residency.Storage.data_locations_that_can_be_stored", "dataLocationsThatCanBeStored"},
               {"Geo.Data.data_category", "dataCategory"},
               {"Geo.Data.DataCategory.user_query", "userQuery"}};
  for (const auto& row : kJson) {
    // Field takes a path without the package. A misspelt path ends the test here, before the
    // pointer is used.
    ASSERT_NE(Field(row.field), nullptr) << row.field;
    EXPECT_EQ(Field(row.field)->json_name(), row.json);
  }
}

TEST(ResidencyAttributesSchemaTest, DeprecationsAndLabelsReadBack) {
  InitResidencySchemas();
  const struct {
    const char* field;
    const char* message;  // null: no deprecation message
  } kDeprecated[] = {
      {"AllowedLocations.source", "Use message Residency instead."},
      {"AllowedLocations.semantic_context", "Use message Residency instead."},
      {"AllowedLocations.locations", "Use message Residency instead."},
      {"Residency.data", nullptr},
      {"Residency.storage", nullptr},
      {"Residency.process", nullptr},
      {"Residency.Data.content_subclassification", "Use data.semantic_context instead."},
      {"Residency.ResidencyPolicy.intended_data_location", nullptr},
      {"Residency.ResidencyPolicy.ResidencyData.source", "Data Residency does not need source information."},
      {"Residency.ResidencyPolicy.ResidencyData.content_subclassification",
       "Use ResidencyData.semantic_context instead."},
  };
  for (const auto& row : kDeprecated) {
    SCOPED_TRACE(row.field);
    const auto* field = Field(row.field);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->options().deprecated());
    // Each row must set both the standard flag and this stricter one; there is no column for a
    // field with only one of them.
    EXPECT_TRUE(field->options().GetExtension(cls::field_deprecated_as_an_error));
    // Reading an absent message gives an empty string, so only this check tells a missing message
    // from an empty one.
    EXPECT_EQ(field->options().HasExtension(cls::field_deprecated_message), row.message != nullptr);
    EXPECT_EQ(field->options().GetExtension(cls::field_deprecated_message), row.message ? row.message : "");
  }
  // A counterexample from the same message as content_subclassification: deprecating one field
  // must not spread to its neighbour.
  EXPECT_FALSE(Field("Residency.Data.lifecycle_state")->options().deprecated());

  const struct {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* label;  // "" : none
    // Independent of the label column in form, but both disabled rows, 6 and 4, have no label.
    bool disabled;
  } kValues[] = {
      {Residency::ContentSubclassification_descriptor(), 5, "Velmor Generated Customer Metadata", false},
      {Residency::ContentSubclassification_descriptor(), 0, "", false},
      {Residency::Lifecycle_descriptor(), 2, "Data in transit/flight", false},
      {cls::GeoLocation::Process::CoarseningTransformation_descriptor(), 2, "Coarsend At 3+1 Level", false},
      {cls::GeoLocation::Process::CoarseningTransformation_descriptor(), 3, "Coarsend At Country Level", false},
      {cls::GeoLocation::Process::CoarseningTransformation_descriptor(), 6, "", true},
      {cls::GeoLocation::Process::LocationType_descriptor(), 4, "", true},
      {cls::GeoLocation::Process::LocationType_descriptor(), 3, "Not A User Location", false},
  };
  for (const auto& row : kValues) {
    const auto* value = row.type->FindValueByNumber(row.number);
    ASSERT_NE(value, nullptr) << row.type->name() << " " << row.number;
    SCOPED_TRACE(value->name());
    EXPECT_EQ(value->options().HasExtension(cls::label), *row.label != '\0');
    EXPECT_EQ(value->options().GetExtension(cls::label), row.label);
    EXPECT_EQ(value->options().GetExtension(cls::disabled), row.disabled);
    // Every labelled value also says what it means.
    EXPECT_EQ(value->options().HasExtension(cls::description),
              *row.label != '\0' && row.type->containing_type() == Residency::descriptor());
  }

  const auto& user_query = Field("Geo.Data.DataCategory.user_query")->options();
  EXPECT_EQ(user_query.GetExtension(cls::field_label), "UserQuery");
  EXPECT_EQ(user_query.GetExtension(cls::field_description),
            "Query that is issued by end users or customers against Geo APIs.");
  // The option holds the level as text, so it is compared with a string and not with an enum
  // value.
  EXPECT_EQ(user_query.GetExtension(cls::field_expected_confidentiality), "CONFIDENTIALITY_NEED_TO_KNOW");
  EXPECT_TRUE(user_query.HasExtension(cls::field_go_link));
}

TEST(ResidencyAttributesSchemaTest, ResidencyEncodings) {
  // A field deprecated as an error still encodes like any other.
  Residency::Data data;
  const auto* subclass = Residency::Data::descriptor()->FindFieldByName("content_subclassification");
  // Sets the field by its descriptor, without calling the generated setter of a deprecated field.
  // The bytes are the same: 08 is field 1 as a varint, 02 is SERVICE_CONFIG.
  data.GetReflection()->SetEnumValue(&data, subclass, Residency::SERVICE_CONFIG);
  EXPECT_EQ(Encode(data), "08 02");
  EXPECT_EQ(RoundTrip<Residency::Data>("08 02"), "08 02");
  EXPECT_EQ(RoundTrip<Residency::Data>("08 06"), "08 06");  // open enum keeps an unnamed number
  EXPECT_EQ(RoundTrip<Residency::Data>("18 01"), "18 01");  // reserved number kept as unknown

  Residency::Data zeros;
  // Both fields are set explicitly, yet nothing is written, because a zero in a field without
  // presence counts as unset.
  zeros.GetReflection()->SetEnumValue(&zeros, subclass, Residency::CLASSIFICATION_UNDEFINED);
  zeros.set_lifecycle_state(Residency::STATE_UNDEFINED);
  EXPECT_EQ(Encode(zeros), "");

  Residency::Storage storage;
  // The two entries get different states, so that a swapped order or a merged pair would show
  // after the round trip.
  storage.add_data_locations_that_can_be_stored()->mutable_dr_data()->set_lifecycle_state(Residency::DATA_IN_USE);
  storage.add_data_locations_that_can_be_stored()->mutable_dr_data()->set_lifecycle_state(Residency::DATA_AT_REST);
  Residency::Storage back;
  ASSERT_TRUE(back.ParseFromString(storage.SerializeAsString()));
  // Has to hold before the entries are read by index.
  ASSERT_EQ(back.data_locations_that_can_be_stored_size(), 2);
  EXPECT_EQ(back.data_locations_that_can_be_stored(0).dr_data().lifecycle_state(), Residency::DATA_IN_USE);
  EXPECT_EQ(back.data_locations_that_can_be_stored(1).dr_data().lifecycle_state(), Residency::DATA_AT_REST);
}

TEST(ResidencyAttributesSchemaTest, GeoEncodings) {
  // Field-less records write nothing and keep what they are given.
  const google::protobuf::Message* kEmpty[] = {&Geo::default_instance(), &cls::GeoLocation::default_instance(),
                                               &cls::GeoLocation::Process::default_instance()};
  for (const auto* prototype : kEmpty) {
    SCOPED_TRACE(prototype->GetTypeName());
    EXPECT_EQ(Encode(*prototype), "");
    // New returns an empty message of the same type that the caller owns, hence the unique_ptr.
    // Parsing needs this mutable copy.
    std::unique_ptr<google::protobuf::Message> m(prototype->New());
    ASSERT_TRUE(m->ParseFromString(Bytes("08 01")));
    // Field 1 is not declared in these messages, so its bytes are kept as an unknown field and
    // written out again.
    EXPECT_EQ(Encode(*m), "08 01");
  }

  Geo::Data::DataCategory category;
  category.set_user_query(cls::Category::NO);
  EXPECT_EQ(Encode(category), "08 02");
  // Overwrites the earlier value with zero, which removes the field from the encoding altogether.
  category.set_user_query(cls::Category::UNDEFINED);
  EXPECT_EQ(Encode(category), "");

  Geo::Data geo;
  // Asking for the mutable submessage is enough to make it present, even though nothing in it is
  // set. It encodes as tag 0A with length 00, whereas a zero enum value disappears.
  geo.mutable_data_category();
  EXPECT_EQ(Encode(geo), "0A 00");
  Geo::Data geo_back;
  ASSERT_TRUE(geo_back.ParseFromString(Bytes("0A 00")));
  // Presence survives the round trip, so a reader can tell an empty data_category from a missing
  // one.
  EXPECT_TRUE(geo_back.has_data_category());

  const auto* location_type = cls::GeoLocation::Process::LocationType_descriptor();
  // The value is marked disabled in its options but keeps its name; 9 has no declared value and
  // falls back to its digits.
  EXPECT_EQ(core::schema::EnumValueName(location_type, 4), "LOCATION_OTHER");
  EXPECT_EQ(core::schema::EnumValueName(location_type, 9), "9");
}

}  // namespace
}  // namespace privacy::data_governance::attributes
