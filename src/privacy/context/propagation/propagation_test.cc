// The propagation switches in front of the request's privacy context.
#include "privacy/context/propagation/propagation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "privacy/context/defaults/publish_testing.h"
#include "privacy/context/logger/trace_testing.h"
#include "privacy/context/wrapper/wrapper.h"
#include "privacy/context/wrapper/wrapper_testing.h"

namespace propagation {
namespace {

using privacy::context::PrivacyContext;
using wrapper_testing::ExpectText;
using wrapper_testing::FromText;
using wrapper_testing::ScopedFlag;

// Whether `holder` holds a context with a DDT part.
bool heldDDT(const wrapper::Holder& holder) {
  // value_or turns a holder with no context into an empty message, so "nothing held" and "held
  // without ddt" both give false.
  return wrapper::Get(holder.get(), PrivacyContext::SUT_DEBUG_REASON).value_or(PrivacyContext()).has_ddt();
}

// The fixture owns the span because the request context carries only a raw pointer to it. The span
// therefore outlives the temporary contexts the tests pass in, and its labels can still be read
// after the call.
class PropagationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { trace_testing::StartProcess(InitPropagation); }
  void TearDown() override { publish_testing::Publish(""); }

  // A traced request context holding `holder`.
  core::Context request(const wrapper::Holder& holder) {
    // Replaces the span of the previous call, which leaves any context made earlier pointing at a
    // destroyed one. Use one request context at a time.
    span_ = std::make_unique<trace::Span>();
    span_->Mask = trace::MaskRPCTracingOn;
    return wrapper::WithHolder(core::WithValue(core::Context::Background(), tracekey::Key(), span_.get()), holder);
  }

  // Reads the span of the latest request() call and dereferences it unchecked, so request() must
  // have run first.
  std::vector<std::string> snapshotLabels() { return trace_testing::SnapshotLabels(*span_); }

