// The rule schema: implicit presence, an open enum, the one-of, JSON names
// and registration.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "net/rpc/contrib/rpcinjectz2/manager.h"
#include "net/rpc/contrib/rpcinjectz2/rpcinjectz2.pb.h"

namespace rpcinjectz2 {
namespace {

// The client side has the value 0, and a field with implicit presence is left out when it is zero.
// An absent type therefore reads back as client side. In the server bytes, 08 is the tag of field
// 1 as a varint and 01 is the value.
TEST(Rpcinjectz2SchemaTest, SideIsWrittenOnlyWhenNotZero) {
  Rule server;
  server.set_type(SERVER_SIDE);
  EXPECT_EQ(server.SerializeAsString(), std::string("\x08\x01", 2));
  Rule client;
  client.set_type(CLIENT_SIDE);
  EXPECT_EQ(client.SerializeAsString(), "");
  Rule back;
  ASSERT_TRUE(back.ParseFromString(client.SerializeAsString()));
  EXPECT_EQ(back.type(), CLIENT_SIDE);
}

// An open enum lets the parser accept a number without a name, so the refusal has to come from
// ToStruct, which puts the number in its message.
TEST(Rpcinjectz2SchemaTest, UnlistedSideIsKeptAndRefusedByConversion) {
  Rule rule;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString("type: 7", &rule));
  EXPECT_EQ(static_cast<int>(rule.type()), 7);
  core::Result<manager::Rule> converted = manager::ToStruct(&rule);
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().Message(), "ToStruct: unrecognized rule type: 7");
}

// Members of a one-of share one slot, so setting the second clears the first.
TEST(Rpcinjectz2SchemaTest, OneOfKeepsTheLastMember) {
  RequestFieldMatcher matcher;
  matcher.set_string_value("x");
  matcher.set_check_is_set(true);
  EXPECT_EQ(matcher.value_match_case(), RequestFieldMatcher::kCheckIsSet);
  EXPECT_FALSE(matcher.has_string_value());
}

TEST(Rpcinjectz2SchemaTest, RegisteredWithItsNames) {
  // Brings the component up before the generated pool is searched for the schema file by its full
  // path.
  manager::InitRpcinjectz2();
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("net/rpc/contrib/rpcinjectz2/rpcinjectz2.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "rpcinjectz2");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(Rule::descriptor()->FindFieldByName("rpc_target_regexp")->json_name(), "rpcTargetRegexp");
  // Declaration order, not number order.
  EXPECT_EQ(Rule::descriptor()->field(5)->name(), "peer_cell_regexp");
  // Value 3 is looked up by number and only the ending of its name is compared.
  EXPECT_EQ(CustomMatcherKey_Name(static_cast<CustomMatcherKey>(3)).ends_with("_CUSTOM_MATCHER"), true);
  EXPECT_NE(file->FindMessageTypeByName("LookupAllRulesResp"), nullptr);
}

}  // namespace
}  // namespace rpcinjectz2
