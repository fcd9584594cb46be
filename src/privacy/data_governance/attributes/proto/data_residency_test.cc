// The data-residency location mapping with the Deskora and Zidra location
// enums, and the residency restriction and handling attributes that name its
// locations: registration, options read through the descriptor API, and
// encodings byte for byte.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/schema/schema_names.h"
#include "dataresidency/mapping/cloud/cloud_locations_enum.pb.h"
#include "dataresidency/mapping/data_residency_locations.pb.h"
#include "dataresidency/mapping/data_residency_locations_schema.h"
#include "dataresidency/mapping/deskora/deskora_locations_enum.pb.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/data_residency_handling.pb.h"
#include "privacy/data_governance/attributes/proto/data_residency_location_restriction.pb.h"
#include "privacy/data_governance/attributes/proto/residency_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace data_residency::mapping {
namespace {

namespace cls = privacy::data_governance::attributes::classification;
using google::protobuf::DescriptorPool;
using privacy::data_governance::attributes::attributes_testing::Imports;
using privacy::data_governance::attributes::attributes_testing::kClassificationFile;
using security::wire_testing::Bytes;
using security::wire_testing::Encode;
using security::wire_testing::RoundTrip;

// Serves as the file to look up, as a row of the import table and as the import expected of the
// location restriction file, so the three can't drift apart.
constexpr char kMapping[] = "dataresidency/mapping/data_residency_locations.proto";

// Called by the tests that look up descriptors by name or read options. Each of them calls it for
// itself, so that it can run alone or in any order; repeated calls are allowed.
void InitAll() {
  InitDataResidencyLocationsSchema();
  privacy::data_governance::attributes::InitDataResidencyHandlingSchema();
}

// Copies the repeated field into a plain vector, so that a whole list can be compared in one
// expectation, with order and length included.
std::vector<int> SemanticTypes(const google::protobuf::RepeatedField<int>& types) {
  return {types.begin(), types.end()};
}

// Uses the default multi-line text form, in which each scalar field ends with a newline. The
// expected strings therefore end in \n, as in "state: 7\n".
std::string Text(const google::protobuf::Message& m) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(m, &text);
  return text;
}

TEST(DataResidencySchemaTest, FilesRegisterOnceWithTheirImports) {
  InitAll();
  InitAll();  // a second init changes nothing
  const struct {
    const char* path;
    std::vector<std::string> imports;
  } kFiles[] = {
      {"dataresidency/mapping/deskora/deskora_locations_enum.proto", {kClassificationFile}},
      {"dataresidency/mapping/zidra/zidra_locations_enum.proto", {kClassificationFile}},
      {kMapping,
       {"dataresidency/mapping/deskora/deskora_locations_enum.proto",
        "dataresidency/mapping/zidra/zidra_locations_enum.proto",
        "dataresidency/mapping/cloud/cloud_locations_enum.proto", kClassificationFile,
        "storage/datapol/annotations/proto/semantic_annotations.proto"}},
      {"privacy/data_governance/attributes/proto/data_residency_location_restriction.proto", {kMapping}},
      {"privacy/data_governance/attributes/proto/data_residency_handling.proto",
       {"privacy/data_governance/attributes/proto/data_residency_location_restriction.proto"}},
  };
  // Paths are full here, and imports are compared in order. The null check is fatal because the
  // two lines after it dereference the file.
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.path);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Imports(file), f.imports);
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  }
  const auto* mapping = DescriptorPool::generated_pool()->FindFileByName(kMapping);
  std::vector<const google::protobuf::Descriptor*> messages;
  std::vector<const google::protobuf::EnumDescriptor*> enums;
  for (int i = 0; i < mapping->message_type_count(); ++i) {
    // Appends to both vectors on each pass, so after the loop they cover the types of all
    // top-level messages in the mapping file.
    privacy::data_governance::attributes::attributes_testing::CollectTypes(mapping->message_type(i), messages, enums);
  }
  EXPECT_EQ(messages.size(), 10u);
  // Enums at file level do not hang under any message, so CollectTypes() can't reach them from the
  // messages it is given. They are added from the file's own count to make the total of 2.
  EXPECT_EQ(enums.size() + mapping->enum_type_count(), 2u);
  EXPECT_EQ(mapping->extension_count(), 0);
  // LocationInfoEntry isn't written by hand: protobuf derives it from the map field location_info,
  // by turning the name into camel case and adding "Entry". Renaming the field would rename this
  // type too.
  for (const char* name : {"data_residency.mapping.DataResidencyLocationEnumRestriction.Unrestricted",
                           "data_residency.mapping.DataResidencyLocationRestrictionProto.Unrestricted",
                           "data_residency.mapping.DataResidencyLocations.LocationInfoEntry"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(name), nullptr) << name;
  }
  // US is a value name of two location enums, each in its own package.
  EXPECT_NE(DescriptorPool::generated_pool()->FindEnumValueByName("data_residency.mapping.deskora.US"), nullptr);
  // Protobuf scopes an enum value beside its enum and not inside it, so the full name has no enum
  // name in it. Two enums in one package could not both declare US.
  EXPECT_NE(DescriptorPool::generated_pool()->FindEnumValueByName("data_residency.mapping.zidra.US"), nullptr);
}

