// The process defaults on an outgoing privacy context.
#include "privacy/context/privacycontext/maybe_apply_defaults.h"

#include <optional>

#include <gtest/gtest.h>

#include "base/log/captured_messages.h"
#include "core/fake_clock.h"

#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/publish_testing.h"
#include "privacy/context/logger/trace_testing.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/proto/privacy_context_delta.pb.h"
#include "privacy/context/wrapper/wrapper_testing.h"

namespace privacycontext {
namespace {

using privacy::context::PrivacyContext;
using privacy::context::PrivacyContextDefaultConfig;
using privacy::context::PrivacyContextDeltaTraceInfo;
using text_testing::ExpectText;
using text_testing::FromText;

// Checks what MaybeApplyDefaults does to an outgoing context, its status, the trace and the log
// under a given configuration. A test publishes configuration text, calls the function with a
// context parsed from text, and compares what comes back with expected text. Trace results are
// read from channel 31 of a span, where delta records and default-trace records lie side by side.
// Published configuration and captured INFO records are shared by the whole process, so the
// teardown publishes an empty text and the log test empties the capture before it starts.
class MaybeApplyDefaultsTest : public testing::Test {
 protected:
  // Runs once for the suite, so the process start-up and the capture are shared by its tests; the
  // capture pointer is static for the same reason, and nothing here resets it between tests.
  static void SetUpTestSuite() {
    trace_testing::StartProcess(InitPrivacyContext);
    infos = &logging::CaptureRecordsOf(logging::Severity::kInfo);
  }
  // An empty text stands for no configuration, as the first row of the table shows with
  // REASON_CONFIG_DISABLED_OR_ABSENT. Without this the last configuration of one test would still
  // apply in the next.
  void TearDown() override { publish(""); }

  static void publish(const std::string& text) { publish_testing::Publish(text); }

  // The delta records on channel 31, without their language and action
  // words, each led by its action's name.
  static std::vector<std::string> deltas(trace::Span& span) {
    std::vector<std::string> out;
    for (const auto& set : trace_testing::Filled(span, 31)) {
      // A copy, so the two fields cleared below vanish from the compared text and not from the
      // record in the span.
      PrivacyContextDeltaTraceInfo delta = set.GetExtension(PrivacyContextDeltaTraceInfo::message_set_extension);
      std::string action = PrivacyContextDeltaTraceInfo::Action_Name(delta.action());
      delta.clear_language();
      delta.clear_action();
      // The size is tested after the clearing, so it tells whether anything but action and
      // language was set. A delta with product 5 becomes "DEFAULT_ORIGIN_PRODUCT_ID product_id:
      // 5"; one with nothing left becomes the bare action name, without a trailing space.
      out.push_back(action + (delta.ByteSizeLong() > 0 ? " " + delta.ShortDebugString() : ""));
    }
    return out;
  }

  // The default-trace records on channel 31, in one-line form.
  static std::vector<std::string> defaultTraces(trace::Span& span) {
    std::vector<std::string> out;
    std::lock_guard lock(span.mu_);
    for (const auto& annotation : span.annotation_[31]) {
      // Default-trace records are stored as strings; annotations on the channel with another kind
      // of value, such as the message sets that deltas() reads, are passed over.
      if (const auto* text = std::get_if<std::string>(&annotation.value)) {
        EXPECT_EQ(annotation.key, "");
        // The record must be in multi-line text form. It is then parsed and printed again on one
        // line, so the expected strings do not depend on its line breaks or indentation.
        EXPECT_NE(text->find('\n'), std::string::npos) << *text;
        out.push_back(FromText<privacy::context::PrivacyContextDefaultTraceInfo>(*text).ShortDebugString());
      }
    }
    return out;
  }

