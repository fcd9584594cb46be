// Break-glass justifications over DataAccessReason and a test schema, and the
// break-glass and approved-attribute schemas.
#include "privacy/context/core/policybreakglassutil.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <functional>
#include <thread>

#include "base/log/captured_messages.h"
#include "privacy/context/core/policybreakglassutil_internal.h"
#include "privacy/context/proto/approved_attribute.pb.h"
#include "privacy/context/proto/policy_breakglass.pb.h"
#include "reasontest/reason_kinds.pb.h"
#include "security/credentials/proto/authenticator.pb.h"

namespace policybreakglassutil {
namespace {

using google::protobuf::DescriptorPool;
using security::credentials::DataAccessReason;
using Reasons = google::protobuf::RepeatedPtrField<DataAccessReason>;

class PolicyBreakglassUtilTest : public testing::Test {
 protected:
  // Runs once before the first test of this fixture, so the tests can use the descriptors and
  // their options in whatever order they run.
  static void SetUpTestSuite() { InitPolicyBreakglassUtil(); }
};

TEST_F(PolicyBreakglassUtilTest, SchemasAreRegistered) {
  const auto* pool = DescriptorPool::generated_pool();
  const auto* breakglass = pool->FindFileByName("privacy/context/proto/policy_breakglass.proto");
  ASSERT_NE(breakglass, nullptr);
  // Both the number and the order of the imports are pinned, here and for the approved-attribute
  // file below.
  ASSERT_EQ(breakglass->dependency_count(), 2);
  EXPECT_EQ(breakglass->dependency(0)->name(), "privacy/ptoken/public/core/logical_policy.proto");
  EXPECT_EQ(breakglass->dependency(1)->name(), "security/credentials/proto/authenticator.proto");
  const auto* source = breakglass->FindEnumTypeByName("BreakglassSource");
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(source->value_count(), 7);
  // The values must be numbered 0 to 6 without gaps, in declaration order, and share the same name
  // prefix.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(source->value(i)->number(), i);
    EXPECT_TRUE(source->value(i)->name().starts_with("BREAKGLASS_")) << source->value(i)->name();
  }
  // The single field and the list exist side by side, and only the single one is marked
  // deprecated.
  const auto* message = privacy::context::PolicyBreakglass::descriptor();
  EXPECT_TRUE(message->FindFieldByName("reason")->options().deprecated());
  EXPECT_FALSE(message->FindFieldByName("reasons")->options().deprecated());
  EXPECT_TRUE(message->FindFieldByName("reasons")->is_repeated());

