// The request's privacy context at the propagation points: lookups by holder,
// the context sent and returned, the contexts taken in, the trace records and
// the product-identifier debug records.
#include "privacy/context/privacycontext/privacycontext.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/captured_messages.h"
#include "core/format.h"
#include "privacy/context/defaults/publish_testing.h"
#include "privacy/context/logger/trace_testing.h"
#include "privacy/context/wrapper/wrapper.h"
#include "privacy/context/wrapper/wrapper_testing.h"
#include "stats/numora/handle.h"

namespace privacycontext {
namespace {

using privacy::context::PrivacyContext;
using wrapper_testing::ExpectText;
using wrapper_testing::FromText;
using wrapper_testing::ScopedFlag;

// Drives the propagation functions with hand-made requests and compares the context they return or
// store, the snapshot labels on the span and the debug log. The helper request() builds a core
// context around a fresh span, holding() fills a holder from text and heldBy() reads it back. The
// tests are mostly tables whose rows name the holder's content, the settings and the expected
// outcome. Published configuration and the debug limiters belong to the process, so a test that
// changes the limit flag makes the limiters anew, and the teardown clears the configuration and
// does the same.
constexpr std::string_view kNoHolder =
    "PrivacyContext misconfigured (PrivacyContext is null), could not get PrivacyContext.";
constexpr std::string_view kStackTrace = "\nStack trace: ";

class PrivacyContextTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    trace_testing::StartProcess(InitPrivacyContext);
    // INFO records with a request context that name a line of this file:
    // the debug records are attributed to the caller of the entry point.
    debugRecords = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view) {
      // The entry points that log take the caller's source location as a default argument, so a
      // call made in this file yields a record that names it. Calls moved to a helper in another
      // file would no longer match.
      return meta.severity == logging::Severity::kInfo && meta.context != nullptr &&
             std::string_view(meta.file) == std::string_view(__FILE__);
    });
    // The sink stays registered after the tests, so the object is never deleted.
    logging::RegisterTextSink(*debugRecords);
  }
  void SetUp() override { debugRecords->Take(); }
  void TearDown() override {
    publish_testing::Publish("");
    // Locals of the test body, the ScopedFlag objects among them, are gone by now, so the limiters
    // are sized by the flag's value outside the test.
    internal::resetDebugLogRates();
  }

  // A request context with the test's span (traced), and `holder` and
  // `stats` when given.
  core::Context request(wrapper::Holder holder, numora::Handle stats = {}) {
    // Destroys the span of the previous request, to which that request's context still points.
    // Read its labels before calling this again, and do not use the old context afterwards.
    span_ = std::make_unique<trace::Span>();
    span_->Mask = trace::MaskRPCTracingOn;
    core::Context ctx = core::WithValue(core::Context::Background(), tracekey::Key(), span_.get());
    // A null holder is left out altogether, so the entry points see a request without a holder.
    if (holder != nullptr) ctx = wrapper::WithHolder(ctx, std::move(holder));
    if (stats) ctx = numora::NewContext(ctx, std::move(stats));
    return ctx;
  }

  // The labels of the snapshots written to the span of the last request.
  std::vector<std::string> snapshotLabels() { return trace_testing::SnapshotLabels(*span_); }

  static inline logging::CapturedMessages* debugRecords = nullptr;
  std::unique_ptr<trace::Span> span_;
};

// A holder with `held` (none when absent).
wrapper::Holder holding(const std::optional<std::string>& held) {
  wrapper::Holder holder = wrapper::New();
  // An empty text still puts an empty context in the holder; absent text leaves it with none,
  // which makes lookups end in code 5.
  if (held) {
    const auto pc = FromText<PrivacyContext>(*held);
    wrapper::Put(holder.get(), &pc);
  }
  return holder;
}

PrivacyContext heldBy(const wrapper::Holder& holder) {
  // This reason returns the identifier, the DDT part and the evaluation results alike, so the held
  // content can be compared. A holder without a context reads as an empty message, so a caller
  // that must tell the two apart checks has_id.
  return wrapper::Get(holder.get(), PrivacyContext::SUT_DEBUG_REASON).value_or(PrivacyContext());
}

