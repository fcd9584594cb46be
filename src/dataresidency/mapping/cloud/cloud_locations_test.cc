// The data-residency location and geo lookup status enums as the pool registers
// them: the locations' numbers, options and name forms, lookup by name, and how
// fields of the open and the closed enum keep numbers they do not declare.
//
// <sys/reg.h> comes first on purpose: its register macros (CS, DS, ES, FS, GS,
// SS) would replace location enumerators of those names in the generated header.
#include <sys/reg.h>

#include "dataresidency/mapping/cloud/cloud_locations_enum.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "compliancetest/geo_status_holder.pb.h"
#include "compliancetest/usage_holder.pb.h"
#include "core/schema/schema_names.h"
#include "dataresidency/mapping/cloud/cloud_locations_enum_schema.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/pattributes/public/proto/geo_location_lookup_status.pb.h"
#include "privacy/pattributes/public/proto/geo_location_lookup_status_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace data_residency::mapping::cloud {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using security::wire_testing::Bytes;
using security::wire_testing::Encode;
namespace classification = privacy::data_governance::attributes::classification;

// Runs the registration, then finds the file by name in the generated pool. The result is null
// when the file is absent or does not hold exactly one enum, so tests that read the type assert on
// it first.
const google::protobuf::EnumDescriptor* Locations() {
  InitCloudLocationsEnumSchema();
  const auto* file =
      DescriptorPool::generated_pool()->FindFileByName("dataresidency/mapping/cloud/cloud_locations_enum.proto");
  if (file == nullptr || file->enum_type_count() != 1) return nullptr;
  return file->enum_type(0);
}