TEST(DataResidencySchemaTest, OptionsReadBack) {
  InitAll();
  const struct {
    const google::protobuf::EnumDescriptor* type;
    int semantic_type;
  } kEnums[] = {{DataResidencyNamespace_descriptor(), 12015}, {DataResidencyLocationState_descriptor(), 12028}};
  // On an enum the semantic types sit in a list inside enum_details, unlike the plain field option
  // read further down. The comparison is with a vector of one, so an additional entry fails as
  // well.
  for (const auto& row : kEnums) {
    const auto& details = row.type->options().GetExtension(datapol::enum_details);
    EXPECT_EQ(SemanticTypes(details.annotations().semantic_type()), std::vector<int>{row.semantic_type})
        << row.type->name();
  }
  const struct {
    const google::protobuf::FieldDescriptor* field;
    // A row with 0 expects the option to be absent, not set to 0; see the HasExtension() check in
    // the loop.
    int semantic_type;  // 0: none
    const char* json;
  } kFields[] = {
      {DataResidencyLocationProto::descriptor()->FindFieldByName("location_key"), 12015, "locationKey"},
      {DataResidencyLocationProto::descriptor()->FindFieldByName("data_residency_namespace"), 0,
       "dataResidencyNamespace"},
      {DataResidencyLocations::descriptor()->FindFieldByName("allow_overlapping_locations"), 12028,
       "allowOverlappingLocations"},
      {DataResidencyLocationEnum::descriptor()->FindFieldByName("deskora_enum"), 12015, "deskoraEnum"},
      {DataResidencyLocationInfo::descriptor()->FindFieldByName("cluster"), 12015, "cluster"},
      {privacy::data_governance::attributes::IntendedDataResidencyLocations::descriptor()->FindFieldByName(
           "location_restrictions"),
       0, "locationRestrictions"},
  };
  for (const auto& row : kFields) {
    ASSERT_NE(row.field, nullptr);
    SCOPED_TRACE(row.field->full_name());
    // The JSON name is the lower camel case form of the field name, so location_key gives
    // locationKey.
    EXPECT_EQ(row.field->json_name(), row.json);
    // Compares two booleans, so it fails both when an expected annotation is missing and when an
    // unexpected one turns up. The value is read only where one is expected.
    EXPECT_EQ(row.field->options().HasExtension(datapol::semantic_type), row.semantic_type != 0);
    if (row.semantic_type != 0) {
      EXPECT_EQ(row.field->options().GetExtension(datapol::semantic_type), row.semantic_type);
    }
  }
  const auto& details = DataResidencyLocations::descriptor()
                            ->FindFieldByName("location_info")
                            ->options()
                            .GetExtension(datapol::field_details);
  // For a map field, the annotation on the key is held apart in key_annotations. The key has the
  // same semantic type, 12015, as the location_key field above.
  EXPECT_EQ(SemanticTypes(details.key_annotations().semantic_type()), std::vector<int>{12015});

  const auto& cloud = DataResidencyLocationEnum::descriptor()->FindFieldByName("cloud_enum")->options();
  EXPECT_EQ(cloud.GetExtension(cls::field_label), "Cloud Data Residency Handling location");
  EXPECT_FALSE(cloud.GetExtension(cls::field_description).empty());

  const auto* deskora = deskora::DeskoraDataResidencyLocation_descriptor();
  // Twelve values are declared but 9 is not among their numbers. The encoding test below relies on
  // that gap when it uses 9 as an unnamed number.
  EXPECT_EQ(deskora->value_count(), 12);
  EXPECT_EQ(deskora->FindValueByNumber(9), nullptr);
  EXPECT_EQ(deskora->FindValueByName("IN")->options().GetExtension(cls::label),
            "Deskora India Data Residency Handling location");
  const auto& region_prototype = deskora->FindValueByName("REGIONPROTOTYPE")->options();
  // The two texts differ by the final full stop: the label has none and the description has one.
  EXPECT_EQ(region_prototype.GetExtension(cls::label), "Deprecated, please use XX instead");
  EXPECT_EQ(region_prototype.GetExtension(cls::description), "Deprecated, please use XX instead.");
  EXPECT_TRUE(region_prototype.deprecated());
  EXPECT_TRUE(deskora->FindValueByName("PROTOTYPE")->options().deprecated());
  // The first declared value has no label, so code that shows labels needs to check for the option
  // before using it.
  EXPECT_FALSE(deskora->value(0)->options().HasExtension(cls::label));
}

