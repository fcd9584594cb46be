// Dark-launch defaults recorded in an outgoing context's evaluation.
#include "privacy/context/privacycontext/dark_launch_defaults.h"

#include <gtest/gtest.h>

#include "base/log/captured_messages.h"
#include "privacy/context/defaults/publish_testing.h"
#include "privacy/context/logger/trace_testing.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/privacycontext/maybe_apply_defaults.h"
#include "privacy/context/proto/privacy_context_delta.pb.h"
#include "privacy/context/traceprivacycontextdelta/traceprivacycontextdelta.h"
#include "privacy/context/wrapper/wrapper_testing.h"

namespace privacycontext {
namespace {

// Publishes dark-launch configurations, runs them on contexts written as text, and compares the
// changed context, the result and the log messages. The coin and the registry are replaced, which
// makes each outcome predictable. One test walks through a table of cases without a trace span,
// and the other checks the delta records left on a traced span. The two log captures are static
// and shared by the suite, so the table test empties them before each call, and the published
// configuration is reset after each test.
class DarkLaunchDefaultsTest : public testing::Test {
 protected:
  // Runs once, before the suite's first test, because process start and log capture are shared by
  // the tests.
  static void SetUpTestSuite() {
    trace_testing::StartProcess(InitPrivacyContext);
    // Takes info records from wherever they come, so an unexpected message from another component
    // fails a row too.
    darkLaunchInfos = &logging::CaptureRecordsOf(logging::Severity::kInfo);
    // The component's records name its own lines, a skipped position the
    // line that asked whether a default applies.
    infosAtComponentLines = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view) {
      return meta.severity == logging::Severity::kInfo && meta.file.ends_with("/dark_launch_defaults.cc") &&
             meta.line != 1;
    });
    // The sink is allocated with new and never removed, so it stays valid for as long as the
    // logger may call it.
    logging::RegisterTextSink(*infosAtComponentLines);
  }
  // Publishes an empty configuration, so that one test's defaults do not reach the next.
  void TearDown() override { publish_testing::Publish(""); }
  static inline logging::CapturedMessages* darkLaunchInfos = nullptr;
  static inline logging::CapturedMessages* infosAtComponentLines = nullptr;
};

// Must match the component's message to the letter, since the rows compare whole messages.
const std::string kNoChange =
    "Dark launch default was applied to the PrivacyContext but no change was made. This is likely due to an "
    "in-process metadata bit being set.";

