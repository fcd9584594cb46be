// The data-protection attributes builder: each row a starting configuration,
// a record and a source, with the configuration, log records and export queue
// they give.
#include "privacy/context/defaults/from_data_protection_attributes.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "core/schema/schema_names.h"
#include "pellar/common/data_protection_attributes.pb.h"
#include "privacy/context/attributes_setter/attributesetterutils.h"
#include "privacy/context/defaults/breakglass_queue.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/policy_breakglass.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"
#include "privacy/rollouts/rolloutsignalmapping/rolloutsignalmapping.h"
#include "production/crash_analysis/reporter.h"

namespace privacycontextdefaults {
namespace {

using pellar::DataProtectionAttributes;
using privacy::context::PrivacyContextDefaultConfig;
using text_testing::ExpectText;
using text_testing::FromText;

// The rows depend on this source ranking below kFlagSource: a flag record must apply over a role
// configuration, and a role record must be refused by a flag configuration.
constexpr auto kRoleSource = PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT;
constexpr auto kFlagSource = PrivacyContextDefaultConfig::FLAG_OVERRIDE;
// The one source that applies to a configuration already holding the same source; an equal role
// source is refused.
constexpr auto kDynamicSource = PrivacyContextDefaultConfig::DYNAMIC;

// Bits 12, 20 and 21 of the request bitfield: byte 1 mask 0x10, byte 2 masks
// 0x10 and 0x20.
constexpr const char* kLimitedManualAccessOn = R"(bitfield_set: "\000\000\040" bitfield_value: "\000\000\040" )";

// The entry each test finds in the export queue.
constexpr const char* kEarlierEntry = "2 earlier";

// What the builder writes to the log, by severity.
struct logRecords {
  // The order matters: takeRecords fills the three lists by position.
  std::vector<std::string> infos, warnings, errors;
};

// What a call leaves besides the configuration: whether it applied (and so
// logged its opening line), its warnings and errors, the export queue.
struct outcome {
  // True also for a record that passes the precedence check and then changes nothing, because the
  // opening line is logged before any field is looked at.
  bool applies;
  // Compared whole and in order, so an extra warning, error or queue entry fails the row just as a
  // missing one does.
  std::vector<std::string> warnings, errors, queue;
};
// For records without break-glass entries: nothing beyond the opening line is logged, and the
// export queue still holds the entry that fresh() put there.
const outcome kApplied = {true, {}, {}, {kEarlierEntry}};
// Differs from kApplied in the opening line alone. A refused record has to leave the queue and the
// log as they were.
const outcome kSkipped = {false, {}, {}, {kEarlierEntry}};

// The capture sinks are static and serve the whole suite, and the queues belong to the process.
// Tests therefore stay independent only because SetUp empties them and TearDown puts the queues
// back.
class FromDataProtectionAttributesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The one-time preparation comes before the capture calls, so that whatever it logs stays out
    // of the records the tests compare.
    InitPrivacyContextDefaults();
    rolloutsignalmapping::internal::DecodeBuiltinLaunchGroupMappings();
    infos = &logging::CaptureRecordsOf(logging::Severity::kInfo);
    warnings = &logging::CaptureRecordsOf(logging::Severity::kWarning);
    errors = &logging::CaptureRecordsOf(logging::Severity::kError);
    // The filter accepts every message, so the search for leaked text is not limited to the three
    // severities captured above. The object is not deleted, because the sink stays registered
    // after the suite and must remain alive.
    anyRecord = new logging::CapturedMessages([](const logging::Meta&, std::string_view) { return true; });
    logging::RegisterTextSink(*anyRecord);
  }
  void SetUp() override { fresh(); }
  void TearDown() override {
    // This value lives outside the fixture, so it is put back to 0 to keep one test's product ID
    // from reaching the next.
    dma52::SetProductIDForQuillet(0);
    resetQueues();
  }

  // Fresh queues, no records kept.
  static void fresh() {
    // The queues are reset first, so that anything those calls might log is discarded by the two
    // steps that follow.
    resetQueues();
    takeRecords();
    // takeRecords does not drain this sink, so it needs a call of its own.
    anyRecord->Take();
  }

