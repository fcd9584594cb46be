// The RPC restriction, permission and usage report schemas: registration with
// imports and message-set numbers, exact bytes, closed enums, reserved
// numbers, the JSON name and strings without a UTF-8 check.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include <string>
#include <vector>

#include "base/log/log_init.h"
#include "core/schema/schema_names.h"
#include "net/proto2/bridge/message_set.h"
#include "security/credentials/proto/wire_testing.h"
#include "security/rpc_restrictions/proto/rpc_permissions.pb.h"
#include "security/rpc_restrictions/restriction_usage_reporting.pb.h"
#include "security/rpc_restrictions/rpc_restrictions.pb.h"
#include "security/rpc_restrictions/rpc_restrictions_schemas.h"
#include "security/util/label_acl/rpc-label-acl-fennet.pb.h"
#include "security/util/proto/permission.pb.h"

namespace security_rpc_restrictions {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using proto2::bridge::MessageSet;

// Lists top-level messages in file order and leaves out nested ones. The test compares the whole
// list, so a message added to one of these files has to be added to the table as well.
std::vector<std::string> Records(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i)->full_name());
  return out;
}

// Unknown field `number` of `m` as a varint, or -1.
int64_t UnknownVarint(const google::protobuf::Message& m, int number) {
  const google::protobuf::UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    // The type is tested along with the number because varint() may be called on a varint field
    // only. The first match wins, so a repeated unknown number yields its earliest value.
    if (unknown.field(i).number() == number && unknown.field(i).type() == google::protobuf::UnknownField::TYPE_VARINT) {
      return static_cast<int64_t>(unknown.field(i).varint());
    }
  }
  return -1;
}