// Each row is one configuration applied to one context. The set covers how the decision to apply
// is reached, what the attribute groups write, and how the evaluation is normalised afterwards.
TEST_F(DarkLaunchDefaultsTest, Rows) {
  struct Row {
    const char* name;
    std::string config;  // dark-launch defaults and configured purposes
    // The context before the call, in text form; an empty string gives a context with no fields
    // set.
    std::string context;
    // Whether a default was handled, not whether it was applied: rows where the default is only
    // recorded expect true as well, and just the row with the flag off expects false.
    bool result;
    // Holds the whole context, request part included, so a dark-launch value written among the
    // production values would fail the row.
    std::string want;  // the context afterwards
    // The info messages in order; an empty list demands that nothing was logged.
    std::vector<std::string> wantInfos;
    // Identifiers the replaced registry knows. With none, a new identifier is recorded but not
    // applied.
    std::vector<int64_t> registered = {};
    // The outcome of the replaced coin, which matters just for an identifier that is registered
    // and not yet in the context.
    bool coin = false;
    bool enabled = true;
  };
  // Rows get a default applied in one of two ways: the context already lists evaluation 4 as
  // applied, or 4 is registered and the coin says yes. The in_process_metadata entries mark
  // attributes as set in process, which blocks the dark-launch value: in these rows 12 blocks the
  // product, 3 the semantic purpose, 9 the cross use, and 5 with 6 the two flags mapped from
  // purposes. Where the only group is blocked, the position is still recorded as applied and the
  // no-change message is expected.
  const Row rows[] = {
      {"flag off", "dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }",
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] } }", false,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] } }", {}, {}, false,
       false},
      {"applied upstream is applied again", "dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }",
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] } }", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "origin_associated_product_id: 3 } }",
       {}},
      {"seen upstream and not applied", "dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }",
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] } }", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] } }", {}, {4}, true},
      {"unregistered is recorded only", "dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }", "", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] } }", {}, {}, true},
      {"registered and the coin says yes", "dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }", "",
       true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "origin_associated_product_id: 3 } }",
       {}, {4}, true},
      {"registered and the coin says no", "dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }", "", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] } }", {}, {4}, false},
      {"normalised positions", "dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }",
       "pc_internal { dark_launch_evaluation { evaluation_ids: [9, 4] applied_evaluation_idxs: [0] } }", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4, 9] applied_evaluation_idxs: [1] } }", {}},
      {"remove product without one", "dark_launch_defaults { evaluation_id: 4 remove_product_id {} }",
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] } }", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] } }", {kNoChange}},
      {"purposes after the production ones",
       "processing_purpose: [5] dark_launch_defaults { evaluation_id: 4 processing_purpose_wrapper { "
       "processing_purpose: [7] } }",
       "prequest { processing_purpose: [3] }", true,
       "prequest { processing_purpose: [3] } pc_internal { dark_launch_evaluation { evaluation_ids: [4] "
       "applied_evaluation_idxs: [0] semantic_purpose: SEMANTIC_PURPOSE_ORGANIC_PERSONALIZATION "
       "processing_purpose { processing_purpose: [3, 7] } } }",
       {}, {4}, true},
      {"dark-launch semantic purpose set in process",
       "dark_launch_defaults { evaluation_id: 4 semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT "
       "processing_purpose_wrapper { processing_purpose: [7] } }",
       "pc_internal { in_process_metadata: [3] }", true,
       "pc_internal { in_process_metadata: [3] dark_launch_evaluation { evaluation_ids: [4] "
       "applied_evaluation_idxs: [0] processing_purpose { processing_purpose: [7] } } }",
       {}, {4}, true},
      {"cross use records true", "dark_launch_defaults { evaluation_id: 4 dma52_cross_use_offered_together: false }",
       "", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "dma52_cross_use_offered_together: true } }",
       {}, {4}, true},
      {"configured purposes join an evaluation list no default overrides",
       "processing_purpose: [5] dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }",
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "processing_purpose { processing_purpose: [7, 3, 7] } } }",
       true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "origin_associated_product_id: 3 processing_purpose { processing_purpose: [3, 5, 7] } } }",
       {}},
      // Each attribute group, applied on a registered identifier.
      {"remove product restores the production one", "dark_launch_defaults { evaluation_id: 4 remove_product_id {} }",
       "prequest { origin_associated_product_id: 8 }", true,
       "prequest { origin_associated_product_id: 8 } pc_internal { dark_launch_evaluation { evaluation_ids: [4] "
       "applied_evaluation_idxs: [0] origin_associated_product_id: 8 } }",
       {}, {4}, true},
      {"product set in process", "dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }",
       "pc_internal { in_process_metadata: [12] }", true,
       "pc_internal { in_process_metadata: [12] dark_launch_evaluation { evaluation_ids: [4] "
       "applied_evaluation_idxs: [0] } }",
       {kNoChange}, {4}, true},
      {"remove semantic purpose restores the production one",
       "dark_launch_defaults { evaluation_id: 4 remove_semantic_purpose {} }",
       "prequest { semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT }", true,
       "prequest { semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT } pc_internal { dark_launch_evaluation { "
       "evaluation_ids: [4] applied_evaluation_idxs: [0] semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT } }",
       {}, {4}, true},
      {"remove semantic purpose without one clears it",
       "dark_launch_defaults { evaluation_id: 4 remove_semantic_purpose {} }", "", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "clear_semantic_purpose {} } }",
       {}, {4}, true},
      {"semantic purpose 0 is written", "dark_launch_defaults { evaluation_id: 4 semantic_purpose: 0 }", "", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] semantic_purpose: 0 } }",
       {}, {4}, true},
      {"semantic purpose set in process", "dark_launch_defaults { evaluation_id: 4 remove_semantic_purpose {} }",
       "pc_internal { in_process_metadata: [3] }", true,
       "pc_internal { in_process_metadata: [3] dark_launch_evaluation { evaluation_ids: [4] "
       "applied_evaluation_idxs: [0] } }",
       {kNoChange}, {4}, true},
      {"the semantic group follows the purposes' mapping",
       "dark_launch_defaults { evaluation_id: 4 semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT "
       "processing_purpose_wrapper { processing_purpose: [7] } }",
       "", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT processing_purpose { processing_purpose: [7] } } }",
       {}, {4}, true},
      {"remove purposes keeps the production ones, unmapped, without the configured ones",
       "processing_purpose: [5] dark_launch_defaults { evaluation_id: 4 remove_processing_purpose {} }",
       "prequest { processing_purpose: [3] }", true,
       "prequest { processing_purpose: [3] } pc_internal { dark_launch_evaluation { evaluation_ids: [4] "
       "applied_evaluation_idxs: [0] processing_purpose { processing_purpose: [3] } } }",
       {}, {4}, true},
      {"purposes map to limited manual access and infrastructure",
       "dark_launch_defaults { evaluation_id: 4 processing_purpose_wrapper { processing_purpose: "
       "[LIMITED_MANUAL_ACCESS, CLOUD_PROCESSING_INFRASTRUCTURE] } }",
       "", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "processing_purpose { processing_purpose: [LIMITED_MANUAL_ACCESS, CLOUD_PROCESSING_INFRASTRUCTURE] } "
       "limited_manual_access: true cloud_processing_infrastructure: true } }",
       {}, {4}, true},
      {"limited manual access and infrastructure modified in process",
       "dark_launch_defaults { evaluation_id: 4 processing_purpose_wrapper { processing_purpose: "
       "[LIMITED_MANUAL_ACCESS, CLOUD_PROCESSING_INFRASTRUCTURE] } }",
       "pc_internal { in_process_metadata: [5, 6] }", true,
       "pc_internal { in_process_metadata: [5, 6] dark_launch_evaluation { evaluation_ids: [4] "
       "applied_evaluation_idxs: [0] processing_purpose { processing_purpose: [LIMITED_MANUAL_ACCESS, "
       "CLOUD_PROCESSING_INFRASTRUCTURE] } } }",
       {}, {4}, true},
      {"an unapplied purpose default still keeps the configured purposes out",
       "processing_purpose: [5] dark_launch_defaults { evaluation_id: 4 default_product_id: 3 } "
       "dark_launch_defaults { evaluation_id: 6 processing_purpose_wrapper { processing_purpose: [9] } }",
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "processing_purpose { processing_purpose: [7, 3] } } }",
       true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4, 6] applied_evaluation_idxs: [0] "
       "origin_associated_product_id: 3 processing_purpose { processing_purpose: [7, 3] } } }",
       {}},
      {"remove cross use with the production flag records true",
       "dark_launch_defaults { evaluation_id: 4 remove_dma52_cross_use_offered_together {} }",
       "prequest { dma52_cross_use_offered_together: true }", true,
       "prequest { dma52_cross_use_offered_together: true } pc_internal { dark_launch_evaluation { "
       "evaluation_ids: [4] applied_evaluation_idxs: [0] dma52_cross_use_offered_together: true } }",
       {}, {4}, true},
      {"remove cross use without the production flag empties the slot",
       "dark_launch_defaults { evaluation_id: 4 remove_dma52_cross_use_offered_together {} }",
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] "
       "dma52_cross_use_offered_together: true } }",
       true, "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [0] } }", {}},
      {"cross use set in process", "dark_launch_defaults { evaluation_id: 4 dma52_cross_use_offered_together: true }",
       "pc_internal { in_process_metadata: [9] }", true,
       "pc_internal { in_process_metadata: [9] dark_launch_evaluation { evaluation_ids: [4] "
       "applied_evaluation_idxs: [0] } }",
       {kNoChange}, {4}, true},
      {"out-of-range position", "dark_launch_defaults { evaluation_id: 4 default_product_id: 3 }",
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] applied_evaluation_idxs: [5] } }", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] } }",
       {"Skipping invalid applied_evaluation_idxs: 5 >= 1 || 5 < 0"}},
  };
  // Two rows are worth tracing. For "normalised positions", [9, 4] with position [0] says that 9
  // was applied and 4 only seen; 4 is appended again, and sorting without repeats leaves [4, 9]
  // with position [1]. For "out-of-range position", 5 is no index into a list of one, so it is
  // logged and skipped, 4 counts as seen but not applied, and normalising drops the position.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Scoped to one pass of the loop, so the first row's "false" does not carry over to the rows
    // after it.
    wrapper_testing::ScopedFlag flag("enable_dark_launch_defaults", row.enabled ? "true" : "false");
    // The source is the same for the whole table and is added here, so a row's text holds just its
    // defaults and purposes.
    publish_testing::Publish("source: DYNAMIC " + row.config);
    // Counts the draws, to tell a decision taken over from upstream from a coin that happened to
    // say yes.
    int flips = 0;
    // Kept in a named variable so that the replacement lasts for the whole pass. The lambda refers
    // to `row` and `flips`, which both outlive it.
    auto coin = CoinFlipOp().ScopedReplace([&] {
      ++flips;
      return row.coin;
    });
    // Stands in for the real registry, so a row decides for itself which identifiers are
    // registered.
    auto registry = IsRegisteredOp().ScopedReplace(
        [&](int64_t id) { return std::find(row.registered.begin(), row.registered.end(), id) != row.registered.end(); });
    auto pc = text_testing::FromText<privacy::context::PrivacyContext>(row.context);
    // Taken before the call, as the state holds the production values and in-process marks that
    // the call goes by.
    const auto state = maybeapplydefaults::NewOutgoingPrivacyContextState(&pc);
    // Both captures are emptied here, after the setup, so that messages logged while publishing or
    // parsing are not counted against the row.
    darkLaunchInfos->Take();
    infosAtComponentLines->Take();
    // The background context carries no span, so this test looks at the evaluation alone; delta
    // records have their own test below.
    EXPECT_EQ(maybeApplyDarkLaunchDefaults(core::Context::Background(), pc, state), row.result);
    text_testing::ExpectText(pc, row.want);
    EXPECT_EQ(darkLaunchInfos->Take(), row.wantInfos);
    // The same messages must pass the filter on file and line, which shows that they were logged
    // under the component's own lines.
    EXPECT_EQ(infosAtComponentLines->Take(), row.wantInfos);
    // Where the context came with position 0 applied, the decision is already made for the
    // identifiers it lists, so no coin may be drawn. In the row that adds evaluation 6, that
    // identifier is unregistered and the registry's answer ends the matter before the coin.
    if (row.context.find("applied_evaluation_idxs: [0]") != std::string::npos) {
      EXPECT_EQ(flips, 0);
    }
  }
}

