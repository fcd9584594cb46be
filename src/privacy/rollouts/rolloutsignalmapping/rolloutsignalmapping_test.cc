// The built-in launch-group record, its decode, and resolution over it and
// over records made here.
#include "privacy/rollouts/rolloutsignalmapping/rolloutsignalmapping.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <variant>

namespace rolloutsignalmapping {
namespace {

using google::protobuf::util::MessageDifferencer;
using privacy::rollouts::LaunchGroup;
using privacy::rollouts::LaunchGroupMappings;
using privacy::rollouts::Mode;
using privacy::rollouts::RolloutSignal;
using ptoken::PolicyId;
using Modes = std::vector<ptoken::PolicyRolloutEnforcementMode>;

// Holds the built-in record as plain tables, rebuilds it as a message and requires the decoded
// bytes to equal it, then runs resolutions over the decoded record and over altered copies. Each
// expected result is an Outcome, a list of signal numbers or an error text, which expectOutcome
// compares exactly; describe serves its failure messages. The fixture registers the mapping and
// decodes the record once before the first test, and the tests share that record. Tests that need
// other contents change a copy, so they do not affect one another.
constexpr char kNotEnabled[] = "rollout signal is not enabled for the requested API";
constexpr char kGroupUnspecified[] =
    "LAUNCH_GROUP_UNSPECIFIED is special cased (not a supported launch group and mode)";
constexpr char kModeUnspecified[] = "mode UNSPECIFIED is not supported (not a supported launch group and mode)";
constexpr char kNoMapping[] = "no mapping found for mode (not a supported launch group and mode)";

// Ordered as stored in the record, not by number (5, 4, 2, 1, 3), because the comparison with the
// decoded message is order-sensitive. WEAK_OPT_OUT_FILTERING, number 6, is in none of the lists.
const std::vector<Mode::Enum> kAllFive = {Mode::OPT_OUT_FILTERING, Mode::OPT_OUT, Mode::TESTING_EARLY_OPT_IN,
                                          Mode::DISCOVERY_OPT_IN, Mode::HARD_ENFORCEMENT_OPT_IN};

// The launch-group rows: group, launchables, then ddt, spec and code lists.
struct GroupRow {
  LaunchGroup::Enum group;
  std::vector<PolicyId::Enum> launchables;
  std::vector<Mode::Enum> ddt, spec, code;
};

// Row order matters as well: later tests take index 0 to be CSD_WAVE1. DMA52_WAVE3 lists
// TESTING_EARLY_OPT_IN for all three callers although the built-in exception refuses it to them,
// so the record alone does not show what resolves.
std::vector<GroupRow> expectedGroups() {
  const std::vector<Mode::Enum> dma3 = {Mode::OPT_OUT_FILTERING, Mode::OPT_OUT, Mode::TESTING_EARLY_OPT_IN};
  const std::vector<Mode::Enum> consent = {Mode::OPT_OUT_FILTERING, Mode::OPT_OUT, Mode::DISCOVERY_OPT_IN};
  const std::vector<Mode::Enum> pi = {Mode::OPT_OUT_FILTERING, Mode::OPT_OUT};
  return {
      {LaunchGroup::CSD_WAVE1, {PolicyId::CSD_DATA_SHARING_V1}, kAllFive, kAllFive, kAllFive},
      {LaunchGroup::DMA52_WAVE3,
       {PolicyId::DMA52_DATA_SHARING_V6, PolicyId::DMA52_DATA_SHARING_V5},
       dma3,
       dma3,
       {Mode::OPT_OUT_FILTERING, Mode::OPT_OUT, Mode::TESTING_EARLY_OPT_IN, Mode::HARD_ENFORCEMENT_OPT_IN}},
      {LaunchGroup::DMA52_WAVE4, {PolicyId::DMA52_DATA_SHARING_V7}, kAllFive, kAllFive, kAllFive},
      {LaunchGroup::DMA52_BUGFIX_V6_1, {PolicyId::DMA52_DATA_SHARING_V6_1}, kAllFive, kAllFive, kAllFive},
      {LaunchGroup::OPT_IN_PURPOSE_CONSENT_WAVE1, {PolicyId::OPT_IN_PURPOSE_CONSENT_V2}, consent, kAllFive, consent},
      {LaunchGroup::POSI_WAVE1, {PolicyId::POSI_ENFORCEMENT_V1}, kAllFive, kAllFive, kAllFive},
      {LaunchGroup::PERSONAL_INTELLIGENCE_WAVE1, {PolicyId::PERSONAL_INTELLIGENCE_DATA_SHARING_V1}, pi, pi, pi},
  };
}

// Policy by mode (DISCOVERY_OPT_IN .. WEAK_OPT_OUT_FILTERING); 0 is no row.
struct SignalRow {
  PolicyId::Enum policy;
  std::array<int, 6> signals;
};

// The column is the mode number minus one: POSI_ENFORCEMENT_V1 with OPT_OUT, mode 4, is the fourth
// entry, 16. Six rows have five signals and two have six, which makes the 42 rows the decoded
// record must hold.
const SignalRow kSignalRows[] = {
    {PolicyId::DMA52_DATA_SHARING_V5, {5, 2, 1, 3, 4, 0}},
    {PolicyId::DMA52_DATA_SHARING_V6, {5, 6, 8, 3, 4, 0}},
    {PolicyId::DMA52_DATA_SHARING_V7, {26, 27, 28, 29, 30, 0}},
    {PolicyId::DMA52_DATA_SHARING_V6_1, {31, 32, 33, 34, 35, 0}},
    {PolicyId::OPT_IN_PURPOSE_CONSENT_V2, {9, 12, 14, 10, 11, 36}},
    {PolicyId::POSI_ENFORCEMENT_V1, {15, 18, 19, 16, 17, 37}},
    {PolicyId::CSD_DATA_SHARING_V1, {20, 21, 22, 23, 24, 0}},
    {PolicyId::PERSONAL_INTELLIGENCE_DATA_SHARING_V1, {38, 39, 40, 41, 42, 0}},
};

LaunchGroupMappings expectedMappings() {
  LaunchGroupMappings mappings;
  for (const GroupRow& row : expectedGroups()) {
    auto* group = mappings.add_launch_group_mappings();
    group->set_launch_group(row.group);
    for (PolicyId::Enum id : row.launchables) group->add_launchables()->set_policy_id(id);
    auto* apis = group->mutable_enabled_apis();
    for (Mode::Enum m : row.ddt) apis->add_ddt_apis(m);
    for (Mode::Enum m : row.spec) apis->add_policy_enforcement_spec_apis(m);
    for (Mode::Enum m : row.code) apis->add_code_apis(m);
  }
  for (const SignalRow& row : kSignalRows) {
    for (int mode = 1; mode <= 6; ++mode) {
      const int signal = row.signals[mode - 1];
      // A zero gives no row at all, so a lookup for that policy and mode fails rather than finding
      // signal 0.
      if (signal == 0) continue;
      auto* mapping = mappings.add_request_signal_mappings();
      mapping->mutable_launchable()->set_policy_id(row.policy);
      mapping->set_mode(static_cast<Mode::Enum>(mode));
      mapping->set_request_signal(static_cast<ptoken::PolicyRolloutEnforcementMode>(signal));
    }
  }
  return mappings;
}

RolloutSignal signalOf(LaunchGroup::Enum group, Mode::Enum mode) {
  RolloutSignal signal;
  // Zero leaves the field unset, so the unspecified cases below test an absent field, not a stored
  // 0.
  if (group != 0) signal.set_launch_group(group);
  if (mode != 0) signal.set_mode(mode);
  return signal;
}

// Renders a result for failure messages: signals 2 and 6 become "[ 2 6 ]", and an empty list "[
// ]".
std::string describe(const core::Result<Modes>& got) {
  if (!got.ok()) return "error: " + got.error().Message();
  std::string out = "[";
  for (auto m : *got) out += " " + std::to_string(m);
  return out + " ]";
}

// The expected outcome of one resolution: signal numbers or an error text.
using Outcome = std::variant<std::vector<int>, std::string>;

// The fatal assertions leave only this helper, so a failed row does not stop the caller's loop.
// They also guard the reads below them, which need the right kind of result.
void expectOutcome(const core::Result<Modes>& got, const Outcome& want, const std::string& row) {
  if (const auto* text = std::get_if<std::string>(&want)) {
    ASSERT_FALSE(got.ok()) << row << " got " << describe(got);
    EXPECT_EQ(got.error().Message(), *text) << row;
    return;
  }
  ASSERT_TRUE(got.ok()) << row << " got " << describe(got);
  const auto& numbers = std::get<std::vector<int>>(want);
  // Compares order as well as content, so a result that is unsorted or repeats a signal fails.
  EXPECT_EQ(numbers, std::vector<int>(got->begin(), got->end())) << row;
}

class RolloutSignalMappingTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRolloutSignalMapping();
    // Initialization only registers the decode as a start-up hook, so the suite calls the hook
    // itself; without that the record could still be empty.
    internal::DecodeBuiltinLaunchGroupMappings();
  }
};

