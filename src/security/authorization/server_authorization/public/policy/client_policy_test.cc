// The server-authorization client policy: registration with its imports and
// annotations, presence of the constraint records and wrappers, implicit
// presence of the overrides, and the open target type.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/schema/schema_names.h"
#include "security/authorization/server_authorization/public/policy/client_policy.pb.h"
#include "security/authorization/server_authorization/public/policy/client_policy_schemas.h"
#include "security/authorization/server_authorization/public/policy/target.pb.h"
#include "security/authorization/server_authorization/public/relax/client_policy_overrides.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace server_authz {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

TEST(ClientPolicyTest, RegisteredWithImportsAndAnnotations) {
  // This single call must also bring in the target and overrides files, since the loop below looks
  // up all three.
  InitClientPolicySchema();
  const struct {
    const char* file;
    std::vector<std::string> imports;
    bool vetted;
  } kFiles[] = {
      {"security/authorization/server_authorization/public/policy/target.proto",
       {"storage/datapol/annotations/proto/semantic_annotations.proto"},
       true},
      {"security/authorization/server_authorization/public/relax/client_policy_overrides.proto", {}, false},
      {"security/authorization/server_authorization/public/policy/client_policy.proto",
       {"security/credentials/proto/principal.proto", "security/narv/l2/proto/confidential_security_level.proto",
        "security/narv/l2/proto/instance.proto", "storage/datapol/annotations/proto/semantic_annotations.proto",
        "google/protobuf/wrappers.proto", "security/authorization/server_authorization/public/policy/target.proto",
        "security/authorization/server_authorization/public/relax/client_policy_overrides.proto"},
       true},
  };
  // Imports are compared as a list, so their order counts too. An unset string extension reads as
  // empty, which is what the file without vetting must give.
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "server_authz");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(wt::Imports(file), f.imports);
    EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), f.vetted ? "latest" : "");
  }
  EXPECT_EQ(Target::descriptor()->FindFieldByName("target")->options().GetExtension(datapol::semantic_type),
            datapol::ST_NETWORK_ENDPOINT);
  // The expected numbers follow declaration order, not numeric order: 7, 8 and 9 are declared
  // ahead of 4.
  EXPECT_EQ(wt::DeclaredNumbers(UnrestrictedClientPolicy::descriptor()),
            (std::vector<int>{1, 2, 3, 7, 8, 9, 4, 5, 6}));
  EXPECT_EQ(wt::DeclaredNumbers(UserConstraint::descriptor()), (std::vector<int>{1, 5, 3, 4}));
  // Number 2 is absent from the declared list above and reserved here, so a new field cannot take
  // it.
  EXPECT_EQ(wt::ReservedNumbers(UserConstraint::descriptor()), (std::vector<int>{2}));
  EXPECT_EQ(wt::ReservedNumbers(TighteningOverrides::descriptor()), (std::vector<int>{1}));
  EXPECT_EQ(TighteningOverrides::descriptor()->field_count(), 0);
  // The reserved numbers lie around 4, the number behind tag 20 (4<<3) in the overrides test
  // below.
  EXPECT_EQ(wt::ReservedNumbers(RelaxingOverrides::descriptor()), (std::vector<int>{1, 2, 3, 5}));
  // The JSON name derives from the field name, so renaming the field would change the JSON form
  // even with its number kept.
  EXPECT_EQ(HostnameConstraint::descriptor()->field(0)->json_name(), "requireHostnameToMatchHostPortAddress");
}

