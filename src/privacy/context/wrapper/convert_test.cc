// The copies of a privacy context by reason, with the redacted parts and the
// switches that admit the compliance part.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "privacy/context/wrapper/switches.h"
#include "privacy/context/wrapper/wrapper.h"
#include "privacy/context/wrapper/wrapper_testing.h"

namespace wrapper {
namespace {

using wrapper_testing::ExpectText;
using wrapper_testing::FromText;
using wrapper_testing::ScopedFlag;

constexpr const char* kDDT = "ddt { confidentiality: CONFIDENTIALITY_PUBLIC } ";
constexpr const char* kPRequest = "prequest { origin_associated_product_id: 3 } ";
// Holds one row of each keyed kind plus a visitor, each with an identifier, and an ads mapping
// that has none, so every branch of the redaction is exercised.
constexpr const char* kSot =
    "sot { aldune_keyed_mappings { aldune_id: 1 is_primary: true compliance_controls { } } "
    "customer_keyed_mappings { customer_id: 2 } quillop_keyed_mappings { quillop_uid: 4 is_primary: false } "
    "quenby_visitor { visitor_id: \"v\" compliance_controls { } } ads_resolved_mapping { } } ";
// The same SoT after redaction. The customer row stays although nothing is left in it, because
// rows are cleared and not removed.
constexpr const char* kRedactedSot =
    "sot { aldune_keyed_mappings { is_primary: true compliance_controls { } } customer_keyed_mappings { } "
    "quillop_keyed_mappings { is_primary: false } quenby_visitor { compliance_controls { } } "
    "ads_resolved_mapping { } } ";
// Both halves are set, so a copy that keeps only rand_lo differs visibly from one that keeps the
// whole identifier.
constexpr const char* kID = "id { rand_lo: 5 rand_hi: 6 } ";
constexpr const char* kResults = "policy_evaluation_results { policy_can_store_allowed_count: 1 } ";
// Carries jls_flow_id beside the marker to show which reasons copy the whole part and which keep
// only the markers.
constexpr const char* kInternal = "pc_internal { in_process_metadata: IN_PROCESS_METADATA_SEMANTIC_PURPOSE_SET "
                                  "jls_flow_id: 2 } ";
constexpr const char* kCompliance = "compliance_policy_context { aldune_mappings { aldune_id: 9 "
                                    "is_authenticated_user: true } } ";
// Only aldune_id is gone; is_authenticated_user remains.
constexpr const char* kRedactedCompliance = "compliance_policy_context { aldune_mappings { "
                                            "is_authenticated_user: true } } ";

// Plain concatenation works because each constant ends with a space and parts of a text-format
// message may follow one another.
std::string Join(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) out += p;
  return out;
}

// Runs each of the 13 reasons over a context that has all seven parts, with the switches at their
// defaults, and compares the full result. A part wrongly added shows up as well as one left out.
TEST(ConvertTest, EveryReasonOverAFullContext) {
  InitWrapper();
  const auto full = FromText<PrivacyContext>(Join({kDDT, kPRequest, kSot, kID, kResults, kInternal, kCompliance}));
  // Taken before any conversion, to be compared after the loop.
  const std::string full_bytes = full.SerializeAsString();
  const struct {
    int reason;
    std::string want;
  } kRows[] = {
      {PrivacyContext::OTHER_REASON, Join({kDDT, kPRequest, kID, kInternal})},
      {PrivacyContext::FORWARD_PROPAGATION_REASON, Join({kDDT, kPRequest, kSot, kID, kInternal, kCompliance})},
      {PrivacyContext::BACKWARD_PROPAGATION_REASON, Join({kDDT, kResults, kCompliance})},
      {PrivacyContext::SUT_DEBUG_REASON, Join({kDDT, kPRequest, kSot, kID, kResults, kInternal, kCompliance})},
      {PrivacyContext::USER_ACTION_GET_SOT, kSot},
      {PrivacyContext::VOSKARD_GET, Join({kDDT, kPRequest, "id { rand_lo: 5 } ", kInternal})},
      {PrivacyContext::GET_REDACTED_REASON,
       Join({kDDT, kPRequest, kRedactedSot, kID, kResults, kInternal, kRedactedCompliance})},
      {PrivacyContext::GET_PREQUEST_REASON,
       Join({kPRequest, kID, "pc_internal { in_process_metadata: IN_PROCESS_METADATA_SEMANTIC_PURPOSE_SET }"})},
      {PrivacyContext::PTOKEN_ENFORCEMENT_REASON, Join({kDDT, kPRequest, kSot, kID, kInternal, kCompliance})},
      {PrivacyContext::GET_POLICY_EVALUTION_RESULT_REASON, kResults},
      {PrivacyContext::VOSKARD_GET_WITH_REDACTED_SOT, Join({kDDT, kPRequest, kRedactedSot, "id { rand_lo: 5 } ",
                                                             kInternal})},
      {PrivacyContext::GET_PC_INTERNAL_REASON, kInternal},
      {PrivacyContext::GET_COMPLIANCE_POLICY_REASON, kCompliance},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.reason);
    const std::optional<PrivacyContext> got = Convert(&full, row.reason);
    // Stops here if there is no copy, since the next line dereferences it.
    ASSERT_TRUE(got.has_value());
    ExpectText(*got, row.want);
  }
  EXPECT_EQ(full.SerializeAsString(), full_bytes) << "a read never changes the context";
}

