// The security-context, monitoring and realm control policy schemas as the
// pool registers them, and their bytes.
#include "security/context/proto/context_schemas.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <vector>

#include "core/schema/schema_names.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "security/context/proto/context.pb.h"
#include "security/context/proto/loggable_peer.pb.h"
#include "security/context/proto/monitoring.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "security/realms/realmified_roles/proto/signed_role_realm_control_policy.pb.h"
#include "security/realms/realmified_roles/proto/signed_role_realm_control_policy_schema.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace security::context {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using security::wire_testing::Bytes;
using security::wire_testing::Imports;
using security::wire_testing::DeclaredNumbers;
using security::wire_testing::Encode;

// Registers the context, monitoring and realm control policy schemas, then hands back the
// generated pool they land in. Tests that look up files or extensions by name depend on this
// running first, and those that need only the registration call it and drop the result. It runs
// again for each table row below, so the three init functions have to tolerate repeated calls. The
// loggable peer schema has no call of its own here because it arrives as an import of
// context.proto.
const DescriptorPool& Pool() {
  InitContextSchema();
  InitMonitoringSchema();
  security_realms::InitSignedRoleRealmControlPolicySchema();
  return *DescriptorPool::generated_pool();
}


TEST(SecurityContextSchemaTest, FilesAreRegisteredWithTheirImports) {
  const std::string datapol = "storage/datapol/annotations/proto/semantic_annotations.proto";
  const std::string inclusion = "velmor/api/inclusion.proto";
  const struct {
    std::string file;
    std::vector<std::string> imports;
    int messages;
    int enums;  // of the file's messages, nested ones included
  } files[] = {
      {"security/context/proto/loggable_peer.proto", {inclusion, datapol}, 1, 0},
      {"security/context/proto/context.proto",
       {"security/context/proto/loggable_peer.proto", inclusion, "logs/proto/logs_annotations/logs_annotations.proto",
        "logs/proto/security/credentials/loggable_end_user_credentials.proto",
        "security/credentials/proto/authenticator.proto", "security/credentials/proto/end_user_credentials.proto",
        "security/credentials/proto/iam_request_attributes.proto", "security/credentials/proto/principal.proto",
        datapol},
       1, 1},
      {"security/context/proto/monitoring.proto", {"net/proto2/bridge/proto/message_set.proto"}, 2, 8},
      {"security/realms/realmified_roles/proto/signed_role_realm_control_policy.proto",
       {"security/rootkr/tressel/proto/tressel.proto"}, 1, 0},
  };
  // The import lists are compared as ordered vectors, so reordering imports in a schema fails here
  // just as adding or dropping one does.
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const FileDescriptor* file = Pool().FindFileByName(f.file);
    // A missing file ends the whole test at this row, since the lines below dereference the
    // descriptor.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(Imports(file), f.imports);
    EXPECT_EQ(file->message_type_count(), f.messages);
    // The total starts from the file-level enums and adds those declared directly inside top-level
    // messages. An enum nested two messages deep would not be counted.
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) enums += file->message_type(i)->enum_type_count();
    EXPECT_EQ(enums, f.enums);
  }
  // The extension is declared inside EucInfo, so its full name carries that scope. Looking it up
  // by name and by number on MessageSet must give the same descriptor pointer, which ties
  // 127230044 to EucInfo.
  const auto* ext = Pool().FindExtensionByName("security.context.EucInfo.message_set_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(Pool().FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(), 127230044), ext);
  EXPECT_EQ(ext->message_type(), EucInfo::descriptor());
}

TEST(SecurityContextSchemaTest, Annotations) {
  Pool();
  // These are numbers in declaration order, not sorted order: in the peer message field 5 is
  // declared second, ahead of field 2.
  EXPECT_EQ(DeclaredNumbers(LoggablePeerProto::descriptor()), (std::vector<int>{1, 5, 2, 7, 3, 4, 6, 8}));
  EXPECT_EQ(DeclaredNumbers(LoggableSecurityContextProto::descriptor()), (std::vector<int>{3, 6, 4, 5, 1, 2, 7}));
  const struct {
    const char* field;
    datapol::SemanticType type;  // ST_NOT_SPECIFIED: none set
  } peer[] = {
      {"username", datapol::ST_USERNAME},
      {"prod_aldune_id", datapol::ST_ALDUNE_ID},
      {"primary_role", datapol::ST_USERNAME},
      {"security_realm", datapol::ST_NOT_SPECIFIED},
  };
  for (const auto& p : peer) {
    SCOPED_TRACE(p.field);
    const auto& options = LoggablePeerProto::descriptor()->FindFieldByName(p.field)->options();
    // Reading an unset extension gives its default, so the value check alone could not tell
    // "absent" from "set to ST_NOT_SPECIFIED". For security_realm the presence check must be false
    // while the value still reads ST_NOT_SPECIFIED.
    EXPECT_EQ(options.HasExtension(datapol::semantic_type), p.type != datapol::ST_NOT_SPECIFIED);
    EXPECT_EQ(options.GetExtension(datapol::semantic_type), p.type);
    // The qualifier is expected on all four fields, including security_realm, which has no
    // semantic type.
    EXPECT_TRUE(options.GetExtension(datapol::qualifier).is_velmor());
  }
  for (const auto* file : {LoggablePeerProto::descriptor()->file(), LoggableSecurityContextProto::descriptor()->file()}) {
    EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest") << file->name();
  }
  const auto& context = LoggableSecurityContextProto::descriptor()->file()->options();
  // The option is written out in context.proto with the value false. Presence is therefore true
  // while the value is false, and removing the line from the schema would break the first check
  // but not the second.
  EXPECT_TRUE(context.HasExtension(logs_proto::file_not_used_for_logging_except_enums));
  EXPECT_FALSE(context.GetExtension(logs_proto::file_not_used_for_logging_except_enums));
}

