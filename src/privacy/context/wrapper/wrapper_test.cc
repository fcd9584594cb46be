// The holder: lookup in a request context, its operations and merges, the
// identifier, the switches and the detach preserver.
#include "privacy/context/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/hooks/detach.h"
#include "privacy/context/wrapper/switches.h"
#include "privacy/context/wrapper/wrapper_testing.h"

namespace wrapper {
namespace {

using privacy::context::CompliancePolicyContext;
using privacy::context::PolicyEvaluationResults;
using privacy::context::PrivacyContextId;
using privacy::context::PrivacyContextInternal;
using wrapper_testing::ExpectText;
using wrapper_testing::FromText;
using wrapper_testing::ScopedFlag;

// Covers the three outcomes of a lookup: nothing under the key, a holder, and a value of the wrong
// type.
TEST(WrapperTest, FromContextFindsOnlyAHolder) {
  InitWrapper();
  const core::Context root = core::Context::Background();
  EXPECT_EQ(FromContext(root), nullptr);
  const Holder holder = New();
  // Compares pointers, so the lookup must return the very holder that was attached, not a copy.
  EXPECT_EQ(FromContext(WithHolder(root, holder)), holder);
  // The key's typed lookup has to turn a string into "no holder" without throwing.
  EXPECT_EQ(FromContext(core::WithValue(root, wrapperKey(), std::string("not a holder"))), nullptr);
}

// Calls operations with a null holder, where a lost null check would dereference null to reach the
// lock.
TEST(WrapperTest, AbsentHolderDoesNothing) {
  InitWrapper();
  // Only the identifier is set, so pc.ddt() and pc.policy_evaluation_results() below refer to
  // empty default messages. Their addresses are not null, which leaves the holder as the only null
  // argument.
  const auto pc = FromText<PrivacyContext>("id { rand_lo: 1 }");
  EXPECT_FALSE(Get(nullptr, PrivacyContext::SUT_DEBUG_REASON).has_value());
  EXPECT_EQ(OriginAssociatedProductID(nullptr), std::make_pair(0, false));
  Put(nullptr, &pc);
  // Update returns nothing, so this variable is the evidence that the callback was not run.
  bool ran = false;
  Update(nullptr, [&](PrivacyContext&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(Clone(nullptr), nullptr);
  MergeDDT(nullptr, &pc.ddt());
  MergePolicyEvaluationResults(nullptr, &pc.policy_evaluation_results());
  const status::Status st = SetID(nullptr, pc.id());
  // SetID is the operation that reports a null holder; 9 is the number of the failed-precondition
  // code.
  EXPECT_EQ(st.code(), 9);
  EXPECT_TRUE(st.IsCanonicalSpace());
  EXPECT_EQ(st.msg(), "The PrivacyContextWrapper is nil, the ID cannot be set.");
}

TEST(WrapperTest, PutUpdateCloneAndProductIdentifier) {
  InitWrapper();
  const Holder holder = New();
  // A new holder has no context at all, which differs from the empty one that Put stores below.
  EXPECT_FALSE(Get(holder.get(), PrivacyContext::SUT_DEBUG_REASON).has_value());
  EXPECT_EQ(OriginAssociatedProductID(holder.get()), std::make_pair(0, false));

  Put(holder.get(), nullptr);
  auto stored = Get(holder.get(), PrivacyContext::SUT_DEBUG_REASON);
  ASSERT_TRUE(stored.has_value());
  // Present but zero bytes long: Put with null stored an empty context.
  EXPECT_EQ(stored->ByteSizeLong(), 0u);

  // A fresh holder is needed because the first one now holds a context, and this step checks that
  // Update creates one.
  const Holder updated = New();
  Update(updated.get(), [](PrivacyContext& pc) {
    EXPECT_EQ(pc.ByteSizeLong(), 0u);
    // Creates the request part without setting its field, so the lookup after it still gives (0,
    // false).
    pc.mutable_prequest();
  });
  EXPECT_EQ(OriginAssociatedProductID(updated.get()), std::make_pair(0, false));
  // Setting the field to 0 changes only its presence, and the result moves from (0, false) to (0,
  // true).
  Update(updated.get(), [](PrivacyContext& pc) { pc.mutable_prequest()->set_origin_associated_product_id(0); });
  EXPECT_EQ(OriginAssociatedProductID(updated.get()), std::make_pair(0, true));

  PrivacyContext mine = FromText<PrivacyContext>("prequest { origin_associated_product_id: 7 }");
  Put(holder.get(), &mine);
  // Changes the caller's message after the Put; the holder must still answer 7.
  mine.mutable_prequest()->set_origin_associated_product_id(8);
  EXPECT_EQ(OriginAssociatedProductID(holder.get()), std::make_pair(7, true)) << "Put stores a copy";

  const Holder clone = Clone(holder.get());
  // Writes 9 through the clone. The source stays at 7, which shows that the two holders share no
  // context.
  Update(clone.get(), [](PrivacyContext& pc) { pc.mutable_prequest()->set_origin_associated_product_id(9); });
  EXPECT_EQ(OriginAssociatedProductID(holder.get()), std::make_pair(7, true));
  EXPECT_EQ(OriginAssociatedProductID(clone.get()), std::make_pair(9, true));

  auto copy = Get(holder.get(), PrivacyContext::SUT_DEBUG_REASON);
  // Editing the message returned by Get must not reach the held context, so the holder still
  // answers 7.
  copy->mutable_prequest()->set_origin_associated_product_id(10);
  EXPECT_EQ(OriginAssociatedProductID(holder.get()), std::make_pair(7, true)) << "a read hands out a copy";
}

// Each of the eight generic counters adds up, by its own name; the dma52,
// product-association and redacted counters of the incoming results are not
// taken, and the held ones stay.
TEST(WrapperTest, EveryGenericCounterAddsUp) {
  InitWrapper();
  const Holder holder = New();
  // Held values are tens and incoming ones are units, so each sum names its pair: 10 + 1 = 11, 20
  // + 2 = 22, up to 80 + 8 = 88. A counter added to the wrong field would show up as a sum such as
  // 12.
  const auto held = FromText<PrivacyContext>(
      "policy_evaluation_results { policy_can_return_allowed_count: 10 policy_can_return_denied_count: 20 "
      "policy_can_store_allowed_count: 30 policy_can_store_denied_count: 40 aom_policy_can_return_allowed_count: 50 "
      "aom_policy_can_return_denied_count: 60 aom_policy_can_store_allowed_count: 70 "
      "aom_policy_can_store_denied_count: 80 dma52_return_row_denied_count: 9 }");
  Put(holder.get(), &held);
  // The last four counters are outside the table in mergeGenericCounters and must leave no trace
  // in the result.
  const auto in = FromText<PolicyEvaluationResults>(
      "policy_can_return_allowed_count: 1 policy_can_return_denied_count: 2 policy_can_store_allowed_count: 3 "
      "policy_can_store_denied_count: 4 aom_policy_can_return_allowed_count: 5 aom_policy_can_return_denied_count: 6 "
      "aom_policy_can_store_allowed_count: 7 aom_policy_can_store_denied_count: 8 "
      "dma52_return_row_allowed_count: 11 dma52_return_row_denied_count: 12 "
      "aom_product_association_restriction_row_allowed_count: 13 policy_can_return_redacted_count: 14");
  MergePolicyEvaluationResults(holder.get(), &in);
  // dma52_return_row_denied_count stays at the held 9; adding the incoming 12 would have made it
  // 21.
  ExpectText(*Get(holder.get(), PrivacyContext::SUT_DEBUG_REASON),
             "policy_evaluation_results { policy_can_return_allowed_count: 11 policy_can_return_denied_count: 22 "
             "policy_can_store_allowed_count: 33 policy_can_store_denied_count: 44 "
             "aom_policy_can_return_allowed_count: 55 aom_policy_can_return_denied_count: 66 "
             "aom_policy_can_store_allowed_count: 77 aom_policy_can_store_denied_count: 88 "
             "dma52_return_row_denied_count: 9 }");
}

// Takes each merge in turn, mostly on a fresh holder, so that a part left by one merge cannot hide
// what another one creates.
TEST(WrapperTest, Merges) {
  InitWrapper();
  const Holder holder = New();
  // The first merge finds no context, so the holder starts from an empty one and the counter
  // becomes 0 + 4 = 4.
  const auto results = FromText<PolicyEvaluationResults>("policy_can_return_allowed_count: 4");
  MergePolicyEvaluationResults(holder.get(), &results);
  // Mixes four cases: a counter to add, a counter that is not taken, an explicit zero and the
  // sampling signal.
  const auto in = FromText<PolicyEvaluationResults>(
      "policy_can_return_allowed_count: 3 policy_can_return_redacted_count: 5 aom_policy_can_store_denied_count: 0 "
      "targeted_dravel_sampling_signal: true");
  MergePolicyEvaluationResults(holder.get(), &in);
  // 4 + 3 gives 7, the redacted counter is missing, and the explicit zero is now present because
  // presence, not value, decides whether a counter is added.
  ExpectText(*Get(holder.get(), PrivacyContext::SUT_DEBUG_REASON),
             "policy_evaluation_results { policy_can_return_allowed_count: 7 aom_policy_can_store_denied_count: 0 "
             "targeted_dravel_sampling_signal: true }");
  {
    // With the switch off the same input is merged again into a new holder. The block limits the
    // changed flag to this check.
    ScopedFlag off("ddt_go_ptrace_propagation", "false");
    const Holder other = New();
    MergePolicyEvaluationResults(other.get(), &in);
    // Tests presence and not just the value, so a signal stored as false would fail too.
    EXPECT_FALSE(Get(other.get(), PrivacyContext::SUT_DEBUG_REASON)->policy_evaluation_results().has_targeted_dravel_sampling_signal());
  }

  const Holder internal = New();
  const auto held = FromText<PrivacyContext>("pc_internal { dark_launch_evaluation { evaluation_ids: 1 } }");
  Put(internal.get(), &held);
  // This input asks for a removal that matches nothing in the held part. The held evaluation
  // identifier has to survive, and the removal marker must not appear in the stored result.
  const auto remove = FromText<PrivacyContextInternal>("dark_launch_evaluation { remove_semantic_purpose { } }");
  MergePrivacyContextInternal(internal.get(), &remove);
  ExpectText(*Get(internal.get(), PrivacyContext::SUT_DEBUG_REASON),
             "pc_internal { dark_launch_evaluation { evaluation_ids: 1 } }");
  const Holder emptied = New();
  // The nested message is present but empty. Its merge leaves nothing to store, so the part must
  // be cleared and not kept as an empty message.
  const auto nothing = FromText<PrivacyContextInternal>("dark_launch_evaluation { }");
  MergePrivacyContextInternal(emptied.get(), &nothing);
  EXPECT_FALSE(Get(emptied.get(), PrivacyContext::SUT_DEBUG_REASON)->has_pc_internal());

  const Holder ddt = New();
  const auto in_ddt = FromText<privacy::data_governance::attributes::DDTContext>("source: 2");
  // No context is held before this call, so the incoming part arrives unchanged.
  MergeDDT(ddt.get(), &in_ddt);
  ExpectText(*Get(ddt.get(), PrivacyContext::SUT_DEBUG_REASON), "ddt { source: 2 }");

  const Holder compliance = New();
  const auto in_cpc = FromText<CompliancePolicyContext>("aldune_mappings { aldune_id: 3 }");
  // The holder has no compliance part, so the merge function receives null as the current one and
  // the incoming mapping is stored.
  MergeCompliancePolicyContext(compliance.get(), &in_cpc);
  ExpectText(*Get(compliance.get(), PrivacyContext::SUT_DEBUG_REASON),
             "compliance_policy_context { aldune_mappings { aldune_id: 3 } }");

  const Holder prequest = New();
  // The null input is handed to the callback untouched, while the missing request part arrives as
  // an empty message.
  MergePRequest(prequest.get(), nullptr, [](const ptoken::PRequestContext* in, const ptoken::PRequestContext& cur) {
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(cur.ByteSizeLong(), 0u);
    ptoken::PRequestContext out;
    // Shows that the callback's return value is what gets stored: the lookup below finds 4.
    out.set_origin_associated_product_id(4);
    return out;
  });
  EXPECT_EQ(OriginAssociatedProductID(prequest.get()), std::make_pair(4, true));
  // Reuses the holder that now has a request part but no SOT part, so `cur` must be null although
  // a context is held.
  MergeSOTMappings(prequest.get(), nullptr, [](const ptoken::SotMappings*, const ptoken::SotMappings* cur) {
    EXPECT_EQ(cur, nullptr);
    return ptoken::SotMappings();
  });
  // The callback returned an empty message, and the part still counts as present.
  EXPECT_TRUE(Get(prequest.get(), PrivacyContext::SUT_DEBUG_REASON)->has_sot());
}

// Uses different identifiers for the two calls, so the final comparison can tell which one was
// kept.
TEST(WrapperTest, SetIDOnce) {
  InitWrapper();
  const Holder holder = New();
  EXPECT_TRUE(SetID(holder.get(), FromText<PrivacyContextId>("rand_lo: 1")).ok());
  const status::Status again = SetID(holder.get(), FromText<PrivacyContextId>("rand_lo: 2"));
  // 6 is the number of the already-exists code.
  EXPECT_EQ(again.code(), 6);
  EXPECT_TRUE(again.IsCanonicalSpace());
  EXPECT_EQ(again.msg(), "The PrivacyContext already contains an ID, it cannot be over-written.");
  // The refused call must leave the first identifier in place, with rand_lo still 1.
  ExpectText(*Get(holder.get(), PrivacyContext::SUT_DEBUG_REASON), "id { rand_lo: 1 }");
}

TEST(WrapperTest, SwitchesDeclaredWithDefaults) {
  InitWrapper();
  // The expected defaults are strings because flag::Flag keeps def_value as text, so the count's
  // default is "0" and not a number.
  const struct {
    const char* name;
    const char* def;
  } kFlags[] = {
      {"ddt_rpc_propagation", "true"},
      {"ddt_rpc_stream_propagation", "true"},
      {"ddt_go_backward_propagation", "true"},
      {"ddt_rpc_stream_backward_propagation", "true"},
      {"ddt_trace", "true"},
      {"ddt_grpc_propagation", "true"},
      {"ddt_grpc_stream_propagation", "true"},
      {"ddt_grpc_backward_propagation", "true"},
      {"ddt_enable_single_encoding_for_grpc", "true"},
      {"ddt_enable_double_encoding_for_grpc", "false"},
      {"ddt_enable_multihop_propagation_of_evaluation_result", "true"},
      {"enable_compliance_policy_context_forward_propagation", "true"},
      {"enable_compliance_policy_context_backward_propagation", "true"},
      {"ddt_debug_log_missing_product_ids", "0"},
      {"ddt_go_ptrace_propagation", "true"},
  };
  for (const auto& want : kFlags) {
    // Adds the flag's name to failure messages, since the checks in the loop read the same for
    // each entry.
    SCOPED_TRACE(want.name);
    const flag::Flag* f = flag::Lookup(want.name);
    // ASSERT ends the test here on a missing flag; EXPECT would go on and dereference null below.
    ASSERT_NE(f, nullptr);
    // Looks at the declared default, while the accessor checks further down look at the current
    // values.
    EXPECT_EQ(f->def_value, want.def);
    EXPECT_FALSE(f->usage.empty());
  }
  // Two usage texts are compared word for word; for the flags in the table the loop only asks that
  // the text is not empty.
  EXPECT_EQ(flag::Lookup("ddt_trace")->usage, "If true, PrivacyContext changes will be added to traces (requestz, dravel)");
  EXPECT_EQ(flag::Lookup("ddt_debug_log_missing_product_ids")->usage,
            "If nonzero, will log incoming and outgoing RPCs with missing (or 0) product ids along with debugging "
            "data. Only the first N RPCs will be logged, for flag value N.");
  EXPECT_TRUE(IsEnabled() && IsStreamEnabled() && IsBackwardEnabled() && IsBackwardBidiEnabled() &&
              IsTracingEnabled() && IsEvaluationMultihopEnabled() && IsCPCBackwardPropagationEnabled());
  EXPECT_EQ(DebugLogMissingProductIds(), 0);
  {
    // Sets the flag by name and reads it through the accessor, which shows that the name is bound
    // to the member being read.
    ScopedFlag n("ddt_debug_log_missing_product_ids", "3");
    EXPECT_EQ(DebugLogMissingProductIds(), 3);
  }
  // The retired name has no accessor, so lookup is the way to see that InitWrapper registered it.
  EXPECT_NE(flag::Lookup("ddt_product_id_from_env"), nullptr) << "the retired flag is accepted";
}

// Goes through detach::FromContext, so it covers the registration made in InitWrapper as well as
// preserveHolder itself.
TEST(WrapperTest, DetachedContextSharesTheHolderWhilePropagating) {
  InitWrapper();
  const Holder holder = New();
  const core::Context parent = WithHolder(core::Context::Background(), holder);
  {
    auto [detached, release] = detach::FromContext(parent);
    // The same pointer is expected, so merges made by detached work land in the parent's holder.
    EXPECT_EQ(FromContext(detached), holder);
    // The release function may be empty, and calling an empty std::function throws, hence the test
    // before the call.
    if (release) release();
  }
  {
    // The registration is already in place, so this shows that the switch is read at each detach
    // and not once at startup.
    ScopedFlag off("ddt_rpc_propagation", "false");
    auto [detached, release] = detach::FromContext(parent);
    // The parent still carries its holder; only the detached context goes without.
    EXPECT_EQ(FromContext(detached), nullptr);
    if (release) release();
  }
  // Calls the preserver directly, outside the block that turned propagation off, so the wrong type
  // alone accounts for the empty result.
  auto [kept, closer] = preserveHolder(std::any(std::string("other")));
  EXPECT_FALSE(kept.has_value());
  // There is nothing to release when nothing was kept.
  EXPECT_FALSE(closer);
}

}  // namespace
}  // namespace wrapper