  // Both queues emptied, then one earlier entry exported.
  static void resetQueues() {
    ClearTallyzQueue();
    {
      // The lock is confined to this block: it guards prevTallyzQueue, and the export below does
      // not need it.
      std::lock_guard<std::mutex> lock(prevTallyzQueueLock);
      prevTallyzQueue.clear();
    }
    // Exported after the clearing, or it would be lost. Policy 2, not evaluated, with the text
    // "earlier" is what queueTexts renders as "2 earlier", the value of kEarlierEntry. A test can
    // then tell an untouched queue from one that was emptied.
    ExportBreakglassJustifications(ptoken::LogicalPolicy::PRODUCT_POLICY_2, justificationsOf({"earlier"}), false);
  }

  // Takes the texts by value so that they can be moved into the reasons without affecting the
  // caller.
  static Justifications justificationsOf(std::vector<std::string> texts) {
    auto list = std::make_shared<std::vector<policybreakglassutil::BreakGlassReason>>();
    for (std::string& text : texts) list->push_back({.FormattedJustification = std::move(text), .IsValid = true});
    return list;
  }

  // Taking also empties the sinks, so a second call returns just what was logged in between. The
  // braces evaluate from left to right, in the order of the fields of logRecords.
  static logRecords takeRecords() { return {infos->Take(), warnings->Take(), errors->Take()}; }

  // Runs the builder on copies and checks that it left the record as it was.
  static PrivacyContextDefaultConfig apply(const std::string& before, const std::string& attrsText,
                                           PrivacyContextDefaultConfig::Source src) {
    auto config = FromText<PrivacyContextDefaultConfig>(before);
    const auto attrs = FromText<DataProtectionAttributes>(attrsText);
    // The builder gets this copy, and `attrs` stays behind as the reference for the comparison
    // after the call.
    DataProtectionAttributes given = attrs;
    // The text parser's warnings about deprecated fields are not the builder's.
    takeRecords();
    // The parser's warnings reach this sink as well, so it is emptied along with the others.
    anyRecord->Take();
    setDefaultsFromDataProtectionAttributes(given, src, config);
    // The builder takes its record by const reference but keeps spans into it and casts enum
    // numbers, so the promise that the record stays unchanged is checked on every call rather than
    // assumed.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(given, attrs))
        << "the record changed: " << given.ShortDebugString();
    return config;
  }

  // One line per entry: the policy's number, the word "evaluated" if it applies, then the reasons'
  // texts. Policy 1, evaluated, with the reason feedback/7 gives "1 evaluated feedback/7".
  static std::vector<std::string> queueTexts(const std::vector<PolicyAndJustification>& queue) {
    std::vector<std::string> out;
    for (const PolicyAndJustification& entry : queue) {
      std::string text = std::to_string(entry.Policy) + (entry.Evaluated ? " evaluated" : "");
      // The reasons sit behind a shared pointer, which must not be null here. Several reasons
      // follow one another on the same line, each after a space.
      for (const auto& reason : *entry.FormattedJustification) text += " " + reason.FormattedJustification;
      out.push_back(text);
    }
    return out;
  }

  // Null until SetUpTestSuite has run, so the static helpers that read the sinks cannot be used
  // before it.
  static inline logging::CapturedMessages* infos = nullptr;
  static inline logging::CapturedMessages* warnings = nullptr;
  static inline logging::CapturedMessages* errors = nullptr;
  static inline logging::CapturedMessages* anyRecord = nullptr;
};

// Rebuilt from the enum value's name, so a row needs to state no more than its source to check the
// full line.
std::string opening(PrivacyContextDefaultConfig::Source source) {
  return "Processing default configuration update for source: " + core::schema::EnumValueName(source);
}