// Three ways to get no copy: a null context, a reason outside the enum, and a context that lacks
// what the reason asks for.
TEST(ConvertTest, AbsentResults) {
  InitWrapper();
  // Reasons run from 0 to 12; the numbers on either side are tried separately below.
  for (int reason = 0; reason <= 12; ++reason) {
    SCOPED_TRACE(reason);
    const std::optional<PrivacyContext> got = Convert(nullptr, reason);
    // Forward propagation and the SUT debug read turn a null context into an empty one; for the
    // others null gives no copy.
    const bool empty_copy =
        reason == PrivacyContext::FORWARD_PROPAGATION_REASON || reason == PrivacyContext::SUT_DEBUG_REASON;
    ASSERT_EQ(got.has_value(), empty_copy);
    if (empty_copy) {
      // Zero bytes means that no part was created, not even an empty one.
      EXPECT_EQ(got->ByteSizeLong(), 0u);
    }
  }
  // Has parts that several reasons would copy, so an absent result below can only come from the
  // unknown reason number.
  const auto full = FromText<PrivacyContext>(Join({kDDT, kSot, kID}));
  EXPECT_FALSE(Convert(&full, 13).has_value());
  EXPECT_FALSE(Convert(&full, -1).has_value());

  // Contexts at the edge of a reason's rule. In "voskard: only ddt" the source has no identifier,
  // yet the copy gains one with rand_lo 0. In "prequest: empty metadata list" pc_internal is
  // present but has no markers, so nothing is left to copy.
  const struct {
    const char* name;
    const char* context;
    int reason;
    const char* want;  // nullptr: absent
  } kRows[] = {
      {"redacted: only an ads mapping", "sot { ads_resolved_mapping { } }", PrivacyContext::GET_REDACTED_REASON,
       nullptr},
      {"redacted: compliance part without rows", "compliance_policy_context { }",
       PrivacyContext::GET_REDACTED_REASON, nullptr},
      {"voskard: only ddt", kDDT, PrivacyContext::VOSKARD_GET,
       "ddt { confidentiality: CONFIDENTIALITY_PUBLIC } id { rand_lo: 0 }"},
      {"voskard with sot: only a sot", "sot { quenby_visitor { visitor_id: \"v\" } }",
       PrivacyContext::VOSKARD_GET_WITH_REDACTED_SOT, "sot { quenby_visitor { } } id { rand_lo: 0 }"},
      {"prequest: empty metadata list", "pc_internal { jls_flow_id: 1 }", PrivacyContext::GET_PREQUEST_REASON,
       nullptr},
      {"prequest: only the list", kInternal, PrivacyContext::GET_PREQUEST_REASON,
       "pc_internal { in_process_metadata: IN_PROCESS_METADATA_SEMANTIC_PURPOSE_SET }"},
      {"other: only sot", kSot, PrivacyContext::OTHER_REASON, nullptr},
      {"enforcement: only results", kResults, PrivacyContext::PTOKEN_ENFORCEMENT_REASON, nullptr},
      {"sot read without sot", kDDT, PrivacyContext::USER_ACTION_GET_SOT, nullptr},
      {"results read without results", kDDT, PrivacyContext::GET_POLICY_EVALUTION_RESULT_REASON, nullptr},
      {"internal read without internal", kDDT, PrivacyContext::GET_PC_INTERNAL_REASON, nullptr},
      {"compliance read without compliance", kDDT, PrivacyContext::GET_COMPLIANCE_POLICY_REASON, nullptr},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto pc = FromText<PrivacyContext>(row.context);
    const std::optional<PrivacyContext> got = Convert(&pc, row.reason);
    // A null want stands for an absent result, which keeps it distinct from an empty text that
    // would mean an empty context.
    ASSERT_EQ(got.has_value(), row.want != nullptr);
    if (row.want) ExpectText(*got, row.want);
  }
  // Checks field presence directly: rand_lo is explicitly set to 0 although the source had no
  // identifier, and rand_hi is not set at all.
  const auto only_ddt = FromText<PrivacyContext>(kDDT);
  const std::optional<PrivacyContext> voskard = Convert(&only_ddt, PrivacyContext::VOSKARD_GET);
  ASSERT_TRUE(voskard.has_value());
  EXPECT_TRUE(voskard->id().has_rand_lo());
  EXPECT_FALSE(voskard->id().has_rand_hi());
}