TEST(SecurityContextSchemaTest, Records) {
  Pool();
  LoggablePeerProto empty_name;
  // Setting a string to empty still marks it present in proto2, so it is written as tag 0A (field
  // 1, length-delimited) with length 0.
  empty_name.set_username("");
  EXPECT_TRUE(empty_name.has_username());
  EXPECT_EQ(Encode(empty_name), "0A 00");
  LoggablePeerProto peer;
  // The setters run in the order 8, 5, 1, yet the bytes come out by field number: 0A 01 75 is "u"
  // in field 1, 28 05 is field 5, and 40 01 is field 8.
  peer.set_is_pellar_job(true);
  peer.set_prod_aldune_id(5);
  peer.set_username("u");
  EXPECT_EQ(Encode(peer), "0A 01 75 28 05 40 01");

  const LoggableSecurityContextProto& absent = LoggableSecurityContextProto::default_instance();
  EXPECT_EQ(absent.reason_size(), 0);
  EXPECT_FALSE(absent.has_loggable_peer());

  security_realms::SignedRoleRealmControlPolicy policy;
  EXPECT_EQ(Encode(policy), "");
  // Merely asking for the mutable submessage makes it present. An empty tressel then costs two
  // bytes, where an untouched policy encodes to nothing.
  policy.mutable_tressel();
  EXPECT_EQ(Encode(policy), "0A 00");
  security_realms::SignedRoleRealmControlPolicy back;
  // An empty submessage on the wire must come back as present, so presence survives a round trip
  // even without content.
  ASSERT_TRUE(back.ParseFromString(Bytes("0A 00")));
  EXPECT_TRUE(back.has_tressel());
}

TEST(SecurityContextSchemaTest, Monitoring) {
  Pool();
  EXPECT_EQ(core::schema::EnumValueName(Monitoring::AuthoritySource_descriptor(), 3), "CONTEXT_ASSERTION");
  // A number without a name is rendered as its decimal digits rather than as an empty string.
  EXPECT_EQ(core::schema::EnumValueName(Monitoring::AuthoritySource_descriptor(), 9), "9");
  EXPECT_EQ(Monitoring::VERSION_NUMBER, 126873739);
  // SELF in both scopes.
  EXPECT_EQ(Monitoring::SELF, 1);
  EXPECT_EQ(EucInfo::SELF, 1);

  proto2::bridge::MessageSet set;
  EucInfo* info = set.MutableExtension(EucInfo::message_set_extension);
  info->set_client_binary_version(1);
  info->set_euc_reason(EucInfo::RPC_AUTHORITY);
  info->set_rpc_authority_type(EucInfo::END_USER_CREDS);
  // MessageSet framing: 0B opens the item group, 10 DC C0 D5 3C is the type id 127230044 as a
  // varint, 1A 06 introduces six payload bytes, and 0C closes the group. The payload holds fields
  // 1, 2 and 3 with the values 1, 2 and 3.
  const char* want = "0B 10 DC C0 D5 3C 1A 06 08 01 10 02 18 03 0C";
  EXPECT_EQ(Encode(set), want);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(Bytes(want)));
  const EucInfo& read = back.GetExtension(EucInfo::message_set_extension);
  EXPECT_EQ(read.client_binary_version(), 1);
  EXPECT_EQ(read.euc_reason(), EucInfo::RPC_AUTHORITY);
  EXPECT_EQ(read.rpc_authority_type(), EucInfo::END_USER_CREDS);

  EucInfo unknown;
  // Field 2 receives 9, which is not a declared euc_reason. Because proto2 enums are closed, the
  // field stays unset and reads as its default, while the raw number moves to the unknown fields.
  ASSERT_TRUE(unknown.ParseFromString(Bytes("10 09")));
  EXPECT_FALSE(unknown.has_euc_reason());
  EXPECT_EQ(unknown.euc_reason(), EucInfo::UNKNOWN_EUC_REASON);
  const auto& fields = unknown.GetReflection()->GetUnknownFields(unknown);
  // The count is asserted first because field(0) below would be out of range on an empty set.
  ASSERT_EQ(fields.field_count(), 1);
  EXPECT_EQ(fields.field(0).number(), 2);
  EXPECT_EQ(fields.field(0).varint(), 9u);
  // Unknown fields are written back, so a reader with an older enum passes the value on unchanged.
  EXPECT_EQ(Encode(unknown), "10 09");
}

}  // namespace
}  // namespace security::context