TEST_F(RolloutSignalMappingTest, BuiltinRecordDecodesToThePublishedTables) {
  const std::string_view bytes = internal::LaunchGroupMappingBinarypb();
  EXPECT_EQ(bytes.size(), 649u);
  const LaunchGroupMappings& decoded = launchGroupMappings();
  EXPECT_EQ(decoded.launch_group_mappings_size(), 7);
  EXPECT_EQ(decoded.request_signal_mappings_size(), 42);
  // Equality covers presence and order, so an extra, missing or moved row fails, and both messages
  // are printed in full.
  EXPECT_TRUE(MessageDifferencer::Equals(decoded, expectedMappings()))
      << decoded.DebugString() << "\nwant:\n"
      << expectedMappings().DebugString();
  for (const auto& group : decoded.launch_group_mappings()) EXPECT_FALSE(group.has_launched());
  // Encoding the decoded record must give the same bytes, so the stored form is the one the
  // serializer itself writes.
  EXPECT_EQ(decoded.SerializeAsString(), std::string(bytes));
}

TEST_F(RolloutSignalMappingTest, BadBytesEndTheProcess) {
  // This style runs the test afresh in a child process instead of continuing from a bare fork,
  // which matters when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Three bytes with the continuation bit set are a tag varint that never ends, so parsing fails
  // and the process dies with the message.
  EXPECT_DEATH(internal::DecodeLaunchGroupMappingsOrDie("\xff\xff\xff"),
               "Failed to unmarshal launch group mappings: ");
}