// The rows cross the holder with the configuration. Product 5 is given to a request without a
// holder, turning code 9 into OK, but a held product 0 is present and stays 0. The forward read
// drops the evaluation results and keeps the identifier, while the metadata rows show pc_internal
// vanish once nothing is left in it.
TEST_F(PrivacyContextTest, GetForRequest) {
  const std::string kProduct5 = "source: DYNAMIC origin_product_id: 5";
  const struct {
    const char* name;
    bool holder;
    std::optional<std::string> held;
    std::string config;
    bool enabled;
    std::optional<std::string> want;  // absent: no context
    int wantCode;
    std::string wantMessage;
  } rows[] = {
      {"no holder, no configuration", false, std::nullopt, "", true, std::nullopt, 9, std::string(kNoHolder)},
      {"no holder, configuration off", false, std::nullopt, kProduct5, false, std::nullopt, 9,
       std::string(kNoHolder)},
      {"no holder, product 5 configured", false, std::nullopt, kProduct5, true,
       "prequest { origin_associated_product_id: 5 }", 0, ""},
      {"holder without a context", true, std::nullopt, "", true, std::nullopt, 5, "No PrivacyContext found."},
      {"in-process metadata removed with its empty part", true,
       "prequest { origin_associated_product_id: 3 } pc_internal { in_process_metadata: [1, 2] }", "", true,
       "prequest { origin_associated_product_id: 3 }", 0, ""},
      {"in-process metadata removed, the rest of the part kept", true,
       "pc_internal { in_process_metadata: [1] dark_launch_evaluation { evaluation_ids: [4] } }", "", true,
       "pc_internal { dark_launch_evaluation { evaluation_ids: [4] } }", 0, ""},
      {"read for forward propagation", true,
       "id { rand_lo: 1 } policy_evaluation_results { policy_can_return_allowed_count: 3 }", "", true,
       "id { rand_lo: 1 }", 0, ""},
      {"held context with defaults", true, "prequest { origin_associated_product_id: 0 }", kProduct5, true,
       "prequest { origin_associated_product_id: 0 }", 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    publish_testing::Publish(row.config);
    ScopedFlag enabled("ddt_enable_default_configuration", row.enabled ? "true" : "false");
    const Outgoing got = GetForRequest(request(row.holder ? holding(row.held) : nullptr));
    EXPECT_EQ(got.st.code(), row.wantCode);
    EXPECT_EQ(got.st.msg(), row.wantMessage);
    EXPECT_TRUE(got.st.IsCanonicalSpace());
    ASSERT_EQ(got.pc != nullptr, row.want.has_value());
    if (row.want) {
      // Outgoing holds a const context, so the setter record is removed from a copy.
      PrivacyContext pc = *got.pc;
      if (pc.has_prequest()) pc.mutable_prequest()->clear_privacy_attributes_setter();  // the setters' own business
      ExpectText(pc, *row.want);
    }
    // A "Sending" label goes with code 0 alone; a failed request must leave the span without a
    // snapshot.
    EXPECT_EQ(snapshotLabels(), row.wantCode == 0 ? std::vector<std::string>{"Sending"} : std::vector<std::string>{});
  }
}

// The debug record of an outgoing request up to its stack trace, which must
// follow.
std::string withoutStack(const std::string& record) {
  const size_t at = record.find(kStackTrace);
  if (at == std::string::npos) return record;
  // What follows the marker depends on the call stack, so just its first word is checked.
  EXPECT_TRUE(record.substr(at + kStackTrace.size()).starts_with("thread ")) << record;
  return record.substr(0, at);
}

// In the first row the limit is 2. Product 0 uses the first record; product 7 is not counted; the
// request without a holder uses the second with "Missing"; the later product 0, the empty request
// part and the empty context stay silent. With limit 0 the limiter is not even asked, as the flag
// test fails first.
TEST_F(PrivacyContextTest, DebugRecordsOfOutgoingRequestsWithoutProduct) {
  const std::string kZero = "prequest { origin_associated_product_id: 0 }";
  const std::string kSeven = "prequest { origin_associated_product_id: 7 }";
  const struct {
    const char* name;
    const char* limit;
    std::vector<std::optional<std::string>> requests;  // the held contexts; absent: no holder
    std::vector<std::string> want;
  } rows[] = {
      {"the first two with product 0 or none",
       "2",
       {"id { rand_lo: 1 rand_hi: 2 } prequest { origin_associated_product_id: 0 privacy_attributes_setter { "
        "semantic_purpose_setter_job: 4 } }",
        kSeven, std::nullopt, kSeven, kZero, "prequest {}", ""},
       {"Sending RPC with Zero product id: PCID: rand_lo: 1 rand_hi: 2 PrivacyAttributeSetter: "
        "(semantic_purpose_setter_job: 4\\n)",
        "Sending RPC with Missing product id: PCID: <nil> PrivacyAttributeSetter: (none)"}},
      {"present part without product", "1", {"prequest {}", kZero},
       {"Sending RPC with Missing product id: PCID: <nil> PrivacyAttributeSetter: (none)"}},
      {"limit 0", "0", {kZero, kZero, kZero, kZero, kZero}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedFlag limit("ddt_debug_log_missing_product_ids", row.limit);
    // Must follow the flag, because the limit is read here and then fixed in the new limiters.
    internal::resetDebugLogRates();
    for (const auto& held : row.requests) GetForRequest(request(held ? holding(held) : nullptr));
    std::vector<std::string> got;
    for (const std::string& record : debugRecords->Take()) got.push_back(withoutStack(record));
    EXPECT_EQ(got, row.want);
  }
}

TEST_F(PrivacyContextTest, MergeFromRequest) {
  // Carries two PeerJob tags, job-a and then job-b; the expected records name the first.
  const numora::Handle stats("origin-user", "peer-user", "/Service.Method", "", "\x02Zone\x03z\x02PeerJob\x03job-a"
                             "\x02PeerJob\x03job-b", "", nullptr);
  const struct {
    const char* name;
    bool holder;
    std::optional<std::string> received;  // absent: none
    bool withStats;
    std::string wantRecord;  // "%s" stands for the identifier; empty: none
  } rows[] = {
      {"new identifier", true, "prequest { origin_associated_product_id: 0 }", true,
       "Zero upstream product id: RPC method: /Service.Method; Peer user: peer-user; Peer job: job-a; "
       "Originator: origin-user; New PCID: %s; PrivacyAttributeSetter: (none)"},
      {"propagated identifier without stats tags", true,
       "id { rand_lo: 1 rand_hi: 2 } prequest { privacy_attributes_setter { semantic_purpose_setter_job: 4 } }",
       false,
       "Missing upstream product id: RPC method: ; Peer user: ; Peer job: ; Originator: ; Propagated PCID: %s; "
       "PrivacyAttributeSetter: (semantic_purpose_setter_job: 4\\n)"},
      {"no context received", true, std::nullopt, true,
       "Missing upstream product id: RPC method: /Service.Method; Peer user: peer-user; Peer job: job-a; "
       "Originator: origin-user; New PCID: %s; PrivacyAttributeSetter: (none)"},
      {"product 7", true, "prequest { origin_associated_product_id: 7 }", true, ""},
      {"no holder", false, "prequest { origin_associated_product_id: 0 }", true, ""},
  };
  // Above the number of rows, so the limiter drops nothing and an empty expectation means that the
  // row itself gave no reason for a record.
  ScopedFlag limit("ddt_debug_log_missing_product_ids", "10");
  internal::resetDebugLogRates();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    wrapper::Holder holder = row.holder ? wrapper::New() : nullptr;
    std::optional<PrivacyContext> received;
    if (row.received) received = FromText<PrivacyContext>(*row.received);
    // Kept because the call writes a new identifier into `received` itself.
    const std::optional<PrivacyContext> before = received;
    MergeFromRequest(request(holder, row.withStats ? stats : numora::Handle()), received ? &*received : nullptr);

    if (!row.holder) {
      // A row without a holder must give a received context, since it is dereferenced here.
      ExpectText(*received, before->ShortDebugString());  // not even given an identifier
      EXPECT_EQ(snapshotLabels(), std::vector<std::string>{});
      EXPECT_EQ(debugRecords->Take(), std::vector<std::string>{});
      continue;
    }
    const PrivacyContext held = heldBy(holder);
    ASSERT_TRUE(held.has_id());
    if (received) {
      // The caller's own object carries the identifier, and the holder a copy.
      ExpectText(held, received->ShortDebugString());
      // An identifier that arrived is kept: 1 and 2 come in, 1 and 2 are held.
      if (before->has_id()) ExpectText(held.id(), before->id().ShortDebugString());
    } else {
      // With nothing received, the held context must be the identifier and no more.
      PrivacyContext onlyID;
      *onlyID.mutable_id() = held.id();
      ExpectText(held, onlyID.ShortDebugString());
    }
    EXPECT_EQ(snapshotLabels(), std::vector<std::string>{"Received"});
    // The identifier can be generated during the call, so the expected text is completed with the
    // one the holder ended up with.
    const std::vector<std::string> want =
        row.wantRecord.empty() ? std::vector<std::string>{}
                               : std::vector<std::string>{core::Sprintf(row.wantRecord, held.id().ShortDebugString())};
    EXPECT_EQ(debugRecords->Take(), want);
  }
}

TEST_F(PrivacyContextTest, NoIncomingDebugRecordWithLimitZero) {
  ScopedFlag limit("ddt_debug_log_missing_product_ids", "0");
  internal::resetDebugLogRates();
  // A null context has no product, so with a limit above 0 each of these calls would qualify for a
  // record.
  for (int i = 0; i < 5; ++i) MergeFromRequest(request(wrapper::New()), nullptr);
  EXPECT_EQ(debugRecords->Take(), std::vector<std::string>{});
}

// Both functions share the failure codes but read for different reasons: the held row keeps its
// full content for the debugging reason and loses its identifier on the way back in a response.
TEST_F(PrivacyContextTest, GetAndGetForResponse) {
  const struct {
    const char* name;
    bool holder;
    std::optional<std::string> held;
    int wantCode;  // of both
    std::string wantMessage;
    std::optional<std::string> wantResponse;  // the copy returned
  } rows[] = {
      {"no holder", false, std::nullopt, 9, std::string(kNoHolder), std::nullopt},
      {"holder without a context", true, std::nullopt, 5, "No PrivacyContext found.", std::nullopt},
      {"held context", true,
       "id { rand_lo: 1 } ddt { source: 2 } policy_evaluation_results { policy_can_return_allowed_count: 3 }", 0, "",
       "ddt { source: 2 } policy_evaluation_results { policy_can_return_allowed_count: 3 }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const wrapper::Holder holder = row.holder ? holding(row.held) : nullptr;
    const Lookup got = Get(request(holder), PrivacyContext::SUT_DEBUG_REASON);
    EXPECT_EQ(got.st.code(), row.wantCode);
    EXPECT_EQ(got.st.msg(), row.wantMessage);
    ASSERT_EQ(got.pc != nullptr, row.held.has_value());
    if (row.held) ExpectText(*got.pc, *row.held);
    EXPECT_EQ(snapshotLabels(), std::vector<std::string>{});

    // A new request brings a new span, so the "Returning" label is checked apart from Get, which
    // writes none.
    const Outgoing response = GetForResponse(request(holder));
    EXPECT_EQ(response.st.code(), row.wantCode);
    EXPECT_EQ(response.st.msg(), row.wantMessage);
    EXPECT_TRUE(response.st.IsCanonicalSpace());
    ASSERT_EQ(response.pc != nullptr, row.wantResponse.has_value());
    if (row.wantResponse) ExpectText(*response.pc, *row.wantResponse);
    EXPECT_EQ(snapshotLabels(), row.wantResponse ? std::vector<std::string>{"Returning"} : std::vector<std::string>{});
  }
  // Nothing to return backward: no context found.
  const Outgoing nothing = GetForResponse(request(holding("id { rand_lo: 1 }")));
  // The holder does contain an identifier, but the backward read leaves it out and nothing
  // remains.
  EXPECT_EQ(nothing.st.code(), 5);
  EXPECT_EQ(nothing.pc, nullptr);
}

// The starting context has an identifier and a DDT source, so merging can be told from replacing:
// source 1 with a received 2 gives [1, 2], while the received identifier 9 and the request part
// change nothing.
TEST_F(PrivacyContextTest, MergeFromResponse) {
  const std::string kHeld = "id { rand_lo: 1 } ddt { source: 1 }";
  const struct {
    const char* name;
    bool holder;
    std::string received;
    const char* multihop;
    const char* compliance;
    std::string want;  // held afterwards
  } rows[] = {
      {"compliance part with its switch off", true, "compliance_policy_context { aldune_mappings { aldune_id: 3 } }",
       "true", "false", kHeld},
      {"compliance part", true, "compliance_policy_context { aldune_mappings { aldune_id: 3 } }", "true", "true",
       kHeld + " compliance_policy_context { aldune_mappings { aldune_id: 3 } }"},
      {"evaluation results with their switch off", true,
       "policy_evaluation_results { policy_can_return_allowed_count: 3 }", "false", "true", kHeld},
      {"evaluation results", true, "policy_evaluation_results { policy_can_return_allowed_count: 3 }", "true", "true",
       kHeld + " policy_evaluation_results { policy_can_return_allowed_count: 3 }"},
      {"DDT part whatever the switches", true, "ddt { source: 2 } id { rand_lo: 9 } prequest { is_incognito: true }",
       "false", "false", "id { rand_lo: 1 } ddt { source: [1, 2] }"},
      {"no holder", false, "ddt { source: 2 }", "true", "true", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedFlag multihop("ddt_enable_multihop_propagation_of_evaluation_result", row.multihop);
    ScopedFlag compliance("enable_compliance_policy_context_backward_propagation", row.compliance);
    const wrapper::Holder holder = row.holder ? holding(kHeld) : nullptr;
    const auto received = FromText<PrivacyContext>(row.received);
    MergeFromResponse(request(holder), &received);
    // Without a holder there is nothing to read back, and the row's empty `want` goes unused.
    if (holder != nullptr) ExpectText(heldBy(holder), row.want);
    // The record is expected also where a switch kept the part out of the holder.
    EXPECT_EQ(snapshotLabels(),
              row.holder ? std::vector<std::string>{"Response_Received"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace privacycontext
