// The end-user credentials and IAM request attributes schemas: registration,
// range metadata, encodings in and out of message sets, presence, unknown
// fields and required fields of held records.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/schema/schema_names.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/proto2/options.h"
#include "net/proto2/proto/descriptor.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/end_user_credentials_schema.h"
#include "security/credentials/proto/iam_request_attributes.pb.h"
#include "security/credentials/proto/wire_testing.h"

namespace security::credentials {
namespace {

namespace wt = wire_testing;
using google::protobuf::DescriptorPool;

// Checks the credentials records and the IAM request attributes at two levels. Descriptor lookups
// in the generated pool pin names, numbers, declaration order and range metadata, while the
// encoding tests build messages, compare their bytes as hex text and parse such bytes back. The
// hex strings are fixed, so a changed field number shows up as a byte difference even where a
// round trip would still agree with itself. Registration runs at the top of the first test, ahead
// of its lookups by name, since the pool returns null for a file it does not hold.
TEST(EndUserCredentialsSchemaTest, RegisteredWithTheirMessageSetExtensions) {
  InitEndUserCredentialsSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* creds = pool->FindFileByName("security/credentials/proto/end_user_credentials.proto");
  ASSERT_NE(creds, nullptr);
  EXPECT_EQ(creds->message_type_count(), 7);
  EXPECT_NE(pool->FindEnumTypeByName("security.credentials.EndUserCredentialsProto.AccessAssertion"), nullptr);
  const auto* iam = pool->FindFileByName("security/credentials/proto/iam_request_attributes.proto");
  ASSERT_NE(iam, nullptr);
  EXPECT_EQ(iam->message_type_count(), 3);
  ASSERT_EQ(iam->dependency_count(), 1);
  EXPECT_EQ(iam->dependency(0)->name(), "net/proto2/bridge/proto/message_set.proto");
  const struct {
    const char* name;
    int number;
  } kExtensions[] = {
      {"security.credentials.EndUserCredentialsProto.message_set_extension", 17836516},
      {"security.credentials.LoggableEndUserCredentialsProto.message_set_extension", 17859795},
      {"security.credentials.IAMRequestExtension.message_set_extension", 59329426},
  };
  for (const auto& e : kExtensions) {
    const auto* ext = pool->FindExtensionByName(e.name);
    ASSERT_NE(ext, nullptr) << e.name;
    EXPECT_EQ(ext->number(), e.number);
    // Descriptors are compared by address, which works because both sides come from the one
    // generated pool.
    EXPECT_EQ(ext->containing_type(), proto2::bridge::MessageSet::descriptor());
  }
  // The list follows declaration order, not numeric order: 3 stands before 2 here, and 5 also
  // stands before 4 in the loggable record. Serialization goes by number regardless.
  EXPECT_EQ(wt::DeclaredNumbers(EndUserCredentialsProto::descriptor()), (std::vector<int>{1, 3, 2, 4, 5, 6}));
  EXPECT_EQ(wt::DeclaredNumbers(LoggableEndUserCredentialsProto::descriptor()), (std::vector<int>{1, 3, 2, 5, 4, 6}));
  // The number list alone would not notice if fields 4 and 5 traded names, so both are tied to
  // their names here.
  EXPECT_EQ(LoggableEndUserCredentialsProto::descriptor()->FindFieldByNumber(5)->name(), "iam_attributes");
  EXPECT_EQ(LoggableEndUserCredentialsProto::descriptor()->FindFieldByNumber(4)->name(), "data_access_reason");
  // Number 2 is skipped; the last test relies on that gap for its unknown field.
  EXPECT_EQ(wt::DeclaredNumbers(IAMRequestAttributes::descriptor()), (std::vector<int>{1, 3}));
}

TEST(EndUserCredentialsSchemaTest, RangeMetadataThroughTheOptionReader) {
  const struct {
    const google::protobuf::Descriptor* record;
    int range;
    int number;
    const char* name;
    const char* type;
  } kRanges[] = {
      {EndUserCredentialsProto::descriptor(), 0, 7, "original_authority", "security.credentials.OriginalAuthority"},
      {EndUserCredentialsProto::descriptor(), 1, 8, "rpcsp_caching_hints", "security.context.EucCachingHints"},
      {LoggableEndUserCredentialsProto::descriptor(), 0, 7, "loggable_original_authority",
       "security.credentials.LoggableOriginalAuthority"},
  };
  EXPECT_EQ(EndUserCredentialsProto::descriptor()->extension_range_count(), 2);
  EXPECT_EQ(LoggableEndUserCredentialsProto::descriptor()->extension_range_count(), 1);
  for (const auto& r : kRanges) {
    SCOPED_TRACE(r.name);
    const auto* range = r.record->extension_range(r.range);
    EXPECT_EQ(range->start, r.number);
    // Range ends are exclusive, so the range for number 7 alone runs from 7 to 8.
    EXPECT_EQ(range->end, r.number + 1);
    const proto2::ExtensionRangeOptions options = proto2::ReadOptions(*range);
    ASSERT_TRUE(options.has_metadata());
    EXPECT_EQ(options.metadata().name(), r.name);
    EXPECT_EQ(options.metadata().type(), r.type);
    // Presence and value are checked apart: is_repeated is written out as false, which differs
    // from leaving it unset although both read as false.
    EXPECT_TRUE(options.metadata().has_is_repeated());
    EXPECT_FALSE(options.metadata().is_repeated());
  }
}

TEST(EndUserCredentialsSchemaTest, RecordEncodings) {
  EndUserCredentialsProto single;
  single.set_access_assertion(EndUserCredentialsProto::SINGLE_USER);
  UserProto* user = single.mutable_asserted_user()->mutable_internal_use_only();
  user->set_scope(UserProto::LDAP_USER);
  user->mutable_ldap_user()->set_user_name("u");
  // 12 09 is asserted_user, field 2, with 9 bytes. Inside it, 0A 07 is internal_use_only with 7
  // bytes: scope 3 as 08 03, then ldap_user as 22 03 around the user name 0A 01 75. The closing 18
  // 02 is access_assertion, field 3, which comes last although it was set first, because fields
  // are written by number.
  EXPECT_EQ(wt::Encode(single), "12 09 0A 07 08 03 22 03 0A 01 75 18 02");

  proto2::bridge::MessageSet record_set;
  record_set.MutableExtension(EndUserCredentialsProto::message_set_extension)
      ->set_access_assertion(EndUserCredentialsProto::ANONYMOUS);
  proto2::bridge::MessageSet twin_set;
  twin_set.MutableExtension(LoggableEndUserCredentialsProto::message_set_extension)
      ->set_access_assertion(EndUserCredentialsProto::ALL_PRINCIPALS);
  const struct {
    const char* name;
    // The table holds references, so both sets must outlive it.
    const proto2::bridge::MessageSet& set;
    const char* bytes;
  } kSets[] = {
      {"record", record_set, "0B 10 E4 D3 C0 08 1A 02 18 03 0C"},
      {"twin", twin_set, "0B 10 D3 89 C2 08 1A 02 18 01 0C"},
  };
  for (const auto& c : kSets) {
    SCOPED_TRACE(c.name);
    // 0B and 0C open and close the item, 10 carries the type id and 1A the payload. For the
    // record, E4 D3 C0 08 is the varint 100 + 83*128 + 64*16384 + 8*2097152 = 17836516, the
    // extension number.
    EXPECT_EQ(wt::Encode(c.set), c.bytes);
    proto2::bridge::MessageSet back;
    ASSERT_TRUE(back.ParseFromString(wt::Bytes(c.bytes)));
    // An unrecognized item would be kept as an unknown field and could still serialize to the same
    // bytes, so the zero count is what shows the item was decoded as its extension.
    EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 0);
    EXPECT_EQ(back.SerializeAsString(), c.set.SerializeAsString());
  }
  proto2::bridge::MessageSet typed;
  ASSERT_TRUE(typed.ParseFromString(wt::Bytes("0B 10 E4 D3 C0 08 1A 02 18 03 0C")));
  EXPECT_EQ(typed.GetExtension(EndUserCredentialsProto::message_set_extension).access_assertion(),
            EndUserCredentialsProto::ANONYMOUS);
  // ParseFromString clears the message first, so nothing of the previous item remains in the
  // reused set.
  ASSERT_TRUE(typed.ParseFromString(wt::Bytes("0B 10 D3 89 C2 08 1A 02 18 01 0C")));
  EXPECT_EQ(typed.GetExtension(LoggableEndUserCredentialsProto::message_set_extension).access_assertion(),
            EndUserCredentialsProto::ALL_PRINCIPALS);