// The DMA52_WAVE3 rows cross the exceptions and the general path: TESTING_EARLY_OPT_IN gives only
// 6 when the API status is ignored, though the tables hold 6 and 2 for its launchables. The
// OPT_IN_PURPOSE_CONSENT_WAVE1 rows show lists that differ by caller, with TESTING_EARLY_OPT_IN
// enabled for config alone.
TEST_F(RolloutSignalMappingTest, ResolvesTheBuiltinRecord) {
  using T = resolutionType;
  struct Row {
    LaunchGroup::Enum group;
    Mode::Enum mode;
    T type;
    Outcome want;
  };
  const Row rows[] = {
      {LaunchGroup::DMA52_WAVE3, Mode::OPT_OUT, T::defaults, std::vector<int>{3}},
      {LaunchGroup::DMA52_WAVE3, Mode::TESTING_EARLY_OPT_IN, T::defaults, kNotEnabled},
      {LaunchGroup::DMA52_WAVE3, Mode::TESTING_EARLY_OPT_IN, T::code, kNotEnabled},
      {LaunchGroup::DMA52_WAVE3, Mode::TESTING_EARLY_OPT_IN, T::config, kNotEnabled},
      {LaunchGroup::DMA52_WAVE3, Mode::TESTING_EARLY_OPT_IN, T::ignoringAPIStatus, std::vector<int>{6}},
      {LaunchGroup::DMA52_WAVE3, Mode::HARD_ENFORCEMENT_OPT_IN, T::code, std::vector<int>{8}},
      {LaunchGroup::DMA52_WAVE3, Mode::HARD_ENFORCEMENT_OPT_IN, T::defaults, kNotEnabled},
      {LaunchGroup::DMA52_WAVE3, Mode::HARD_ENFORCEMENT_OPT_IN, T::config, kNotEnabled},
      {LaunchGroup::DMA52_WAVE3, Mode::HARD_ENFORCEMENT_OPT_IN, T::ignoringAPIStatus, std::vector<int>{8}},
      {LaunchGroup::DMA52_WAVE3, Mode::DISCOVERY_OPT_IN, T::ignoringAPIStatus, std::vector<int>{5}},
      {LaunchGroup::DMA52_WAVE3, Mode::DISCOVERY_OPT_IN, T::defaults, kNotEnabled},
      {LaunchGroup::DMA52_WAVE3, Mode::OPT_OUT_FILTERING, T::config, std::vector<int>{4}},
      {LaunchGroup::OPT_IN_PURPOSE_CONSENT_WAVE1, Mode::TESTING_EARLY_OPT_IN, T::defaults, kNotEnabled},
      {LaunchGroup::OPT_IN_PURPOSE_CONSENT_WAVE1, Mode::TESTING_EARLY_OPT_IN, T::code, kNotEnabled},
      {LaunchGroup::OPT_IN_PURPOSE_CONSENT_WAVE1, Mode::TESTING_EARLY_OPT_IN, T::config, std::vector<int>{12}},
      {LaunchGroup::OPT_IN_PURPOSE_CONSENT_WAVE1, Mode::DISCOVERY_OPT_IN, T::defaults, std::vector<int>{9}},
      {LaunchGroup::CSD_WAVE1, Mode::OPT_OUT, T::defaults, std::vector<int>{23}},
      {LaunchGroup::CSD_WAVE1, Mode::HARD_ENFORCEMENT_OPT_IN, T::code, std::vector<int>{22}},
      {LaunchGroup::DMA52_WAVE4, Mode::TESTING_EARLY_OPT_IN, T::defaults, std::vector<int>{27}},
      {LaunchGroup::DMA52_BUGFIX_V6_1, Mode::OPT_OUT_FILTERING, T::code, std::vector<int>{35}},
      {LaunchGroup::POSI_WAVE1, Mode::DISCOVERY_OPT_IN, T::config, std::vector<int>{15}},
      {LaunchGroup::PERSONAL_INTELLIGENCE_WAVE1, Mode::DISCOVERY_OPT_IN, T::ignoringAPIStatus, std::vector<int>{38}},
  };
  for (const Row& row : rows) {
    const std::string name = "group " + std::to_string(row.group) + " mode " + std::to_string(row.mode) + " type " +
                             std::to_string(static_cast<int>(row.type));
    expectOutcome(getPolicyRolloutEnforcementModes(signalOf(row.group, row.mode), launchGroupMappings(), row.type),
                  row.want, name);
  }
  expectOutcome(GetPolicyRolloutEnforcementModesForDefaults(signalOf(LaunchGroup::CSD_WAVE1, Mode::OPT_OUT)),
                std::vector<int>{23}, "for defaults");
}

