// The defaults' start-up build: its sources and their failures, the derived
// rules, the check of the result, the parsers of the source texts and the
// hook's end of the process.
#include "privacy/context/defaults/default_config_init.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "base/log/verbosity.h"
#include "core/encoding.h"
#include "core/scoped_env.h"
#include "pellar/common/data_protection_attributes.pb.h"
#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/defaults/from_annotations.h"
#include "privacy/context/defaults/host_kind.h"
#include "privacy/context/defaults/init_counters.h"
#include "privacy/context/defaults/source_parsers.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/proto/privacy_context_portability.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "privacy/rollouts/rolloutsignalmapping/rolloutsignalmapping.h"
#include "production/crash_analysis/reporter.h"
#include "tech/label/proto/label.pb.h"

namespace privacycontextdefaults {
namespace {

using pellar::DataProtectionAttributes;
using privacy::context::PrivacyContextDefaultConfig;
using privacy::data_governance::attributes::ProcessingDefaultsAnnotationsOverlay;
using text_testing::ExpectText;
using text_testing::FromText;

// The tests compare captured records whole, so these constants must match the logged text exactly,
// punctuation included. This one comes first in each row of BuildsFromItsSources; a disabled build
// does not log it.
constexpr const char* kStartRecord = "PrivacyContext default attribute configuration initialization.";
// The message's own newline ends its line (the captured text stops before it).
constexpr const char* kNoProductRecord =
    "PrivacyContext default attribute configuration validation failed: PrivacyContextDefaultConfig has no "
    "origin_product_id.";
// An ERROR record that does not stop the build: the value behind the extra b is still decoded and
// its product identifier still reaches the configuration.
constexpr const char* kBPrefixRecord =
    "--ddt_default_configuration flag incorrectly generated with a 'b' prefix. Python/Skarrow b64encode returns "
    "*bytes*. Use decode('ascii') to convert to a string.";
// Likewise logged as an ERROR while the value is accepted, so a raw binary record gives the same
// configuration as its base64 form.
constexpr const char* kRawBinaryRecord =
    "binary proto detected in --ddt_default_configuration; this is deprecated. Use the base64-encoded format.";

std::string base64(const std::string& bytes) { return core::Base64Encode(bytes); }

std::string binaryOf(const DataProtectionAttributes& attrs) { return attrs.SerializeAsString(); }

// A label list in the variable's form: standard base64 of the binary record.
std::string techLabels(const std::vector<std::string>& labelTexts) {
  // The labels keep the order of labelTexts. The row about the first usable annotations label
  // depends on that order.
  tech::label::Labels labels;
  for (const std::string& text : labelTexts) *labels.add_label() = FromText<tech::label::Label>(text);
  return base64(labels.SerializeAsString());
}

// The annotations label holding the overlay written as `overlayText`.
std::string annotationsLabel(const std::string& overlayText) {
  // The overlay ends up encoded twice: here as base64 inside the label's text value, and again in
  // techLabels, which encodes the whole label list. The build has to undo both layers, and the two
  // rows holding "%%%" break one layer each.
  const std::string overlay = FromText<ProcessingDefaultsAnnotationsOverlay>(overlayText).SerializeAsString();
  // Base64 text contains no quotes or backslashes, so it can stand inside the quoted text-format
  // string without escaping.
  return "key: \"" + std::string(kAnnotationsLabelKey) + "\" str_value: \"" + base64(overlay) + "\"";
}

// Holds what the tests share: the captured INFO and ERROR records and a build with a controlled
// environment and host name. Flags, verbosity and captures belong to the whole process, so SetUp
// and TearDown must bring them back to a known state around each test.
class DefaultConfigInitTest : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. The captures are set up here rather than in
  // SetUp, so one pair serves the suite and is merely emptied between tests.
  static void SetUpTestSuite() {
    InitPrivacyContextDefaults();
    rolloutsignalmapping::internal::DecodeBuiltinLaunchGroupMappings();
    infos = &logging::CaptureRecordsOf(logging::Severity::kInfo);
    errors = &logging::CaptureRecordsOf(logging::Severity::kError);
  }
  void SetUp() override {
    // The setters return an error that tests false when there is none, hence ASSERT_FALSE for
    // success. The two Take calls then throw away records left from suite set-up or an earlier
    // test.
    ASSERT_FALSE(logging::SetVerbosity("1"));
    infos->Take();
    errors->Take();
  }
  // Runs even when a test stopped early at a failed ASSERT. Without it a flag value such as
  // "garbage" would make the next test's build fail, and a die-on-validation setting would end the
  // process at the next build without a product.
  void TearDown() override {
    ASSERT_FALSE(logging::SetVerbosity("0"));
    ASSERT_FALSE(flag::Set("ddt_default_configuration", ""));
    ASSERT_FALSE(flag::Set("ddt_enable_default_configuration", "true"));
    ASSERT_FALSE(flag::Set("ddt_defaults_die_on_validation_errors", "false"));
    dma52::SetProductIDForQuillet(0);
  }

