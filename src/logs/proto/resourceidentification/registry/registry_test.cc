// The resource registry and its cloud monitoring types as the pool registers
// them: the declared extension numbers and their declarations, the options,
// the bytes, and the paths that tie served API schemas to the registry.
#include "logs/proto/resourceidentification/registry/orvid_resource_types_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "logs/proto/resourceidentification/registry/cloud/cloud_monitoring/aggregated_resource_types.pb.h"
#include "logs/proto/resourceidentification/registry/cloud/cloud_monitoring/cloud_monitoring_schemas.h"
#include "logs/proto/resourceidentification/registry/orvid_resource_types.pb.h"
#include "logstest/resource_paths.pb.h"
#include "net/proto2/option_numbers.h"
#include "net/proto2/options.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace resourceregistry {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using security::wire_testing::Bytes;
using security::wire_testing::Imports;
using security::wire_testing::Hex;
namespace monitoring = cloud::cloud_monitoring;
namespace n = proto2::option_numbers;

// Checks the resource registry from three sides: the descriptors in the generated pool, the bytes
// that messages read and write, and the path strings that link another schema's options to
// registry types. Tests go through Pool(), which registers the schemas first; some keep the pool
// it returns, others call it only for that effect and then use the generated classes. The registry
// message declares a large set of single-number extension ranges, each with metadata naming the
// extension meant for it, while only four of those extensions are defined by the cloud monitoring
// files. Several tests turn on that difference between a declared number and a defined extension.
constexpr char kRegistryFile[] = "logs/proto/resourceidentification/registry/orvid_resource_types.proto";
constexpr char kMonitoringDir[] = "logs/proto/resourceidentification/registry/cloud/cloud_monitoring/";

const DescriptorPool& Pool() {
  // The aggregated file is registered after the four monitoring files and the registry, so this
  // one call brings in the six files checked below. Pool() is called inside loops, so both Init
  // calls have to tolerate repetition.
  monitoring::InitAggregatedResourceTypesSchema();
  proto2::InitOptions();
  return *DescriptorPool::generated_pool();
}