  static inline logging::CapturedMessages* infos = nullptr;
};

// The setter fields a context's request part carries: product (p), semantic
// purpose (s), POSI (o), pipeline (g). Outside a task the job's hashes cannot
// be made, so the setters fail and leave the record as it was.
std::string setterFields(const PrivacyContext& pc) {
  // Reading prequest() of a context without a request part yields the empty default message, so
  // the result is then an empty string.
  const auto& setter = pc.prequest().privacy_attributes_setter();
  std::string out;
  if (setter.has_prequest_origin_associated_product_id_setter_job()) out += "p";
  if (setter.has_semantic_purpose_setter_job()) out += "s";
  if (setter.has_posi_setter_job()) out += "o";
  // The letters come in the fixed order p, s, o, g, which wantSetter has to follow. In the
  // pipeline hash row the context arrives with a semantic purpose job and must end as "g", so the
  // old record is gone and not merely added to.
  if (setter.has_source_pipeline_guri()) out += "g";
  return out;
}

// The rows fill this by position, so a new field belongs at the end with a default, as wantSetter
// and enabled have; put elsewhere it would shift the values of the existing rows.
struct Case {
  const char* name;
  // Has to start with the word "source" when the row expects the defaults to apply, because the
  // test derives the expected status from that prefix.
  std::string config;
  std::optional<std::string> context;  // absent for no context
  // Absent means two things: where the defaults do not apply, the pointer must stay null; where
  // they apply, a context must exist but its content is not compared, as in the row with approved
  // purposes.
  std::optional<std::string> want;     // the context afterwards, the setter aside
  std::vector<std::string> wantDeltas;
  std::vector<std::string> wantDefaultTraces;
  std::string wantSetter = "";
  bool enabled = true;
};

const std::string kConfigured = "source: DYNAMIC ";
// Expected in the applying rows that configure no product, and in the one where an identifier on
// the context keeps the configured product 5 out.
const std::string kNoMatch = "inactive_reason: REASON_CONFIG_NO_MATCH";

// The purpose and mode rows show how defaults join existing values: defaults come first, and a
// value already there is not repeated. Ads purposes [1, 4] on [4, 2] give [1, 4, 2], with deltas
// for 1 and 4 alone. Processing purposes [18, 7, 21] on [7] give [18, 7]: the configured 21 leaves
// a delta but is missing from the result, and the 7 that was there gets a delta of its own after
// the defaults. An existing processing purpose 21 or ads purpose 0 turns the default off with a
// SKIP delta and is itself removed.
TEST_F(MaybeApplyDefaultsTest, Rows) {
  // The mapped bits lie in the third byte of the bitfield: octal 040 for limited manual access and
  // 020 for infrastructure, 060 together. With marker 5 the request arrives with 040 set and its
  // value 0; the default then adds 020 alone, so bitfield_set becomes 060 and bitfield_value 020.
  // With marker 6 the roles swap and the value ends as 040. Presence counts elsewhere too: a
  // present product 0 or a cross use of false keeps the default out.
  const Case cases[] = {
      {"no configuration", "", std::nullopt, std::nullopt, {}, {"inactive_reason: REASON_CONFIG_DISABLED_OR_ABSENT"}},
      {"configuration without source", "origin_product_id: 5", "prequest { origin_associated_product_id: 3 }",
       "prequest { origin_associated_product_id: 3 }", {}, {"inactive_reason: REASON_CONFIG_DISABLED_OR_ABSENT"}},
      {"configuration off", kConfigured + "origin_product_id: 5", std::nullopt, std::nullopt, {},
       {"inactive_reason: REASON_CONFIG_DISABLED_OR_ABSENT"}, "", false},
      {"product into an absent context", kConfigured + "origin_product_id: 5", std::nullopt,
       "prequest { origin_associated_product_id: 5 }", {"DEFAULT_ORIGIN_PRODUCT_ID product_id: 5"}, {}},
      {"context with an id", kConfigured + "origin_product_id: 5", "id {}", "id {} prequest {}", {}, {kNoMatch}},
      {"present product 0", kConfigured + "origin_product_id: 5", "prequest { origin_associated_product_id: 0 }",
       "prequest { origin_associated_product_id: 0 }", {},
       {"inactive_reason: REASON_EXISTING_ORIGIN_PRODUCT_ID existing_product_id: 0"}},
      {"pipeline hash replaces the setter", kConfigured + "source_pipeline_guri_hash: 9",
       "prequest { privacy_attributes_setter { semantic_purpose_setter_job: 4 } }", "prequest {}", {}, {kNoMatch},
       "g"},
      {"processing type default", kConfigured + "dma52_processing_type: PROCESSING_TYPE_COPY", "prequest {}",
       "prequest { dma52_processing_type: PROCESSING_TYPE_COPY }",
       {"DEFAULT_DMA52_PROCESSING_TYPE dma52_processing_type: 2"}, {kNoMatch}},
      {"processing type present", kConfigured + "dma52_processing_type: PROCESSING_TYPE_COPY",
       "prequest { dma52_processing_type: PROCESSING_TYPE_ML_INFERENCE }",
       "prequest { dma52_processing_type: PROCESSING_TYPE_ML_INFERENCE }", {}, {kNoMatch}},
      {"processing purpose nothing", kConfigured + "processing_purpose: [7]", "prequest { processing_purpose: [21] }",
       "prequest {}", {"SKIP_DEFAULT_PROCESSING_PURPOSE processing_purpose: 21"}, {kNoMatch}},
      {"processing purposes with infrastructure", kConfigured + "processing_purpose: [18, 7, 21]",
       "prequest { processing_purpose: [7] }", "prequest { processing_purpose: [18, 7] }",
       {"DEFAULT_PROCESSING_PURPOSE processing_purpose: 18", "DEFAULT_PROCESSING_PURPOSE processing_purpose: 7",
        "DEFAULT_PROCESSING_PURPOSE processing_purpose: 21", "DEFAULT_PROCESSING_PURPOSE processing_purpose: 7"},
       {kNoMatch}},
      {"infrastructure already present", kConfigured + "processing_purpose: [18]",
       "prequest { processing_purpose: [18] }", "prequest { processing_purpose: [18] }",
       {"DEFAULT_PROCESSING_PURPOSE processing_purpose: 18", "DEFAULT_PROCESSING_PURPOSE processing_purpose: 18"},
       {kNoMatch}},
      {"approved purposes with their approvals",
       kConfigured + "processing_purpose: [7] "
                     "approved_processing_purposes { processing_purpose: 7 approval { document { kesvane { id: 11 } } } } "
                     "approved_processing_purposes { processing_purpose: 5 approval { document { harnis { id: 12 } } } } "
                     "approved_processing_purposes { approval { } }",
       "prequest {}", std::nullopt,
       {"DEFAULT_PROCESSING_PURPOSE processing_purpose: 7 kesvane_approval_id: 11",
        "DEFAULT_PROCESSING_PURPOSE processing_purpose: 5 harnis_approval_id: 12",
        "DEFAULT_PROCESSING_PURPOSE processing_purpose: 0"},
       {kNoMatch}},
      {"mapped values", kConfigured + "processing_purpose: [7] mapped_semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT "
                                      "mapped_lma: true mapped_vcp_infra: true",
       "prequest {}",
       "prequest { processing_purpose: [7] semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT "
       "bitfield_set: \"\\000\\000\\060\" bitfield_value: \"\\000\\000\\060\" }",
       {"DEFAULT_PROCESSING_PURPOSE processing_purpose: 7"}, {kNoMatch}},
      // The request decided the limited-manual-access bit (marker 5) or the
      // infrastructure bit (marker 6) itself: the mapped default of that bit
      // is not applied over the request's decision, the other one is.
      {"limited manual access decided in process",
       kConfigured + "processing_purpose: [7] mapped_lma: true mapped_vcp_infra: true",
       "prequest { bitfield_set: \"\\000\\000\\040\" bitfield_value: \"\\000\\000\\000\" } "
       "pc_internal { in_process_metadata: [5] }",
       "prequest { processing_purpose: [7] bitfield_set: \"\\000\\000\\060\" bitfield_value: \"\\000\\000\\020\" } "
       "pc_internal { in_process_metadata: [5] }",
       {"DEFAULT_PROCESSING_PURPOSE processing_purpose: 7"}, {kNoMatch}},
      {"infrastructure decided in process",
       kConfigured + "processing_purpose: [7] mapped_lma: true mapped_vcp_infra: true",
       "prequest { bitfield_set: \"\\000\\000\\020\" bitfield_value: \"\\000\\000\\000\" } "
       "pc_internal { in_process_metadata: [6] }",
       "prequest { processing_purpose: [7] bitfield_set: \"\\000\\000\\060\" bitfield_value: \"\\000\\000\\040\" } "
       "pc_internal { in_process_metadata: [6] }",
       {"DEFAULT_PROCESSING_PURPOSE processing_purpose: 7"}, {kNoMatch}},
      {"semantic purpose set in process", kConfigured + "processing_purpose: [7] semantic_purpose: 24 "
                                                        "mapped_semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT",
       "prequest {} pc_internal { in_process_metadata: [1] }",
       "prequest { processing_purpose: [7] } pc_internal { in_process_metadata: [1] }",
       {"DEFAULT_PROCESSING_PURPOSE processing_purpose: 7"}, {kNoMatch}},
      {"cross use present and false", kConfigured + "dma52_cross_use_offered_together: true",
       "prequest { dma52_cross_use_offered_together: false }", "prequest {}",
       {"SKIP_DEFAULT_DMA52_CROSS_USE_OFFERED_TOGETHER dma52_cross_use_offered_together: false"}, {kNoMatch}},
      {"cross use default", kConfigured + "dma52_cross_use_offered_together: true", "prequest {}",
       "prequest { dma52_cross_use_offered_together: true }",
       {"DEFAULT_DMA52_CROSS_USE_OFFERED_TOGETHER dma52_cross_use_offered_together: true"}, {kNoMatch}},
      {"ads purposes", kConfigured + "ads_processing_purpose: [1, 4]", "prequest { ads_processing_purpose: [4, 2] }",
       "prequest { ads_processing_purpose: [1, 4, 2] }",
       {"DEFAULT_ADS_PROCESSING_PURPOSE ads_processing_purpose: 1",
        "DEFAULT_ADS_PROCESSING_PURPOSE ads_processing_purpose: 4"},
       {kNoMatch}},
      {"ads purpose none", kConfigured + "ads_processing_purpose: [1]", "prequest { ads_processing_purpose: [0] }",
       "prequest {}", {"SKIP_DEFAULT_ADS_PROCESSING_PURPOSE ads_processing_purpose: 0"}, {kNoMatch}},
      {"no default modes leave the policies", kConfigured + "request_policy_enforcement: [2]",
       "prequest { request_policy_enforcement: [3] }", "prequest { request_policy_enforcement: [3] }", {}, {kNoMatch}},
      {"modes and policies", kConfigured + "request_policy_rollout_enforcement_mode: [3] hatchmere_added_modes: [2] "
                                           "request_policy_enforcement: [2]",
       "prequest { request_policy_rollout_enforcement_mode: [2, 4] request_policy_enforcement: [3, 2] }",
       "prequest { request_policy_rollout_enforcement_mode: [3, 2, 4] request_policy_enforcement: [2, 3] }",
       {"DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE request_policy_rollout_enforcement_mode: 3",
        "DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE request_policy_rollout_enforcement_mode: 2"},
       {kNoMatch}},
      {"post-access filtering already there", kConfigured + "post_access_filtering: true",
       "prequest { poe_enforced_return_policies: [1] paf_enforced_return_policies: [1] }",
       "prequest { poe_enforced_return_policies: [1] paf_enforced_return_policies: [1] }", {}, {kNoMatch}},
      {"post-access filtering", kConfigured + "post_access_filtering: true",
       "prequest { poe_enforced_return_policies: [1] }",
       "prequest { poe_enforced_return_policies: [1] paf_enforced_return_policies: [1] }",
       {"DEFAULT_POST_ACCESS_FILTERING promise_of_enforcement_return_policy: 1 post_access_filtering: true"},
       {kNoMatch}},
      {"global rampup without an id", kConfigured + "request_policy_global_rampup: [1]", "prequest {}",
       "prequest { request_policy_rollout_enforcement_mode: [1] }",
       {"DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE request_policy_rollout_enforcement_mode: 1"}, {kNoMatch}},
      {"global rampup with an id", kConfigured + "request_policy_global_rampup: [1]", "id {} prequest {}",
       "id {} prequest {}", {}, {kNoMatch}},
      {"break-glass", kConfigured + "policies_breakglass { policy: 4 evaluated: true } "
                                    "policies_breakglass { policy: 4 } policies_breakglass { policy: 9 }",
       "prequest {}", "prequest { policies_breakglass: [4, 9] policies_breakglass_still_evaluated: [4] }",
       {"DEFAULT_POLICY_BREAKGLASS policies_breakglass: 4", "DEFAULT_POLICY_BREAKGLASS policies_breakglass: 4",
        "DEFAULT_POLICY_BREAKGLASS policies_breakglass: 9"},
       {kNoMatch}},
      {"location replaced without a delta", kConfigured + "origin_logical_cloud_location: US_CENTRAL1",
       "prequest { origin_logical_cloud_location: 1 }", "prequest { origin_logical_cloud_location: US_CENTRAL1 }", {},
       {kNoMatch}},
      {"single values", kConfigured + "allow_enforcement_without_consent: true "
                                      "request_policy_dma52_global_rampup_override: true origin_is_end_user: true "
                                      "murrel_guest_mode_enabled: true quenby_privacy_enhanced_player_type: 1 "
                                      "quenby_autoplay_embedded_playback: true poe_enforced_return_policies: [2] "
                                      "consent_for_sensitive_data_cross_use_offered_together: true",
       "prequest { request_policy_rollout_enforcement_mode: [1, 3] poe_enforced_return_policies: [3] }",
       "prequest { request_policy_rollout_enforcement_mode: [1, 3] poe_enforced_return_policies: [2, 3] "
       "origin_is_end_user: true murrel_guest_mode_enabled: true quenby_privacy_enhanced_player_type: 1 "
       "quenby_autoplay_embedded_playback: true cuot_policies_bitset: 1 "
       "bitfield_set: \"\\010\" bitfield_value: \"\\010\" }",
       {}, {kNoMatch}},
      {"cuot decided in process", kConfigured + "consent_for_sensitive_data_cross_use_offered_together: true",
       "prequest { cuot_policies_bitset: 4 } pc_internal { in_process_metadata: [8] }",
       "prequest { cuot_policies_bitset: 4 } pc_internal { in_process_metadata: [8] }", {}, {kNoMatch}},
      {"ads bit decided in process", kConfigured + "bitfield_set: \"\\000\\020\" bitfield_value: \"\\000\\020\"",
       "prequest {} pc_internal { in_process_metadata: [13] }",
       "prequest {} pc_internal { in_process_metadata: [13] }", {}, {kNoMatch}},
      {"default semantic purpose",
       kConfigured + "semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT deferred_semantic_purposes: [1]",
       "prequest { semantic_purpose: 1 deferred_semantic_purposes: [3] } "
       "pc_internal { dark_launch_evaluation { semantic_purpose: 1 evaluation_ids: [4] } }",
       "prequest { semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT deferred_semantic_purposes: [1] } "
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] } }",
       {"DEFAULT_SEMANTIC_PURPOSE prev_semantic_purpose: 1 new_semantic_purpose: 24 deferred_semantic_purposes: 1"},
       {kNoMatch}},
      {"semantic purpose and dark-launch purpose set in process",
       kConfigured + "semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT",
       "prequest {} pc_internal { in_process_metadata: [3] dark_launch_evaluation { semantic_purpose: 1 } }",
       "prequest { semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT } "
       "pc_internal { in_process_metadata: [3] dark_launch_evaluation { semantic_purpose: 1 } }",
       {"DEFAULT_SEMANTIC_PURPOSE new_semantic_purpose: 24"}, {kNoMatch}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrapper_testing::ScopedFlag enabled("ddt_enable_default_configuration", c.enabled ? "true" : "false");
    publish(c.config);
    // The same work is done with and without tracing: the context, the setter fields and the
    // status must meet the same expectations, while the span stays without records when tracing is
    // off.
    for (const bool traced : {true, false}) {
      // Built anew for each pass, since the call changes the context or creates one. With the
      // first pass's result the second would find product 5 already present and take another path.
      std::unique_ptr<PrivacyContext> pc;
      if (c.context) pc = std::make_unique<PrivacyContext>(FromText<PrivacyContext>(*c.context));
      // Starts as an error so that a change shows: code 9 must survive where no defaults apply and
      // become 0 where they do.
      status::Status st = status::New(9, "lookup");
      trace::Span span;
      span.Mask = traced ? trace::MaskRPCTracingOn : 0;
      MaybeApplyDefaults(core::WithValue(core::Context::Background(), tracekey::Key(), &span), pc, st);
      // Only an enabled configuration with a source applies, and then always
      // ends with OK.
      const bool applies = c.enabled && c.config.rfind("source", 0) == 0;
      // The rfind call with position 0 is a prefix test. The row "configuration without source"
      // starts with "origin_product_id" and the row "configuration off" has the flag at false, so
      // both keep code 9.
      EXPECT_EQ(st.code(), applies ? 0 : 9);
      if (!c.want) {
        EXPECT_EQ(pc == nullptr, !applies);
      } else {
        // Ends the whole test when it fails, rows after this one included, since the lines below
        // dereference the pointer.
        ASSERT_NE(pc, nullptr);
        EXPECT_EQ(setterFields(*pc), c.wantSetter);
        PrivacyContext got = *pc;
        // Calling mutable_prequest would create a missing request part, and the check would then
        // compare something the call did not produce.
        if (got.has_prequest()) got.mutable_prequest()->clear_privacy_attributes_setter();
        ExpectText(got, *c.want);
      }
      EXPECT_EQ(deltas(span), traced ? c.wantDeltas : std::vector<std::string>{});
      EXPECT_EQ(defaultTraces(span), traced ? c.wantDefaultTraces : std::vector<std::string>{});
    }
  }
}

