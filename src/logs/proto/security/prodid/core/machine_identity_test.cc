// The machine identity schema: registration, declaration order, encodings,
// unknown installer types and fields, and the owner's required fields.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "logs/proto/security/prodid/core/machine_identity_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace security_prodid {
namespace {

namespace wt = security::wire_testing;

// Checks the machine identity schema from three sides: the descriptors found in the generated
// pool, the wire bytes, and a parse in which the owner lacks a required field. The byte tests
// write messages as hex text and compare them through the wire_testing helpers. Only the first
// test calls InitMachineIdentitySchema; the others use the message class directly.
TEST(MachineIdentitySchemaTest, RegisteredAfterThePrincipalSchema) {
  InitMachineIdentitySchema();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("logs/proto/security/prodid/core/machine_identity.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "security/credentials/proto/principal.proto");
  EXPECT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->message_type(0)->enum_type_count(), 1);
  EXPECT_NE(pool->FindMessageTypeByName("security_prodid.NetbootInstallerTypeProto3Wrapper"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("security_prodid.VelmorMachineIdentityProto.NetbootInstallerType"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("security.credentials.PrincipalProto"), nullptr);

  const auto* record = VelmorMachineIdentityProto::descriptor();
  // This is the order of declaration, not of number: field 11 stands second, right after field 1.
  // Sorting the fields in the schema would fail here.
  EXPECT_EQ(wt::DeclaredNumbers(record), (std::vector<int>{1, 11, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (int i = 0; i < record->field_count(); ++i) {
    const int n = record->field(i)->number();
    EXPECT_EQ(record->field(i)->options().deprecated(), n == 5 || n == 6) << n;
  }
  EXPECT_EQ(wt::DeclaredNumbers(VelmorMachineIdentityProto::NetbootInstallerType_descriptor()),
            (std::vector<int>{0, 1, 2}));
}

TEST(MachineIdentitySchemaTest, EncodingsAndRoundTrips) {
  VelmorMachineIdentityProto identity;
  identity.set_fqdn("h");
  identity.mutable_owner()->set_scope(security::credentials::PrincipalProto::WENDRIL_USER);
  identity.mutable_owner()->mutable_wendril_user()->set_user_name("u");
  // The lengths nest: the owner's 07 covers two bytes of scope and five of wendril_user, so a
  // longer user name raises both inner and outer lengths.
  EXPECT_EQ(wt::Encode(identity), "0A 01 68 12 07 08 05 32 03 0A 01 75");

  const struct {
    const char* name;
    const char* in;
    const char* out;
  } kCases[] = {
      {"installer type outside the enum", "48 07", "48 07"},
      {"fields 12 and above", "0A 01 68 60 01 AA 06 01 7A", "0A 01 68 60 01 AA 06 01 7A"},
      {"field 11 before field 1", "5A 01 61 0A 01 68", "0A 01 68 5A 01 61"},
      {"field 11 after field 1", "0A 01 68 5A 01 61", "0A 01 68 5A 01 61"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wt::RoundTrip<VelmorMachineIdentityProto>(c.in), c.out);
  }

  VelmorMachineIdentityProto seven;
  ASSERT_TRUE(seven.ParseFromString(wt::Bytes("48 07")));
  // The parse succeeds although 7 is not a declared value. A closed enum keeps such a number with
  // the unknown fields, so the field reads as unset and the getter gives the default, while the
  // round trip above still writes it back.
  EXPECT_FALSE(seven.has_netboot_installer_type());
  EXPECT_EQ(seven.netboot_installer_type(), VelmorMachineIdentityProto::UNSPECIFIED);

  VelmorMachineIdentityProto reordered;
  ASSERT_TRUE(reordered.ParseFromString(wt::Bytes("5A 01 61 0A 01 68")));
  EXPECT_EQ(reordered.fqdn(), "h");
  ASSERT_EQ(reordered.alternative_fqdns_size(), 1);
  EXPECT_EQ(reordered.alternative_fqdns(0), "a");

  VelmorMachineIdentityProto empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  std::vector<const google::protobuf::FieldDescriptor*> set;
  // ListFields reports only fields that are present, so an empty list shows that empty input sets
  // nothing.
  empty.GetReflection()->ListFields(empty, &set);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(empty.has_owner());
}

TEST(MachineIdentitySchemaTest, OwnerWithoutItsUserNameFailsTheCompleteParse) {
  // fqdn "h" and a WENDRIL_USER owner whose wendril_user holds only aldune_id 1.
  const std::string bytes = wt::Bytes("0A 01 68 12 06 08 05 32 02 10 01");
  VelmorMachineIdentityProto complete;
  // ParseFromString also checks required fields inside submessages, so the missing user_name fails
  // the whole message and not just its owner.
  EXPECT_FALSE(complete.ParseFromString(bytes));
  VelmorMachineIdentityProto partial;
  // The partial parse skips that check and keeps what it read, which lets the test ask for the
  // path of the missing field.
  ASSERT_TRUE(partial.ParsePartialFromString(bytes));
  EXPECT_FALSE(partial.IsInitialized());
  EXPECT_EQ(partial.InitializationErrorString(), "owner.wendril_user.user_name");
  EXPECT_EQ(partial.fqdn(), "h");
}

}  // namespace
}  // namespace security_prodid