  // Builds on an empty configuration, with only `env` of the four variables
  // set and a production host that is not a corporate workstation.
  static status::Status build(const std::vector<std::pair<const char*, std::string>>& env,
                              PrivacyContextDefaultConfig& cfg) {
    // The guards live until the function returns, so the environment stays in place for the whole
    // of buildDefaultConfig. They are held by pointer, so the vector can grow without moving a
    // guard.
    std::vector<std::unique_ptr<core::ScopedEnv>> scoped;
    // A null value unsets the variable. This clearing comes before the row's own values are
    // applied; otherwise a variable inherited from the shell that runs the tests could reach the
    // build.
    for (const char* name :
         {"DATA_PROTECTION_ATTRIBUTES", "PELLAR_TECH_LABELS", "PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS"}) {
      scoped.push_back(std::make_unique<core::ScopedEnv>(name, nullptr));
    }
    for (const auto& [name, value] : env) scoped.push_back(std::make_unique<core::ScopedEnv>(name, value.c_str()));
    // Pins the host name, so the outcome does not depend on the machine running the test. The
    // replacement ends with this scope.
    auto host = hostnameSource().ScopedReplace([] { return core::Result<std::string>("host1.prod.velmor.com"); });
    return buildDefaultConfig(cfg);
  }

  // Static because SetUpTestSuite, which fills them, is static and runs before any fixture object
  // exists. They are null until then.
  static inline logging::CapturedMessages* infos = nullptr;
  static inline logging::CapturedMessages* errors = nullptr;
};

// Runs the whole build once per row and checks three results together: the configuration, the INFO
// records and the ERROR records. A wrong source, a missing message and an extra message therefore
// each show up as a failure.
TEST_F(DefaultConfigInitTest, BuildsFromItsSources) {
  DataProtectionAttributes product;
  product.set_default_product_id(67108864);
  // A value carries its own source next to it, and the configuration also has a source of its own.
  // When one source supplies the product, both name that source.
  const std::string productByRole =
      "origin_product_id: 67108864 origin_product_id_source: ENV_ROLE_DEFAULT source: ENV_ROLE_DEFAULT";
  const std::string roleOpening = "Processing default configuration update for source: ENV_ROLE_DEFAULT";
  const std::string jobOpening = "Processing default configuration update for source: ENV_JOB_DEFAULT";
  // Uses an identifier different from the role's 67108864, so the expected text shows which record
  // the product came from. The record's associated product becomes the configuration's origin
  // product.
  privacy::context::PrivacyContextPortability portability;
  portability.set_origin_associated_product_id(67108865);

  // The expected lists are exact and ordered. These members share the names of the fixture's
  // captures, so the loop reads row.infos for the expectation and infos for the capture.
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string flag;
    std::string after;
    std::vector<std::string> infos, errors;
  };
  // Attributes or labels that do not parse are logged as an ERROR and passed over; the build still
  // returns OK. With role 67108864 and flag 67108865, both openings are logged in that order and
  // the flag's product remains. Cross use YES followed by NO ends as false. A product association
  // without a product still writes an explicit 0, so the check reports an invalid identifier
  // rather than a missing one. The annotation rows expect no opening record of their own.
  const Row rows[] = {
      {"nothing set", {}, "", "", {kStartRecord, kNoProductRecord}, {}},
      {"attributes in the text form", {{"DATA_PROTECTION_ATTRIBUTES", "default_product_id: 67108864"}}, "",
       productByRole, {kStartRecord, roleOpening}, {}},
      {"attributes in base64 with a leading b", {{"DATA_PROTECTION_ATTRIBUTES", "b" + base64(binaryOf(product))}}, "",
       productByRole, {kStartRecord, roleOpening}, {kBPrefixRecord}},
      {"attributes in plain base64", {{"DATA_PROTECTION_ATTRIBUTES", base64(binaryOf(product))}}, "", productByRole,
       {kStartRecord, roleOpening}, {}},
      {"attributes in the raw binary form", {{"DATA_PROTECTION_ATTRIBUTES", binaryOf(product)}}, "", productByRole,
       {kStartRecord, roleOpening}, {kRawBinaryRecord}},
      {"attributes that do not parse", {{"DATA_PROTECTION_ATTRIBUTES", "@@@"}}, "", "",
       {kStartRecord, kNoProductRecord},
       {"Invalid value from environment variable: DATA_PROTECTION_ATTRIBUTES. Value: @@@, Error: failed to parse "
        "DataProtectionAttributes"}},
      {"the flag wins over the role", {{"DATA_PROTECTION_ATTRIBUTES", "default_product_id: 67108864"}},
       "default_product_id: 67108865",
       "origin_product_id: 67108865 origin_product_id_source: FLAG_OVERRIDE source: FLAG_OVERRIDE",
       {kStartRecord, roleOpening, "Processing default configuration update for source: FLAG_OVERRIDE"}, {}},
      {"the portability record", {{"PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS", base64(portability.SerializeAsString())}},
       "",
       "origin_product_id: 67108865 origin_product_id_source: ENV_PRIVACY_CONTEXT_PORTABILITY "
       "source: ENV_PRIVACY_CONTEXT_PORTABILITY",
       {kStartRecord, "Processing default configuration update for source: ENV_PRIVACY_CONTEXT_PORTABILITY"}, {}},
      {"annotations: the last purpose saying YES or NO decides cross use",
       {{"PELLAR_TECH_LABELS",
         techLabels({annotationsLabel("process { processing_purpose { cross_use_offered_together: YES } "
                                      "processing_purpose { cross_use_offered_together: NO } }")})}},
       "", "dma52_cross_use_offered_together: false dma52_cross_use_offered_together_source: ENV_JOB_DEFAULT "
       "source: ENV_JOB_DEFAULT",
       {kStartRecord, kNoProductRecord}, {}},
      {"annotations: deferred enforcement without deferred purposes",
       {{"PELLAR_TECH_LABELS",
         techLabels({annotationsLabel("process { semantic_purpose: "
                                      "SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT }")})}},
       "",
       "semantic_purpose: SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT "
       "semantic_purpose_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT",
       {kStartRecord, kNoProductRecord}, {}},
      {"annotations: a product association without a product",
       {{"PELLAR_TECH_LABELS", techLabels({annotationsLabel("process { product_association {} }")})}}, "",
       "origin_product_id: 0 origin_product_id_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT",
       {kStartRecord,
        "PrivacyContext default attribute configuration validation failed: PrivacyContextDefaultConfig has invalid "
        "origin_product_id: 0"},
       {}},
      {"labels that are not base64", {{"PELLAR_TECH_LABELS", "%%%"}}, "", "", {kStartRecord, kNoProductRecord},
       {"Invalid value from environment variable: PELLAR_TECH_LABELS. Value: %%%. Error: illegal base64 data at "
        "input byte 0"}},
      {"labels whose annotation text is not base64",
       {{"PELLAR_TECH_LABELS",
         techLabels({"key: \"" + std::string(kAnnotationsLabelKey) + "\" str_value: \"%%%\""})}},
       "", "", {kStartRecord, kNoProductRecord},
       {"Invalid value from environment variable: PELLAR_TECH_LABELS. Value: " +
        techLabels({"key: \"" + std::string(kAnnotationsLabelKey) + "\" str_value: \"%%%\""}) +
        ". Error: illegal base64 data at input byte 0"}},
      {"labels without the annotations key, with a number, with an empty text",
       {{"PELLAR_TECH_LABELS",
         techLabels({"key: \"other\" str_value: \"" + base64("x") + "\"",
                     "key: \"" + std::string(kAnnotationsLabelKey) + "\" num_value: 5",
                     "key: \"" + std::string(kAnnotationsLabelKey) + "\" str_value: \"\""})}},
       "", "", {kStartRecord, kNoProductRecord}, {}},
      {"the first usable annotations label counts",
       {{"PELLAR_TECH_LABELS",
         techLabels({"key: \"" + std::string(kAnnotationsLabelKey) + "\" str_value: \"\"",
                     annotationsLabel("process { product_association { default_product_id: 67108864 } }"),
                     annotationsLabel("process { product_association { default_product_id: 67108865 } }")})}},
       "", "origin_product_id: 67108864 origin_product_id_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT",
       {kStartRecord}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for each row, also when the row has no flag text, because the flag is process-wide and
    // the previous row's value would otherwise carry over.
    ASSERT_FALSE(flag::Set("ddt_default_configuration", row.flag));
    // Drops whatever was logged since the last comparison, so the lists compared below hold this
    // row's records alone.
    infos->Take();
    errors->Take();
    PrivacyContextDefaultConfig cfg;
    // OK is expected even for rows whose source is broken or whose result fails the check: neither
    // is an error of the build under the default flags.
    EXPECT_TRUE(build(row.env, cfg).ok());
    ExpectText(cfg, row.after);
    EXPECT_EQ(infos->Take(), row.infos);
    EXPECT_EQ(errors->Take(), row.errors);
  }
}

// Each source is given a value that would show if it were read: the bad attributes would log an
// ERROR, the bad portability record would end the process, and the bad flag would return
// INVALID_ARGUMENT. An OK status with no ERROR record thus shows that the enabling flag is tested
// before any of them.
TEST_F(DefaultConfigInitTest, DisabledReadsNothing) {
  ASSERT_FALSE(flag::Set("ddt_enable_default_configuration", "false"));
  ASSERT_FALSE(flag::Set("ddt_default_configuration", "garbage"));
  PrivacyContextDefaultConfig cfg;
  EXPECT_TRUE(build({{"DATA_PROTECTION_ATTRIBUTES", "@@@"}, {"PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS", "!!!"}},
                    cfg)
                  .ok());
  ExpectText(cfg, "");
  // Exactly one record: the usual start record is absent, and so is the validation message,
  // although the configuration has no product.
  EXPECT_EQ(infos->Take(), std::vector<std::string>{"PrivacyContext default attribute configuration disabled."});
  EXPECT_TRUE(errors->Take().empty());
}

// A bad flag fails the build, whereas the same kind of mistake in the attributes variable is only
// logged.
TEST_F(DefaultConfigInitTest, FlagFailuresAreInvalidArgument) {
  // The first value fails to parse. The second parses, but its reasons entry names no reason, so
  // the count is 0 where 1 is expected. The expected message ends in "for " with its trailing
  // space, since the comparison is exact.
  const std::pair<const char*, const char*> rows[] = {
      {"garbage", "Invalid value from flag: garbage Error: failed to parse DataProtectionAttributes"},
      {"policies_breakglass { policy: DMA52 reasons {} }",
       "Invalid value from flag: policies_breakglass { policy: DMA52 reasons {} } Error: Invalid breakglass reasons "
       "(https://prendix.example/docs/privacy/breakglass-reasons), error: DataAccessReason has 0 reasons (expected 1) "
       "for "},
  };
  for (const auto& [value, message] : rows) {
    SCOPED_TRACE(value);
    ASSERT_FALSE(flag::Set("ddt_default_configuration", value));
    PrivacyContextDefaultConfig cfg;
    // No variable is set, so the flag is the sole source that can cause the failure.
    const status::Status st = build({}, cfg);
    EXPECT_EQ(st.code(), status::kInvalidArgument);
    EXPECT_EQ(st.msg(), message);
  }
}

// Follows the pointer to the published configuration through a successful build, a failed build
// and finally the hook itself, which turns the failure into the end of the process. The steps
// depend on their order: the flag set for the second step also drives the third.
TEST_F(DefaultConfigInitTest, HookPublishesOrEndsTheProcess) {
  defaultCfg.start();
  // Kept only to compare addresses: a successful update must leave the holder pointing at another
  // object, even if the new content is empty too.
  const PrivacyContextDefaultConfig* before = defaultCfg.config();
  {
    // The hook functions take no environment or host argument, so the test pins these itself
    // instead of going through build. The inner scope restores them before the failing half.
    auto host = hostnameSource().ScopedReplace([] { return core::Result<std::string>("host1.prod.velmor.com"); });
    core::ScopedEnv role("DATA_PROTECTION_ATTRIBUTES", nullptr);
    // A returned error tests false when it is nil. The build finds no product here and its check
    // fails, yet that does not stop the publication.
    EXPECT_FALSE(privacyContextDefaultConfigInitWithError());
  }
  EXPECT_NE(defaultCfg.config(), before) << "a new configuration is published";
  EXPECT_FALSE(defaultCfg.config()->has_source());

  ASSERT_FALSE(flag::Set("ddt_default_configuration", "garbage"));
  const PrivacyContextDefaultConfig* published = defaultCfg.config();
  const core::Error err = privacyContextDefaultConfigInitWithError();
  ASSERT_TRUE(err);
  // The error's text is the status message with the status code's name in front, which the direct
  // build test does not see because it reads the bare message.
  EXPECT_EQ(err.Message(),
            "generic::invalid_argument: Invalid value from flag: garbage Error: failed to parse DataProtectionAttributes");
  // The build works on a private copy, so a failure drops that copy and readers keep the
  // configuration they had.
  EXPECT_EQ(defaultCfg.config(), published) << "nothing is published";

  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of continuing from a bare fork, which is unreliable when other threads hold locks. The child
  // therefore repeats the steps above, including setting the flag.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 1 is asked for explicitly, which tells the hook's orderly exit from an abort by a FATAL
  // record. The ".*" leaves room for the status code's name before the message.
  EXPECT_EXIT(PrivacyContextDefaultConfigInit(), testing::ExitedWithCode(1),
              "Could not initialize PrivacyContext defaults: .*Invalid value from flag: garbage Error: failed to "
              "parse DataProtectionAttributes");
}

TEST_F(DefaultConfigInitTest, FatalEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Text that is not base64 ends the process without the die-on-validation flag, which is set only
  // further down. Two messages are expected, and "(.|\n)*" lets the pattern cross the line breaks
  // between them.
  EXPECT_DEATH(
      {
        PrivacyContextDefaultConfig cfg;
        build({{"PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS", "!!!"}}, cfg);
      },
      "Can not decode environment variable: PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS. Value: !!!. Error: "
      "(.|\n)*Invalid value from environment variable: PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS. Value: !!!. "
      "Error: ");
  // This value passes the base64 step and fails in the next one. A lone 0xff byte has its
  // continuation bit set, so the protobuf reader expects another byte of the field tag and finds
  // the end of the input.
  EXPECT_DEATH(
      {
        PrivacyContextDefaultConfig cfg;
        build({{"PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS", base64("\xff")}}, cfg);
      },
      "Can not unmarshal environment variable: PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS. Value: .*. Error: proto: "
      "cannot parse invalid wire-format data");
  // With this flag the missing product is fatal. The same empty build under the default setting
  // merely logs an INFO record and returns OK, as the first row of BuildsFromItsSources shows.
  ASSERT_FALSE(flag::Set("ddt_defaults_die_on_validation_errors", "true"));
  EXPECT_DEATH(
      {
        PrivacyContextDefaultConfig cfg;
        build({}, cfg);
      },
      "PrivacyContextDefaultConfig has no origin_product_id.");
}

// Whole lines of the records of one severity, header included.
class WholeLines final : public logging::TextSink {
 public:
  explicit WholeLines(logging::Severity severity) : severity_(severity) {}
  // Records may arrive from several threads, so the list is guarded by the mutex. The line is a
  // view of text this sink does not own, so it is copied into a string.
  logging::EmitResult Emit(const logging::Meta& meta, std::string_view line) override {
    std::lock_guard lock(mu_);
    if (meta.severity == severity_) lines_.emplace_back(line);
    // Reports the full length as written and no error, also for a record of another severity that
    // was not stored.
    return {.count = line.size(), .error = {}};
  }
  // Accepts all severities; the filter is in Emit.
  bool Enabled(const logging::Meta&) override { return true; }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Hands over the stored lines and leaves an empty list in one step under the lock, so a record
    // is returned by one call of Take at most.
    return std::exchange(lines_, {});
  }