  const auto* approved = pool->FindFileByName("privacy/context/proto/approved_attribute.proto");
  ASSERT_NE(approved, nullptr);
  ASSERT_EQ(approved->dependency_count(), 2);
  EXPECT_EQ(approved->dependency(0)->name(), "privacy/data_governance/attributes/proto/purpose.proto");
  EXPECT_EQ(approved->dependency(1)->name(), "privacy/data_governance/attributes/proto/privacy_documentation.proto");
  const auto* attribute = privacy::context::ApprovedAttribute::descriptor();
  // The oneof has a single member. The approval field, set further down in the byte test, is not
  // part of it.
  ASSERT_EQ(attribute->oneof_decl_count(), 1);
  EXPECT_EQ(attribute->oneof_decl(0)->name(), "attribute");
  ASSERT_EQ(attribute->oneof_decl(0)->field_count(), 1);
  EXPECT_EQ(attribute->oneof_decl(0)->field(0)->name(), "processing_purpose");
}

TEST_F(PolicyBreakglassUtilTest, RecordBytes) {
  privacy::context::ApprovedAttribute zero;
  // A oneof member has presence, so the value 0 is still written as 08 00 and the case reads as
  // set.
  zero.set_processing_purpose(static_cast<privacy::data_governance::attributes::ProcessingPurpose::Purpose>(0));
  EXPECT_EQ(zero.SerializeAsString(), std::string("\x08\x00", 2));
  EXPECT_EQ(zero.attribute_case(), privacy::context::ApprovedAttribute::kProcessingPurpose);

  privacy::context::ApprovedAttribute open;
  // 99 is 0x63 in a single varint byte. After reparsing, the number is still in the field itself
  // and has not been moved aside as unknown.
  open.set_processing_purpose(static_cast<privacy::data_governance::attributes::ProcessingPurpose::Purpose>(99));
  EXPECT_EQ(open.SerializeAsString(), "\x08\x63");
  privacy::context::ApprovedAttribute reread;
  ASSERT_TRUE(reread.ParseFromString(open.SerializeAsString()));
  EXPECT_EQ(reread.processing_purpose(), 99);

  // Asking for the mutable submessage is enough to make it present: tag 12 (field 2) with length
  // 00.
  privacy::context::ApprovedAttribute approval;
  approval.mutable_approval();
  EXPECT_EQ(approval.SerializeAsString(), std::string("\x12\x00", 2));

  // 08 01 is the policy and 20 00 the explicit false in field 4. Lengths are spelled out in these
  // checks wherever the expected bytes contain a zero.
  privacy::context::PolicyBreakglass breakglass;
  breakglass.set_policy(static_cast<ptoken::LogicalPolicy::Enum>(1));
  breakglass.set_evaluated(false);
  EXPECT_EQ(breakglass.SerializeAsString(), std::string("\x08\x01\x20\x00", 4));
}

// Lets a table row build its reason in place, by handing over the one setter call that matters.
DataAccessReason reasonOf(const std::function<void(DataAccessReason&)>& set) {
  DataAccessReason reason;
  set(reason);
  return reason;
}

// Dereferences the result without a check, so callers must already know that it holds a list. An
// entry that is not valid is recorded as a failure, and its text is still returned.
std::vector<std::string> justificationsOf(const core::Result<std::vector<BreakGlassReason>>& got) {
  std::vector<std::string> out;
  for (const BreakGlassReason& r : *got) {
    EXPECT_TRUE(r.IsValid);
    out.push_back(r.FormattedJustification);
  }
  return out;
}

TEST_F(PolicyBreakglassUtilTest, Justifications) {
  const auto* kesvane = DataAccessReason::descriptor()->FindFieldByName("kesvane_id");
  // Makes sure the field really has a second prefix; otherwise the "two prefixes" row would not
  // show that the first one is chosen.
  ASSERT_GE(getPrefixes(kesvane).size(), 2u);
  const std::string kesvanePrefix = getPrefixes(kesvane).front();
  const auto* tessock = DataAccessReason::descriptor()->FindFieldByName("tessock_matter_id");
  // Repeats the fallback of the code under test, so the "int32" row holds whether or not this
  // field declares a prefix.
  const std::string tessockPrefix = getPrefixes(tessock).empty() ? tessock->name() : getPrefixes(tessock).front();

  // A row with an empty error expects success and the texts in want; with an error given, the call
  // must fail with exactly that message.
  struct Row {
    std::string name;
    std::vector<DataAccessReason> reasons;
    std::vector<std::string> want;
    std::string error;
  };
  // The "second empty" row starts with a reason that is valid, showing that one bad reason makes
  // the whole call fail. In the last row, 0 is present but below the lower limit of 1, so
  // validation stops it before it could be formatted.
  const std::vector<Row> rows = {
      {"feedback", {reasonOf([](auto& r) { r.set_feedback_id(42); })}, {"feedback/42"}, ""},
      {"cases", {reasonOf([](auto& r) { r.set_cases_id("1-1234567890123"); })}, {"cases/1-1234567890123"}, ""},
      {"payment", {reasonOf([](auto& r) { r.set_payment_fraud_review_id(77); })}, {"payment_fraud_review_id/77"}, ""},
      {"manual", {reasonOf([](auto& r) { r.set_manual_reason("looking into a crash"); })}, {"manual_reason"}, ""},
      {"break glass", {reasonOf([](auto& r) { r.set_break_glass("outage 12"); })}, {"break_glass"}, ""},
      {"external", {reasonOf([](auto& r) { r.set_external_reason("ticket 9 secret"); })}, {"external_reason"}, ""},
      {"two prefixes", {reasonOf([](auto& r) { r.set_kesvane_id(123); })}, {kesvanePrefix + "/123"}, ""},
      {"int32", {reasonOf([](auto& r) { r.set_tessock_matter_id(5); })}, {tessockPrefix + "/5"}, ""},
      {"auto generated", {reasonOf([](auto& r) { r.set_auto_generated_reason("x"); })}, {"auto_generated_reason/x"}, ""},
      {"empty list", {}, {}, ""},
      {"in order",
       {reasonOf([](auto& r) { r.set_feedback_id(1); }), reasonOf([](auto& r) { r.set_manual_reason("m"); })},
       {"feedback/1", "manual_reason"},
       ""},
      {"second empty", {reasonOf([](auto& r) { r.set_feedback_id(1); }), DataAccessReason()}, {},
       "DataAccessReason has 0 reasons (expected 1) for "},
      {"below the limit", {reasonOf([](auto& r) { r.set_tessock_matter_id(0); })}, {}, "value 0 < lower limit 1"},
  };
  for (const Row& row : rows) {
    Reasons reasons;
    for (const auto& r : row.reasons) *reasons.Add() = r;
    const auto got = CreateValidatedJustifications(reasons);
    if (!row.error.empty()) {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error().Message(), row.error) << row.name;
      // A failed result has no list to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().Message();
    const std::vector<std::string> texts = justificationsOf(got);
    EXPECT_EQ(texts, row.want) << row.name;
    // The word occurs in the external reason's text. Finding it in a justification would mean that
    // free text had been copied.
    for (const std::string& text : texts) EXPECT_EQ(text.find("secret"), std::string::npos) << row.name;
  }
}

// The line of this file the next ERROR record should name.
int wantLine = 0;

TEST_F(PolicyBreakglassUtilTest, UnsupportedKindIsLoggedAndReturned) {
  logging::CapturedMessages& errors = logging::CaptureRecordsOf(logging::Severity::kError);
  // The ERROR records that name the line wantLine of this file.
  static auto* errorsAtWantLine = [] {
    // Passes only ERROR records that carry this file's name and the expected line, so a record
    // attributed to the formatting code would not be collected.
    auto* sink = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view) {
      return meta.severity == logging::Severity::kError && meta.file == std::string_view(__FILE__) &&
             meta.line == wantLine;
    });
    // Sits inside the initialiser of a static, so the sink is registered once per process. It is
    // not deleted, and so stays valid for as long as the logger may write to it.
    logging::RegisterTextSink(*sink);
    return sink;
  }();
  (void)errors.Take();
  (void)errorsAtWantLine->Take();
  // A bool field has no case in the formatter's switch, which leads straight to the
  // unsupported-type error.
  reasontest::ReasonKinds reason;
  reason.set_flag(true);
  // Names the line right after this one, so the call under test must stay directly below it. The
  // default source location argument is evaluated at that call, and that is where the caller's
  // line comes from.
  wantLine = __LINE__ + 1;
  const auto got = formatDataAccessReason(reason);
  constexpr char kText[] = "FormatDataAccessReason doesn't support type bool (for DataAccessReason.flag)";
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), kText);
  // Compares the whole list, so a second record of the same failure would be caught too.
  EXPECT_EQ(errors.Take(), std::vector<std::string>{kText});
  // The record names the caller, not the formatting step.
  EXPECT_EQ(errorsAtWantLine->Take(), std::vector<std::string>{kText});
}

TEST_F(PolicyBreakglassUtilTest, ThreadsGetTheSameAnswers) {
  // One list shared by the threads, which only read it. The three reasons take different paths: an
  // integer, a copied string and a withheld free text.
  Reasons reasons;
  reasons.Add()->set_feedback_id(42);
  reasons.Add()->set_cases_id("1-1234567890123");
  reasons.Add()->set_manual_reason("why");
  const std::vector<std::string> want = {"feedback/42", "cases/1-1234567890123", "manual_reason"};
  // One slot per thread, sized before any thread starts. No two threads write the same element, so
  // no lock is needed.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes i while the threads run; the rest is
    // captured by reference and outlives them.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        const auto result = CreateValidatedJustifications(reasons);
        std::vector<std::string> texts;
        // A failed call leaves texts empty, and the comparison after the joins then reports it
        // from the main thread.
        if (result.ok()) {
          for (const auto& r : *result) texts.push_back(r.FormattedJustification);
        }
        got[i] = texts;
      }
    });
  }
  // The slots may be read only after every thread has finished writing.
  for (auto& t : threads) t.join();
  for (const auto& texts : got) EXPECT_EQ(texts, want);
}

}  // namespace
}  // namespace policybreakglassutil
