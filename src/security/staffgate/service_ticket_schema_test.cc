// The sign-on ticket, identifier and agent-type schemas as the pool registers
// them, and their wire forms: defaults, packed tags, closed and open enums,
// strings that are not UTF-8.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <utility>
#include <vector>

#include "agenttest/agent_holder.pb.h"
#include "base/log/log_init.h"
#include "core/schema/schema_names.h"
#include "identity/identifiers/proto/namespaced_identifier.pb.h"
#include "security/narv/l2/proto/agenttype.pb.h"
#include "security/staffgate/rp/staffsso_verifiers.pb.h"
#include "security/staffgate/rp/staffsso_verifiers_schema.h"
#include "security/staffgate/service_ticket.pb.h"
#include "security/staffgate/service_ticket_schema.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace security::staffgate {
namespace {

using google::protobuf::DescriptorPool;

// The verifiers need a registration of their own, because the ticket file does not import theirs.
// Pool() is called again for each lookup, so both registrations must accept repeated calls.
const DescriptorPool& Pool() {
  InitServiceTicketSchema();
  com::velmor::security::staffgate::rp::InitStaffssoVerifiersSchema();
  return *DescriptorPool::generated_pool();
}

// Keeps the order in which the .proto file declares its imports; the table below is compared in
// that same order.
std::vector<std::string> Imports(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->dependency_count(); ++i) names.push_back(file->dependency(i)->name());
  return names;
}

