// The portability builder: each row a starting configuration, a portability
// record and a source, with the configuration and the records they give.
#include "privacy/context/defaults/from_portability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "core/schema/schema_names.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/proto/privacy_context_portability.pb.h"
#include "privacy/data_governance/attributes/proto/ddt.pb.h"
#include "production/crash_analysis/reporter.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;
using privacy::context::PrivacyContextPortability;
using text_testing::ExpectText;
using text_testing::FromText;

// Runs the portability builder on configurations and records written as text, and compares the
// whole resulting configuration as well as the log output. One table covers precedence, presence
// against value, merging against replacing, and the fields that are ignored. A separate test
// checks that the nested record is not shared with the input. The tests share one log capture,
// registered once for the suite, so its contents have to be dropped before each call whose records
// are checked. Most rows use this source; the DYNAMIC row names its own.
constexpr auto kPortability = PrivacyContextDefaultConfig::ENV_PRIVACY_CONTEXT_PORTABILITY;

// Holds what the tests share: the initialised defaults and a capture of the log. Set-up runs once
// for the suite, while the product ID is put back after each test.
class FromPortabilityTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Done before the capture is registered, so records logged by the initialisation itself do not
    // reach it.
    InitPrivacyContextDefaults();
    // The filter accepts every record, whatever its severity or origin. That is what lets the
    // table claim that nothing besides the opening record is logged.
    records = new logging::CapturedMessages([](const logging::Meta&, std::string_view) { return true; });
    // The sink is registered by reference and the object is never deleted, so it stays valid for
    // records logged after the last test.
    logging::RegisterTextSink(*records);
  }
  // The product ID lives outside the configuration, so a fresh configuration does not reset it.
  // This runs after a whole test and not between the rows of the table.
  void TearDown() override { dma52::SetProductIDForQuillet(0); }

  // Static because the suite set-up has no fixture object; it is null until that set-up has run.
  static inline logging::CapturedMessages* records = nullptr;
};