 private:
  logging::Severity severity_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// With nothing set, one INFO record whose text ends with the no-identifier
// message and its newline (one line); the ERROR records of the attribute
// parser and the FATAL record of a failed validation name the file and line
// of their caller, never "???".
TEST_F(DefaultConfigInitTest, RecordsEndWithTheMessagesNewlineAndNameTheirCaller) {
  // A static initialised by a lambda registers the sink once, even if the test is repeated in the
  // same process. The sink is never deleted because it stays registered and may be called until
  // the process ends.
  static WholeLines* info_lines = [] {
    auto* sink = new WholeLines(logging::Severity::kInfo);
    logging::RegisterTextSink(*sink);
    return sink;
  }();
  static WholeLines* error_lines = [] {
    auto* sink = new WholeLines(logging::Severity::kError);
    logging::RegisterTextSink(*sink);
    return sink;
  }();
  // Only lines from the build below may count; a repeated run would otherwise still hold lines
  // from other tests.
  info_lines->Take();
  {
    PrivacyContextDefaultConfig cfg;
    EXPECT_TRUE(build({}, cfg).ok());
  }
  const std::vector<std::string> lines = info_lines->Take();
  // Starts with the bracket that closes the record header, so the match proves that the message
  // begins right after the header and that nothing follows its newline.
  const std::string want = "] PrivacyContext default attribute configuration validation failed: "
                           "PrivacyContextDefaultConfig has no origin_product_id.\n";
  const auto validation =
      std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(want); });
  ASSERT_NE(validation, lines.end()) << testing::PrintToString(lines);
  // The message brings its own newline, so a second one added by the logger would appear here as a
  // count of 2.
  EXPECT_EQ(std::count(validation->begin(), validation->end(), '\n'), 1) << *validation;

  DataProtectionAttributes product;
  product.set_default_product_id(67108864);
  error_lines->Take();
  // These are the two accepted forms that log an ERROR, one record each, which gives the 2 lines
  // required below. Plain base64 and text log none.
  for (const std::string& value : {"b" + base64(binaryOf(product)), binaryOf(product)}) {
    PrivacyContextDefaultConfig cfg;
    EXPECT_TRUE(build({{"DATA_PROTECTION_ATTRIBUTES", value}}, cfg).ok());
  }
  const std::vector<std::string> errs = error_lines->Take();
  ASSERT_EQ(errs.size(), 2u) << testing::PrintToString(errs);
  // The space before the file name and the colon after it tie the match to the header's location
  // field rather than to a mention in the message.
  for (const std::string& line : errs) EXPECT_NE(line.find(" default_config_init.cc:"), std::string::npos) << line;

  ASSERT_FALSE(flag::Set("ddt_defaults_die_on_validation_errors", "true"));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The header pattern is the letter F with four digits, then the file and line. Unlike the INFO
  // record, the fatal text is expected to end in two newlines: the message's own and one more.
  EXPECT_DEATH(
      {
        PrivacyContextDefaultConfig cfg;
        build({}, cfg);
      },
      "F[0-9]{4} [^\n]* default_config_init\\.cc:[0-9]+\\] "
      "PrivacyContextDefaultConfig has no origin_product_id\\.\n\n");
}