TEST(SignOnSchemaTest, FilesTypesAndImports) {
  struct FileCase {
    std::string path;
    std::vector<std::string> imports;
    std::vector<std::string> types;
  };
  const FileCase files[] = {
      {"identity/identifiers/proto/namespaced_identifier.proto",
       {"storage/datapol/annotations/proto/semantic_annotations.proto"},
       {"identity_identifiers.NamespacedIdProto"}},
      {"security/narv/l2/proto/agenttype.proto", {}, {"security_narv_l2.AgentType"}},
      {"security/staffgate/authentication_data.proto",
       {},
       {"security.staffgate.AuthenticationData", "security.staffgate.SignedAuthenticationData"}},
      {"security/staffgate/service_ticket.proto",
       {"security/staffgate/authentication_data.proto", "identity/identifiers/proto/namespaced_identifier.proto",
        "security/narv/l2/proto/agenttype.proto"},
       {"security.staffgate.ServiceTicket", "security.staffgate.Dusi", "security.staffgate.AgentAttributes",
        "security.staffgate.ExtraFields", "security.staffgate.Tag"}},
      {"security/staffgate/rp/staffsso_verifiers.proto",
       {},
       {"com.velmor.security.staffgate.rp.CertChain", "com.velmor.security.staffgate.rp.Verifiers",
        "com.velmor.security.staffgate.rp.SignedVerifiers"}},
  };
  for (const FileCase& c : files) {
    SCOPED_TRACE(c.path);
    const auto* file = Pool().FindFileByName(c.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Imports(file), c.imports);
    for (const std::string& type : c.types) {
      const auto* symbol = Pool().FindFileContainingSymbol(type);
      // A missing symbol is reported by its own name here, apart from the case where the symbol
      // exists in a different file.
      ASSERT_NE(symbol, nullptr) << type;
      EXPECT_EQ(symbol, file) << type;
    }
  }
  // The semantic type is a custom message option read from the descriptor, so it is there only if
  // the annotation was compiled into the schema.
  EXPECT_EQ(identity_identifiers::NamespacedIdProto::descriptor()->options().GetExtension(datapol::msg_semantic_type),
            datapol::ST_IDENTIFYING_ID);
  const auto* version = ServiceTicket::descriptor()->FindFieldByName("version");
  EXPECT_TRUE(version->has_default_value());
  EXPECT_EQ(version->default_value_int32(), 3);
  const auto* agent_type = Pool().FindEnumTypeByName("security_narv_l2.AgentType");
  std::vector<std::pair<std::string, int>> values;
  for (int i = 0; i < agent_type->value_count(); ++i) {
    values.emplace_back(agent_type->value(i)->name(), agent_type->value(i)->number());
  }
  const std::vector<std::pair<std::string, int>> want = {
      {"AGENT_TYPE_UNSPECIFIED", 0}, {"NOT_AGENT", 1}, {"INDEPENDENT_AGENT", 2}, {"DELEGATE_AGENT", 3}};
  EXPECT_EQ(values, want);
  // The syntax decides how unnamed enum numbers are treated: the proto3 AgentType is open and
  // keeps them in the field, while the proto2 Tag is closed and moves them to the unknown fields.
  // WireForms shows both with the number 7.
  EXPECT_EQ(agent_type->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(Tag_descriptor()->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  const auto* extra = ExtraFields::descriptor();
  ASSERT_EQ(extra->reserved_range_count(), 1);
  EXPECT_EQ(extra->reserved_range(0)->start, 3);
  EXPECT_TRUE(extra->FindFieldByName("tags")->is_packed());
}

TEST(SignOnSchemaTest, WireForms) {
  identity_identifiers::NamespacedIdProto id;
  id.set_namespace_id(1);
  id.set_id("x");
  // Field 1 as the varint 1, then field 2 with length 1 and the text "x".
  EXPECT_EQ(id.SerializeAsString(), "\x08\x01\x12\x01x");

  agenttest::AgentHolder holder;
  // AgentType has no value 7, yet the field keeps it and writes it back. With no name to return,
  // EnumValueName gives the decimal number as text.
  ASSERT_TRUE(holder.ParseFromString("\x08\x07"));
  EXPECT_EQ(holder.agent_type(), 7);
  EXPECT_EQ(core::schema::EnumValueName(holder.agent_type()), "7");
  EXPECT_EQ(holder.SerializeAsString(), "\x08\x07");

  ServiceTicket ticket;
  EXPECT_EQ(ticket.version(), 3);
  EXPECT_FALSE(ticket.has_version());
  // A version set to 0 differs from an unset one, which reads as 3, so the zero has to go on the
  // wire. The expected string is given its length because it ends in a zero byte.
  ticket.set_version(0);
  EXPECT_EQ(ticket.version(), 0);
  EXPECT_EQ(ticket.SerializeAsString(), std::string("\x08\x00", 2));

  ExtraFields extra;
  extra.add_tags(TAG_ORIGIN_BOUND);
  // Packed form: 32 is the tag 50, field 6 with wire type 2, followed by the length 1 and the
  // single tag value.
  EXPECT_EQ(extra.SerializeAsString(), "\x32\x01\x01");
  ExtraFields read;
  // Two packed values, 1 and 7. The first is TAG_ORIGIN_BOUND and stays in the list; 7 has no
  // name, so it leaves the list and becomes a varint unknown field under the list's own number, 6.
  ASSERT_TRUE(read.ParseFromString("\x32\x02\x01\x07"));
  ASSERT_EQ(read.tags_size(), 1);
  EXPECT_EQ(read.tags(0), TAG_ORIGIN_BOUND);
  const auto& unknown = read.GetReflection()->GetUnknownFields(read);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 6);
  EXPECT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_VARINT);
  EXPECT_EQ(unknown.field(0).varint(), 7u);

  com::velmor::security::staffgate::rp::Verifiers verifiers;
  EXPECT_EQ(verifiers.timestamp_ms(), 0);
  // The getter returns 0 for an unset timestamp, so a caller that must tell "unset" from a real 0
  // has to ask for presence.
  EXPECT_FALSE(verifiers.has_timestamp_ms());
}

TEST(SignOnSchemaTest, StringsThatAreNotUtf8AreKept) {
  logging::InitLog();
  testing::internal::CaptureStderr();
  ServiceTicket ticket;
  // 12 02 is field 2 with two bytes, FF and FE, which are not valid UTF-8. Parsing happens while
  // stderr is captured, and the result is asserted after the capture ends, so an early return
  // cannot leave stderr redirected.
  const bool parsed = ticket.ParseFromString("\x12\x02\xff\xfe");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(ticket.user(), "\xff\xfe");
  // The user name must come through unchanged and without protobuf's default log prefix on stderr.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
}

}  // namespace
}  // namespace security::staffgate