TEST(ResourceRegistrySchemaTest, FilesAreRegisteredWithTheirImports) {
  const std::string registry = kRegistryFile;
  const std::string descriptor = "google/protobuf/descriptor.proto";
  const std::string datapol = "storage/datapol/annotations/proto/semantic_annotations.proto";
  const std::string dir = kMonitoringDir;
  const struct {
    std::string file;
    std::vector<std::string> imports;
    std::vector<std::string> messages;
  } files[] = {
      {registry,
       {descriptor, "net/proto2/proto/mirror_options.proto", datapol},
       {"AmbrelResourcePart", "AmbrelResource", "NamespacedResource", "OrvidResourceTypes"}},
      {dir + "alerting.proto", {descriptor, registry, datapol}, {"AlertPolicy"}},
      {dir + "notification_policy.proto", {descriptor, registry, datapol}, {"NotificationPolicy"}},
      {dir + "schema.proto", {descriptor, registry, datapol}, {"Schema"}},
      {dir + "time_series.proto", {descriptor, registry, datapol}, {"TimeSeries"}},
      {dir + "aggregated_resource_types.proto",
       {descriptor, dir + "alerting.proto", dir + "notification_policy.proto", dir + "schema.proto",
        dir + "time_series.proto", registry, datapol},
       {}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const FileDescriptor* file = Pool().FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    // Compared as an ordered list, so a reordered import fails as well as a missing one.
    EXPECT_EQ(Imports(file), f.imports);
    std::vector<std::string> messages;
    // Visits top-level messages only. The aggregated file therefore expects an empty list: it
    // contributes extensions and no messages of its own.
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    EXPECT_EQ(messages, f.messages);
    EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest");
  }
  // protobuf generates this nested entry type for the map field ambrel_resource_parts. The loop
  // above does not reach it, because it is nested in AmbrelResource.
  const Descriptor* entry = Pool().FindMessageTypeByName("resourceregistry.AmbrelResource.AmbrelResourcePartsEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());
  // The loop compared short names; finding the full name confirms the package as well.
  EXPECT_NE(Pool().FindMessageTypeByName("resourceregistry.cloud.cloud_monitoring.AlertPolicy"), nullptr);

  const struct {
    const char* name;
    const Descriptor* extendee;
    int number;
    bool repeated;
  } extensions[] = {
      {"resourceregistry.message_description", google::protobuf::MessageOptions::descriptor(),
       n::kRegistryMessageDescription, false},
      {"resourceregistry.resource_type_path", google::protobuf::MessageOptions::descriptor(),
       n::kRegistryResourceTypePath, true},
      {"resourceregistry.resolved_by_lightweight_module", google::protobuf::MessageOptions::descriptor(),
       n::kRegistryResolvedByLightweightModule, false},
      {"resourceregistry.field_description", google::protobuf::FieldOptions::descriptor(),
       n::kRegistryFieldDescription, false},
      {"resourceregistry.field_path", google::protobuf::FieldOptions::descriptor(), n::kRegistryFieldPath, true},
      {"resourceregistry.cloud.cloud_monitoring.resource_type_path", google::protobuf::MessageOptions::descriptor(),
       n::kCloudMonitoringResourceTypePath, true},
      {"resourceregistry.cloud.cloud_monitoring.alert_policy", OrvidResourceTypes::descriptor(), 20285, true},
      {"resourceregistry.cloud.cloud_monitoring.time_series", OrvidResourceTypes::descriptor(), 20380, true},
      {"resourceregistry.cloud.cloud_monitoring.schema", OrvidResourceTypes::descriptor(), 20531, true},
      {"resourceregistry.cloud.cloud_monitoring.notification_policy", OrvidResourceTypes::descriptor(), 21068,
       true},
  };
  for (const auto& e : extensions) {
    SCOPED_TRACE(e.name);
    const FieldDescriptor* ext = Pool().FindExtensionByName(e.name);
    ASSERT_NE(ext, nullptr);
    // Compared by pointer, which works because the generated classes and the pool share one
    // descriptor per message type.
    EXPECT_EQ(ext->containing_type(), e.extendee);
    EXPECT_EQ(ext->number(), e.number);
    EXPECT_EQ(ext->is_repeated(), e.repeated);
    EXPECT_EQ(Pool().FindExtensionByNumber(e.extendee, e.number), ext);
  }
}

TEST(ResourceRegistrySchemaTest, ExtensionNumbersAndReservedNumbers) {
  Pool();
  const Descriptor* registry = OrvidResourceTypes::descriptor();
  // Each range is shown below to hold one number, so this is also the count of numbers open to
  // extensions.
  EXPECT_EQ(registry->extension_range_count(), 1395);
  int reserved = 0;
  for (int i = 0; i < registry->reserved_range_count(); ++i) {
    // Range ends are exclusive, so end minus start is the width. Summing widths counts reserved
    // numbers however they are grouped: a range covering 5 to 7 has start 5 and end 8 and adds 3.
    reserved += registry->reserved_range(i)->end - registry->reserved_range(i)->start;
  }
  EXPECT_EQ(reserved, 49);
  for (int i = 0; i < registry->extension_range_count(); ++i) {
    const auto* range = registry->extension_range(i);
    // Start 20285 goes with end 20286. A wider range would open numbers that have no declaration
    // of their own.
    ASSERT_EQ(range->end - range->start, 1) << range->start;
  }
  const struct {
    int number;
    bool extension;
    bool reserved;
  } numbers[] = {
      {102, true, false},    {103, true, false},    {1001, true, false},   {1007, true, false},
      {20000, true, false},  {20285, true, false},  {21501, true, false},  {210000, true, false},
      {101, false, true},    {20004, false, false}, {20033, false, true},  {21374, false, false},
      {21424, false, true},  {21502, false, false}, {209999, false, false}, {210001, false, false},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(registry->IsExtensionNumber(c.number), c.extension);
    EXPECT_EQ(registry->IsReservedNumber(c.number), c.reserved);
  }
}

// A schema built at run time over the generated pool, extending the registry
// at `number`.
bool BuildsWithExtensionAt(int number) {
  // Swallows the messages of builds that are expected to fail; without a collector, protobuf would
  // log them as errors.
  class Quiet : public DescriptorPool::ErrorCollector {
    void AddError(const std::string&, const std::string&, const google::protobuf::Message*, ErrorLocation,
                  const std::string&) override {}
  } quiet;
  // The generated pool serves as underlay: names missing from this pool are looked up there, and
  // what is built here stays here. The pool is local, so each call starts clean and leaves the
  // generated pool unchanged.
  DescriptorPool pool(&Pool());
  google::protobuf::FileDescriptorProto file;
  file.set_name("registry_user_" + std::to_string(number) + ".proto");
  file.set_package("registryuser");
  // Needed for the extendee to resolve: the builder accepts names only from files that are
  // imported.
  file.add_dependency(kRegistryFile);
  file.add_message_type()->set_name("Thing");
  auto* ext = file.add_extension();
  ext->set_name("thing");
  ext->set_number(number);
  ext->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
  ext->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
  // The leading dot marks a fully qualified name, so it is not searched for relative to the
  // package registryuser.
  ext->set_type_name(".registryuser.Thing");
  ext->set_extendee(".resourceregistry.OrvidResourceTypes");
  // The build yields null on any error. The result must not leave this function as a pointer,
  // since the descriptor dies with the local pool.
  return pool.BuildFileCollectingErrors(file, &quiet) != nullptr;
}

TEST(ResourceRegistrySchemaTest, ExtensionsOnlyAtDeclaredNumbers) {
  // Accepted although the extension is called registryuser.thing: the build checks that the number
  // is open, not that the name matches the range's declaration.
  EXPECT_TRUE(BuildsWithExtensionAt(20000));
  // 101 and 21424 are reserved, the other three are simply not declared; both kinds are refused.
  for (int number : {101, 20004, 21374, 21424, 21502}) EXPECT_FALSE(BuildsWithExtensionAt(number)) << number;
}

TEST(ResourceRegistrySchemaTest, EveryRangeCarriesItsDeclaration) {
  Pool();
  const Descriptor* registry = OrvidResourceTypes::descriptor();
  std::set<std::string> full_names;
  std::set<std::string> areas;
  for (int i = 0; i < registry->extension_range_count(); ++i) {
    const auto* range = registry->extension_range(i);
    SCOPED_TRACE(range->start);
    const proto2::ExtensionRangeOptions options = proto2::ReadOptions(*range);
    ASSERT_TRUE(options.has_metadata());
    // Refers into the local options, so it is valid for this iteration only.
    const auto& decl = options.metadata();
    EXPECT_TRUE(decl.is_repeated());
    EXPECT_FALSE(decl.has_name());
    // resourceregistry.<area>.<product>.<name>, the full name with a leading dot.
    ASSERT_EQ(decl.type().rfind("resourceregistry.", 0), 0u) << decl.type();
    ASSERT_EQ(decl.full_name().rfind(".resourceregistry.", 0), 0u) << decl.full_name();
    // For ".resourceregistry.cloud.cloud_monitoring.alert_policy" this leaves
    // "cloud.cloud_monitoring.alert_policy": two dots, and "cloud" as the area.
    const std::string rest = decl.full_name().substr(std::string(".resourceregistry.").size());
    EXPECT_GE(std::count(rest.begin(), rest.end(), '.'), 2) << decl.full_name();
    // insert() reports false for a name already in the set, so two numbers cannot declare the same
    // extension.
    EXPECT_TRUE(full_names.insert(decl.full_name()).second) << decl.full_name();
    areas.insert(rest.substr(0, rest.find('.')));
  }
  // Adding an area, or dropping the last declaration of one, changes this count.
  EXPECT_EQ(areas.size(), 34u);
  EXPECT_EQ(areas.count("cloud"), 1u);

  // For the extensions that are defined, the declaration has to agree with the real descriptor in
  // name, message type and cardinality.
  for (const char* name : {"alert_policy", "time_series", "schema", "notification_policy"}) {
    const FieldDescriptor* ext = Pool().FindExtensionByName(std::string("resourceregistry.cloud.cloud_monitoring.") + name);
    ASSERT_NE(ext, nullptr) << name;
    SCOPED_TRACE(ext->full_name());
    const auto* range = registry->FindExtensionRangeContainingNumber(ext->number());
    ASSERT_NE(range, nullptr);
    // Copied by value, so it does not depend on how long the result of ReadOptions lives.
    const auto decl = proto2::ReadOptions(*range).metadata();
    EXPECT_EQ(decl.full_name(), "." + ext->full_name());
    EXPECT_EQ(decl.type(), ext->message_type()->full_name());
    EXPECT_EQ(decl.is_repeated(), ext->is_repeated());
  }
}

TEST(ResourceRegistrySchemaTest, Bytes) {
  Pool();
  OrvidResourceTypes two;
  two.AddExtension(monitoring::alert_policy);
  two.AddExtension(monitoring::alert_policy);
  // The tag is 20285 * 8 + 2 = 162282, which as a varint is EA F3 09; the 00 is the length of an
  // empty message. Empty entries are still written, one per element, so the count survives a round
  // trip.
  EXPECT_EQ(Hex(two.SerializeAsString()), "EA F3 09 00 EA F3 09 00");
  OrvidResourceTypes empty_two;
  ASSERT_TRUE(empty_two.ParseFromString(Bytes("EA F3 09 00 EA F3 09 00")));
  EXPECT_EQ(empty_two.ExtensionSize(monitoring::alert_policy), 2);
  // In order: the second entry is the one with a name.
  OrvidResourceTypes read;
  // The second entry has length 3: 0A is field 1 as a string, 01 its length and 62 the letter "b".
  ASSERT_TRUE(read.ParseFromString(Bytes("EA F3 09 00 EA F3 09 03 0A 01 62")));
  ASSERT_EQ(read.ExtensionSize(monitoring::alert_policy), 2);
  EXPECT_FALSE(read.GetExtension(monitoring::alert_policy, 0).has_resource_name());
  EXPECT_EQ(read.GetExtension(monitoring::alert_policy, 1).resource_name(), "b");

  // Declared but not defined here: kept as it came.
  OrvidResourceTypes undefined;
  // 82 E2 09 decodes to 160002, which is 20000 * 8 + 2. The parse succeeds, and the entry goes to
  // the unknown fields, from where it is written out again byte for byte.
  ASSERT_TRUE(undefined.ParseFromString(Bytes("82 E2 09 00")));
  const auto& unknown = undefined.GetReflection()->GetUnknownFields(undefined);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 20000);
  EXPECT_EQ(Hex(undefined.SerializeAsString()), "82 E2 09 00");

  // Two map entries with one key: the later wins.
  AmbrelResource resource;
  // 1A is field 3, and each entry is 8 bytes long: key "k", then a 3-byte part whose value is "a"
  // in the first and "b" in the second.
  ASSERT_TRUE(resource.ParseFromString(Bytes("1A 08 0A 01 6B 12 03 0A 01 61 1A 08 0A 01 6B 12 03 0A 01 62")));
  ASSERT_EQ(resource.ambrel_resource_parts().size(), 1u);
  EXPECT_EQ(resource.ambrel_resource_parts().at("k").part_value(), "b");

  OrvidResourceTypes only;
  // A present but empty namespaced_resource leaves the message initialized, so nothing inside it
  // is required.
  only.mutable_namespaced_resource();
  EXPECT_TRUE(only.IsInitialized());
}

TEST(ResourceRegistrySchemaTest, DescriptionsAndSemanticTypes) {
  Pool();
  const struct {
    const Descriptor* type;
    const char* message_description;  // null: none
    const char* field_description;
  } types[] = {
      {monitoring::AlertPolicy::descriptor(),
       "A policy that describes the circumstances of when and how to be notified about an incident",
       "Resource name for the alert policy, which has this format: "
       "projects/[PROJECT_ID_OR_NUMBER]/alertPolicies/[ALERT_POLICY_ID]"},
      {monitoring::NotificationPolicy::descriptor(), nullptr, "Resource name for the notification policy."},
      {monitoring::Schema::descriptor(), nullptr, "Resource name for the schema"},
      {monitoring::TimeSeries::descriptor(),
       "A collection of data points that describes the time-varying values of a metric",
       "Resource name for the time series"},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.type->full_name());
    // Presence is checked for each type, so a description added to one of the null rows fails here
    // instead of going unnoticed.
    EXPECT_EQ(t.type->options().HasExtension(message_description), t.message_description != nullptr);
    if (t.message_description) {
      EXPECT_EQ(t.type->options().GetExtension(message_description), t.message_description);
    }
    // Fatal unless there is exactly one field, because the checks below read field(0) as the
    // resource name.
    ASSERT_EQ(t.type->field_count(), 1);
    const auto& field = t.type->field(0)->options();
    EXPECT_EQ(t.type->field(0)->name(), "resource_name");
    EXPECT_EQ(field.GetExtension(field_description), t.field_description);
    EXPECT_EQ(field.GetExtension(datapol::semantic_type), datapol::ST_IDENTIFYING_ID);
  }
  // Outside the monitoring types, these two registry fields carry the same identifying semantic
  // type.
  for (const FieldDescriptor* field : {AmbrelResource::descriptor()->FindFieldByName("uri"),
                                       AmbrelResourcePart::descriptor()->FindFieldByName("part_value")}) {
    EXPECT_EQ(field->options().GetExtension(datapol::semantic_type), datapol::ST_IDENTIFYING_ID) << field->name();
  }
}