// Calls the check directly, without a build, so the messages appear as the status carries them,
// with their final newline.
TEST_F(DefaultConfigInitTest, ValidatesTheProductIdentifier) {
  // The check tells a field that is absent from one that is present with 0: the first has no
  // identifier, the second an invalid one. Presence must therefore survive any change to how the
  // field is read or copied.
  const std::pair<const char*, const char*> rows[] = {
      {"origin_product_id: 67108864", ""},
      {"origin_product_id: 67108865", ""},
      {"origin_product_id: 134217728", "PrivacyContextDefaultConfig has invalid origin_product_id: 134217728\n"},
      {"origin_product_id: 1227438072", "PrivacyContextDefaultConfig has invalid origin_product_id: 1227438072\n"},
      {"origin_product_id: 0", "PrivacyContextDefaultConfig has invalid origin_product_id: 0\n"},
      {"origin_product_id: -67108864", "PrivacyContextDefaultConfig has invalid origin_product_id: -67108864\n"},
      {"", "PrivacyContextDefaultConfig has no origin_product_id.\n"},
  };
  for (const auto& [cfg, message] : rows) {
    SCOPED_TRACE(cfg);
    const status::Status st = validateDefaultConfig(FromText<PrivacyContextDefaultConfig>(cfg));
    // An empty expected message marks a row that must pass, so the first two rows want OK and the
    // other five an error.
    EXPECT_EQ(st.ok(), *message == '\0');
    EXPECT_EQ(st.msg(), message);
    if (!st.ok()) {
      EXPECT_EQ(st.code(), status::kInvalidArgument);
    }
  }
}