TEST_F(FromPortabilityTest, AppliesRecordsToConfigurations) {
  // `before`, `portability` and `after` are messages in text form. `after` is the complete
  // expected configuration, so a row must also spell out the fields and tags that were there
  // before and stay.
  struct Row {
    const char* name;
    const char* before;
    const char* portability;
    PrivacyContextDefaultConfig::Source src;
    const char* after;
    // True means that the source passed the precedence check, not that the configuration changed:
    // the timestamp row has true here and an empty `after`.
    bool applies;  // and so logs its opening record, and nothing else
  };
  // A row where nothing changed expects no new top-level `source`, and a row with a change expects
  // one. In the merging row, earlier modes [A, B] and new modes [B, C] first become [A, B, B, C],
  // then [A, B, C] with first places kept. The breakglass rows show the opposite: the earlier K12
  // exemption is gone from the result. When adding a field to the builder, add a row for it
  // absent, one for its zero or false value, and one over an earlier value.
  const Row rows[] = {
      {"a lower source changes and logs nothing", "source: FLAG_OVERRIDE", "origin_associated_product_id: 5",
       kPortability, "source: FLAG_OVERRIDE", false},
      {"an equal source changes and logs nothing", "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       "origin_associated_product_id: 5", kPortability, "source: ENV_PRIVACY_CONTEXT_PORTABILITY", false},
      {"DYNAMIC on DYNAMIC applies", "source: DYNAMIC", "origin_associated_product_id: 5",
       PrivacyContextDefaultConfig::DYNAMIC, "source: DYNAMIC origin_product_id: 5 origin_product_id_source: DYNAMIC",
       true},
      {"a timestamp alone changes nothing", "", "timestamp_micros: 17", kPortability, "", true},
      {"origin product 0 counts", "", "origin_associated_product_id: 0", kPortability,
       "origin_product_id: 0 origin_product_id_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"the lone removal marker clears the purposes",
       "processing_purpose: [USER_SUPPORT] processing_purpose_source: ENV_ROLE_DEFAULT",
       "processing_purpose: [PROCESSING_PURPOSE_NOTHING]", kPortability,
       "processing_purpose_source: ENV_PRIVACY_CONTEXT_PORTABILITY source: ENV_PRIVACY_CONTEXT_PORTABILITY", true},
      {"unspecified purposes are left out, usages normalised, cross use copied", "",
       "processing_purpose: [USER_SUPPORT, PROCESSING_PURPOSE_UNSPECIFIED] ads_processing_purpose: [4, 1, 4] "
       "dma52_cross_use_offered_together: false",
       kPortability,
       "processing_purpose: [USER_SUPPORT] processing_purpose_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "ads_processing_purpose: [1, 4] ads_processing_purpose_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "dma52_cross_use_offered_together: false "
       "dma52_cross_use_offered_together_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"an unspecified processing type changes nothing", "", "dma52_processing_type: PROCESSING_TYPE_UNSPECIFIED",
       kPortability, "", true},
      {"global ramp-up, explicit opt-in and other modes", "",
       "request_policy_rollout_enforcement_mode: [1, 2, 2, DMA52_OPT_OUT]", kPortability,
       "request_policy_global_rampup: [1] "
       "request_policy_global_rampup_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "request_policy_enforcement: [DMA52] request_policy_enforcement_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "request_policy_rollout_enforcement_mode: [2, DMA52_OPT_OUT] "
       "request_policy_rollout_enforcement_mode_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"global ramp-up keeps its repeats", "", "request_policy_rollout_enforcement_mode: [1, 1]", kPortability,
       "request_policy_global_rampup: [1, 1] "
       "request_policy_global_rampup_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"modes follow the earlier ones, repeats dropped",
       "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT, DMA52_OPT_OUT_FILTERING]",
       "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT_FILTERING, DMA52_DISCOVERY_OPT_IN]", kPortability,
       "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT, DMA52_OPT_OUT_FILTERING, DMA52_DISCOVERY_OPT_IN] "
       "request_policy_rollout_enforcement_mode_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"a still-evaluated exemption wins over a plain one of the same policy",
       "policies_breakglass { policy: K12_MONETIZATION_PROHIBITION reasons { feedback_id: 1 } }",
       "policies_breakglass: [DMA52, UNSPECIFIED, PRODUCT_POLICY_2] policies_breakglass_still_evaluated: [DMA52]",
       kPortability,
       "policies_breakglass { policy: DMA52 evaluated: true } policies_breakglass { policy: PRODUCT_POLICY_2 } "
       "policies_breakglass_source: ENV_PRIVACY_CONTEXT_PORTABILITY source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"a still-evaluated list of 0 alone empties the exemptions",
       "policies_breakglass { policy: DMA52 } policies_breakglass_source: ENV_ROLE_DEFAULT",
       "policies_breakglass_still_evaluated: [UNSPECIFIED]", kPortability,
       "policies_breakglass_source: ENV_PRIVACY_CONTEXT_PORTABILITY source: ENV_PRIVACY_CONTEXT_PORTABILITY", true},
      {"a setter holding the 64-bit pipeline hash changes nothing", "",
       "privacy_attributes_setter { source_pipeline_guri_hash: 7 }", kPortability, "", true},
      {"a setter holding the pipeline's 32-bit hash stores it", "",
       "privacy_attributes_setter { source_pipeline_guri: 7 }", kPortability,
       "source_pipeline_guri_hash: 7 source_pipeline_guri_hash_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"ddt is copied", "", "ddt { confidentiality: CONFIDENTIALITY_PUBLIC }", kPortability,
       "ddt_context { confidentiality: CONFIDENTIALITY_PUBLIC } "
       "ddt_context_source: ENV_PRIVACY_CONTEXT_PORTABILITY source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"end user false leaves an earlier true, guest mode false is written",
       "origin_is_end_user: true origin_is_end_user_source: ENV_ROLE_DEFAULT",
       "origin_is_end_user: false murrel_guest_mode_enabled: false", kPortability,
       "origin_is_end_user: true origin_is_end_user_source: ENV_ROLE_DEFAULT murrel_guest_mode_enabled: false "
       "murrel_guest_mode_enabled_source: ENV_PRIVACY_CONTEXT_PORTABILITY source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"end user and autoplay true, player type 0 present", "",
       "origin_is_end_user: true quenby_autoplay_embedded_playback: true "
       "quenby_privacy_enhanced_player_type: QUENBY_PRIVACY_ENHANCED_PLAYER_TYPE_UNSPECIFIED",
       kPortability,
       "origin_is_end_user: true origin_is_end_user_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "quenby_autoplay_embedded_playback: true "
       "quenby_autoplay_embedded_playback_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "quenby_privacy_enhanced_player_type: QUENBY_PRIVACY_ENHANCED_PLAYER_TYPE_UNSPECIFIED "
       "quenby_privacy_enhanced_player_type_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"autoplay false changes nothing", "", "quenby_autoplay_embedded_playback: false", kPortability, "", true},
      {"a value string without a set string is ignored", "", R"(bitfield_value: "\001")", kPortability, "", true},
      {"a set string replaces both strings whole", R"(bitfield_set: "\000\000\040" bitfield_value: "\000\000\040")",
       R"(bitfield_set: "\001")", kPortability,
       R"(bitfield_set: "\001" bitfield_value: "" )"
       "bitfield_set_source: ENV_PRIVACY_CONTEXT_PORTABILITY bitfield_value_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"deferred enforcement copies the deferred purposes", "",
       "semantic_purpose: SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT "
       "deferred_semantic_purposes: [1, 2]",
       kPortability,
       "semantic_purpose: SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT "
       "semantic_purpose_source: ENV_PRIVACY_CONTEXT_PORTABILITY deferred_semantic_purposes: [1, 2] "
       "deferred_semantic_purposes_source: ENV_PRIVACY_CONTEXT_PORTABILITY source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"another semantic purpose empties the deferred purposes and their tag",
       "deferred_semantic_purposes: [1] deferred_semantic_purposes_source: ENV_ROLE_DEFAULT",
       "semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY deferred_semantic_purposes: [2]", kPortability,
       "semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY semantic_purpose_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"a policy bitset without bit 0 changes nothing", "", "cuot_policies_bitset: 2", kPortability, "", true},
      {"a policy bitset with bit 0 sets the consent", "", "cuot_policies_bitset: 3", kPortability,
       "consent_for_sensitive_data_cross_use_offered_together: true "
       "consent_for_sensitive_data_cross_use_offered_together_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       true},
      {"fields the builder does not read change nothing", "",
       "poe_enforced_return_policies: [DMA52] sot {} jls_flow_id: 9 privacy_context_id {} "
       "dark_launch_evaluation {} is_dark_launch_request: true paf_enforced_return_policies: [DMA52]",
       kPortability, "", true},
  };
  // Every row parses its own configuration, so no row sees what another one wrote and rows can be
  // added or reordered.
  for (const Row& row : rows) {
    // Names the row in any failure below; without it all rows would fail at the same lines.
    SCOPED_TRACE(row.name);
    auto config = FromText<PrivacyContextDefaultConfig>(row.before);
    const auto portability = FromText<PrivacyContextPortability>(row.portability);
    // Drops what was captured since the last check, so that only the records of the next call are
    // compared.
    records->Take();
    setDefaultsFromPrivacyContextPortability(portability, row.src, config);
    // Compares the whole message, so a stray source tag fails the row just as a wrong value does.
    // An empty `after` therefore shows that nothing at all was written.
    ExpectText(config, row.after);
    // The source name is looked up from the enum value, so the expected text follows `row.src` for
    // the DYNAMIC row as well.
    const std::vector<std::string> opening = {"Processing default configuration update for source: " +
                                              core::schema::EnumValueName(row.src)};
    // Compares the full list: a missing opening record, a second one or any other message fails.
    // Refused sources must give an empty list, which shows that the precedence check comes before
    // the logging.
    EXPECT_EQ(records->Take(), row.applies ? opening : std::vector<std::string>{});
  }
}

// The table cannot show this, since it leaves its input alone after the call. Here the input is
// changed afterwards, and the configuration must not follow.
TEST_F(FromPortabilityTest, DdtIsCopied) {
  auto portability = FromText<PrivacyContextPortability>("ddt { confidentiality: CONFIDENTIALITY_PUBLIC }");
  // Starts empty, with no source set, so the precedence check lets the record through.
  PrivacyContextDefaultConfig config;
  setDefaultsFromPrivacyContextPortability(portability, kPortability, config);
  // If the configuration held the caller's record instead of a copy, this would clear its
  // confidentiality too and the check below would see an empty message.
  portability.mutable_ddt()->clear_confidentiality();
  // Only the nested record is compared; its tag is covered by the row for ddt in the table.
  ExpectText(config.ddt_context(), "confidentiality: CONFIDENTIALITY_PUBLIC");
}

}  // namespace
}  // namespace privacycontextdefaults