TEST(ResourceRegistrySchemaTest, PathsTieServedSchemasToTheRegistry) {
  Pool();
  // The path is derived from the registered extension, so renaming the extension or its package
  // shows up here and in the comparisons with the served schema.
  const std::string full_name =
      Pool().FindExtensionByName("resourceregistry.cloud.cloud_monitoring.notification_policy")->full_name();
  const std::string prefix = "resourceregistry.";
  ASSERT_EQ(full_name.rfind(prefix, 0), 0u);
  const std::string type_path = full_name.substr(prefix.size());
  EXPECT_EQ(type_path, "cloud.cloud_monitoring.notification_policy");

  const Descriptor* served = logstest::ServedNotificationPolicy::descriptor();
  // Reads the cloud monitoring option. The unqualified resource_type_path two lines further down
  // is the registry's own, and it has to stay unset on this message.
  ASSERT_EQ(served->options().ExtensionSize(monitoring::resource_type_path), 1);
  EXPECT_EQ(served->options().GetExtension(monitoring::resource_type_path, 0), type_path);
  EXPECT_EQ(served->options().ExtensionSize(resource_type_path), 0);
  const auto& name = served->FindFieldByName("name")->options();
  ASSERT_EQ(name.ExtensionSize(field_path), 1);
  const std::string field = name.GetExtension(field_path, 0);
  EXPECT_EQ(field, type_path + ".resource_name");
  // The last path segment, "resource_name", has to be a real field of NotificationPolicy; renaming
  // that field without updating the served schema's path fails here.
  EXPECT_NE(monitoring::NotificationPolicy::descriptor()->FindFieldByName(field.substr(field.rfind('.') + 1)),
            nullptr);
}

}  // namespace
}  // namespace resourceregistry