TEST(DataResidencySchemaTest, MappingEncodings) {
  DataResidencyLocationEnum location;
  // Tag 10 is field 2 as a varint. The value takes two bytes because it is above 127: 84 01 is 4 +
  // 1 * 128 = 132.
  location.set_cloud_enum(cloud::US_CENTRAL1);
  EXPECT_EQ(Encode(location), "10 84 01");
  EXPECT_EQ(cloud::CloudDataResidencyLocation_Name(location.cloud_enum()), "US_CENTRAL1");
  // Setting one member of a one-of clears the other. The getter of the cleared member then returns
  // its zero value, which is why the case has to be checked to know what was set.
  location.set_deskora_enum(deskora::GB);
  EXPECT_EQ(location.enum_value_case(), DataResidencyLocationEnum::kDeskoraEnum);
  EXPECT_EQ(location.cloud_enum(), cloud::CLOUD_DATA_RESIDENCY_LOCATION_UNSPECIFIED);

  DataResidencyLocationEnum zero;
  // A one-of member has presence even at its zero value, so it is written as 08 00. Were it
  // dropped like an ordinary proto3 zero, the reader could not tell which member had been chosen.
  zero.set_deskora_enum(deskora::DESKORA_DATA_RESIDENCY_LOCATION_UNSPECIFIED);
  EXPECT_EQ(Encode(zero), "08 00");
  DataResidencyLocationEnum zero_back;
  ASSERT_TRUE(zero_back.ParseFromString(Bytes("08 00")));
  EXPECT_EQ(zero_back.enum_value_case(), DataResidencyLocationEnum::kDeskoraEnum);

  // Open enums keep and print unnamed numbers.
  DataResidencyLocationEnum nine;
  // 9 is the gap in the Deskora numbers checked above. The value stays in the field, is written
  // back unchanged, and prints as a number because there is no name for it.
  ASSERT_TRUE(nine.ParseFromString(Bytes("08 09")));
  EXPECT_EQ(Encode(nine), "08 09");
  EXPECT_EQ(Text(nine), "deskora_enum: 9\n");
  DataResidencyLocationInfo seven;
  // Tag 18 is field 3 as a varint, here the state with the undeclared value 7.
  ASSERT_TRUE(seven.ParseFromString(Bytes("18 07")));
  EXPECT_EQ(Encode(seven), "18 07");
  EXPECT_EQ(Text(seven), "state: 7\n");

  // Deprecated values, set by number, work like the others.
  for (int number : {10, 11}) {
    DataResidencyLocationEnum retired;
    // The cast reaches the two values without using their deprecated constants. They are still
    // declared, so unlike 9 they print by name: 10 as PROTOTYPE and 11 as REGIONPROTOTYPE.
    retired.set_deskora_enum(static_cast<deskora::DeskoraDataResidencyLocation>(number));
    DataResidencyLocationEnum back;
    ASSERT_TRUE(back.ParseFromString(retired.SerializeAsString()));
    EXPECT_EQ(static_cast<int>(back.deskora_enum()), number);
    EXPECT_EQ(Text(back), std::string("deskora_enum: ") + (number == 10 ? "PROTOTYPE" : "REGIONPROTOTYPE") + "\n");
  }

  DataResidencyLocationEnumRestriction unrestricted;
  // Calling the mutable accessor is enough to select this member. The message is empty, so the
  // wire holds just tag 0A and length 0, and reading that back must select it again.
  unrestricted.mutable_unrestricted();
  EXPECT_EQ(Encode(unrestricted), "0A 00");
  DataResidencyLocationEnumRestriction unrestricted_back;
  ASSERT_TRUE(unrestricted_back.ParseFromString(Bytes("0A 00")));
  EXPECT_EQ(unrestricted_back.restriction_case(), DataResidencyLocationEnumRestriction::kUnrestricted);
  DataResidencyLocationRestrictionProto keyed;
  // Breaks down as 12 05 for field 2 with 5 bytes, then 08 03 for the namespace CLOUD, and 12 01
  // 6B for the one-letter key "k".
  keyed.mutable_restricted_to()->set_data_residency_namespace(CLOUD);
  keyed.mutable_restricted_to()->set_location_key("k");
  EXPECT_EQ(Encode(keyed), "12 05 08 03 12 01 6B");

  DataResidencyLocations empty;
  // Both fields lack explicit presence, so setting them to their zero values leaves nothing to
  // write. A reader can't tell this message from a new one.
  empty.set_data_residency_namespace(UNDEFINED);
  empty.set_allow_overlapping_locations(false);
  EXPECT_EQ(Encode(empty), "");
  DataResidencyLocations locations;
  (*locations.mutable_location_info())["a"].set_state(STATE_ACTIVE);
  // A map entry travels as a small message: 12 07 opens it with 7 bytes, 0A 01 61 is the key "a",
  // and 12 02 18 01 is the value, itself a message with state 1.
  EXPECT_EQ(Encode(locations), "12 07 0A 01 61 12 02 18 01");
  DataResidencyLocations twice;
  // The same key is sent twice, with state 1 and then state 2. The map keeps one entry and the
  // later one wins, so the size is 1 and the state is STATE_DEPRECATED.
  ASSERT_TRUE(twice.ParseFromString(Bytes("12 07 0A 01 61 12 02 18 01 12 07 0A 01 61 12 02 18 02")));
  ASSERT_EQ(twice.location_info_size(), 1);
  EXPECT_EQ(twice.location_info().at("a").state(), STATE_DEPRECATED);

  DataResidencyLocationInfo regions;
  // The repeated "r" is deliberate input: a repeated field keeps both order and duplicates, unlike
  // the map above.
  for (const char* region : {"r", "q", "r"}) regions.add_prod_region(region);
  DataResidencyLocationInfo regions_back;
  ASSERT_TRUE(regions_back.ParseFromString(regions.SerializeAsString()));
  EXPECT_EQ(std::vector<std::string>(regions_back.prod_region().begin(), regions_back.prod_region().end()),
            (std::vector<std::string>{"r", "q", "r"}));
}

TEST(DataResidencySchemaTest, RestrictionAndHandlingEncodings) {
  privacy::data_governance::attributes::DataResidencyLocationRestriction restriction;
  // The outer 0A 02 is one list element of 2 bytes. Inside it, 10 24 is the cloud member, field 2,
  // with hex 24 = 36 for INDIA.
  restriction.add_locations()->set_cloud_enum(cloud::INDIA);
  EXPECT_EQ(Encode(restriction), "0A 02 10 24");
  privacy::data_governance::attributes::IntendedDataResidencyLocations intended;
  // Adds an element and leaves it empty. It still takes up 0A 00 on the wire, so the reader gets a
  // list of one restriction without locations and not an empty list.
  intended.add_location_restrictions();
  EXPECT_EQ(Encode(intended), "0A 00");
  privacy::data_governance::attributes::IntendedDataResidencyLocations intended_back;
  ASSERT_TRUE(intended_back.ParseFromString(Bytes("0A 00")));
  ASSERT_EQ(intended_back.location_restrictions_size(), 1);
  EXPECT_EQ(intended_back.location_restrictions(0).locations_size(), 0);
}

}  // namespace
}  // namespace data_residency::mapping