TEST(ClientPolicyTest, ConstraintsAndWrappersKeepPresence) {
  const UnrestrictedClientPolicy empty;
  EXPECT_EQ(wt::Encode(empty), "");
  const auto* type = UnrestrictedClientPolicy::descriptor();
  // Walking the descriptor covers fields added later as well. HasField takes singular fields only,
  // so a repeated field would need another check.
  for (int i = 0; i < type->field_count(); ++i) {
    EXPECT_FALSE(empty.GetReflection()->HasField(empty, type->field(i))) << type->field(i)->name();
  }
  // Getters of absent messages return default instances, so these chains read defaults without
  // creating anything. Only the has_ accessors tell absent from default.
  EXPECT_FALSE(empty.user_constraint().audit_only());
  EXPECT_EQ(empty.gostel_constraint().minimum_gostel_level(), security_narv_l2::SECURITY_LEVEL_UNSPECIFIED);
  EXPECT_EQ(empty.service_check_options().target_override().type(), UNSPECIFIED_TARGET_TYPE);
  EXPECT_FALSE(empty.hardened_constraint().has_require_hardened());

  UnrestrictedClientPolicy presentEmpty;
  // Calling the mutable accessor is enough to make the constraint present: 3A is field 7,
  // length-delimited, and 00 its empty body.
  presentEmpty.mutable_hardened_constraint();
  UnrestrictedClientPolicy presentFalse;
  // The wrapper is present but omits its own false value: 3A 02 holds 0A 00, field 1 with length
  // 0. A reader can thus tell an explicit false from no setting.
  presentFalse.mutable_hardened_constraint()->mutable_require_hardened()->set_value(false);
  UnrestrictedClientPolicy target;
  // Traced from outside in: 0A 09 is the options message of nine bytes, 0A 07 the target of seven,
  // 08 0C the type 12, and 12 03 68 3A 31 the string "h:1".
  Target* t = target.mutable_service_check_options()->mutable_target_override();
  t->set_type(HOST_PORT_ADDRESS);
  t->set_target("h:1");
  HostnameConstraint hostnameFalse;
  hostnameFalse.mutable_require_hostname_to_match_host_port_address()->set_value(false);
  wt::ExpectEncodings({
      {"present but empty constraint", presentEmpty, "3A 00"},
      {"wrapper present and false", presentFalse, "3A 02 0A 00"},
      {"target override", target, "0A 09 0A 07 08 0C 12 03 68 3A 31"},
      {"host name wrapper present and false", hostnameFalse, "0A 00"},
  });
  EXPECT_TRUE(presentEmpty.has_hardened_constraint());
  EXPECT_FALSE(presentEmpty.hardened_constraint().has_require_hardened());
}

TEST(ClientPolicyTest, RelaxingOverridesHaveImplicitPresence) {
  RelaxingOverrides off;
  // Setting false leaves nothing on the wire, so a reader cannot tell it from a field that was
  // never set.
  off.set_fail_open_for_acl_serving_errors(false);
  EXPECT_EQ(wt::Encode(off), "");
  RelaxingOverrides read;
  // An explicit zero for field 4 is accepted on input although the encoder above leaves it out.
  ASSERT_TRUE(read.ParseFromString(wt::Bytes("20 00")));
  EXPECT_FALSE(read.fail_open_for_acl_serving_errors());
  RelaxingOverrides on;
  on.set_fail_open_for_acl_serving_errors(true);
  EXPECT_EQ(wt::Encode(on), "20 01");
}

TEST(ClientPolicyTest, TargetTypeIsOpen) {
  const std::vector<int> numbers = wt::DeclaredNumbers(TargetType_descriptor());
  EXPECT_EQ(numbers.size(), 23u);
  // 8 and 15 are gaps in the numbering. 8 is not reserved either, so it is merely an unknown
  // number, which the rows and bytes below rely on.
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 8), 0);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 15), 0);
  EXPECT_FALSE(TargetType_descriptor()->IsReservedNumber(8));
  const struct {
    int number;
    const char* name;
  } kNamed[] = {
      {0, "UNSPECIFIED_TARGET_TYPE"}, {1, "AUTODETECT"}, {11, "IP_PORT_ADDRESS"}, {12, "HOST_PORT_ADDRESS"},
      {13, "FLAG"},                   {14, "UNSUPPORTED"}, {18, "UDS"},          {24, "HOSTNAME"},
      {8, "8"},
  };
  // A number without a declared name comes back as its decimal digits, as the last row shows with
  // 8.
  for (const auto& c : kNamed) EXPECT_EQ(core::schema::EnumValueName(TargetType_descriptor(), c.number), c.name);
  for (const char* bytes : {"08 08", "08 63"}) {
    SCOPED_TRACE(bytes);
    Target target;
    ASSERT_TRUE(target.ParseFromString(wt::Bytes(bytes)));
    // Both values, 8 and 99 (hex 63), lie below 128 and fit a one-byte varint, so the second byte
    // is the value itself. Larger samples would need real decoding. An undeclared number must stay
    // in the field and be written back unchanged.
    EXPECT_EQ(static_cast<int>(target.type()), static_cast<int>(wt::Bytes(bytes)[1]));
    EXPECT_EQ(wt::Encode(target), bytes);
  }
}

}  // namespace
}  // namespace server_authz