// Calls the function at 0, 59 and 61 seconds after the start and expects a log record from the
// first and the third, which places the limiter's interval above 59 seconds and at no more than
// 61. The setter fails simply because the test runs outside a task, so no fault has to be
// injected.
TEST_F(MaybeApplyDefaultsTest, FailedPosiSetterIsLoggedThroughItsLimiter) {
  publish(kConfigured + "processing_purpose: [18]");
  // The capture is shared by the suite, so records left by earlier tests are dropped before the
  // counting.
  infos->Take();
  // Earlier tests may have run the limiter just now: start past its interval.
  core::FakeClock clock(core::Now() + std::chrono::seconds(61));
  for (const int step : {0, 59, 2}) {
    clock.Advance(std::chrono::seconds(step));
    auto pc = std::make_unique<PrivacyContext>(FromText<PrivacyContext>("prequest { processing_purpose: [7] }"));
    status::Status st;
    MaybeApplyDefaults(core::Context::Background(), pc, st);
    // The failed setter does not hold back the purposes: 18 joins 7 in each of the three calls,
    // and the text has no setter record, also where the log stayed silent.
    ExpectText(*pc, "prequest { processing_purpose: [18, 7] }");
  }
  std::vector<std::string> posi;
  for (const std::string& message : infos->Take()) {
    if (message.find("POSI") != std::string::npos) posi.push_back(message);
  }
  // The first call, and the third, 61 seconds after it.
  const std::string record = "failed to set POSI setter: not running under pellarlet";
  // Two equal records in a list check both the text and the count, so a further record from the
  // call at 59 seconds would fail.
  EXPECT_EQ(posi, (std::vector<std::string>{record, record}));
}

}  // namespace
}  // namespace privacycontext