// Checks that applying a default leaves one delta record per attribute written, each naming the
// evaluation and marked as a dark launch.
TEST_F(DarkLaunchDefaultsTest, DeltaRecordsOnATracedSpan) {
  // One default with two groups, so that a single applied evaluation must produce two records.
  publish_testing::Publish(
      "source: DYNAMIC dark_launch_defaults { evaluation_id: 4 default_product_id: 3 semantic_purpose: 24 }");
  // With the coin at yes and all identifiers registered, the new evaluation 4 is certain to be
  // applied.
  auto coin = CoinFlipOp().ScopedReplace([] { return true; });
  auto registry = IsRegisteredOp().ScopedReplace([](int64_t) { return true; });
  // An empty context has no in-process marks, so neither group is held back and both leave a
  // record.
  auto pc = text_testing::FromText<privacy::context::PrivacyContext>("");
  trace::Span span;
  // Turns tracing on for this span; without it no delta records would be written.
  span.Mask = trace::MaskRPCTracingOn;
  // The span travels as a value in the request context, which is where the component looks it up.
  EXPECT_TRUE(maybeApplyDarkLaunchDefaults(core::WithValue(core::Context::Background(), tracekey::Key(), &span), pc,
                                           maybeapplydefaults::NewOutgoingPrivacyContextState(&pc)));
  std::vector<std::string> got;
  for (const auto& set : trace_testing::Filled(span, 31)) {
    got.push_back(set.GetExtension(traceprivacycontextdelta::Delta::message_set_extension).ShortDebugString());
  }
  // The order of the records is part of the check: the product group runs before the semantic one.
  // Both carry evaluation_id 4 and the applied mark, which the shared trace helper sets, next to
  // the one value their own group adds.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "product_id: 3 language: LANGUAGE_THREE action: DEFAULT_ORIGIN_PRODUCT_ID evaluation_id: 4 "
                     "dark_launch_evaluation_applied: true",
                     "language: LANGUAGE_THREE action: DEFAULT_SEMANTIC_PURPOSE new_semantic_purpose: 24 "
                     "evaluation_id: 4 dark_launch_evaluation_applied: true"}));
}

}  // namespace
}  // namespace privacycontext
