// The tracing and stats hooks: the facts a client writes into its request
// header, the tracing hook's record operations (recorded) and the facts it
// keeps in the call, the stats hook with test operations, and the debug log
// of traced calls with a recording adapter and a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/captured_messages.h"
#include "core/clock.h"
#include "core/peer_seconds.h"
#include "frameworks/debug/marblot/clientadapter/clientadapter.h"
#include "frameworks/debug/marblot/core/proto/marblot_entry.pb.h"
#include "frameworks/debug/marblot/marblotspan/marblotspan.h"
#include "frameworks/debug/marblot/marblotspan/trace_link.h"
#include "net/base/netqos/netqos.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/debug_log.h"
#include "net/rpc/dravel_hook.h"
#include "net/rpc/numora_hook.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/rpctypes/peer.h"
#include "net/rpc/test_channel.h"
#include "net/rpc/trace_info.h"
#include "perftools/tracing/proto/rpc_traced_request.pb.h"
#include "perftools/tracing/trace/trace.h"
#include "rillettest/echo.pb.h"
#include "stats/numora/handle.h"
#include "stats/numora/numora.h"

namespace rpc {
namespace {

// Base of the hook tests. EnableInstrumentation is global and some tests switch it off, so
// TearDown turns it on again; otherwise the tests that run later in the process would see hooks
// that do nothing.
class TracingHooksTest : public testing::Test {
 protected:
  void SetUp() override {
    InitRpc();
    numora::InitNumora();
  }
  void TearDown() override { EnableInstrumentation = true; }
};

TEST_F(TracingHooksTest, TraceFactsOfTheRequestHeader) {
  struct Row {
    const char* name;
    trace::Mask mask;
    double probability;
    bool hasMask;
    bool hasInverse;
    double inverse;
  };
  // The inverse is 1 / probability: 0.25 gives 4 and 1 gives 1, while 0 must leave the field out.
  // A mask of 0 leaves out trace_mask alone; the other facts are still written.
  const Row kRows[] = {
      {"sampled at a quarter", trace::MaskRPCTracingOn, 0.25, true, true, 4},
      {"probability 0", trace::MaskRPCTracingOn, 0, true, false, 0},
      {"mask 0", 0, 1, false, true, 1},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    call.span->Mask = row.mask;
    call.span->SamplingProbability = row.probability;
    call.span->TraceID = 0x1111;
    call.span->ParentID = 0x2222;
    call.span->InitiatorID = 0x3333;
    RPC_Request req;
    fillTraceInfo(req, call);
    EXPECT_EQ(req.has_trace_mask(), row.hasMask);
    // An absent field reads as its default, so the mask 0 row can compare the value as well as the
    // presence.
    EXPECT_EQ(req.trace_mask(), static_cast<int32_t>(row.mask));
    EXPECT_TRUE(req.has_global_id());
    EXPECT_EQ(req.global_id(), 0x1111u);
    ASSERT_TRUE(req.has_traced_info());
    EXPECT_EQ(req.traced_info().parent_span_id(), 0x2222u);
    EXPECT_EQ(req.traced_info().initiator_id(), 0x3333u);
    EXPECT_EQ(req.traced_info().has_inverse_sampling_probability(), row.hasInverse);
    EXPECT_EQ(req.traced_info().inverse_sampling_probability(), row.inverse);
    // These calls hold no debug-log span, so the side channel is not touched and the extensions
    // must not even be created.
    EXPECT_FALSE(req.has_request_extensions());
  }
}

TEST_F(TracingHooksTest, StatsFactsOfTheRequestHeader) {
  RPC_Request untouched;
  fillNumoraInfo(untouched, nullptr);
  // A serialized size of 0 shows that no field at all was set, not just the two this function
  // writes.
  EXPECT_EQ(untouched.ByteSizeLong(), 0u);

  auto context = std::make_shared<rpc::NumoraContext>();
  context->set_originator("origin");
  // The tag literal is split because a hex escape takes every hex digit after it: unsplit, the c
  // of cidc and the final 2 would become part of the escapes before them.
  const numora::Handle critical("origin", "caller", "/S.M", "", std::string("\x02" "cidc" "\x03" "2"), "", context);
  RPC_Request req;
  fillNumoraInfo(req, &critical);
  EXPECT_EQ(req.numora_context().originator(), "origin");
  EXPECT_EQ(req.criticality(), 2);

  // Same context but no criticality in the tags: the two facts are independent, so the context is
  // written and criticality stays absent.
  const numora::Handle plain("origin", "caller", "/S.M", "", "", "", context);
  RPC_Request noCriticality;
  fillNumoraInfo(noCriticality, &plain);
  EXPECT_TRUE(noCriticality.has_numora_context());
  EXPECT_FALSE(noCriticality.has_criticality());
}

// Records every operation of the tracing hook as a line.
class recordingOps final : public traceRecordOps {
 public:
  std::vector<std::string> ops;

