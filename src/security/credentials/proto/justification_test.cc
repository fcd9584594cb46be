// The justification options and the data-access token scope: registration,
// option values read through field descriptors, and the scope's message-set
// and extension encodings.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/proto2/option_numbers.h"
#include "security/credentials/proto/data_access_token_scope.pb.h"
#include "security/credentials/proto/justification.pb.h"
#include "security/credentials/proto/justification_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "securitytest/justified.pb.h"

namespace security::credentials {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldOptions;

// Reads the options that a test message's schema attaches to its fields, and checks the
// descriptors and bytes of the token scope. OptionsOf returns a reference into the field's
// descriptor, so callers neither copy nor free it. The name passed in must be one the message
// declares, because a lookup miss gives null and the result is dereferenced. The first test
// registers both schemas before it searches the generated pool by name; the last leaves options
// aside and compares encodings with fixed hex text.
const FieldOptions& OptionsOf(const char* field) {
  return securitytest::JustifiedReasons::descriptor()->FindFieldByName(field)->options();
}

TEST(JustificationSchemaTest, RegisteredWithItsOptionsAndScope) {
  InitJustificationSchema();
  InitDataAccessTokenScopeSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("security/credentials/proto/justification.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->message_type_count(), 2);
  EXPECT_NE(pool->FindMessageTypeByName("security.credentials.DataAccessReasonFormatValidator.OptionalInt64"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("security.credentials.Justifications.JustificationType"), nullptr);
  const struct {
    const char* name;
    int number;
  } kOptions[] = {
      {"security.credentials.reason_format_validator", proto2::option_numbers::kReasonFormatValidator},
      {"security.credentials.justification_types", proto2::option_numbers::kJustificationTypes},
      {"security.credentials.reason_slash_prefixes", proto2::option_numbers::kReasonSlashPrefixes},
  };
  // The size must hold before the loop, which indexes the extensions and pairs them with the table
  // by position, so the table has to keep declaration order.
  ASSERT_EQ(file->extension_count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(file->extension(i)->full_name(), kOptions[i].name);
    EXPECT_EQ(file->extension(i)->number(), kOptions[i].number);
    EXPECT_EQ(file->extension(i)->containing_type()->full_name(), "google.protobuf.FieldOptions");
  }
  EXPECT_TRUE(file->extension(1)->is_packed());
  // A message-typed bound tracks presence, so a minimum of 0 stays distinct from no minimum. The
  // plain string regex does not, so an empty pattern and an unset one look the same.
  EXPECT_TRUE(DataAccessReasonFormatValidator::descriptor()->FindFieldByName("min_value")->has_presence());
  EXPECT_FALSE(DataAccessReasonFormatValidator::descriptor()->FindFieldByName("regex")->has_presence());

  const auto* scope = DataAccessTokenScope::descriptor();
  EXPECT_EQ(scope->file()->name(), "security/credentials/proto/data_access_token_scope.proto");
  EXPECT_TRUE(scope->FindFieldByName("scope")->options().deprecated());
  ASSERT_EQ(scope->extension_range_count(), 1);
  EXPECT_EQ(scope->extension_range(0)->start, 1000);
  // The end is exclusive: 536870912 is 2^29, one past the highest field number protobuf allows.
  EXPECT_EQ(scope->extension_range(0)->end, 536870912);
  const auto* ext = pool->FindExtensionByName("security.credentials.DataAccessTokenScope.message_set_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 15869037);
  EXPECT_EQ(ext->containing_type()->full_name(), "proto2.bridge.MessageSet");
}

TEST(JustificationSchemaTest, OptionsReadBackAsWritten) {
  const auto& bounded = OptionsOf("bounded").GetExtension(reason_format_validator);
  ASSERT_TRUE(bounded.has_min_value());
  ASSERT_TRUE(bounded.has_max_value());
  EXPECT_EQ(bounded.min_value().value(), 1);
  EXPECT_EQ(bounded.max_value().value(), -1);
  EXPECT_EQ(bounded.regex(), "");

  const auto& zero = OptionsOf("zero_minimum").GetExtension(reason_format_validator);
  EXPECT_TRUE(zero.has_min_value());
  // The value alone cannot tell a written 0 from an absent bound, since both read as 0; the
  // presence check above makes the difference.
  EXPECT_EQ(zero.min_value().value(), 0);
  EXPECT_FALSE(zero.has_max_value());

  const auto& free_text = OptionsOf("free_text").GetExtension(reason_format_validator);
  EXPECT_FALSE(free_text.has_min_value());
  // The raw string literal keeps the backslashes as they are, so the comparison is with the
  // pattern's real characters.
  EXPECT_EQ(free_text.regex(), R"(^[\s\S]*$)");

  const FieldOptions& opts = OptionsOf("bounded");
  std::vector<int> types;
  for (int i = 0; i < opts.ExtensionSize(justification_types); ++i) {
    types.push_back(opts.GetExtension(justification_types, i));
  }
  EXPECT_EQ(types, (std::vector<int>{Justifications::BUG_ID, Justifications::MANUAL_STRING}));
  std::vector<std::string> prefixes;
  for (int i = 0; i < opts.ExtensionSize(reason_slash_prefixes); ++i) {
    prefixes.push_back(opts.GetExtension(reason_slash_prefixes, i));
  }
  // "y" before "x" shows that repeated option values keep the order in which they were written and
  // are not sorted.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(OptionsOf("free_text").ExtensionSize(reason_slash_prefixes), 0);
}

TEST(JustificationSchemaTest, TokenScopeEncodings) {
  constexpr char kInSet[] = "0B 10 ED C8 C8 07 1A 00 0C";
  proto2::bridge::MessageSet set;
  // MutableExtension by itself marks the extension present, so the empty scope is still written as
  // an item with the zero-length payload 1A 00. Its id ED C8 C8 07 is 109 + 72*128 + 72*16384 +
  // 7*2097152 = 15869037.
  set.MutableExtension(DataAccessTokenScope::message_set_extension);
  EXPECT_EQ(wire_testing::Encode(set), kInSet);
  proto2::bridge::MessageSet set_back;
  ASSERT_TRUE(set_back.ParseFromString(wire_testing::Bytes(kInSet)));
  EXPECT_TRUE(set_back.HasExtension(DataAccessTokenScope::message_set_extension));

  constexpr char kKind[] = "C2 3E 02 08 01";
  DataAccessTokenScope scope;
  // The tag C2 3E is 66 + 62*128 = 8002, which is 1000*8 + 2: field 1000, the first number of the
  // extension range.
  scope.MutableExtension(securitytest::ScopeKind::scope_kind)->set_kind(1);
  EXPECT_EQ(wire_testing::Encode(scope), kKind);
  DataAccessTokenScope scope_back;
  ASSERT_TRUE(scope_back.ParseFromString(wire_testing::Bytes(kKind)));
  EXPECT_EQ(scope_back.GetExtension(securitytest::ScopeKind::scope_kind).kind(), 1);
  // The deprecated scope field is reached by reflection; FieldSize returns a count, and 0 passes
  // as false.
  EXPECT_FALSE(scope_back.GetReflection()->FieldSize(scope_back, DataAccessTokenScope::descriptor()->FindFieldByName("scope")));
  EXPECT_EQ(scope_back.GetReflection()->GetUnknownFields(scope_back).field_count(), 0);

  // Field 2000, in the extension range, declared by no extension.
  EXPECT_EQ(wire_testing::RoundTrip<DataAccessTokenScope>("82 7D 01 78"), "82 7D 01 78");
  DataAccessTokenScope unknown;
  // The tag 82 7D is 2 + 125*128 = 16002, which is 2000*8 + 2, so the field is kept under number
  // 2000.
  ASSERT_TRUE(unknown.ParseFromString(wire_testing::Bytes("82 7D 01 78")));
  EXPECT_EQ(unknown.GetReflection()->GetUnknownFields(unknown).field(0).number(), 2000);
}

}  // namespace
}  // namespace security::credentials