  LoggableEndUserCredentialsProto twin;
  twin.mutable_iam_attributes()->set_token_present(true);
  EXPECT_EQ(wt::Encode(twin), "2A 02 08 01");
}

TEST(EndUserCredentialsSchemaTest, PresenceUnknownFieldsAndHeldRequiredFields) {
  EndUserCredentialsProto empty;
  EXPECT_FALSE(empty.has_access_assertion());
  EXPECT_EQ(empty.access_assertion(), EndUserCredentialsProto::UNSPECIFIED);
  // No enumerator has number 9, so the name falls back to the number as text.
  EXPECT_EQ(core::schema::EnumValueName(EndUserCredentialsProto::AccessAssertion_descriptor(), 9), "9");

  // A field under number 8, which no schema extends.
  EXPECT_EQ(wt::RoundTrip<EndUserCredentialsProto>("42 01 78"), "42 01 78");
  EndUserCredentialsProto eight;
  // The tag 42 is 8*8 + 2, a length-delimited field 8. The number lies in a declared range, but
  // without an extension the parse still succeeds and keeps the bytes as an unknown field.
  ASSERT_TRUE(eight.ParseFromString(wt::Bytes("42 01 78")));
  EXPECT_EQ(eight.GetReflection()->GetUnknownFields(eight).field(0).number(), 8);

  EndUserCredentialsProto bad_user;
  // The mutable call alone makes aldune_user present with its required user_id unset, and the
  // check descends through the parents to report the dotted path.
  bad_user.mutable_asserted_user()->mutable_internal_use_only()->mutable_aldune_user();
  EXPECT_FALSE(bad_user.IsInitialized());
  EXPECT_EQ(bad_user.InitializationErrorString(), "asserted_user.internal_use_only.aldune_user.user_id");
  EndUserCredentialsProto bad_authenticator;
  bad_authenticator.add_credential()->mutable_internal_sso_ticket();
  EXPECT_FALSE(bad_authenticator.IsInitialized());
  // A repeated parent adds its element index to the path.
  EXPECT_EQ(bad_authenticator.InitializationErrorString(), "credential[0].internal_sso_ticket.internal_sso_ticket");
}

TEST(IAMRequestAttributesSchemaTest, Encodings) {
  IAMRequestAttributes both;
  both.set_token("t");
  both.set_authority_selector("s");
  IAMRequestAttributes empty_selector;
  empty_selector.set_authority_selector("");
  LoggableIAMRequestAttributes present;
  present.set_token_present(true);
  present.set_authority_selector("sel");
  LoggableIAMRequestAttributes absent;
  // These fields track presence, so an explicit false and an empty string still take bytes: 08 00
  // and 1A 00.
  absent.set_token_present(false);
  absent.set_authority_selector("");
  proto2::bridge::MessageSet set;
  set.MutableExtension(IAMRequestExtension::message_set_extension)->mutable_peer_attributes()->set_token("x");
  wt::ExpectEncodings({
      {"token before selector", both, "0A 01 74 1A 01 73"},
      {"empty selector", empty_selector, "1A 00"},
      {"twin with a token", present, "08 01 1A 03 73 65 6C"},
      {"twin without a token", absent, "08 00 1A 00"},
      {"peer attributes in a message set", set, "0B 10 92 97 A5 1C 1A 05 0A 03 0A 01 78 0C"},
  });
  IAMRequestAttributes selector_back;
  ASSERT_TRUE(selector_back.ParseFromString(wt::Bytes("1A 00")));
  EXPECT_TRUE(selector_back.has_authority_selector());
  proto2::bridge::MessageSet set_back;
  ASSERT_TRUE(set_back.ParseFromString(wt::Bytes("0B 10 92 97 A5 1C 1A 05 0A 03 0A 01 78 0C")));
  EXPECT_EQ(set_back.GetExtension(IAMRequestExtension::message_set_extension).peer_attributes().token(), "x");

  EXPECT_EQ(wt::RoundTrip<IAMRequestAttributes>("12 01 78"), "12 01 78");
}

}  // namespace
}  // namespace security::credentials