  // Durations are printed as raw counts in nanoseconds: 1.5 s reads 1500000000 and 7 microseconds
  // read 7000.
  void SetLifetime(const rpctrace::Lifetime& l) override {
    ops.push_back(core::Sprintf("lifetime deadline=%d elapsed=%d", l.Deadline.count(), l.Elapsed.count()));
  }
  void SetAuth(const rpctrace::Auth& a) override {
    ops.push_back(core::Sprintf("auth encrypted=%t signed=%t", a.Encrypted, a.Signed));
  }
  void SetNetwork(const rpctrace::Network& n) override { ops.push_back("network qos=" + n.QOS.String()); }
  void SetStreamState(const rpctrace::StreamState& s) override {
    ops.push_back(core::Sprintf("stream seqno=%d final=%t", s.Seqno, s.Final));
  }
  void DravelCompressionFormat(const core::Context&, int32_t format, bool isRequest) override {
    ops.push_back(core::Sprintf("format %d request=%t", format, isRequest));
  }
  void DravelRequestPayload(const core::Context&, const rpctrace::Payload& pay,
                            const rpctrace::FlagsData& f) override {
    ops.push_back(core::Sprintf("request len=%d %s", pay.PayLen, flagsText(f)));
  }
  // Only the presence of a status is recorded, which is enough to tell the final response from a
  // stream reply.
  void DravelResponsePayload(const core::Context&, const rpctrace::Payload& pay, const ::status::Status* st,
                             const rpctrace::FlagsData& f) override {
    ops.push_back(core::Sprintf("response len=%d status=%t %s", pay.PayLen, st != nullptr, flagsText(f)));
  }