TEST(CloudLocationsSchemaTest, RegisteredWithValuesNumberedInDeclarationOrder) {
  const auto* type = Locations();
  ASSERT_NE(type, nullptr);
  // Compares pointers: the pool and the generated accessor must give the same descriptor object,
  // not just two with equal names.
  EXPECT_EQ(type, CloudDataResidencyLocation_descriptor());
  EXPECT_EQ(type->full_name(), "data_residency.mapping.cloud.CloudDataResidencyLocation");
  ASSERT_EQ(type->file()->dependency_count(), 1);
  EXPECT_EQ(type->file()->dependency(0)->name(), "privacy/data_governance/attributes/proto/classification.proto");
  EXPECT_EQ(type->file()->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(type->value_count(), 329);
  // Numbers run from 0 to 328 without a gap, which makes 329 the first undeclared number; the
  // field test below relies on that.
  for (int i = 0; i < type->value_count(); ++i) EXPECT_EQ(type->value(i)->number(), i) << type->value(i)->name();
  EXPECT_EQ(type->value(0)->name(), "CLOUD_DATA_RESIDENCY_LOCATION_UNSPECIFIED");
  EXPECT_EQ(type->reserved_range_count(), 0);
  EXPECT_EQ(type->options().ByteSizeLong(), 0u);
  // The numbers other code relies on.
  EXPECT_EQ(ASIA_SOUTH1, 7);
  EXPECT_EQ(INDIA, 36);
  EXPECT_EQ(US_CENTRAL1, 132);
}

TEST(CloudLocationsSchemaTest, EveryLocationCarriesItsLabelAndDescription) {
  const auto* type = Locations();
  ASSERT_NE(type, nullptr);
  // The zero value has no options at all, so the loop starts at 1.
  EXPECT_EQ(type->value(0)->options().ByteSizeLong(), 0u);
  for (int i = 1; i < type->value_count(); ++i) {
    const auto* value = type->value(i);
    SCOPED_TRACE(value->name());
    const auto& options = value->options();
    std::vector<const FieldDescriptor*> set;
    // ListFields reports the fields that are set, extensions included. A count of two, with the
    // two extensions read below, leaves no room for a further option on a location.
    options.GetReflection()->ListFields(options, &set);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(options.GetExtension(classification::label),
              "Cloud " + value->name() + " Data Residency Handling location");
    const std::string description = options.GetExtension(classification::description);
    const std::string lead = "The Cloud " + value->name() + " Data Residency Handling location; see ";
    // Requires at least two characters after the lead, so the index below is in range and the
    // closing period is not the only text there.
    ASSERT_GT(description.size(), lead.size() + 1);
    EXPECT_EQ(description.substr(0, lead.size()), lead);
    EXPECT_NE(description[lead.size()], ' ');
    EXPECT_EQ(description.back(), '.');
  }
}

TEST(CloudLocationsSchemaTest, NamesFallIntoTheirKindsByForm) {
  const auto* type = Locations();
  ASSERT_NE(type, nullptr);
  const std::regex words("[A-Z0-9]+(_[A-Z0-9]+)*");
  // The forms are meant to exclude each other under a full match. US_CENTRAL1 is a region and not
  // a product, because the product form admits no digits; INDIA is a group, because a jurisdiction
  // has exactly two letters.
  const std::map<std::string, std::regex> forms = {
      {"region", std::regex("[A-Z]+_(NORTH|SOUTH|EAST|WEST|CENTRAL)[0-9]+")},
      {"group", std::regex("[A-Z]{3,}")},
      {"jurisdiction", std::regex("[A-Z]{2}")},
      {"site", std::regex("PROD_[A-Z]{2}_[A-Z]{3}_1")},
      {"product", std::regex("([A-Z]+)(_[A-Z]+)+")},
  };
  std::map<std::string, int> counts;
  std::set<std::string> product_prefixes;
  std::set<std::string> country_codes;
  for (int i = 1; i < type->value_count(); ++i) {
    const std::string& name = type->value(i)->name();
    EXPECT_TRUE(std::regex_match(name, words)) << name;
    // Collects every matching kind instead of stopping at the first, so a name that fits two forms
    // fails just as one that fits none does.
    std::vector<std::string> kinds;
    for (const auto& [kind, form] : forms) {
      if (std::regex_match(name, form)) kinds.push_back(kind);
    }
    // Must stop the test on failure, since kinds[0] is read next and would not exist for an
    // unmatched name.
    ASSERT_EQ(kinds.size(), 1u) << name;
    ++counts[kinds[0]];
    // The product form guarantees an underscore, so find cannot give npos here.
    if (kinds[0] == "product") product_prefixes.insert(name.substr(0, name.find('_')));
    if (kinds[0] == "jurisdiction" && name != "EU") country_codes.insert(name);
  }
  // The counts add up to 63 + 38 + 29 + 130 + 68 = 328, which is the 329 values less the
  // unspecified one.
  EXPECT_EQ(counts, (std::map<std::string, int>{
                        {"region", 63}, {"group", 38}, {"jurisdiction", 29}, {"site", 130}, {"product", 68}}));
  EXPECT_EQ(product_prefixes.size(), 17u);
  // EU has the two-letter form but is left out of this set, hence 28 here against 29 jurisdictions
  // above.
  EXPECT_EQ(country_codes.size(), 28u);
  EXPECT_TRUE(std::regex_match("EU", forms.at("jurisdiction")));
  EXPECT_NE(type->FindValueByName("EU"), nullptr);
  // These two-letter names would fit the jurisdiction form, so a new location could take one and
  // clash with the register macros.
  for (const char* macro : {"CS", "DS", "ES", "FS", "GS", "SS"}) {
    EXPECT_EQ(type->FindValueByName(macro), nullptr) << macro;
  }
}

TEST(CloudLocationsSchemaTest, LookupByNameFindsOnlyTheDeclaredForm) {
  // Called only for the registration; the result is not needed.
  Locations();
  CloudDataResidencyLocation found = CLOUD_DATA_RESIDENCY_LOCATION_UNSPECIFIED;
  ASSERT_TRUE(CloudDataResidencyLocation_Parse("US_CENTRAL1", &found));
  EXPECT_EQ(found, 132);
  ASSERT_TRUE(CloudDataResidencyLocation_Parse("INDIA", &found));
  EXPECT_EQ(found, 36);
  // Lookup is exact: lower case, hyphens, a short code and the empty name all miss, both in the
  // generated parser and in the descriptor.
  for (const char* name : {"us-central1", "us_central1", "US-CENTRAL1", "in", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CloudDataResidencyLocation_Parse(name, &found));
    EXPECT_EQ(CloudDataResidencyLocation_descriptor()->FindValueByName(name), nullptr);
  }
}

TEST(CloudLocationsSchemaTest, LocationFieldKeepsUndeclaredNumbers) {
  compliancetest::UsageHolder unset;
  EXPECT_EQ(unset.location(), CLOUD_DATA_RESIDENCY_LOCATION_UNSPECIFIED);
  // The tag 20 is field 4 as a varint. C9 02 gives 0x49 + 2 * 128 = 73 + 256 = 329, and E8 07
  // gives 0x68 + 7 * 128 = 104 + 896 = 1000.
  for (const char* bytes : {"20 C9 02", "20 E8 07"}) {  // 329, 1000
    SCOPED_TRACE(bytes);
    compliancetest::UsageHolder holder;
    ASSERT_TRUE(holder.ParseFromString(Bytes(bytes)));
    // A proto3 enum is open, so the number lives in the field itself and nothing lands among the
    // unknown fields.
    EXPECT_TRUE(holder.GetReflection()->GetUnknownFields(holder).empty());
    EXPECT_EQ(Encode(holder), bytes);
  }
  compliancetest::UsageHolder holder;
  ASSERT_TRUE(holder.ParseFromString(Bytes("20 C9 02")));
  EXPECT_EQ(static_cast<int>(holder.location()), 329);
  // A number without a declared name is printed as its decimal text.
  EXPECT_EQ(core::schema::EnumValueName(holder.location()), "329");
}

TEST(GeoLocationLookupStatusSchemaTest, ValuesReservedRangeAndUndeclaredNumbers) {
  pattributes::external::InitGeoLocationLookupStatusSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(
      "privacy/pattributes/public/proto/geo_location_lookup_status.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  ASSERT_EQ(file->enum_type_count(), 1);
  const auto* type = file->enum_type(0);
  EXPECT_EQ(type->full_name(), "pattributes.external.GeoLocationLookupStatus");
  // Listed in declaration order, which is not numeric order: HOMEMAP_MISSING_POLICY with 8 stands
  // before AUTH_FAILURE with 5. The loop below compares by index, so the order matters.
  const std::vector<std::pair<std::string, int>> want = {
      {"UNSPECIFIED", 0},          {"SUCCESS", 1},
      {"ESS_FAILURE", 2},          {"HOMEMAP_FAILURE", 3},
      {"HOMEMAP_NOT_FOUND", 4},    {"HOMEMAP_MISSING_POLICY", 8},
      {"AUTH_FAILURE", 5},         {"RPC_FAILURE", 6},
      {"MALFORMED_REQUEST", 7},    {"ESS_NOT_FOUND", 64},
      {"TENANT_CONFIG_ERROR", 65}, {"UNKNOWN_CODE_ERROR", 66},
      {"EMERGENCY_REDIRECT", 67},
  };
  // The sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(type->value_count(), static_cast<int>(want.size()));
  for (int i = 0; i < type->value_count(); ++i) {
    EXPECT_EQ(type->value(i)->name(), "GEO_LOCATION_LOOKUP_STATUS_" + want[i].first);
    EXPECT_EQ(type->value(i)->number(), want[i].second);
  }
  ASSERT_EQ(type->reserved_range_count(), 1);
  // The reserved range runs from 128 to the largest int32, well above the highest declared number,
  // 67.
  EXPECT_EQ(type->reserved_range(0)->start, 128);
  EXPECT_EQ(type->reserved_range(0)->end, 2147483647);  // inclusive

  compliancetest::GeoStatusHolder unset;
  // A proto2 field tracks presence, so an unset status reads as the default while has_status()
  // stays false.
  EXPECT_FALSE(unset.has_status());
  EXPECT_EQ(unset.status(), pattributes::external::GEO_LOCATION_LOOKUP_STATUS_UNSPECIFIED);
  // 9 is not declared in the closed enum: it is kept among the unknown fields
  // and written back unchanged.
  compliancetest::GeoStatusHolder undeclared;
  // The tag 08 is field 1 as a varint, and its value 9 falls in the gap between the declared 8 and
  // 64.
  ASSERT_TRUE(undeclared.ParseFromString(Bytes("08 09")));
  EXPECT_FALSE(undeclared.has_status());
  EXPECT_EQ(undeclared.GetReflection()->GetUnknownFields(undeclared).field_count(), 1);
  EXPECT_EQ(Encode(undeclared), "08 09");
}

}  // namespace
}  // namespace data_residency::mapping::cloud