  std::unique_ptr<trace::Span> span_;
};

TEST_F(PropagationTest, OutgoingContextsOnlyWithPropagationOn) {
  // A configured default that would make a context on an outgoing call.
  publish_testing::Publish("source: DYNAMIC origin_product_id: 5");
  const struct {
    const char* name;
    const char* propagation;
    int wantCode;
    std::string wantMessage;
    std::vector<std::string> wantRequest, wantResponse;  // the snapshots written
  } rows[] = {
      {"propagation off", "false", 9, "propagation disabled", {}, {}},
      {"propagation on", "true", 0, "", {"Sending"}, {"Returning"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives to the end of the iteration, so the forward and the backward call both run under this
    // row's setting.
    ScopedFlag propagation("ddt_rpc_propagation", row.propagation);
    const wrapper::Holder holder = wrapper::New();
    const auto held = FromText<PrivacyContext>("ddt { source: 2 }");
    wrapper::Put(holder.get(), &held);

    const privacycontext::Outgoing forward = GetForRequest(request(holder));
    EXPECT_EQ(forward.st.code(), row.wantCode);
    EXPECT_EQ(forward.st.msg(), row.wantMessage);
    EXPECT_TRUE(forward.st.IsCanonicalSpace());
    // An empty list in the "off" row shows that the gate closed before any snapshot was written.
    EXPECT_EQ(snapshotLabels(), row.wantRequest);
    if (row.wantCode != 0) {
      EXPECT_EQ(forward.pc, nullptr);  // no default was applied
    } else {
      // Stops the test here, since the next line dereferences the context.
      ASSERT_NE(forward.pc, nullptr);
      // The held context has only a ddt part, so the 5 can come only from the published default.
      EXPECT_EQ(forward.pc->prequest().origin_associated_product_id(), 5);
    }

    // This request() call starts a new span, so the labels compared below hold "Returning" alone
    // and not the "Sending" of the forward call.
    const privacycontext::Outgoing backward = GetForResponse(request(holder));
    EXPECT_EQ(backward.st.code(), row.wantCode);
    EXPECT_EQ(backward.st.msg(), row.wantMessage);
    EXPECT_EQ(snapshotLabels(), row.wantResponse);
    EXPECT_EQ(backward.pc != nullptr, row.wantCode == 0);
    // The held context is unchanged in both rows: the default's product id 5 goes into the
    // outgoing context and is not written back to the holder.
    ExpectText(*wrapper::Get(holder.get(), PrivacyContext::SUT_DEBUG_REASON), "ddt { source: 2 }");
  }
}

// The rows run through all sixteen settings in binary order, with propagation as the highest bit.
// Row {true, false, true, true} is worth noting: stream is off, yet the stream response merge
// still happens, because that merge depends on propagation, backward and streamBackward but not on
// the stream switch.
TEST_F(PropagationTest, Gates) {
  const struct {
    bool propagation, stream, backward, streamBackward;
    bool wantStreamRequest, wantStreamResponse, wantBackward, wantBackwardBidi;
  } rows[] = {
      // propagation stream backward streamBackward -> stream request, stream response, backward, bidi
      {false, false, false, false, false, false, false, false},
      {false, false, false, true, false, false, false, false},
      {false, false, true, false, false, false, false, false},
      {false, false, true, true, false, false, false, false},
      {false, true, false, false, false, false, false, false},
      {false, true, false, true, false, false, false, false},
      {false, true, true, false, false, false, false, false},
      {false, true, true, true, false, false, false, false},
      {true, false, false, false, false, false, false, false},
      {true, false, false, true, false, false, false, false},
      {true, false, true, false, false, false, true, false},
      {true, false, true, true, false, true, true, true},
      {true, true, false, false, true, false, false, false},
      {true, true, false, true, true, false, false, false},
      {true, true, true, false, true, false, true, false},
      {true, true, true, true, true, true, true, true},
  };
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  for (const auto& row : rows) {
    // Message writes a bool as a word, so the row 1, 0, 1, 1 is labelled "truefalsetruetrue" in a
    // failure.
    SCOPED_TRACE(testing::Message() << row.propagation << row.stream << row.backward << row.streamBackward);
    ScopedFlag propagation("ddt_rpc_propagation", flag(row.propagation));
    ScopedFlag stream("ddt_rpc_stream_propagation", flag(row.stream));
    ScopedFlag backward("ddt_go_backward_propagation", flag(row.backward));
    ScopedFlag streamBackward("ddt_rpc_stream_backward_propagation", flag(row.streamBackward));
    EXPECT_EQ(IsBackwardEnabled(), row.wantBackward);
    EXPECT_EQ(IsBackwardBidiEnabled(), row.wantBackwardBidi);

    // Each of the three merges gets its own empty holder, so a ddt found afterwards can only have
    // come from the merge just made.
    const wrapper::Holder incoming = wrapper::New();
    // Not const, unlike the returned context below, because the request merge takes a mutable
    // pointer.
    auto received = FromText<PrivacyContext>("id { rand_lo: 1 } ddt { source: 2 }");
    MergeFromStreamRequest(request(incoming), &received);
    // The merge returns nothing, so a closed gate shows only as a holder still without a ddt.
    EXPECT_EQ(heldDDT(incoming), row.wantStreamRequest);

    const wrapper::Holder streamed = wrapper::New();
    const auto returned = FromText<PrivacyContext>("ddt { source: 2 }");
    MergeFromStreamResponse(request(streamed), &returned);
    EXPECT_EQ(heldDDT(streamed), row.wantStreamResponse);

    // The unary merge has no gate of its own.
    const wrapper::Holder unary = wrapper::New();
    // Reuses the context already given to the stream merge, which is possible because both
    // response merges take it as const.
    MergeFromResponse(request(unary), &returned);
    EXPECT_TRUE(heldDDT(unary));
  }
}

}  // namespace
}  // namespace propagation