TEST(RpcRestrictionsSchemaTest, RegisteredWithImportsRecordsAndMessageSetNumbers) {
  // This one call has to bring in the whole chain: the usage report imports the permissions, which
  // import the two restriction files. All five files in the table are looked up after it.
  InitRestrictionUsageReportingSchema();
  const std::string messageSet = "net/proto2/bridge/proto/message_set.proto";
  const struct {
    const char* file;
    std::vector<std::string> imports;
    std::vector<std::string> records;
  } kFiles[] = {
      {"security/rpc_restrictions/rpc_restrictions.proto",
       {messageSet},
       {"security_rpc_restrictions.RequireSameUserOverUDS", "security_rpc_restrictions.RequirePloskAcceptedCheck",
        "security_rpc_restrictions.RequireGRPC", "security_rpc_restrictions.DirectPathAccessPolicy",
        "security_rpc_restrictions.RequireSameMultinodeMachine",
        "security_rpc_restrictions.RequireServerSecurityRealm", "security_rpc_restrictions.RequireServerType",
        "security_rpc_restrictions.RequireServerSecurityTags", "security_rpc_restrictions.RequireServerJob"}},
      {"security/util/label_acl/rpc-label-acl-fennet.proto",
       {messageSet},
       {"security.RpcLabelAclRestriction", "security.RpcAllowLocalhostOnlyRestriction"}},
      {"security/rpc_restrictions/proto/rpc_permissions.proto",
       {"security/rpc_restrictions/rpc_restrictions.proto", "security/util/label_acl/rpc-label-acl-fennet.proto"},
       {"security_rpc_restrictions.Permission", "security_rpc_restrictions.PermissionNonCritical"}},
      {"security/util/proto/permission.proto",
       {"security/credentials/proto/principal.proto", "security/fennet/proto/fennet.proto",
        "security/rpc_restrictions/proto/rpc_permissions.proto", messageSet},
       {"AcctRestrictions", "DestinationRestriction", "DestinationPermission"}},
      {"security/rpc_restrictions/restriction_usage_reporting.proto",
       {"security/rpc_restrictions/proto/rpc_permissions.proto", "security/util/proto/permission.proto"},
       {"security_rpc_restrictions.PermissionUsageReport"}},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    // Both lists are compared in declaration order, so a reordered import or message fails here
    // too.
    EXPECT_EQ(wt::Imports(file), f.imports);
    EXPECT_EQ(Records(file), f.records);
  }

  // Message-set numbers are the type ids written on the wire, so changing one would make stored or
  // sent items unrecognizable to readers that use the old number.
  const struct {
    int number;
    const char* record;
  } kItems[] = {
      {21047049, "security.RpcLabelAclRestriction"},
      {43674265, "AcctRestrictions"},
      {424557456, "security.RpcAllowLocalhostOnlyRestriction"},
      {525000517, "security_rpc_restrictions.RequireSameUserOverUDS"},
      {525001140, "security_rpc_restrictions.RequirePloskAcceptedCheck"},
      {525002235, "security_rpc_restrictions.RequireGRPC"},
      {525002721, "security_rpc_restrictions.DirectPathAccessPolicy"},
      {525003065, "security_rpc_restrictions.RequireSameMultinodeMachine"},
      {525003525, "security_rpc_restrictions.RequireServerSecurityRealm"},
      {525003526, "security_rpc_restrictions.RequireServerType"},
      {525003528, "security_rpc_restrictions.RequireServerJob"},
  };
  for (const auto& item : kItems) {
    const FieldDescriptor* ext = DescriptorPool::generated_pool()->FindExtensionByNumber(MessageSet::descriptor(),
                                                                                         item.number);
    ASSERT_NE(ext, nullptr) << item.number;
    EXPECT_EQ(ext->message_type()->full_name(), item.record);
    // Every record in the table names its extension the same way, so the number and the message
    // type are what tell them apart.
    EXPECT_EQ(ext->name(), "message_set_extension");
  }
  // RequireServerSecurityTags is the one restriction without a message-set number. The loop shows
  // that no extension of MessageSet found in the pool carries it, wherever it is declared, and the
  // check after the loop shows that the record declares none itself.
  std::vector<const FieldDescriptor*> all;
  DescriptorPool::generated_pool()->FindAllExtensions(MessageSet::descriptor(), &all);
  for (const FieldDescriptor* ext : all) {
    EXPECT_NE(ext->message_type(), RequireServerSecurityTags::descriptor()) << ext->number();
  }
  EXPECT_EQ(RequireServerSecurityTags::descriptor()->extension_count(), 0);

  EXPECT_EQ(wt::DeclaredNumbers(Permission::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20}));
  // The numbers come in declaration order, not sorted: 5 stands right after 2 because
  // matched_permission_new and matched_permission share the one-of "match".
  EXPECT_EQ(wt::DeclaredNumbers(PermissionUsageReport::descriptor()), (std::vector<int>{1, 2, 5, 3, 4, 6}));
  EXPECT_EQ(wt::DeclaredNumbers(DestinationPermission::descriptor()), (std::vector<int>{1, 8, 7, 2, 3, 4, 5, 6, 9}));
  EXPECT_TRUE(DestinationPermission::descriptor()->FindFieldByName("application_fennet_descriptions")
                  ->options()
                  .deprecated());
  // A lazy field may put off parsing its submessage; the bytes on the wire are the same as without
  // the option.
  EXPECT_TRUE(AcctRestrictions::descriptor()->FindFieldByName("destination_restriction")->options().lazy());
}