TEST_F(FromDataProtectionAttributesTest, AppliesRecordsToConfigurations) {
  // Computed with the function the builder uses, so the row checks that the hash is stored in the
  // right field and does not pin a number.
  const std::string guriHash = std::to_string(attributesetterutils::Hash("abc"));
  // The rows fill these fields by position. `after` is a string and not a literal because one row
  // splices the computed hash into it.
  struct Row {
    const char* name;
    std::string before;
    const char* attrs;
    PrivacyContextDefaultConfig::Source src;
    std::string after;
    // Last in each row, since most rows can name kApplied or kSkipped and the others spell out
    // their warnings, errors and queue.
    outcome then;
  };
  // Rows do not build on one another: each states its full starting configuration. An empty
  // `after` together with kApplied means that the record passed the precedence check and logged
  // its opening line but wrote nothing, so even `source` is still absent. The rows called "even
  // false" pin the fields whose presence counts, against opt_out_all_ongoing_rollouts, where false
  // does nothing. Octal \020 in a bitfield is mask 0x10 and \040 is mask 0x20.
  const Row rows[] = {
      {"a lower source changes and logs nothing", "source: FLAG_OVERRIDE", "default_product_id: 5", kRoleSource,
       "source: FLAG_OVERRIDE", kSkipped},
      {"an equal source changes and logs nothing", "source: ENV_ROLE_DEFAULT", "default_product_id: 5", kRoleSource,
       "source: ENV_ROLE_DEFAULT", kSkipped},
      {"DYNAMIC on DYNAMIC applies", "source: DYNAMIC", "default_product_id: 5", kDynamicSource,
       "source: DYNAMIC origin_product_id: 5 origin_product_id_source: DYNAMIC", kApplied},
      {"conditional opt-outs alone are normalised and tagged, not a change", "",
       "conditional_opt_out_of_launch_group: [DMA52_WAVE3, OPT_IN_PURPOSE_CONSENT_WAVE1, DMA52_WAVE3]", kFlagSource,
       "conditional_opt_out_of_launch_group: [OPT_IN_PURPOSE_CONSENT_WAVE1, DMA52_WAVE3] "
       "conditional_opt_out_of_launch_group_source: FLAG_OVERRIDE",
       kApplied},
      {"so a lower source still applies after them",
       "conditional_opt_out_of_launch_group: [1, 3] conditional_opt_out_of_launch_group_source: FLAG_OVERRIDE",
       "default_product_id: 5", kRoleSource,
       "conditional_opt_out_of_launch_group: [1, 3] conditional_opt_out_of_launch_group_source: FLAG_OVERRIDE "
       "origin_product_id: 5 origin_product_id_source: ENV_ROLE_DEFAULT source: ENV_ROLE_DEFAULT",
       kApplied},
      {"default_product_id 0 counts", "", "default_product_id: 0", kFlagSource,
       "origin_product_id: 0 origin_product_id_source: FLAG_OVERRIDE source: FLAG_OVERRIDE", kApplied},
      {"an approved list replaces a plain list of the same record, usages normalised", "",
       "processing_purpose: [USER_SUPPORT] approved_attributes { processing_purpose: TRUST_SAFETY } "
       "approved_attributes { processing_purpose: TRUST_SAFETY approval { document { harnis { id: 1 } } } } "
       "ads_processing_purpose: [4, 1, 4]",
       kFlagSource,
       "approved_processing_purposes { processing_purpose: TRUST_SAFETY approval { document { harnis { id: 1 } } } } "
       "processing_purpose_source: FLAG_OVERRIDE "
       "ads_processing_purpose: [1, 4] ads_processing_purpose_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"cross use false is copied", "", "dma52_cross_use_offered_together: false", kFlagSource,
       "dma52_cross_use_offered_together: false dma52_cross_use_offered_together_source: FLAG_OVERRIDE "
       "source: FLAG_OVERRIDE",
       kApplied},
      {"an approval id of 0 turns on post-access filtering", "", "dma52_post_access_filtering_approval_id: 0",
       kFlagSource, "post_access_filtering: true post_access_filtering_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"the source pipeline is stored as its hash", "", "source_pipeline_guri: \"abc\"", kFlagSource,
       "source_pipeline_guri_hash: " + guriHash +
           " source_pipeline_guri_hash_source: FLAG_OVERRIDE "
           "source: FLAG_OVERRIDE",
       kApplied},
      {"opt-out replaces the earlier opt-out mode only",
       "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT, DMA52_DISCOVERY_OPT_IN] "
       "request_policy_rollout_enforcement_mode_source: ENV_ROLE_DEFAULT source: ENV_ROLE_DEFAULT",
       "request_policy_enforcement_optout: [DMA52]", kFlagSource,
       "request_policy_rollout_enforcement_mode: [DMA52_DISCOVERY_OPT_IN, DMA52_OPT_OUT] "
       "request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"opt-out from filtering replaces the earlier filtering opt-out only",
       "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT_FILTERING, OPT_IN_PURPOSE_CONSENT_OPT_OUT_FILTERING]",
       "request_policy_enforcement_optout_from_filtering: [CSD_DATA_SHARING]", kFlagSource,
       "request_policy_rollout_enforcement_mode: [OPT_IN_PURPOSE_CONSENT_OPT_OUT_FILTERING, "
       "CSD_WAVE1_OPT_OUT_FILTERING] request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE "
       "source: FLAG_OVERRIDE",
       kApplied},
      {"an opt-out of only UNSPECIFIED still removes and tags",
       "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT]", "request_policy_enforcement_optout: [UNSPECIFIED]",
       kFlagSource, "request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE source: FLAG_OVERRIDE", kApplied},
      {"discovery modes of the policies that have one", "",
       "request_policy_enforcement_discovery_opt_in: [DMA52, POSI_ENFORCEMENT, CSD_DATA_SHARING]", kFlagSource,
       "request_policy_rollout_enforcement_mode: [DMA52_DISCOVERY_OPT_IN, POSI_ENFORCEMENT_WAVE1_DISCOVERY_OPT_IN] "
       "request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"global ramp-up goes to its own list", "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT]",
       "request_policy_global_rampup: [DMA52, OPT_IN_PURPOSE_CONSENT]", kFlagSource,
       "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT] request_policy_global_rampup: [1] "
       "request_policy_global_rampup_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"is_ads_associated false is a set false bit", "", "is_ads_associated: false", kFlagSource,
       R"(bitfield_set: "\000\020" bitfield_value: "\000\000" )"
       "bitfield_set_source: FLAG_OVERRIDE bitfield_value_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"an enforced policy without an explicit mode changes nothing", "",
       "request_policy_enforcement: [OPT_IN_PURPOSE_CONSENT]", kFlagSource, "", kApplied},
      {"enforced DMA52 twice gives one mode and one policy", "", "request_policy_enforcement: [DMA52, DMA52]",
       kFlagSource,
       "request_policy_rollout_enforcement_mode: [2] request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE "
       "request_policy_enforcement: [DMA52] request_policy_enforcement_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"upcoming DMA52 with wave 3 early: repeats removed", "",
       "enforce_upcoming_policies_nonprod: [DMA52, POSI_ENFORCEMENT] enforce_wave3_dma52_prod_early: false",
       kFlagSource,
       "request_policy_rollout_enforcement_mode: [2, 6, 27] "
       "request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"wave 3 early alone, even false", "", "enforce_wave3_dma52_prod_early: false", kFlagSource,
       "request_policy_rollout_enforcement_mode: [6, 2] "
       "request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"all upcoming policies, even false", "", "enforce_all_upcoming_policies_nonprod: false", kFlagSource,
       "request_policy_rollout_enforcement_mode: [2, 6, 27, 21] "
       "request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"wave 3 in production, even false", "request_policy_rollout_enforcement_mode: [8, 3, 8]",
       "enforce_wave3_dma52_prod: false", kFlagSource,
       "request_policy_rollout_enforcement_mode: [8, 3] "
       "request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"a rollout signal without modes is logged and skipped",
       "",
       "rollout_signals { launch_group: DMA52_WAVE3 mode: OPT_OUT } "
       "rollout_signals { launch_group: DMA52_WAVE3 mode: TESTING_EARLY_OPT_IN }",
       kFlagSource,
       "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT] "
       "request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       {true,
        {},
        {"Unsupported rollout signal: launch_group: DMA52_WAVE3 mode: TESTING_EARLY_OPT_IN. Failed to get modes: "
         "rollout signal is not enabled for the requested API"},
        {kEarlierEntry}}},
      {"opting out of all ongoing rollouts", "", "opt_out_all_ongoing_rollouts: true", kFlagSource,
       "request_policy_rollout_enforcement_mode: [OPT_OUT_ALL_ONGOING_ROLLOUTS] "
       "request_policy_rollout_enforcement_mode_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"not opting out changes nothing", "", "opt_out_all_ongoing_rollouts: false", kFlagSource, "", kApplied},
      {"an unspecified processing type changes nothing", "", "dma52_processing_type: PROCESSING_TYPE_UNSPECIFIED",
       kFlagSource, "", kApplied},
      {"a processing type is copied", "", "dma52_processing_type: PROCESSING_TYPE_COPY", kFlagSource,
       "dma52_processing_type: PROCESSING_TYPE_COPY dma52_processing_type_source: FLAG_OVERRIDE "
       "source: FLAG_OVERRIDE",
       kApplied},
      {"a break-glass entry with invalid reasons is skipped, the queue emptied",
       "policies_breakglass { policy: DMA52 } policies_breakglass_source: ENV_ROLE_DEFAULT",
       "policies_breakglass { policy: DMA52 reasons { tessock_matter_id: 0 } }",
       kFlagSource,
       "policies_breakglass_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       {true, {"Invalid breakglass reason: [tessock_matter_id], error: value 0 < lower limit 1"}, {}, {}}},
      {"a semantic purpose other than deferred enforcement drops the deferred purposes",
       "deferred_semantic_purposes: [SEMANTIC_PURPOSE_SERVICE_DELIVERY] deferred_semantic_purposes_source: "
       "ENV_ROLE_DEFAULT",
       "semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY deferred_semantic_purposes: [1, 2]", kFlagSource,
       "semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY semantic_purpose_source: FLAG_OVERRIDE "
       "source: FLAG_OVERRIDE",
       kApplied},
      {"deferred enforcement copies the deferred purposes", "",
       "semantic_purpose: SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT "
       "deferred_semantic_purposes: [1, 2]",
       kFlagSource,
       "semantic_purpose: SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT "
       "semantic_purpose_source: FLAG_OVERRIDE deferred_semantic_purposes: [1, 2] "
       "deferred_semantic_purposes_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"dark-launch defaults replace the earlier list",
       "dark_launch_defaults { evaluation_id: 1 } dark_launch_defaults_source: ENV_ROLE_DEFAULT",
       "dark_launch_defaults { evaluation_id: 2 } dark_launch_defaults { evaluation_id: 3 }", kFlagSource,
       "dark_launch_defaults { evaluation_id: 2 } dark_launch_defaults { evaluation_id: 3 } "
       "dark_launch_defaults_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"is_limited_manual_access false unsets bit 21", kLimitedManualAccessOn, "is_limited_manual_access: false",
       kFlagSource,
       R"(bitfield_set: "\000\000\000" bitfield_value: "\000\000\000" )"
       "bitfield_set_source: FLAG_OVERRIDE bitfield_value_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"is_vcp_infra true sets bit 20", "", "is_vcp_infra: true", kFlagSource,
       R"(bitfield_set: "\000\000\020" bitfield_value: "\000\000\020" )"
       "bitfield_set_source: FLAG_OVERRIDE bitfield_value_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
      {"sensitive-data cross use false is copied", "", "csd_cross_use_offered_together: false", kFlagSource,
       "consent_for_sensitive_data_cross_use_offered_together: false "
       "consent_for_sensitive_data_cross_use_offered_together_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       kApplied},
  };
  for (const Row& row : rows) {
    // Puts the row's name into the message of a failing check, which otherwise could not be told
    // from the same check in another row.
    SCOPED_TRACE(row.name);
    // Needed for each row and not just once: the break-glass row empties the export queue, and the
    // rows after it expect the earlier entry again.
    fresh();
    // apply drops what was logged before the builder ran, so the records taken next are the
    // builder's and those of nothing before it.
    ExpectText(apply(row.before, row.attrs, row.src), row.after);
    const logRecords got = takeRecords();
    // Exactly one info record when the source applies and none when it does not, which also
    // catches a builder that logs before it checks precedence.
    EXPECT_EQ(got.infos, row.then.applies ? std::vector<std::string>{opening(row.src)} : std::vector<std::string>{});
    EXPECT_EQ(got.warnings, row.then.warnings);
    EXPECT_EQ(got.errors, row.then.errors);
    // Read after the call, so a row without break-glass entries proves that the queue was left
    // alone.
    EXPECT_EQ(queueTexts(GetJustifications()), row.then.queue);
  }
}

// Five entries cover the separate ways through the loop. The first has no policy and is dropped
// silently, although its reason is empty as well. The two for DMA52 are valid, as is the one for
// PRODUCT_POLICY_2. The last has a valid first reason and an invalid second one, so it is dropped
// whole with a warning.
TEST_F(FromDataProtectionAttributesTest, BreakglassEntriesAreValidatedExportedAndDeduplicated) {
  const auto config =
      apply("",
            "policies_breakglass { policy: UNSPECIFIED reasons {} } "
            "policies_breakglass { policy: DMA52 evaluated: false reasons { feedback_id: 42 } } "
            "policies_breakglass { policy: DMA52 evaluated: true reasons { feedback_id: 7 } } "
            "policies_breakglass { policy: PRODUCT_POLICY_2 reasons { manual_reason: \"secret text\" } } "
            "policies_breakglass { policy: K12_MONETIZATION_PROHIBITION "
            "  reasons { manual_reason: \"secret text\" } reasons { tessock_matter_id: 0 } }",
            kFlagSource);
  // Of the two DMA52 entries the second is left, with evaluated true and feedback 7, and neither
  // rejected entry appears.
  ExpectText(config,
             "policies_breakglass { policy: DMA52 evaluated: true reasons { feedback_id: 7 } } "
             "policies_breakglass { policy: PRODUCT_POLICY_2 reasons { manual_reason: \"secret text\" } } "
             "policies_breakglass_source: FLAG_OVERRIDE source: FLAG_OVERRIDE");

  // The queue shows the entries as exported, before the dedup, so both for DMA52 are there in
  // record order. The entry from fresh() is gone, because the queue started over. A manual reason
  // is exported as the name of its kind and not as its text.
  EXPECT_EQ(queueTexts(GetJustifications()),
            (std::vector<std::string>{"1 feedback/42", "1 evaluated feedback/7", "2 manual_reason"}));
  {
    // The block ends the lock before the try_lock further down, which the same thread must not
    // call while it still owns the mutex.
    std::lock_guard<std::mutex> lock(prevTallyzQueueLock);
    EXPECT_EQ(queueTexts(prevTallyzQueue), std::vector<std::string>{kEarlierEntry});
  }

  const logRecords records = takeRecords();
  // An assertion and not an expectation, because the next line reads element 0 and must not run on
  // an empty list.
  ASSERT_EQ(records.warnings.size(), 1u);
  const std::string& warning = records.warnings[0];
  // Both reasons of the entry are named, in order, though just the second one failed: its ID is 0
  // and the lower limit is 1. The free text of the first is absent.
  EXPECT_EQ(warning, "Invalid breakglass reason: [manual_reason tessock_matter_id], error: value 0 < lower limit 1");
  EXPECT_TRUE(records.errors.empty());
  EXPECT_EQ(records.infos, std::vector<std::string>{opening(kFlagSource)}) << "the policy-0 entry logs nothing";
  // Goes through the records of every severity, since a leak could come from a line that the
  // comparisons above do not look at.
  for (const std::string& record : anyRecord->Take()) {
    EXPECT_EQ(record.find("secret text"), std::string::npos) << record;
  }
  // Taking the lock succeeds only if the builder has let go of it, which shows that it is held to
  // the end of the call and no longer.
  EXPECT_TRUE(prevTallyzQueueLock.try_lock()) << "released on return";
  // Has to be given back here: TearDown calls resetQueues, which locks the same mutex and would
  // wait forever.
  prevTallyzQueueLock.unlock();
}

// Covers the branch of reasonKinds in which no reason is set and the field lookup finds nothing.
TEST_F(FromDataProtectionAttributesTest, EmptyReasonRendersAsEmptyRecord) {
  // The second reason is valid, so the warning must come from the first. The configuration
  // returned is not needed, as the check is on the log.
  apply("", "policies_breakglass { policy: DMA52 reasons {} reasons { feedback_id: 1 } }", kFlagSource);
  const logRecords records = takeRecords();
  ASSERT_EQ(records.warnings.size(), 1u);
  // The names list shows "{}" for the empty reason and still goes on to the valid one. The message
  // ends in "for " with a trailing space because the empty record it prints there has no text.
  EXPECT_EQ(records.warnings[0],
            "Invalid breakglass reason: [{} feedback_id], error: DataAccessReason has 0 reasons (expected 1) for ");
}

}  // namespace
}  // namespace privacycontextdefaults