// No list names this mode, so the three ordinary callers are refused at the enabled check.
// Ignoring the status moves on to the signal rows, where only two policies have a sixth entry: 36
// and 37. The other five groups end with no mapping found.
TEST_F(RolloutSignalMappingTest, WeakOptOutFilteringResolvesOnlyIgnoringTheAPIStatus) {
  for (int g = 1; g <= 7; ++g) {
    const auto group = static_cast<LaunchGroup::Enum>(g);
    const RolloutSignal signal = signalOf(group, Mode::WEAK_OPT_OUT_FILTERING);
    for (auto type : {resolutionType::defaults, resolutionType::code, resolutionType::config}) {
      expectOutcome(getPolicyRolloutEnforcementModes(signal, launchGroupMappings(), type), kNotEnabled,
                    "group " + std::to_string(g));
    }
    Outcome want = kNoMapping;
    if (group == LaunchGroup::OPT_IN_PURPOSE_CONSENT_WAVE1) want = std::vector<int>{36};
    if (group == LaunchGroup::POSI_WAVE1) want = std::vector<int>{37};
    expectOutcome(getPolicyRolloutEnforcementModes(signal, launchGroupMappings(), resolutionType::ignoringAPIStatus),
                  want, "ignoring, group " + std::to_string(g));
  }
}

// The group's three lists hold the same two modes. The policy has signals 38 to 40 for the opt-in
// modes, yet they stay out of reach while the status is respected, so modes 1, 2, 3 and 6 give the
// same refusal.
TEST_F(RolloutSignalMappingTest, PersonalIntelligenceResolvesOnlyTheOptOutModes) {
  for (int m = 1; m <= 6; ++m) {
    const auto mode = static_cast<Mode::Enum>(m);
    for (auto type : {resolutionType::defaults, resolutionType::code, resolutionType::config}) {
      const auto got = getPolicyRolloutEnforcementModes(signalOf(LaunchGroup::PERSONAL_INTELLIGENCE_WAVE1, mode),
                                                        launchGroupMappings(), type);
      if (mode == Mode::OPT_OUT) {
        expectOutcome(got, std::vector<int>{41}, "opt-out");
      } else if (mode == Mode::OPT_OUT_FILTERING) {
        expectOutcome(got, std::vector<int>{42}, "opt-out filtering");
      } else {
        expectOutcome(got, kNotEnabled, "mode " + std::to_string(m));
      }
    }
  }
}