 private:
  // Shared by the request and response lines, so both show the flags in one form: request format,
  // response format, then the three switches.
  static std::string flagsText(const rpctrace::FlagsData& f) {
    return core::Sprintf("flags=%d/%d failfast=%t streaming=%t dups=%t", f.RequestCompressionFormat,
                         f.ResponseCompressionFormat, f.FailFast, f.Streaming, f.SuppressDups);
  }
};

TEST_F(TracingHooksTest, TraceRecordOperationsByEvent) {
  const rpctrace::Payload pay{.PayLen = 10};
  struct Row {
    hookEvent event;
    int32_t seqno;
    std::vector<std::string> want;
  };
  // Each row lists the exact lines in order, so an extra, missing or reordered operation fails.
  // The start and the client's response event record nothing. Stream replies carry final=false and
  // no status, and the last event of each side carries final=true and a status. The server's
  // stream reply names the format at seqno 0 but not at seqno 1.
  const Row kRows[] = {
      {hookClientRequestStart, 0, {}},
      {hookClientRequestPayload,
       0,
       {"lifetime deadline=1500000000 elapsed=0", "auth encrypted=true signed=true", "network qos=AF1",
        "format 4 request=true", "request len=10 flags=4/0 failfast=true streaming=true dups=true"}},
      {hookClientStreamReply,
       3,
       {"stream seqno=3 final=false", "response len=10 status=false flags=0/0 failfast=true streaming=true dups=false"}},
      {hookClientResponse, 0, {}},
      {hookClientFinished,
       4,
       {"lifetime deadline=0 elapsed=7000", "stream seqno=4 final=true", "format 3 request=false",
        "response len=10 status=true flags=4/3 failfast=true streaming=true dups=true"}},
      {hookServerStreamReply,
       0,
       {"stream seqno=0 final=false", "format 3 request=false",
        "response len=10 status=false flags=0/0 failfast=true streaming=true dups=false"}},
      {hookServerStreamReply,
       1,
       {"stream seqno=1 final=false", "response len=10 status=false flags=0/0 failfast=true streaming=true dups=false"}},
      {hookServerResponse,
       2,
       {"lifetime deadline=0 elapsed=7000", "stream seqno=2 final=true",
        "response len=10 status=true flags=4/3 failfast=true streaming=true dups=true"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.event);
    // Each row builds its call in the same way, even for server events, so the differences between
    // the expected lines come from the event and the seqno alone.
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    call.req = std::make_unique<RPC_Request>();
    call.req->set_deadline(1.5);
    call.req->set_payload_format(4);
    call.req->set_suppress_dups(true);
    call.resp->set_payload_format(3);
    call.encrypted = call.signed_ = true;
    *call.effectiveQOS = netqos::Class(0x20);
    call.userFailFast = failFastTrue;
    call.streaming = true;
    call.seqno = row.seqno;
    call.elapsed = std::chrono::microseconds(7);
    // The status is set for each event, yet only the finishing events may report it; a stream
    // reply that passed it on would show status=true.
    call.setStatus(rpcstatus::Unreachable, "gone");
    recordingOps ops;
    annotateTrace(row.event, call, pay, ops);
    EXPECT_EQ(ops.ops, row.want);
  }
}

// At event 5 the deadline is a peer's: it is bounded, and NaN gives none.
TEST_F(TracingHooksTest, DeadlinesOfReceivedRequests) {
  // An ordinary value converts exactly, 1.5 s to 1500 ms, and the huge ones stop at the limit of
  // their own sign.
  const struct {
    double seconds;
    core::Duration want;
  } kCases[] = {
      {1.5, std::chrono::milliseconds(1500)},
      {1e300, core::kPeerSecondsLimit},
      {-1e300, -core::kPeerSecondsLimit},
      {std::numeric_limits<double>::quiet_NaN(), core::Duration(0)},
  };
  for (const auto& c : kCases) {
    Call call = Call::ForServer(core::Context::Background());
    call.req = std::make_unique<RPC_Request>();
    call.req->set_deadline(c.seconds);
    recordingOps ops;
    annotateTrace(hookServerRequest, call, rpctrace::Payload{}, ops);
    // Read from the lifetime kept in the call rather than from the recorded line, so this also
    // checks that the fact outlasts the event.
    EXPECT_EQ(call.traceLifetime->Deadline, c.want) << c.seconds;
  }
}

// Checks both gates of the hook: instrumentation must be on, and the mask must hold one of the
// three collecting bits. The debug log's bit alone is not enough, though it makes the mask
// nonzero.
TEST_F(TracingHooksTest, TracingHookNeedsASampledSpan) {
  const struct {
    const char* name;
    trace::Mask mask;
    bool instrumentation;
    bool annotated;
  } kCases[] = {
      {"debug log only", trace::MaskMarblotTracingOn, true, false},
      {"not sampled", 0, true, false},
      {"RPC tracing", trace::MaskRPCTracingOn, true, true},
      {"skeletal", trace::MaskSkeletalTracingOn, true, true},
      {"speculative", trace::MaskSpeculativeCollectingOn, true, true},
      {"instrumentation off", trace::MaskRPCTracingOn, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EnableInstrumentation = c.instrumentation;
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    call.span->Mask = c.mask;
    call.req = std::make_unique<RPC_Request>();
    call.req->set_deadline(2);
    rpctrace::Payload pay;
    dravelHook(hookClientRequestPayload, call, pay);
    EXPECT_EQ(call.trace != nullptr, c.annotated);
    // The lifetime can be read even when the hook did nothing; its deadline is then still zero,
    // not the request's 2 s.
    EXPECT_EQ(call.traceLifetime->Deadline, c.annotated ? std::chrono::seconds(2) : core::Duration(0));
    if (c.annotated) {
      // Later events reuse the record and update the kept facts.
      rpctrace::Trace* const made = call.trace.get();
      call.elapsed = std::chrono::seconds(1);
      dravelHook(hookClientFinished, call, pay);
      EXPECT_EQ(call.trace.get(), made);
      EXPECT_EQ(call.traceLifetime->Elapsed, std::chrono::seconds(1));
      // The finish event does not set a deadline itself, so the 2 s seen here must be left from
      // the request payload event.
      EXPECT_EQ(call.traceLifetime->Deadline, std::chrono::seconds(2));
      EXPECT_TRUE(call.traceStream->Final);
    }
  }
}

TEST(NumoraSecurityLevelTest, SignedAndEncrypted) {
  EXPECT_EQ(numoraSecurityLevel(true, true), "SSL_PRIVACY_AND_INTEGRITY");
  EXPECT_EQ(numoraSecurityLevel(true, false), "SSL_INTEGRITY");
  // Encryption without signing ranks no higher than neither of them: the level depends on the
  // signature first, and encryption only raises a signed connection.
  EXPECT_EQ(numoraSecurityLevel(false, true), "SSL_NONE");
  EXPECT_EQ(numoraSecurityLevel(false, false), "SSL_NONE");
}

// Installs the two stats operations while it lives, recording their calls.
class ScopedNumoraOps {
 public:
  std::vector<std::string> calls;

  // Both lambdas hold this, so the object must stay in place while it is installed. Instances do
  // not nest: the destructor sets both operations to null instead of putting earlier ones back.
  ScopedNumoraOps() {
    NumoraRecordRPC() = [this](const core::Context&, const NumoraInfo& info) {
      calls.push_back(core::Sprintf("record server=%t %s.%s %s req=%d resp=%d peer=%s", info.Server, info.Service,
                                    info.MethodName, info.SecurityLevel, info.ReqCompFormat, info.RespCompFormat,
                                    info.Peer.User));
    };
    NumoraServerRPCStart() = [this](const numora::Handle* handle, uint64_t id) {
      calls.push_back(core::Sprintf("start %s %d", handle != nullptr ? handle->Caller() : "none", id));
    };
  }
  ~ScopedNumoraOps() {
    NumoraRecordRPC() = nullptr;
    NumoraServerRPCStart() = nullptr;
  }
};

TEST_F(TracingHooksTest, StatsHookReportsThroughItsOperations) {
  // Sends one call through each event in numeric order. The loop relies on the enumerators being
  // consecutive, with hookServerResponse as the last, so an event added after that one needs a new
  // upper bound here.
  auto run = [](Call& call) {
    rpctrace::Payload pay;
    for (int e = hookClientRequestStart; e <= hookServerResponse; ++e) numoraRPCHook(hookEvent(e), call, pay);
  };
  Call call = Call::ForServer(core::Context::Background());
  call.service = "S";
  call.methodName = "M";
  call.id = 9;
  call.signed_ = true;
  call.remotePeer->User = "u";
  call.req = std::make_unique<RPC_Request>();
  call.req->set_payload_format(4);
  call.resp->set_payload_format(3);
  call.numora = std::make_shared<numora::Handle>("o", "caller", "/S.M", "", "", "", nullptr);
  run(call);  // no operations: nothing, and nothing fails
  {
    ScopedNumoraOps ops;
    run(call);
    // One server call gives both a server=false and a server=true record, so that flag follows the
    // event and not the side the call was made for. The other events add no lines.
    EXPECT_EQ(ops.calls, (std::vector<std::string>{
                             "record server=false S.M SSL_INTEGRITY req=4 resp=3 peer=u",
                             "start caller 9",
                             "record server=true S.M SSL_INTEGRITY req=4 resp=3 peer=u",
                         }));
    ops.calls.clear();
    // The operations are still installed here, so the empty list shows that the switch alone
    // silences the hook. TearDown turns it on again.
    EnableInstrumentation = false;
    run(call);
    EXPECT_TRUE(ops.calls.empty());
  }
}

// A recording adapter whose Log answers the test's error.
struct FakeAdapter final : clientadapter::ClientAdapter {
  core::Error log_error;
  std::vector<marblot::core::MarblotEntry> logged;

  core::Error InitOk() override { return {}; }
  // The entry is kept even when an error is answered, so a test can count attempts and not just
  // successes.
  core::Error Log(const marblot::core::MarblotEntry& entry) override {
    logged.push_back(entry);
    return log_error;
  }
  std::string SystemName() override { return "test"; }
};

// Adds to the base fixture what the debug log needs: the span library, its flag and a fake adapter
// under the default client's name. The limiter's state outlives a test, so it is reset here;
// otherwise a failure reported by one test could silence the reports of the next.
class DebugLogTest : public TracingHooksTest {
 protected:
  void SetUp() override {
    TracingHooksTest::SetUp();
    marblotspan::InitMarblotspan();
    // Set answers an error, which is false on success, so ASSERT_FALSE here means that the flag
    // was set.
    ASSERT_FALSE(flag::Set("trace_span_allow_marblot_tracing", "true"));
    // The lambda holds its own shared pointer, so the adapter lives for as long as it is
    // registered. TearDown registers null in its place, which keeps later tests from logging into
    // this one's adapter.
    clientadapter::Register("DefaultClient", [a = adapter_] { return a; });
    internal::resetDebugLogErrorsForTest();
  }
  void TearDown() override {
    clientadapter::Register("DefaultClient", nullptr);
    ASSERT_FALSE(flag::Set("trace_span_allow_marblot_tracing", "false"));
    TracingHooksTest::TearDown();
  }

  // Makes `call` debug-logged: Marblot tracing on its span, which holds a
  // debug-log span.
  void DebugLogged(Call& call) {
    // New can succeed and still give no span, so both the result and the pointer are checked. A
    // failed ASSERT returns from this helper only; the calling test runs on.
    core::Result<std::shared_ptr<marblotspan::Span>> span =
        marblotspan::Span::New({.Name = "/S.M", .TraceID = 1, .SpanID = 2, .EnableForRoot = true});
    ASSERT_TRUE(span.ok());
    ASSERT_NE(*span, nullptr);
    trace::SetMarblotSpan(*call.span, marblotspan::ForTrace(*span));
    // This replaces the whole mask, so the RPC tracing bits are off and whatever gets logged is
    // due to the Marblot bit alone.
    call.span->Mask = trace::MaskMarblotTracingOn;
  }

  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
};

TEST_F(DebugLogTest, RequestGoesToTheSideChannelAndTheLog) {
  rillettest::EchoRequest args;
  args.set_text("hi");
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  call.service = "S";
  call.methodName = "M";
  call.args = &args;
  DebugLogged(call);
  // Drops anything logged while the span was made, so the count of 1 below belongs to
  // fillTraceInfo.
  adapter_->logged.clear();
  RPC_Request req;
  fillTraceInfo(req, call);
  EXPECT_TRUE(req.has_request_extensions());
  EXPECT_GT(req.request_extensions().ByteSizeLong(), 0u);
  ASSERT_EQ(adapter_->logged.size(), 1u);
  // The request's name has a leading slash, which fillTraceInfo puts in front of service and
  // method.
  EXPECT_EQ(adapter_->logged[0].payload().rpc_payload().full_method_name(), "/S.M");

  // The finish logs the response without the leading slash, then the metadata.
  rillettest::EchoResponse reply;
  call.reply = &reply;
  adapter_->logged.clear();
  logMarblotOnRecv(call);
  ASSERT_EQ(adapter_->logged.size(), 2u);
  EXPECT_EQ(adapter_->logged[0].payload().rpc_payload().full_method_name(), "S.M");
  EXPECT_TRUE(adapter_->logged[1].payload().has_rpc_metadata());

  // Without Marblot tracing on the span nothing is logged.
  call.span->Mask = trace::MaskRPCTracingOn;
  adapter_->logged.clear();
  logMarblotOnRecv(call);
  RPC_Request plain;
  fillTraceInfo(plain, call);
  EXPECT_TRUE(adapter_->logged.empty());
  EXPECT_FALSE(plain.has_request_extensions());
}

// Steps a fake clock through the limiter's window, which is shared by the four kinds of failure:
// side channel, request, response and metadata. Each step arranges for a different kind to fail
// first, since the first failure after the window takes the one report and the rest stay silent.
TEST_F(DebugLogTest, FailuresAreReportedOnceInFiveMinutes) {
  core::Time now = core::Time(std::chrono::hours(500000));
  // The lambda reads now by reference, so each += below moves the clock. The returned guard must
  // stay in scope for the replacement to last.
  auto clock = core::NowOp().ScopedReplace([&] { return now; });
  auto failSideChannel = AddToSideChannelOp().ScopedReplace(
      [](const marblotspan::Span&, std::unique_ptr<proto2::bridge::MessageSet>&) { return core::New("no room"); });
  logging::CapturedMessages& errors = logging::CaptureRecordsOf(logging::Severity::kError);
  // Discards records captured earlier, so that each later Take returns just what its own step
  // reported.
  errors.Take();

  rillettest::EchoRequest args;
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  call.service = "S";
  call.methodName = "M";
  call.args = &args;
  call.reply = &args;
  DebugLogged(call);
  RPC_Request req;
  // Makes the extensions present, so the failing operation gets a copy of them and the comparison
  // below can show that the header kept its own.
  req.mutable_request_extensions();
  const std::string old = req.request_extensions().SerializeAsString();
  fillTraceInfo(req, call);
  EXPECT_EQ(req.request_extensions().SerializeAsString(), old);
  // The adapter still succeeds here, so the side channel is the only failure. Its report opens the
  // 300 s window.
  EXPECT_EQ(errors.Take(), std::vector<std::string>{"failed to write MarblotSpan to sidechannel: no room"});

  // Any of the four within 300 s: nothing.
  adapter_->log_error = core::New("adapter down");
  // At 299 s all four fail, two in each call, and none may be reported.
  now += std::chrono::seconds(299);
  fillTraceInfo(req, call);
  logMarblotOnRecv(call);
  EXPECT_TRUE(errors.Take().empty());

  // 299 + 1 makes exactly 300 s since the report, which is enough for a new one. The response is
  // logged before the metadata, so it takes the report.
  now += std::chrono::seconds(1);
  logMarblotOnRecv(call);
  EXPECT_EQ(errors.Take(), std::vector<std::string>{"failed to log RPC response to Marblot: adapter down"});
  now += std::chrono::seconds(300);
  // Without a reply the response step is skipped, which leaves the metadata as the first failure.
  call.reply = nullptr;
  logMarblotOnRecv(call);
  EXPECT_EQ(errors.Take(), std::vector<std::string>{"failed to log RPC metadata to Marblot: adapter down"});
  now += std::chrono::seconds(300);
  // With the real operation back the side channel succeeds, so the request log is the first to
  // fail.
  AddToSideChannelOp().Reset();
  fillTraceInfo(req, call);
  EXPECT_EQ(errors.Take(), std::vector<std::string>{"failed to log RPC request to Marblot: adapter down"});
}

TEST_F(TracingHooksTest, DebugLogMetadataOfACall) {
  // Fixed instants let the deadline and start be compared exactly. The deadline reaches the
  // parameters through the call's parent context.
  auto [parent, cancel] = core::WithDeadline(core::Context::Background(), core::Time(std::chrono::seconds(90)));
  Call call = Call::ForClient(kTestChannel, parent);
  call.service = "S";
  call.methodName = "M";
  call.Start = core::Time(std::chrono::seconds(80));
  call.elapsedOnSend = std::chrono::milliseconds(2);
  call.elapsed = std::chrono::milliseconds(5);
  // Only encryption is set, without a signature, and the level expected below is 2.
  call.encrypted = true;
  call.remotePeer->PellarCell = "c";
  call.remotePeer->User = "u";
  call.remotePeer->Job = "j";
  call.remotePeer->Task = 3;
  call.setStatus(rpcstatus::Unreachable, "gone");
  const marblotspan::LogRPCMetadataParams params = createMarblotLogRPCMetadataParams(call);
  EXPECT_EQ(params.Deadline, core::Time(std::chrono::seconds(90)));
  EXPECT_EQ(params.StartTime, call.Start);
  EXPECT_EQ(params.ClientLatency, std::chrono::milliseconds(2));
  EXPECT_EQ(params.ClientElapsedTime, std::chrono::milliseconds(5));
  EXPECT_EQ(params.SecurityLevel, 2);
  EXPECT_EQ(params.MethodName, "S.M");
  // Both cell fields are filled from the peer's single PellarCell.
  EXPECT_EQ(params.WEXNET.WolveyCell, "c");
  EXPECT_EQ(params.WEXNET.PellarCell, "c");
  EXPECT_EQ(params.WEXNET.User, "u");
  EXPECT_EQ(params.WEXNET.Job, "j");
  EXPECT_EQ(params.WEXNET.Task, 3);
  EXPECT_EQ(params.WEXNET.PortName, "");
  // Compared as a pointer: the parameters refer to the call's own status, so they must not be used
  // after it is gone.
  EXPECT_EQ(params.Status, call.status.get());
  cancel();

  Call noDeadline = Call::ForClient(kTestChannel, core::Context::Background());
  // No deadline must stay an empty optional; a zero time would read as a real deadline in the
  // past.
  EXPECT_FALSE(createMarblotLogRPCMetadataParams(noDeadline).Deadline.has_value());
}

}  // namespace
}  // namespace rpc
