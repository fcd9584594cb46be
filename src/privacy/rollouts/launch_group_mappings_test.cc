// The rollout mapping schema: registration through the public import, exact
// bytes of its records, presence and one-ofs, and closed enums on the wire.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include "privacy/rollouts/launch_group_mappings.pb.h"
#include "privacy/rollouts/launch_group_mappings_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::rollouts {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::util::MessageDifferencer;

// Shared by the checks that this file is absent from the direct imports, present in the pool, and
// the home of the signal enum. All of them have to mean the same path.
constexpr char kModesFile[] = "privacy/rollouts/proto/policy_rollout_enforcement_mode.proto";

// Shows that the modes arrive indirectly. The mapping file has three direct imports and none of
// them is the modes file, yet the pool holds it and the request signal field resolves to its enum.
// Dropping the public import in between would break that field's type.
TEST(LaunchGroupMappingsTest, RegisteredWithTheModesThroughThePublicImport) {
  InitLaunchGroupMappingsSchema();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("privacy/rollouts/launch_group_mappings.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "privacy.rollouts");
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  EXPECT_EQ(file->message_type_count(), 6);
  // The enums are nested in messages, so the file itself declares none. Launchable is an example,
  // with one enum of its own.
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(Launchable::descriptor()->enum_type_count(), 1);
  ASSERT_EQ(file->dependency_count(), 3);
  for (int i = 0; i < file->dependency_count(); ++i) EXPECT_NE(file->dependency(i)->name(), kModesFile);
  EXPECT_NE(pool->FindFileByName(kModesFile), nullptr);
  const auto* signal = RequestSignalMapping::descriptor()->FindFieldByName("request_signal");
  // A field that isn't an enum has a null enum type, so this has to hold before the name is read.
  ASSERT_NE(signal->enum_type(), nullptr);
  EXPECT_EQ(signal->enum_type()->full_name(), "ptoken.PolicyRolloutEnforcementMode");
  EXPECT_EQ(signal->enum_type()->file()->name(), kModesFile);
  for (const char* lists : {"ddt_apis", "policy_enforcement_spec_apis", "code_apis"}) {
    EXPECT_TRUE(EnabledApis::descriptor()->FindFieldByName(lists)->is_packed()) << lists;
  }
}

TEST(LaunchGroupMappingsTest, RecordBytes) {
  LaunchGroupMapping launched;
  // Calling the mutable accessor is enough to select the oneof member, even though the message
  // stays empty. It is written as 22 00, field 4 with length zero, whereas a mapping without a
  // status writes nothing.
  launched.mutable_launched();
  const LaunchGroupMapping no_status;

  EnabledApis ddt;
  ddt.add_ddt_apis(Mode::OPT_OUT);
  ddt.add_ddt_apis(Mode::OPT_OUT_FILTERING);

  // The CSD_WAVE1 row of the built-in mapping: all five modes on every kind of API.
  LaunchGroupMapping wave;
  wave.set_launch_group(LaunchGroup::CSD_WAVE1);
  wave.add_launchables()->set_policy_id(ptoken::PolicyId::CSD_DATA_SHARING_V1);
  // The order of this list is part of the expected bytes. The modes have the numbers 5, 4, 2, 1
  // and 3, and each packed list keeps that order without sorting.
  for (const Mode::Enum mode : {Mode::OPT_OUT_FILTERING, Mode::OPT_OUT, Mode::TESTING_EARLY_OPT_IN,
                                Mode::DISCOVERY_OPT_IN, Mode::HARD_ENFORCEMENT_OPT_IN}) {
    // The first call creates the submessage and later calls return the same one, so the three
    // lists fill up side by side. Each takes 5 bytes plus a tag and a length, and 3 * 7 = 21 gives
    // the length 15 in hex.
    wave.mutable_enabled_apis()->add_ddt_apis(mode);
    wave.mutable_enabled_apis()->add_policy_enforcement_spec_apis(mode);
    wave.mutable_enabled_apis()->add_code_apis(mode);
  }

  // The policy number 4294 becomes C6 21 as a varint: 70 + 33 * 128. The signal is 23, which is
  // the 17 at the end of the expected bytes.
  RequestSignalMapping opt_out;
  opt_out.mutable_launchable()->set_policy_id(ptoken::PolicyId::CSD_DATA_SHARING_V1);
  opt_out.set_mode(Mode::OPT_OUT);
  opt_out.set_request_signal(ptoken::CSD_WAVE1_OPT_OUT);

  // A deprecated signal, reached by its number.
  RequestSignalMapping deprecated;
  deprecated.set_request_signal(static_cast<ptoken::PolicyRolloutEnforcementMode>(1));

  wt::ExpectEncodings({
      {"launched", launched, "22 00"},
      {"no status", no_status, ""},
      {"ddt apis", ddt, "0A 02 04 05"},
      {"wave row", wave,
       "08 04 12 03 08 C6 21 1A 15 0A 05 05 04 02 01 03 12 05 05 04 02 01 03 1A 05 05 04 02 01 03"},
      {"signal mapping", opt_out, "0A 03 08 C6 21 10 04 18 17"},
      {"deprecated signal", deprecated, "18 01"},
  });
  // The two mappings differ only in the oneof case, so a reader has to ask for the case and not
  // look for content.
  EXPECT_EQ(launched.status_case(), LaunchGroupMapping::kLaunched);
  EXPECT_EQ(no_status.status_case(), LaunchGroupMapping::STATUS_NOT_SET);

  RequestSignalMapping back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes("18 01")));
  // The number 1 is deprecated but still declared, so it lands in the field and not among the
  // unknown fields. Removing the value from the enum would change that.
  EXPECT_TRUE(back.has_request_signal());
  EXPECT_EQ(static_cast<int>(back.request_signal()), 1);

  // A packed list also reads from its expanded form, in order.
  EnabledApis expanded;
  ASSERT_TRUE(expanded.ParseFromString(wt::Bytes("08 04 08 05")));
  EXPECT_TRUE(MessageDifferencer::Equals(expanded, ddt));
  // The input form is not remembered. A list read with one tag per element is written back packed,
  // in the same order.
  EXPECT_EQ(wt::Encode(expanded), "0A 02 04 05");
}