TEST_F(RolloutSignalMappingTest, SignalShapesAndUnknownTypes) {
  const auto& builtin = launchGroupMappings();
  // The enum has a fixed underlying type, so any int32_t can be cast to it; 4 is the first number
  // past the enumerators.
  const auto unknown = static_cast<resolutionType>(4);
  struct Row {
    RolloutSignal signal;
    resolutionType type;
    std::string want;
  };
  // An empty signal fails on its group, not its mode, because the group is checked first.
  const Row rows[] = {
      {RolloutSignal(), resolutionType::defaults, kGroupUnspecified},
      {signalOf(LaunchGroup::LAUNCH_GROUP_UNSPECIFIED, Mode::OPT_OUT), resolutionType::defaults, kGroupUnspecified},
      {signalOf(LaunchGroup::CSD_WAVE1, Mode::MODE_UNSPECIFIED), resolutionType::defaults, kModeUnspecified},
      // An unknown type fails at an exception and at the mode check, but the
      // two special cases come first.
      {signalOf(LaunchGroup::DMA52_WAVE3, Mode::HARD_ENFORCEMENT_OPT_IN), unknown, kNotEnabled},
      {signalOf(LaunchGroup::CSD_WAVE1, Mode::OPT_OUT), unknown, kNotEnabled},
      {signalOf(LaunchGroup::LAUNCH_GROUP_UNSPECIFIED, Mode::OPT_OUT), unknown, kGroupUnspecified},
      {signalOf(LaunchGroup::CSD_WAVE1, Mode::MODE_UNSPECIFIED), unknown, kModeUnspecified},
      {signalOf(LaunchGroup::CSD_WAVE1, Mode::OPT_OUT), static_cast<resolutionType>(-1), kNotEnabled},
  };
  for (const Row& row : rows) {
    expectOutcome(getPolicyRolloutEnforcementModes(row.signal, builtin, row.type), row.want,
                  row.signal.ShortDebugString() + " type " + std::to_string(static_cast<int>(row.type)));
  }
}

TEST_F(RolloutSignalMappingTest, ResolvesRecordsMadeHere) {
  const RolloutSignal csdOptOut = signalOf(LaunchGroup::CSD_WAVE1, Mode::OPT_OUT);

  LaunchGroupMappings withoutCsd = launchGroupMappings();
  withoutCsd.mutable_launch_group_mappings()->DeleteSubrange(0, 1);
  expectOutcome(getPolicyRolloutEnforcementModes(csdOptOut, withoutCsd, resolutionType::defaults),
                "rollout signal launch_group: CSD_WAVE1 mode: OPT_OUT is not a supported launch group and mode",
                "no CSD row");

  LaunchGroupMappings launched = launchGroupMappings();
  // Touching the submessage is enough to make it present. The expected outcome is a success with
  // no signals, not an error.
  launched.mutable_launch_group_mappings(0)->mutable_launched();
  expectOutcome(getPolicyRolloutEnforcementModes(csdOptOut, launched, resolutionType::defaults), std::vector<int>{},
                "launched");

  LaunchGroupMappings noStatus = launchGroupMappings();
  // Clearing the status refuses each ordinary caller, while ignoringAPIStatus is answered before
  // the status is looked at and still gets 23.
  noStatus.mutable_launch_group_mappings(0)->clear_enabled_apis();
  for (auto type : {resolutionType::defaults, resolutionType::code, resolutionType::config}) {
    expectOutcome(getPolicyRolloutEnforcementModes(csdOptOut, noStatus, type), kNotEnabled, "no status");
  }
  expectOutcome(getPolicyRolloutEnforcementModes(csdOptOut, noStatus, resolutionType::ignoringAPIStatus),
                std::vector<int>{23}, "no status, ignoring");

  LaunchGroupMappings noSignals = launchGroupMappings();
  // The mode still passes the enabled check, so the failure comes from the last step, where no
  // launchable finds a signal.
  noSignals.clear_request_signal_mappings();
  expectOutcome(getPolicyRolloutEnforcementModes(csdOptOut, noSignals, resolutionType::defaults), kNoMapping,
                "no request-signal rows");

  // The same number under the other one-of member is another launchable.
  LaunchGroupMappings otherMember = launchGroupMappings();
  auto* csd = otherMember.mutable_launch_group_mappings(0);
  // Leaves the group with one launchable of the other member, so no original row can match it.
  csd->clear_launchables();
  csd->add_launchables()->set_launchable(privacy::rollouts::Launchable::LAUNCHABLE_UNSPECIFIED);
  auto* row = otherMember.add_request_signal_mappings();
  row->mutable_launchable()->set_policy_id(static_cast<PolicyId::Enum>(0));
  // The mode matches the request, so only the launchable comparison can reject this row; a false
  // match would return its signal instead of the error.
  row->set_mode(Mode::OPT_OUT);
  row->set_request_signal(ptoken::CSD_WAVE1_OPT_OUT);
  expectOutcome(getPolicyRolloutEnforcementModes(csdOptOut, otherMember, resolutionType::defaults), kNoMapping,
                "other one-of member");
}

}  // namespace
}  // namespace rolloutsignalmapping
