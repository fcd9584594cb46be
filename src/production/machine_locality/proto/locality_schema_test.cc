// The public locality schema as the registry reads it.
#include "production/machine_locality/proto/locality_schema.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace production::machine_locality {
namespace {

// Checks the locality schemas through the descriptors in the generated pool, so the comparison is
// with what was compiled in, not with the text of the .proto files. Each test calls
// InitLocalitySchemas first and then looks a file or message up by its full name. The ASSERT
// checks stop a test before a null descriptor is followed or an index runs past the end.
TEST(LocalitySchemaTest, PublicFileWithKindsInDeclarationOrderAndReservations) {
  InitLocalitySchemas();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "production/machine_locality/proto/machine_locality_public.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "production.machine_locality");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);

  // Kind is nested in Host, so it is found through the pool by its full name; the file's own
  // lookup by short name finds top-level enums only.
  const auto* host_kind = file->pool()->FindEnumTypeByName("production.machine_locality.Host.Kind");
  ASSERT_NE(host_kind, nullptr);
  const std::pair<const char*, int> kinds[] = {{"UNKNOWN", 0}, {"PROD", 1},  {"NET", 2},   {"CORP", 3},
                                               {"PRODZ", 5},   {"PELLAR_TASK", 7}};
  for (const auto& [name, number] : kinds) {
    ASSERT_NE(host_kind->FindValueByName(name), nullptr) << name;
    EXPECT_EQ(host_kind->FindValueByName(name)->number(), number);
  }
  // Values 4 and 6 are pinned by number alone, so renaming them would not fail this test.
  ASSERT_NE(host_kind->FindValueByNumber(4), nullptr);
  ASSERT_NE(host_kind->FindValueByNumber(6), nullptr);

  const auto* kind = file->FindEnumTypeByName("LocalityKind");
  ASSERT_NE(kind, nullptr);
  const std::pair<const char*, int> order[] = {
      {"UNKNOWN", 0},        {"CLUSTER", 1},         {"CLUSTER_PURPOSE", 2}, {"CONTINENT", 3},
      {"METRO", 7},          {"BUILDING", 8},        {"BUILDING_TYPE", 27},  {"EDGE_NODE_TYPE", 9},
      {"EDGE_NODE_NAME", 23}, {"CAMPUS", 10},        {"CLOUD_ZONE", 14},     {"CLOUD_REGION", 15},
      {"CLOUD_UNIVERSE", 26}, {"PROD_ZONE", 16},     {"PROD_REGION", 17},    {"FABRIC", 18},
      {"COVERAGE_DOMAIN", 19}, {"FUTURE_CLUSTER", 20}, {"PROD_UNIVERSE", 21}, {"CLUSTER_IP", 22},
      {"IP_CLUSTER", 11},    {"IP_SATELLITE", 12}};
  // value(i) follows declaration order, not number order: METRO, number 7, stands at index 4. The
  // equal counts also keep order[i] in bounds.
  ASSERT_EQ(kind->value_count(), static_cast<int>(std::size(order)));
  for (int i = 0; i < kind->value_count(); ++i) {
    EXPECT_EQ(kind->value(i)->name(), order[i].first);
    EXPECT_EQ(kind->value(i)->number(), order[i].second);
  }
  std::vector<int> reserved;
  for (int i = 0; i < kind->reserved_range_count(); ++i) {
    // The end of an enum's reserved range is inclusive, hence <=; a range from 4 to 6 adds 4, 5
    // and 6.
    for (int n = kind->reserved_range(i)->start; n <= kind->reserved_range(i)->end; ++n) reserved.push_back(n);
  }
  EXPECT_EQ(reserved, (std::vector<int>{4, 5, 6, 13, 24, 25}));
  std::vector<std::string> names;
  for (int i = 0; i < kind->reserved_name_count(); ++i) names.push_back(kind->reserved_name(i));
  EXPECT_EQ(names, (std::vector<std::string>{"GEOGRAPHIC", "GEOGRAPHIC_PLUS_TEST", "LOGICAL_NETWORK", "SHARD"}));
}

TEST(LocalitySchemaTest, DataFileSchemaImportsThePublicOne) {
  InitLocalitySchemas();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "production/machine_locality/proto/locality_data.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(1)->name(), "production/machine_locality/proto/machine_locality_public.proto");
  const auto* value = file->FindMessageTypeByName("Value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->oneof_decl_count(), 1);
  EXPECT_EQ(value->oneof_decl(0)->field_count(), 4);
  EXPECT_EQ(file->FindMessageTypeByName("LocalityMap")->FindFieldByName("generation_time")->message_type()->full_name(),
            "google.protobuf.Timestamp");
  // PRODUCTION is the key under which cloudZoneName in self.cc finds its zone, so stored data
  // depends on this number.
  EXPECT_EQ(value->FindEnumTypeByName("CloudEnvironment")->FindValueByNumber(2)->name(), "PRODUCTION");
}

TEST(LocalitySchemaTest, UsageReportFieldsHaveImplicitPresence) {
  InitLocalitySchemas();
  const auto* usage = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "production.machine_locality.ProdHostnameUsage");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->file()->name(), "production/machine_locality/proto/prodhostname.proto");
  const char* fields[] = {"parsing_hostname", "timestamp", "stack_trace", "build_id", "target_name", "symbolize_url"};
  ASSERT_EQ(usage->field_count(), 6);
  for (int i = 0; i < 6; ++i) {
    const auto* field = usage->field(i);
    EXPECT_EQ(field->name(), fields[i]);
    // Field numbers run on from 1 without gaps, so timestamp at index 1 has number 2.
    EXPECT_EQ(field->number(), i + 1);
    // Only the message field keeps presence.
    EXPECT_EQ(field->has_presence(), i == 1) << fields[i];
  }
  EXPECT_EQ(usage->field(1)->message_type()->full_name(), "google.protobuf.Timestamp");
}

}  // namespace
}  // namespace production::machine_locality