// The counters record problems that the returned status hides, since all of these builds return
// OK.
TEST_F(DefaultConfigInitTest, CountsFailedSourcesAndChecks) {
  using privacy::context::ConfigValidationErrors;
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::vector<std::string> added;  // "parse N" or "validation N"
  };
  // A source that does not parse adds two entries in order: first the failed parse, then the
  // failed check, because no product was supplied. An identifier out of range parses well and adds
  // the check's entry alone; a valid one adds nothing.
  const Row rows[] = {
      {"attributes that do not parse", {{"DATA_PROTECTION_ATTRIBUTES", "@@@"}},
       {"parse 100", "validation " + std::to_string(privacy::context::VALIDATION_ERROR_NO_PRODUCT_ID)}},
      {"labels that do not parse", {{"PELLAR_TECH_LABELS", "%%%"}},
       {"parse 200", "validation " + std::to_string(privacy::context::VALIDATION_ERROR_NO_PRODUCT_ID)}},
      {"no source", {}, {"validation " + std::to_string(privacy::context::VALIDATION_ERROR_NO_PRODUCT_ID)}},
      {"an identifier out of range", {{"DATA_PROTECTION_ATTRIBUTES", "default_product_id: 134217728"}},
       {"validation " + std::to_string(privacy::context::VALIDATION_ERROR_PRODUCT_ID_OUT_OF_RANGE)}},
      {"a valid identifier", {{"DATA_PROTECTION_ATTRIBUTES", "default_product_id: 67108864"}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The list keeps growing across rows and tests, so the row looks only at entries from this
    // index on. If 3 entries exist and the build adds 2, the loop reads indexes 3 and 4.
    const size_t before = initCountersForTest().size();
    PrivacyContextDefaultConfig cfg;
    EXPECT_TRUE(build(row.env, cfg).ok());
    const std::vector<CounterWrapper> counters = initCountersForTest();
    std::vector<std::string> added;
    for (size_t i = before; i < counters.size(); ++i) {
      const CounterWrapper& c = counters[i];
      // An entry is read as a failed parse if that part is set and as a failed validation
      // otherwise, so the second branch relies on the validation part being present.
      added.push_back(c.FailedConfigParseCounter
                          ? "parse " + std::to_string(c.FailedConfigParseCounter->Source)
                          : "validation " + std::to_string(c.FailedConfigValidationCounter->ValidationError));
    }
    EXPECT_EQ(added, row.added);
  }
}

// One parser has to recognise the form by itself, since no argument names it. The same record is
// written in four ways and must come back equal from each.
TEST_F(DefaultConfigInitTest, ParsesTheFourEncodingsOfTheAttributes) {
  // Mixes a number, a repeated enumeration and a nested message, so the text and binary forms are
  // tested on more than one scalar field.
  const auto want = FromText<DataProtectionAttributes>(
      "default_product_id: 67108864 processing_purpose: [USER_SUPPORT] "
      "policies_breakglass { policy: DMA52 reasons { feedback_id: 42 } }");
  const std::string binary = binaryOf(want);
  const std::pair<const char*, std::string> encodings[] = {
      {"base64", base64(binary)},
      {"base64 after a b", "b" + base64(binary)},
      {"text", want.ShortDebugString()},
      {"raw binary", binary},
  };
  for (const auto& [name, text] : encodings) {
    SCOPED_TRACE(name);
    const auto got = parseDataProtectionAttributes(text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Compares the messages field by field, so a difference in how they were serialized does not
    // matter.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want)) << got->ShortDebugString();
  }
  // The failures differ in kind: no field syntax, no base64, a known field with a non-numeric
  // value, and bad base64 behind a b. One common message covers them, so callers cannot tell which
  // form was attempted.
  for (const char* text : {"garbage", "@@@", "default_product_id: x", "b@@@"}) {
    const auto got = parseDataProtectionAttributes(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), "failed to parse DataProtectionAttributes");
  }
}

// The text form's nesting limit can only matter for a record whose types
// nest without bound: none contains itself or has extension ranges.
TEST_F(DefaultConfigInitTest, AttributesDoNotNestWithoutBound) {
  // The two collections answer different questions: seen holds each type met anywhere in the walk,
  // path only the chain from the root to the current type. Two fields of the same type are
  // harmless; a type that recurs on its own path is a cycle.
  std::set<const google::protobuf::Descriptor*> seen;
  std::vector<const google::protobuf::Descriptor*> path;
  // A std::function, because the lambda calls itself through the captured name.
  std::function<void(const google::protobuf::Descriptor*)> walk = [&](const google::protobuf::Descriptor* type) {
    // Must come before the check against seen. For A containing B containing A, the second A is
    // already in seen and would return silently, and the cycle would go unreported.
    EXPECT_EQ(std::find(path.begin(), path.end(), type), path.end()) << type->full_name() << " contains itself";
    EXPECT_EQ(type->extension_range_count(), 0) << type->full_name();
    // Walks a shared type once, and also stops the recursion after a cycle has been reported.
    if (!seen.insert(type).second) return;
    path.push_back(type);
    for (int i = 0; i < type->field_count(); ++i) {
      // The message type is null for scalar and enumeration fields, which end the descent.
      if (const google::protobuf::Descriptor* inner = type->field(i)->message_type()) walk(inner);
    }
    // Removes the type again before its siblings are visited; otherwise a type used by two
    // neighbouring fields would look like a cycle.
    path.pop_back();
  };
  walk(DataProtectionAttributes::descriptor());
  // A path without repeats can be no longer than the number of types, so nesting stays within 14
  // levels, far below the limit of 10000. The exact count makes the test fail when a type is added
  // or removed, which prompts a fresh look at this reasoning.
  EXPECT_EQ(seen.size(), 14u);
  EXPECT_EQ(kAttributesTextRecursionLimit, 10000);
}

// Applies an overlay straight to an empty configuration, without labels, base64 or the final
// check, so a failure here points to the translation of annotations alone.
TEST_F(DefaultConfigInitTest, AppliesAnnotations) {
  struct Row {
    const char* name;
    const char* overlay;
    // An empty text means that nothing was written, not even the configuration's source: an
    // annotation without effect must leave no trace.
    const char* after;
  };
  // Ads usages 4 and then 1, 4 are expected as 1, 4: merged without the duplicate. Filtering NO
  // writes an explicit false, while sensitive-data consent false writes nothing. A true bitfield
  // annotation sets the same bit in bitfield_set and bitfield_value; a false one appears in
  // neither. Among processing types the first copy or inference entry wins, and an unspecified one
  // before it is skipped. Deferred purposes survive only beside the deferred-enforcement purpose,
  // so the undeclared 999 drops them as well.
  const Row rows[] = {
      {"nothing", "", ""},
      {"purposes and ads usages of all entries, in order",
       "process { processing_purpose { purpose: TRUST_SAFETY ads_processing_purpose: [4] } "
       "processing_purpose { purpose: USER_SUPPORT ads_processing_purpose: [1, 4] } }",
       "processing_purpose: [USER_SUPPORT, TRUST_SAFETY] processing_purpose_source: ENV_JOB_DEFAULT "
       "ads_processing_purpose: [1, 4] ads_processing_purpose_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT"},
      {"cross use: an undefined last entry is passed over",
       "process { processing_purpose { cross_use_offered_together: YES } processing_purpose {} }",
       "dma52_cross_use_offered_together: true dma52_cross_use_offered_together_source: ENV_JOB_DEFAULT "
       "source: ENV_JOB_DEFAULT"},
      {"post-access filtering NO",
       "process { custom { digital_markets_act { has_post_access_filtering: NO } } }",
       "post_access_filtering: false post_access_filtering_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT"},
      {"post-access filtering UNDEFINED", "process { custom { digital_markets_act {} } }", ""},
      {"post-access filtering YES",
       "process { custom { digital_markets_act { has_post_access_filtering: YES } } }",
       "post_access_filtering: true post_access_filtering_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT"},
      {"the first type copy, renumbered",
       "process { processing_type: [PROCESSING_TYPE_COPY, PROCESSING_TYPE_ML_INFERENCE] }",
       "dma52_processing_type: PROCESSING_TYPE_COPY dma52_processing_type_source: ENV_JOB_DEFAULT "
       "source: ENV_JOB_DEFAULT"},
      {"deferred purposes only with deferred enforcement",
       "process { semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY deferred_semantic_purposes: [1, 2] }",
       "semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY semantic_purpose_source: ENV_JOB_DEFAULT "
       "source: ENV_JOB_DEFAULT"},
      {"limited manual access true, cloud infrastructure false",
       "process { is_limited_manual_access: true custom { cloud { is_vcp_infra: false } } }",
       R"(bitfield_set: "\000\000\040" bitfield_value: "\000\000\040" )"
       "bitfield_set_source: ENV_JOB_DEFAULT bitfield_value_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT"},
      {"the first copy or inference type, renumbered",
       "process { processing_type: [PROCESSING_TYPE_UNSPECIFIED, PROCESSING_TYPE_ML_INFERENCE, PROCESSING_TYPE_COPY] }",
       "dma52_processing_type: PROCESSING_TYPE_ML_INFERENCE dma52_processing_type_source: ENV_JOB_DEFAULT "
       "source: ENV_JOB_DEFAULT"},
      {"deferred purposes of deferred enforcement",
       "process { semantic_purpose: SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT "
       "deferred_semantic_purposes: [1, 2] }",
       "semantic_purpose: SEMANTIC_PURPOSE_OFFLINE_PROCESSING_WITH_DEFERRED_ENFORCEMENT "
       "semantic_purpose_source: ENV_JOB_DEFAULT deferred_semantic_purposes: [1, 2] "
       "deferred_semantic_purposes_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT"},
      {"an undeclared semantic purpose is left out", "process { semantic_purpose: 999 deferred_semantic_purposes: [1] }",
       ""},
      {"limited manual access false, cloud infrastructure true",
       "process { is_limited_manual_access: false custom { cloud { is_vcp_infra: true } } }",
       R"(bitfield_set: "\000\000\020" bitfield_value: "\000\000\020" )"
       "bitfield_set_source: ENV_JOB_DEFAULT bitfield_value_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT"},
      {"sensitive-data consent true", "process { custom { consent_for_sensitive_data { cross_use_offered_together: true } } }",
       "consent_for_sensitive_data_cross_use_offered_together: true "
       "consent_for_sensitive_data_cross_use_offered_together_source: ENV_JOB_DEFAULT source: ENV_JOB_DEFAULT"},
      {"sensitive-data consent false",
       "process { custom { consent_for_sensitive_data { cross_use_offered_together: false } } }", ""},
      {"residency that names no known location", "data { custom { residency { intended_data_locations: [\"nowhere\"] } } }",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivacyContextDefaultConfig cfg;
    // The source is passed in and stamped on the values written, so the expected texts name
    // ENV_JOB_DEFAULT although no job environment is read here.
    setDefaultsFromAnnotations(FromText<ProcessingDefaultsAnnotationsOverlay>(row.overlay),
                               PrivacyContextDefaultConfig::ENV_JOB_DEFAULT, cfg);
    ExpectText(cfg, row.after);
  }
}

}  // namespace
}  // namespace privacycontextdefaults