TEST(RpcRestrictionsSchemaTest, PermissionsAndRestrictionsInBytes) {
  InitRestrictionUsageReportingSchema();
  Permission grpcOnly;
  // Calling the mutable accessor is enough to make the empty submessage present. It encodes as 8A
  // 01, the tag 138 for field 17 with wire type 2, and the length 0.
  grpcOnly.mutable_require_grpc();
  Permission reported;
  reported.mutable_non_critical()->set_report_usage(true);
  // In the expected bytes 0A 02 08 01 is field 1 holding report_usage = true, and A2 01 03 0A 01
  // 6A is field 20 holding a single job, "j".
  reported.mutable_require_server_job()->add_jobs("j");
  MessageSet serverType;
  // The item's type id 86 D6 AB FA 01 is the varint of 525003526, the number listed for
  // RequireServerType above. Its payload 08 04 sets field 1 to PROD, which is 4.
  serverType.MutableExtension(RequireServerType::message_set_extension)->set_type(RequireServerType::PROD);
  wt::ExpectEncodings({
      {"only require_grpc", grpcOnly, "8A 01 00"},
      {"report_usage beside a server job", reported, "0A 02 08 01 A2 01 03 0A 01 6A"},
      {"server type in a message set", serverType, "0B 10 86 D6 AB FA 01 1A 02 08 04 0C"},
  });

  Permission back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes("8A 01 00")));
  const auto* type = Permission::descriptor();
  // Walks all declared fields, so a field that turned up by mistake would be named in the failure.
  // HasField accepts singular fields only; a repeated field added to Permission would need
  // FieldSize here instead.
  for (int i = 0; i < type->field_count(); ++i) {
    EXPECT_EQ(back.GetReflection()->HasField(back, type->field(i)), type->field(i)->name() == "require_grpc")
        << type->field(i)->name();
  }

  MessageSet set;
  ASSERT_TRUE(set.ParseFromString(wt::Bytes("0B 10 86 D6 AB FA 01 1A 02 08 04 0C")));
  // Without the registered extension the item would end up among the unknown ones and this check
  // would stop the test before the getter below returned a default.
  ASSERT_TRUE(set.HasExtension(RequireServerType::message_set_extension));
  EXPECT_EQ(set.GetExtension(RequireServerType::message_set_extension).type(), RequireServerType::PROD);
}

// The enums of these proto2 files are closed: a number without a name goes to
// the unknown fields and is written back unchanged.
TEST(RpcRestrictionsSchemaTest, UndeclaredEnumNumbersAreKeptAsUnknownFields) {
  RequireServerType serverType;
  // 08 03 sets field 1 to 3, a number RequireServerType does not name. The field therefore stays
  // unset and the getter returns its default, UNSPECIFIED_NEVER_PASSES, while the 3 waits in the
  // unknown fields and is written back as it came.
  ASSERT_TRUE(serverType.ParseFromString(wt::Bytes("08 03")));
  EXPECT_EQ(serverType.type(), RequireServerType::UNSPECIFIED_NEVER_PASSES);
  EXPECT_EQ(UnknownVarint(serverType, 1), 3);
  EXPECT_EQ(wt::Encode(serverType), "08 03");
  std::string text;
  google::protobuf::TextFormat::PrintToString(serverType, &text);
  // Text format has no name for an unknown field, so it prints the field number in place of one.
  EXPECT_EQ(text, "1: 3\n");

  DestinationPermission absent;
  // An absent type reads as CORP and takes no bytes. As the next case shows, an unnamed number
  // reads as CORP too, so the getter alone cannot tell the two apart; the unknown fields can.
  EXPECT_EQ(absent.type(), DestinationPermission::CORP);
  EXPECT_EQ(wt::Encode(absent), "");
  DestinationPermission prod;
  prod.set_type(DestinationPermission::PROD);
  EXPECT_EQ(wt::Encode(prod), "08 04");
  DestinationPermission unknown;
  ASSERT_TRUE(unknown.ParseFromString(wt::Bytes("08 03")));
  EXPECT_EQ(unknown.type(), DestinationPermission::CORP);
  EXPECT_EQ(UnknownVarint(unknown, 1), 3);
  // PROD is 4, as the bytes above show, which leaves 2 for CORP; 3 lies between them without a
  // name.
  EXPECT_EQ(wt::DeclaredNumbers(DestinationPermission::DestinationType_descriptor()), (std::vector<int>{2, 4}));
}