// Covers the difference between absent and zero, which the getters hide: an unset signal, and a
// policy read through an unset launchable, both give the zero value.
TEST(LaunchGroupMappingsTest, PresenceAndOneofs) {
  const RequestSignalMapping unset;
  EXPECT_FALSE(unset.has_request_signal());
  EXPECT_EQ(unset.request_signal(), ptoken::POLICY_ROLLOUT_ENFORCEMENT_MODE_UNSPECIFIED);
  EXPECT_FALSE(unset.has_launchable());
  EXPECT_EQ(unset.launchable().policy_id(), ptoken::PolicyId::UNSPECIFIED_POLICY);

  Launchable switched;
  switched.set_policy_id(ptoken::PolicyId::POSI_ENFORCEMENT_V1);
  // Selecting the other member clears the policy even though the new value is zero. The getter
  // then falls back to the unspecified policy, and only the tag for field 2 is written.
  switched.set_launchable(Launchable::LAUNCHABLE_UNSPECIFIED);
  EXPECT_EQ(switched.type_case(), Launchable::kLaunchable);
  EXPECT_FALSE(switched.has_policy_id());
  EXPECT_EQ(switched.policy_id(), ptoken::PolicyId::UNSPECIFIED_POLICY);
  EXPECT_EQ(wt::Encode(switched), "10 00");

  Launchable zero_policy;
  zero_policy.set_policy_id(ptoken::PolicyId::UNSPECIFIED_POLICY);
  Launchable zero_launchable;
  zero_launchable.set_launchable(Launchable::LAUNCHABLE_UNSPECIFIED);
  EXPECT_EQ(wt::Encode(zero_policy), "08 00");
  EXPECT_EQ(wt::Encode(zero_launchable), "10 00");
  // Both hold zero, but in different members of the oneof, so they are not equal. Code that
  // compares only the numbers would mix up a policy and a launchable.
  EXPECT_FALSE(MessageDifferencer::Equals(zero_policy, zero_launchable));
  Launchable csd_a;
  csd_a.set_policy_id(ptoken::PolicyId::CSD_DATA_SHARING_V1);
  Launchable csd_b;
  csd_b.set_policy_id(ptoken::PolicyId::CSD_DATA_SHARING_V1);
  EXPECT_TRUE(MessageDifferencer::Equals(csd_a, csd_b));
}

TEST(LaunchGroupMappingsTest, UndeclaredNumbersLeaveTheOneofEmpty) {
  // 100 lies in the reserved range of the policy identifiers; 5 is no launchable.
  for (const char* bytes : {"08 64", "10 05"}) {
    SCOPED_TRACE(bytes);
    Launchable launchable;
    ASSERT_TRUE(launchable.ParseFromString(wt::Bytes(bytes)));
    // Parsing succeeds, but a number outside a closed enum does not select the oneof member. Code
    // that switches on the case has to handle the unset case for such input, while the original
    // bytes survive in the unknown fields.
    EXPECT_EQ(launchable.type_case(), Launchable::TYPE_NOT_SET);
    EXPECT_EQ(launchable.GetReflection()->GetUnknownFields(launchable).field_count(), 1);
    EXPECT_EQ(wt::Encode(launchable), bytes);
  }
}

}  // namespace
}  // namespace privacy::rollouts
