// The outgoing state and the default request bits.
#include "privacy/context/maybeapplydefaults/maybeapplydefaults.h"

#include <optional>

#include <gtest/gtest.h>

#include "core/format.h"
#include "privacy/context/bitfield_internal/bitfieldinternal.h"
#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/publish_testing.h"
#include "privacy/context/logger/trace_testing.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/proto/privacy_context_delta.pb.h"

namespace maybeapplydefaults {
namespace {

using privacy::context::PrivacyContext;
using privacy::context::PrivacyContextDefaultConfig;
using privacy::context::PrivacyContextDeltaTraceInfo;
using text_testing::ExpectText;
using text_testing::FromText;

// The state's fields, those that are set, as "name=value" words.
std::string describe(const OutgoingPrivacyContextState& s) {
  // Words come out in the fixed order below, whatever order the markers had, and each ends in a
  // space that the expected strings must include. PC is not described; the test compares that
  // pointer itself.
  std::string out;
  const auto flag = [&](const char* name, bool value) {
    if (value) out += std::string(name) + " ";
  };
  flag("SemanticPurposeWasSet", s.SemanticPurposeWasSet);
  flag("DarkLaunchSemanticPurposeWasSet", s.DarkLaunchSemanticPurposeWasSet);
  flag("LmaWasSet", s.LmaWasSet);
  flag("VcpInfraWasSet", s.VcpInfraWasSet);
  flag("DarkLaunchProcessingPurposeWasSet", s.DarkLaunchProcessingPurposeWasSet);
  flag("DarkLaunchOriginAssociatedProductIDWasSet", s.DarkLaunchOriginAssociatedProductIDWasSet);
  flag("HadProdOriginAssociatedProductID", s.HadProdOriginAssociatedProductID);
  flag("DarkLaunchDma52CrossUseOfferedTogetherWasSet", s.DarkLaunchDma52CrossUseOfferedTogetherWasSet);
  flag("OutgoingProdDma52CrossUseOfferedTogether", s.OutgoingProdDma52CrossUseOfferedTogether);
  flag("DarkLaunchLimitedManualAccessWasSet", s.DarkLaunchLimitedManualAccessWasSet);
  flag("DarkLaunchCloudProcessingInfrastructureWasSet", s.DarkLaunchCloudProcessingInfrastructureWasSet);
  // Zero values are left out, so an explicit product ID of 0 shows only through its
  // HadProdOriginAssociatedProductID flag.
  if (s.PreviousSemanticPurpose != 0) out += "semantic=" + std::to_string(s.PreviousSemanticPurpose) + " ";
  if (s.PreviousProdOriginAssociatedProductID != 0) {
    out += "product=" + std::to_string(s.PreviousProdOriginAssociatedProductID) + " ";
  }
  if (!s.PreviousProcessingPurposes.empty()) {
    out += "purposes=";
    // Each purpose is followed by a comma, the last one too: 7 and 18 print as "purposes=7,18, ".
    for (auto purpose : s.PreviousProcessingPurposes) out += std::to_string(purpose) + ",";
    out += " ";
  }
  if (!s.BitfieldWasSet.empty()) {
    out += "bits=";
    // Two hex digits per byte, byte 0 first. The cast keeps a byte such as 0x90 from turning
    // negative where char is signed.
    for (char byte : s.BitfieldWasSet) out += core::Sprintf("%02x", static_cast<unsigned char>(byte));
    out += " ";
  }
  return out;
}

TEST(NewOutgoingPrivacyContextStateTest, ValuesAndMarkers) {
  struct Case {
    // An absent text passes a null pointer, while an empty text passes a real context with no
    // fields; both must yield an empty description.
    std::optional<std::string> context;  // absent for no context
    std::string want;
  };
  // In the row with markers 11, 13 and 5, marker 11 comes first and grows the string to four bytes
  // for bit 26; bits 12 and 21 then fall inside it, giving 00 10 20 04. The row shows that a
  // later, lower bit does not shorten the string.
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"prequest { origin_associated_product_id: 0 dma52_cross_use_offered_together: false }",
       "HadProdOriginAssociatedProductID "},
      {"prequest { origin_associated_product_id: 5 semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT "
       "processing_purpose: [7, 18] dma52_cross_use_offered_together: true }",
       "HadProdOriginAssociatedProductID OutgoingProdDma52CrossUseOfferedTogether semantic=24 product=5 "
       "purposes=7,18, "},
      {"pc_internal { in_process_metadata: [1, 3, 9, 10, 12] }",
       "SemanticPurposeWasSet DarkLaunchSemanticPurposeWasSet DarkLaunchProcessingPurposeWasSet "
       "DarkLaunchOriginAssociatedProductIDWasSet DarkLaunchDma52CrossUseOfferedTogetherWasSet "},
      // Each bit marker grows the string to exactly its byte.
      {"pc_internal { in_process_metadata: [13] }", "bits=0010 "},
      {"pc_internal { in_process_metadata: [5] }", "LmaWasSet bits=000020 "},
      {"pc_internal { in_process_metadata: [13, 6, 7, 11] }", "VcpInfraWasSet bits=00109004 "},
      {"pc_internal { in_process_metadata: [11, 13, 5] }", "LmaWasSet bits=00102004 "},
      // The other markers leave the state alone.
      {"pc_internal { in_process_metadata: [0, 2, 4, 8, 14, 15, 16, 17] }", ""},
  };
  for (const Case& c : cases) {
    // Declared outside the `if` so that the context is still alive while the state points to it.
    std::optional<PrivacyContext> pc;
    if (c.context) pc = FromText<PrivacyContext>(*c.context);
    const OutgoingPrivacyContextState state = NewOutgoingPrivacyContextState(pc ? &*pc : nullptr);
    // Compares addresses: the state must refer to the caller's context, not to a copy.
    EXPECT_EQ(state.PC, pc ? &*pc : nullptr);
    EXPECT_EQ(describe(state), c.want) << c.context.value_or("absent");
  }
}

class MaybeApplyDefaultBitfieldTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, handing over the component's own initialisation,
  // which the published defaults and the trace records depend on.
  static void SetUpTestSuite() { trace_testing::StartProcess(InitMaybeApplyDefaults); }
  // Runs after each test, so that a configuration published by one test is not what the next one
  // starts with.
  void TearDown() override { publish(""); }

  static void publish(const std::string& text) { publish_testing::Publish(text); }

  // The delta records on channel 31 of `span`.
  static std::vector<std::string> deltas(trace::Span& span) {
    std::vector<std::string> out;
    for (const auto& set : trace_testing::Filled(span, 31)) {
      // The record is an extension of the message set; its one-line text form lets the tests
      // compare plain strings.
      out.push_back(set.GetExtension(PrivacyContextDeltaTraceInfo::message_set_extension).ShortDebugString());
    }
    return out;
  }
};

// Bit 3 is byte 0 under 0x08; bit 12, the ads-associated bit, byte 1 under
// 0x10.
TEST_F(MaybeApplyDefaultBitfieldTest, MergesTheUndecidedDefaultBits) {
  struct Case {
    const char* name;
    std::string config;
    std::string context;
    // Chooses the span's mask. The merge must come out the same either way; only the records
    // differ.
    bool traced;
    bool want;
    // The whole context after the call. In rows that want false it equals the input, which checks
    // that an early return left the context alone.
    std::string wantContext;
    std::vector<std::string> wantDeltas;
  };
  // Common start of the expected records. What follows is the default's value, so the logical-or
  // row ends in false although the merged bit is true.
  const std::string ads12 = "language: LANGUAGE_THREE action: DEFAULT_BITFIELD_VALUE ";
  // The strings use octal escapes: \010 is 0x08 and \020 is 0x10. Where marker 13 decides bit 12,
  // defaults 08 10 shrink to 08 00 in the set string while the value string stays 08 10, hence the
  // differing strings in that row. In the last row the mask is one byte long and has no bit for
  // byte 1, so bit 3 simply takes its default of false.
  const Case cases[] = {
      {"no default bits", "source: DYNAMIC bitfield_value: \"\\010\"", "prequest {}", true, false, "prequest {}", {}},
      {"bits 3 and 12 into none", "bitfield_set: \"\\010\\020\" bitfield_value: \"\\010\\020\"", "prequest {}",
       true, true, "prequest { bitfield_set: \"\\010\\020\" bitfield_value: \"\\010\\020\" }",
       {ads12 + "bitfield_value: true bitfield_value_index: 12"}},
      {"untraced", "bitfield_set: \"\\010\\020\" bitfield_value: \"\\010\\020\"", "prequest {}", false, true,
       "prequest { bitfield_set: \"\\010\\020\" bitfield_value: \"\\010\\020\" }", {}},
      {"ads bit decided in process, the only default",
       "bitfield_set: \"\\000\\020\" bitfield_value: \"\\000\\020\"",
       "prequest {} pc_internal { in_process_metadata: [13] }", true, false,
       "prequest {} pc_internal { in_process_metadata: [13] }", {}},
      {"ads bit decided in process, bit 3 still applies",
       "bitfield_set: \"\\010\\020\" bitfield_value: \"\\010\\020\"",
       "prequest {} pc_internal { in_process_metadata: [13] }", true, true,
       "prequest { bitfield_set: \"\\010\\000\" bitfield_value: \"\\010\\020\" } "
       "pc_internal { in_process_metadata: [13] }",
       {}},
      {"ads bit merges by logical or", "bitfield_set: \"\\000\\020\" bitfield_value: \"\\000\\000\"",
       "prequest { bitfield_set: \"\\000\\020\" bitfield_value: \"\\000\\020\" }", true, true,
       "prequest { bitfield_set: \"\\000\\020\" bitfield_value: \"\\000\\020\" }",
       {ads12 + "bitfield_value: false bitfield_value_index: 12"}},
      {"other bits take the default", "bitfield_set: \"\\010\\000\" bitfield_value: \"\\000\\000\"",
       "prequest { bitfield_set: \"\\010\\020\" bitfield_value: \"\\010\\000\" }", true, true,
       "prequest { bitfield_set: \"\\010\\020\" bitfield_value: \"\\000\\000\" }", {}},
      {"a one-byte string has no ads bit in its mask", "bitfield_set: \"\\010\" bitfield_value: \"\\000\"",
       "prequest { bitfield_set: \"\\010\" bitfield_value: \"\\010\" }", true, true,
       "prequest { bitfield_set: \"\\010\" bitfield_value: \"\\000\" }", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row replaces the configuration of the row before it; this has to precede the call,
    // which reads the configuration afresh.
    publish(c.config);
    auto pc = FromText<PrivacyContext>(c.context);
    // Built before the call, as the state must describe the context prior to the merge. It holds
    // the address of `pc`, the same object that the call changes.
    const OutgoingPrivacyContextState state = NewOutgoingPrivacyContextState(&pc);
    trace::Span span;
    span.Mask = c.traced ? trace::MaskRPCTracingOn : 0;
    // The context carries only the address of the span, so `span` is declared first and outlives
    // it within the iteration.
    const core::Context ctx = core::WithValue(core::Context::Background(), tracekey::Key(), &span);
    EXPECT_EQ(MaybeApplyDefaultBitfield(ctx, pc, state), c.want);
    ExpectText(pc, c.wantContext);
    // Checked for rows that want false as well, where no record may appear even though the span is
    // traced.
    EXPECT_EQ(deltas(span), c.wantDeltas);
  }
}

// Forty bytes exceed the 32-byte stack mask, so this takes the path with the heap-held mask. Bit
// 12 is the telling one: its default is false and the request has it true, so it stays true only
// if the mask bit was written to the longer buffer too.
TEST_F(MaybeApplyDefaultBitfieldTest, ConfiguredStringsLongerThanTheFixedMask) {
  // The length is given explicitly because the strings consist mostly of zero bytes, which would
  // end a C string.
  std::string set(40, '\0'), value(40, '\0');
  set[1] = 0x10;
  // Byte 39 under 0x01 is bit 39 * 8 + 0 = 312, the one checked below.
  set[39] = 0x01;
  value[39] = 0x01;
  PrivacyContextDefaultConfig config;
  config.set_bitfield_set(set);
  config.set_bitfield_value(value);
  // Publishing takes text, and the text form escapes the zero bytes, so the full length survives.
  publish(config.ShortDebugString());
  auto pc = FromText<PrivacyContext>("prequest { bitfield_set: \"\\000\\020\" bitfield_value: \"\\000\\020\" }");
  // The state is built as an argument, hence before the body changes `pc`. The background context
  // carries no span, so the merge also has to work without one.
  EXPECT_TRUE(MaybeApplyDefaultBitfield(core::Context::Background(), pc, NewOutgoingPrivacyContextState(&pc)));
  const auto bit = [&](int index) {
    // Reads the request part anew on each use, since the merge replaces that message and an
    // earlier reference to it would dangle.
    return bitfieldinternal::Bitfield(pc.prequest().bitfield_set(), pc.prequest().bitfield_value(), index);
  };
  EXPECT_EQ(bit(12), (bitfieldinternal::Bit{true, true}));
  // The request's strings had two bytes, so this bit can only come from the configuration.
  EXPECT_EQ(bit(312), (bitfieldinternal::Bit{true, true}));
  // Set on neither side; it must not become present merely because the strings grew.
  EXPECT_EQ(bit(3), (bitfieldinternal::Bit{false, false}));
}

}  // namespace
}  // namespace maybeapplydefaults
