// The monitoring resource records of data-access log records: their bytes in
// the application-specific resources, their semantic types, and the path
// options read on a test schema that stands in for the monitoring API.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "logs/proto/data_access/app_specific_resources.pb.h"
#include "logs/proto/data_access/asr/cloud_monitoring_service_monitoring_resource.pb.h"
#include "logs/proto/data_access/asr/cloud_monitoring_uptime_resource.pb.h"
#include "logs/proto/data_access/asr/monitoring_resources_schema.h"
#include "net/proto2/option_numbers.h"
#include "policytest/monitoring_path_holder.pb.h"
#include "security/context/proto/policy/policy_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace security::data_access::asr {
namespace {

using google::protobuf::DescriptorPool;
namespace wt = security::wire_testing;

// Looks both files up by path in the generated pool and checks their shape: direct imports, one
// message, two extensions.
TEST(MonitoringResourcesSchemaTest, RegisteredWithImportsInOrder) {
  // Both registrations run before the lookups by name, so this test does not rely on another one
  // having registered the files first.
  InitCloudMonitoringServiceMonitoringResourceSchema();
  InitCloudMonitoringUptimeResourceSchema();
  for (const char* name : {"logs/proto/data_access/asr/cloud_monitoring_service_monitoring_resource.proto",
                           "logs/proto/data_access/asr/cloud_monitoring_uptime_resource.proto"}) {
    SCOPED_TRACE(name);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    // Comparing vectors checks order as well as content, so swapping two imports fails even though
    // the set of files is the same.
    EXPECT_EQ(policy_testing::Imports(file),
              (std::vector<std::string>{"logs/proto/data_access/app_specific_resources.proto",
                                        "google/protobuf/descriptor.proto",
                                        "storage/datapol/annotations/proto/semantic_annotations.proto"}));
    EXPECT_EQ(file->message_type_count(), 1);
    // A file's extension_count covers file-level extensions only; those declared inside a message
    // are counted on the message. Here that is the record extension, found later at package scope,
    // and the nested path option.
    EXPECT_EQ(file->extension_count() + file->message_type(0)->extension_count(), 2);
  }
}

// Goes from record bytes to the descriptors behind them: encoding, round trip, defaults, path
// options, semantic types, and finally the two record extensions found by number.
TEST(MonitoringResourcesSchemaTest, RecordsAndPathOptions) {
  security::data_access::AppSpecificResources resources;
  // Each AddExtension call appends a new element, so these two lines make two uptime records with
  // one field each, not one record with both.
  resources.AddExtension(cloud_monitoring_uptime_resource)->set_resource_name("a");
  resources.AddExtension(cloud_monitoring_uptime_resource)->set_project_number(5);
  resources.AddExtension(cloud_monitoring_service_monitoring_resource)->set_resource_name("a");
  // B2 07 is the tag for field 118 with a length-delimited value (118 * 8 + 2 = 946), and BA 08 is
  // the same for field 135 (1082). Each repeated record carries its own tag. Inside, 0A 01 61 is
  // field 1 holding "a", and 10 05 is field 2 holding 5.
  wt::ExpectEncodings({{"two uptime records and one service record", resources,
                        "B2 07 03 0A 01 61 B2 07 02 10 05 BA 08 03 0A 01 61"}});
  // Parsing back shows that the two uptime records stay separate and in insertion order: the name
  // is at index 0, the number at index 1.
  security::data_access::AppSpecificResources back;
  ASSERT_TRUE(back.ParseFromString(resources.SerializeAsString()));
  ASSERT_EQ(back.ExtensionSize(cloud_monitoring_uptime_resource), 2);
  EXPECT_EQ(back.GetExtension(cloud_monitoring_uptime_resource, 0).resource_name(), "a");
  EXPECT_EQ(back.GetExtension(cloud_monitoring_uptime_resource, 1).project_number(), 5);
  EXPECT_EQ(back.ExtensionSize(cloud_monitoring_service_monitoring_resource), 1);

  CloudMonitoringServiceMonitoringResource service;
  EXPECT_FALSE(service.is_service_level_objective());
  EXPECT_EQ(wt::Encode(service), "");
  // An unset bool reads false with or without a declared default. has_default_value tells the
  // cases apart, because it is true only when the schema states the default explicitly.
  EXPECT_TRUE(service.GetDescriptor()->FindFieldByNumber(2)->has_default_value());

  // Both messages nest an extension named path, but these are separate FieldOptions extensions
  // with their own numbers, so one field can carry both, as "parent" does below.
  const auto& service_path = CloudMonitoringServiceMonitoringResource::path;
  const auto& uptime_path = CloudMonitoringUptimeResource::path;
  const auto* holder = policytest::MonitoredThing::descriptor();
  const auto& annotated = holder->FindFieldByName("name")->options();
  EXPECT_EQ(annotated.GetExtension(service_path), "resource_name");
  const auto& plain = holder->FindFieldByName("plain")->options();
  // Reading an absent string extension gives its default, here "", so the HasExtension check is
  // what shows that the option was never set.
  EXPECT_EQ(plain.GetExtension(service_path), "");
  EXPECT_FALSE(plain.HasExtension(service_path));
  const auto& both = holder->FindFieldByName("parent")->options();
  EXPECT_EQ(both.GetExtension(service_path), "resource_name");
  EXPECT_EQ(both.GetExtension(uptime_path), "uptime_check_id");

  const auto* pool = DescriptorPool::generated_pool();
  const struct {
    const char* name;
    int number;
  } kPaths[] = {
      {"security.data_access.asr.CloudMonitoringServiceMonitoringResource.path",
       proto2::option_numbers::kCloudMonitoringServiceMonitoringPath},
      {"security.data_access.asr.CloudMonitoringUptimeResource.path", proto2::option_numbers::kCloudMonitoringUptimePath},
  };
  for (const auto& p : kPaths) {
    SCOPED_TRACE(p.name);
    // The lookup name includes the enclosing message, because the extension is nested there rather
    // than declared at package level.
    const auto* ext = pool->FindExtensionByName(p.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->number(), p.number);
    EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.FieldOptions");
    EXPECT_EQ(ext->options().GetExtension(datapol::semantic_type), datapol::ST_NOT_REQUIRED);
  }
  // The loop above compares descriptors with the constants and would still pass if both changed
  // together. These literals pin the numbers themselves.
  EXPECT_EQ(proto2::option_numbers::kCloudMonitoringServiceMonitoringPath, 535801133);
  EXPECT_EQ(proto2::option_numbers::kCloudMonitoringUptimePath, 535801027);

  const struct {
    const google::protobuf::Descriptor* type;
    int number;
    datapol::SemanticType semantic;
  } kFields[] = {
      {CloudMonitoringServiceMonitoringResource::descriptor(), 1, datapol::ST_IDENTIFYING_ID},
      {CloudMonitoringServiceMonitoringResource::descriptor(), 2, datapol::ST_NOT_REQUIRED},
      {CloudMonitoringUptimeResource::descriptor(), 1, datapol::ST_IDENTIFYING_ID},
      {CloudMonitoringUptimeResource::descriptor(), 2, datapol::ST_CLOUD_PROJECT_NUMBER},
      {CloudMonitoringUptimeResource::descriptor(), 3, datapol::ST_CLOUD_PROJECT_ID},
      {CloudMonitoringUptimeResource::descriptor(), 4, datapol::ST_IDENTIFYING_ID},
  };
  for (const auto& f : kFields) {
    // This loop has no scoped trace, so the failure message adds the type name and field number to
    // identify the row.
    EXPECT_EQ(f.type->FindFieldByNumber(f.number)->options().GetExtension(datapol::semantic_type), f.semantic)
        << f.type->full_name() << " " << f.number;
  }
  for (const auto* type : {CloudMonitoringServiceMonitoringResource::descriptor(), CloudMonitoringUptimeResource::descriptor()}) {
    EXPECT_EQ(type->file()->options().GetExtension(datapol::file_vetting_status), "latest") << type->full_name();
  }

  const auto* apps = security::data_access::AppSpecificResources::descriptor();
  // Looking up by extended message and number ties 118 and 135, the numbers in the expected bytes
  // above, to the two record extensions.
  const auto* uptime = pool->FindExtensionByNumber(apps, 118);
  const auto* monitoring = pool->FindExtensionByNumber(apps, 135);
  ASSERT_NE(uptime, nullptr);
  ASSERT_NE(monitoring, nullptr);
  EXPECT_EQ(uptime->full_name(), "security.data_access.asr.cloud_monitoring_uptime_resource");
  EXPECT_EQ(monitoring->full_name(), "security.data_access.asr.cloud_monitoring_service_monitoring_resource");
  EXPECT_TRUE(uptime->is_repeated());
  EXPECT_TRUE(monitoring->is_repeated());
}

}  // namespace
}  // namespace security::data_access::asr
