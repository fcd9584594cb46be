// The connection vocabulary: registration, the security level record's
// encodings, the open confidential level and its reserved numbers, and the
// credential and user types.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "core/schema/schema_names.h"
#include "security/credentials/proto/wire_testing.h"
#include "security/narv/l2/proto/confidential_security_level.pb.h"
#include "security/narv/l2/proto/credstype.pb.h"
#include "security/narv/l2/proto/narv_l2_schemas.h"
#include "security/narv/l2/proto/securitylevel.pb.h"
#include "security/narv/l2/proto/usertype.pb.h"
#include "securitytest/confidential_level.pb.h"

namespace security_narv_l2 {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

// The Init calls come first because the lookups below read the process-wide generated pool, where
// each schema file must already be registered. The records column counts top-level messages: 1 for
// securitylevel.proto, which holds SecurityLevelValue, and 0 for the files that declare nothing
// but an enum.
TEST(NarvL2SchemaTest, EachFileRegisteredWithItsTypes) {
  InitSecurityLevelSchema();
  InitConfidentialSecurityLevelSchema();
  InitCredsTypeSchema();
  InitUserTypeSchema();
  const struct {
    const char* file;
    int records;
    const char* enum_name;
  } kCases[] = {
      {"security/narv/l2/proto/securitylevel.proto", 1, "security_narv_l2.SecurityLevel"},
      {"security/narv/l2/proto/confidential_security_level.proto", 0, "security_narv_l2.ConfidentialSecurityLevel"},
      {"security/narv/l2/proto/credstype.proto", 0, "security_narv_l2.CredentialsType"},
      {"security/narv/l2/proto/usertype.proto", 0, "security_narv_l2.UserType"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    // Fatal, since the next lines dereference the pointer; a missing file ends the whole test, so
    // later rows do not run.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->message_type_count(), c.records);
    ASSERT_EQ(file->enum_type_count(), 1);
    EXPECT_EQ(file->enum_type(0)->full_name(), c.enum_name);
  }
  // Compares addresses: the name lookup must reach the same descriptor object that the generated
  // class uses, not just an equal one.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName("security_narv_l2.SecurityLevelValue"),
            SecurityLevelValue::descriptor());
}

// An explicitly set zero is still written: SECURITY_NONE encodes as 08 00, the tag of field 1 and
// then the value, while a record never given a value encodes as nothing.
TEST(NarvL2SchemaTest, SecurityLevelValueKeepsPresence) {
  SecurityLevelValue privacy;
  privacy.set_value(INTEGRITY_AND_PRIVACY);
  SecurityLevelValue none;
  none.set_value(SECURITY_NONE);
  SecurityLevelValue absent;
  EXPECT_EQ(wt::Encode(privacy), "08 02");
  EXPECT_EQ(wt::Encode(none), "08 00");
  EXPECT_EQ(wt::Encode(absent), "");
  // The getter returns SECURITY_NONE for the unset field too, so a reader that must tell the two
  // apart has to look at presence.
  EXPECT_EQ(absent.value(), SECURITY_NONE);
  EXPECT_EQ(wt::DeclaredNumbers(SecurityLevel_descriptor()), (std::vector<int>{0, 1, 2}));
}

// An open enum keeps a number it does not declare: the field itself holds 30 after parsing, and
// writing gives 30 back. A closed enum would move it to the unknown fields and read as the
// default.
TEST(NarvL2SchemaTest, ConfidentialLevelIsOpenWithReservedNumbers) {
  const auto* levels = ConfidentialSecurityLevel_descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(levels), (std::vector<int>{0, 25, 50, 75, 100}));
  ASSERT_EQ(levels->reserved_range_count(), 1);
  EXPECT_EQ(levels->reserved_range(0)->start, 1);
  EXPECT_EQ(levels->reserved_range(0)->end, 4);  // inclusive for enums
  const struct {
    int number;
    // The declared name, or the decimal digits for a number without one, whether reserved (1 to 4)
    // or merely undeclared (30).
    const char* text;
  } kCases[] = {
      {30, "30"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {75, "SECURITY_LEVEL_2"}, {0, "SECURITY_LEVEL_UNSPECIFIED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(levels->IsReservedNumber(c.number), c.number >= 1 && c.number <= 4);
    securitytest::ConfidentialLevelHolder holder;
    // Each number here is below 128 and so fits one varint byte. The counted string constructor
    // keeps the zero byte of the last row, which a C string would lose.
    ASSERT_TRUE(holder.ParseFromString(wt::Bytes("08") + std::string(1, static_cast<char>(c.number))));
    EXPECT_EQ(static_cast<int>(holder.level()), c.number);
    EXPECT_EQ(core::schema::EnumValueName(holder.level()), c.text);
    const std::string written = holder.SerializeAsString();
    // The holder's field has no presence, so a parsed zero equals the default and is dropped on
    // writing: 08 00 comes back as an empty string, while 08 followed by 30 comes back unchanged.
    const std::string want = c.number == 0 ? "" : std::string("\x08") + static_cast<char>(c.number);
    EXPECT_EQ(written, want);
    std::string text;
    google::protobuf::TextFormat::PrintToString(holder, &text);
    EXPECT_EQ(text, c.number == 0 ? "" : std::string("level: ") + c.text + "\n");
  }
}

// Each value is checked as a C++ constant, from number to name and from name to number, so
// renaming or renumbering it on one side shows up.
TEST(NarvL2SchemaTest, CredentialAndUserTypesByNameAndNumber) {
  EXPECT_EQ(CREDS_TYPE_EMERGENCY, 2);
  EXPECT_EQ(core::schema::EnumValueName(CredentialsType_descriptor(), 2), "CREDS_TYPE_EMERGENCY");
  EXPECT_EQ(CredentialsType_descriptor()->FindValueByName("CREDS_TYPE_EMERGENCY")->number(), 2);
  EXPECT_EQ(WENDRIL_USER_PERSON, 1);
  EXPECT_EQ(core::schema::EnumValueName(UserType_descriptor(), 1), "WENDRIL_USER_PERSON");
  EXPECT_EQ(UserType_descriptor()->FindValueByName("WENDRIL_USER_PERSON")->number(), 1);
  EXPECT_EQ(wt::DeclaredNumbers(CredentialsType_descriptor()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(wt::DeclaredNumbers(UserType_descriptor()), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace security_narv_l2
