// The further readers of the published default configuration.
#include "privacy/context/defaults/outgoing_readers.h"

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/publish_testing.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;
using text_testing::FromText;

// Publishes configurations from text and compares what the readers answer. The defaults are
// initialised once for the suite; each test then publishes its own records, and TearDown publishes
// an empty one so that nothing carries over to the next test. readAll turns the readers' answers
// into strings, so a whole configuration is checked against one row of expected values. The other
// tests cover the appending reader, the identity of the returned views, and the flag.
class OutgoingReadersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitPrivacyContextDefaults(); }
  void TearDown() override { publish(""); }

  static void publish(const std::string& text) { publish_testing::Publish(text); }

  // The thirteen readers (the flag's aside), each result as text.
  static std::vector<std::string> readAll() {
    std::string modes;
    // Every element is followed by a comma, so modes 2 and 3 read "2,3," and an empty list reads
    // as the empty string.
    for (auto mode : HatchmereAddedModes()) modes += std::to_string(mode) + ",";
    std::string deferred;
    for (int purpose : DeferredSemanticPurposes()) deferred += std::to_string(purpose) + ",";
    std::string darkLaunch;
    for (const auto& entry : DarkLaunchDefaults()) darkLaunch += entry.ShortDebugString() + ";";
    // The order here is the column order of the `want` rows below; a reader added in the middle
    // shifts all of them. Booleans print as "1" or "0".
    return {std::to_string(HasConfig()),
            std::to_string(HasApprovedProcessingPurpose()),
            modes,
            std::to_string(AllowEnforcementWithoutConsent()),
            std::to_string(RequestPolicyDma52GlobalRampupOverride()),
            std::to_string(OriginIsEndUser()),
            std::to_string(MurrelGuestModeEnabled()),
            std::to_string(QuenbyAutoplayEmbeddedPlayback()),
            deferred,
            std::string(BitfieldSet()),
            std::string(BitfieldValue()),
            darkLaunch};
  }
};

// Sets every attribute readAll looks at but leaves out `source`, so that a case can put it in
// front or omit it and thus compare the same record configured and unconfigured.
constexpr const char* kOutgoingAttributes =
    "approved_processing_purposes { processing_purpose: USER_SUPPORT } "
    "hatchmere_added_modes: [2, 3] "
    "allow_enforcement_without_consent: true "
    "request_policy_dma52_global_rampup_override: true "
    "origin_is_end_user: true "
    "murrel_guest_mode_enabled: true "
    "quenby_autoplay_embedded_playback: true "
    "deferred_semantic_purposes: [SEMANTIC_PURPOSE_USER_SUPPORT] "
    "bitfield_set: \"ab\" bitfield_value: \"cd\" "
    "dark_launch_defaults { evaluation_id: 7 default_product_id: 3 } ";

TEST_F(OutgoingReadersTest, ConfiguredUnconfiguredAndEmpty) {
  struct Case {
    std::string config;
    std::vector<std::string> want;
  };
  const std::string darkLaunch = "evaluation_id: 7 default_product_id: 3;";
  // The third row has a `source` and nothing else: it tells a configured record with absent fields
  // from an unconfigured one, and the two differ only in the first column, HasConfig.
  const Case cases[] = {
      {std::string("source: ENV_ROLE_DEFAULT ") + kOutgoingAttributes,
       {"1", "1", "2,3,", "1", "1", "1", "1", "1", "24,", "ab", "cd", darkLaunch}},
      // Without `source` only the first three answer nothing.
      {kOutgoingAttributes, {"0", "0", "", "1", "1", "1", "1", "1", "24,", "ab", "cd", darkLaunch}},
      {"source: ENV_ROLE_DEFAULT", {"1", "0", "", "0", "0", "0", "0", "0", "", "", "", ""}},
      {"", {"0", "0", "", "0", "0", "0", "0", "0", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    publish(c.config);
    EXPECT_EQ(readAll(), c.want) << c.config;
  }
}

// The appended purposes are ProcessingPurpose's, after what the list held.
TEST_F(OutgoingReadersTest, AppendProcessingPurposeAddsTheEffectivePurposes) {
  struct Case {
    std::string config;
    std::vector<int> want;
  };
  // The first case keeps the repeated 7, as appending does not deduplicate. In the second the
  // approved purposes replace the plain list, so 7 is gone; the approved entry that names no
  // purpose still counts and gives 0. Without `source` nothing is appended.
  const Case cases[] = {
      {"source: DYNAMIC processing_purpose: [7, 18, 7]", {99, 7, 18, 7}},
      {"source: DYNAMIC processing_purpose: [7] "
       "approved_processing_purposes { processing_purpose: USER_SUPPORT } approved_processing_purposes { }",
       {99, 5, 0}},
      {"processing_purpose: [7]", {99}},
      {"", {99}},
  };
  for (const Case& c : cases) {
    publish(c.config);
    google::protobuf::RepeatedField<int> got;
    // An entry already in the list shows that the reader appends: if it cleared or overwrote the
    // list, the leading 99 would be lost.
    got.Add(99);
    AppendProcessingPurpose(got);
    EXPECT_EQ(std::vector<int>(got.begin(), got.end()), c.want) << c.config;
    // Builds the same list from ProcessingPurpose, so that the two readers are held to one
    // expectation and cannot drift apart.
    std::vector<int> want{99};
    for (auto purpose : ProcessingPurpose()) want.push_back(purpose);
    EXPECT_EQ(want, c.want) << c.config;
  }
}

TEST_F(OutgoingReadersTest, ListsAreTheRecordsOwnAndTheFlagIsRead) {
  publish(std::string("source: DYNAMIC ") + kOutgoingAttributes);
  // Compares addresses, not contents: a reader that returned a copy would have equal contents and
  // still fail. Nothing may be published between the two calls, since they must look at the same
  // record.
  EXPECT_EQ(&DeferredSemanticPurposes(), &defaultCfg.config()->deferred_semantic_purposes());
  EXPECT_EQ(&DarkLaunchDefaults(), &defaultCfg.config()->dark_launch_defaults());
  // A string_view is itself a value, so the test compares where its characters lie.
  EXPECT_EQ(BitfieldSet().data(), defaultCfg.config()->bitfield_set().data());

  EXPECT_TRUE(EnableDarkLaunchDefaults());
  // flag::Set returns an error that is false on success, hence ASSERT_FALSE around a call that is
  // meant to work.
  ASSERT_FALSE(flag::Set("enable_dark_launch_defaults", "false"));
  EXPECT_FALSE(EnableDarkLaunchDefaults());
  // The flag is process-wide and TearDown restores only the configuration, so the test puts the
  // value back itself. The check before it is an EXPECT, so this line runs even if that check
  // fails.
  ASSERT_FALSE(flag::Set("enable_dark_launch_defaults", "true"));
}

}  // namespace
}  // namespace privacycontextdefaults