TEST(RpcRestrictionsSchemaTest, AccountRestrictions) {
  AcctRestrictions old;
  // Field 1 is reserved, so an empty record under that number is kept as an unknown field and
  // survives being written again.
  ASSERT_TRUE(old.ParseFromString(wt::Bytes("0A 00")));
  EXPECT_EQ(old.GetReflection()->GetUnknownFields(old).field_count(), 1);
  EXPECT_EQ(wt::Encode(old), "0A 00");
  EXPECT_EQ(wt::ReservedNumbers(AcctRestrictions::descriptor()), (std::vector<int>{1, 2}));
  // The names are reserved along with the numbers, so protoc refuses a new field that reuses
  // either.
  EXPECT_TRUE(AcctRestrictions::descriptor()->IsReservedName("dst_restrictions"));
  EXPECT_TRUE(AcctRestrictions::descriptor()->IsReservedName("src_restriction"));

  AcctRestrictions restrictions;
  DestinationPermission* permission = restrictions.mutable_destination_restriction()->add_destination_permissions();
  permission->set_type(DestinationPermission::PROD);
  permission->set_job("j");
  // The deprecated descriptions field, through reflection only.
  const FieldDescriptor* descriptions = DestinationPermission::descriptor()->FindFieldByName(
      "application_fennet_descriptions");
  // Adds one empty element; the returned pointer is not needed. The element still takes a tag and
  // a zero length on the wire, which is why the size after the round trip is 1.
  permission->GetReflection()->AddMessage(permission, descriptions);
  AcctRestrictions back;
  ASSERT_TRUE(back.ParseFromString(restrictions.SerializeAsString()));
  ASSERT_EQ(back.destination_restriction().destination_permissions_size(), 1);
  // The restrictions object owns the permission and is still alive here, so the pointer can be
  // used for the comparison after the round trip.
  EXPECT_EQ(back.destination_restriction().destination_permissions(0).SerializeAsString(),
            permission->SerializeAsString());
  const DestinationPermission& read = back.destination_restriction().destination_permissions(0);
  EXPECT_EQ(read.GetReflection()->FieldSize(read, descriptions), 1);
}

TEST(RpcRestrictionsSchemaTest, LabelRestrictionJsonAndStrings) {
  logging::InitLog();
  security::RpcLabelAclRestriction owner;
  owner.set_wendril_owner_name("x");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(owner, &json).ok());
  // The JSON printer turns wendril_owner_name into lower camel case.
  EXPECT_EQ(json, R"({"wendrilOwnerName":"x"})");

  // The capture covers both parsing and encoding, and it ends before the first assertion, so a
  // failing assertion cannot leave stderr redirected. FF and FE cannot occur in valid UTF-8.
  testing::internal::CaptureStderr();
  security::RpcLabelAclRestriction raw;
  const bool parsed = raw.ParseFromString(wt::Bytes("12 02 FF FE"));
  const std::string encoded = wt::Encode(raw);
  const std::string written = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(raw.rpc_service_name(), "\xff\xfe");
  EXPECT_EQ(encoded, "12 02 FF FE");
  // "[libprotobuf" is the prefix of protobuf's own default log output, so finding it would mean
  // that a complaint about the string had gone to stderr.
  EXPECT_EQ(written.find("[libprotobuf"), std::string::npos) << written;
}

TEST(RpcRestrictionsSchemaTest, UsageReport) {
  PermissionUsageReport noCount;
  EXPECT_FALSE(noCount.has_count());
  // An unset count reads as 1, so a real zero must be written out: 30 00 is field 6 with the value
  // 0. If it were dropped, the receiver would read 1.
  EXPECT_EQ(noCount.count(), 1);
  PermissionUsageReport zero;
  zero.set_count(0);
  EXPECT_EQ(zero.count(), 0);
  EXPECT_EQ(wt::Encode(zero), "30 00");

  PermissionUsageReport replaced;
  replaced.mutable_matched_permission()->set_job("j");
  // Both permissions belong to the one-of "match", so setting the new one discards the old one
  // together with its job.
  replaced.mutable_matched_permission_new()->mutable_require_grpc();
  EXPECT_FALSE(replaced.has_matched_permission());
  EXPECT_EQ(core::schema::OneofCaseName(replaced, PermissionUsageReport::descriptor()->FindOneofByName("match")),
            "matched_permission_new");

  PermissionUsageReport report;
  report.set_context_url("u");
  report.mutable_matched_permission_new()->mutable_require_grpc();
  report.set_service("S");
  report.set_method("M");
  // Fields are written by number, not in declaration order: 1 (context URL), 3 (service), 4
  // (method), then 5 (2A), whose three bytes 8A 01 00 are the present but empty require_grpc.
  wt::ExpectEncodings({{"report", report, "0A 01 75 1A 01 53 22 01 4D 2A 03 8A 01 00"}});
}

}  // namespace
}  // namespace security_rpc_restrictions