// For every reason, which single part is enough for a copy: each row is the
// rule "absent when all of these are absent" read part by part, so a part
// dropped from (or added to) one reason's rule changes one letter.
TEST(ConvertTest, WhichLonePartGivesACopy) {
  InitWrapper();
  // The order matters, as the position here selects the letter in each string below. The rows
  // there are picked by reason number and so must stay in enum order.
  const char* const kParts[] = {kDDT, kPRequest, kSot, kID, kResults, kInternal, kCompliance};
  // One letter per part, in the order of kParts: Y a copy, N absent.
  const char* const kPresent[] = {
      "YYNYNYN",  // OTHER_REASON
      "YYYYYYY",  // FORWARD_PROPAGATION_REASON
      "YNNNYNY",  // BACKWARD_PROPAGATION_REASON
      "YYYYYYY",  // SUT_DEBUG_REASON
      "NNYNNNN",  // USER_ACTION_GET_SOT
      "YYNYNYN",  // VOSKARD_GET
      "YYYYYYY",  // GET_REDACTED_REASON
      "NYNYNYN",  // GET_PREQUEST_REASON
      "YYYYNYY",  // PTOKEN_ENFORCEMENT_REASON
      "NNNNYNN",  // GET_POLICY_EVALUTION_RESULT_REASON
      "YYYYNYN",  // VOSKARD_GET_WITH_REDACTED_SOT
      "NNNNNYN",  // GET_PC_INTERNAL_REASON
      "NNNNNNY",  // GET_COMPLIANCE_POLICY_REASON
  };
  // Tries 13 reasons with 7 parts each, 91 contexts in all, each holding a single part.
  for (int reason = 0; reason <= 12; ++reason) {
    for (int part = 0; part < 7; ++part) {
      SCOPED_TRACE(std::string("reason ") + std::to_string(reason) + ", part " + kParts[part]);
      const auto pc = FromText<PrivacyContext>(kParts[part]);
      // For example, reason 0 with part 2 reads the third letter of "YYNYNYN", an N: OTHER_REASON
      // gives no copy for a context with only a SoT.
      EXPECT_EQ(Convert(&pc, reason).has_value(), kPresent[reason][part] == 'Y');
    }
  }
}

// Turns off one switch per block. Later blocks expect the parts that earlier ones suppressed, so
// each override has to end with its block.
TEST(ConvertTest, ComplianceSwitches) {
  InitWrapper();
  const auto full = FromText<PrivacyContext>(Join({kDDT, kResults, kCompliance}));
  {
    ScopedFlag off("enable_compliance_policy_context_forward_propagation", "false");
    // Only ddt is left: the switch removes the compliance part, and forward propagation drops the
    // evaluation results whatever the switches say.
    ExpectText(*Convert(&full, PrivacyContext::FORWARD_PROPAGATION_REASON), kDDT);
    // The redacted copy obeys the same forward switch but keeps the evaluation results.
    ExpectText(*Convert(&full, PrivacyContext::GET_REDACTED_REASON), Join({kDDT, kResults}));
    const auto only_compliance = FromText<PrivacyContext>(kCompliance);
    // With its only part held back, the copy would be empty, so it must be absent rather than
    // present with no parts.
    EXPECT_FALSE(Convert(&only_compliance, PrivacyContext::PTOKEN_ENFORCEMENT_REASON).has_value());
    EXPECT_FALSE(Convert(&only_compliance, PrivacyContext::GET_REDACTED_REASON).has_value());
  }
  {
    // The backward switch is separate from the forward one and affects only the copy sent back.
    ScopedFlag off("enable_compliance_policy_context_backward_propagation", "false");
    const auto only_compliance = FromText<PrivacyContext>(kCompliance);
    EXPECT_FALSE(Convert(&only_compliance, PrivacyContext::BACKWARD_PROPAGATION_REASON).has_value());
    // The evaluation results still travel, as they depend on the multihop switch alone.
    ExpectText(*Convert(&full, PrivacyContext::BACKWARD_PROPAGATION_REASON), Join({kDDT, kResults}));
  }
  {
    ScopedFlag off("ddt_enable_multihop_propagation_of_evaluation_result", "false");
    // The mirror case: the results are held back while the compliance part passes.
    ExpectText(*Convert(&full, PrivacyContext::BACKWARD_PROPAGATION_REASON), Join({kDDT, kCompliance}));
  }
}

}  // namespace
}  // namespace wrapper
