// The call record: its text form, status handling, criticality, reset,
// wire messages, method naming, the server-only accessors and the checks of
// a legacy stream's receive target.
#include "net/rpc/call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/log/verbosity.h"
#include "net/loadshedding/proto/request_qos.pb.h"
#include "net/rpc/call_error.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/legacy_stream.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/test_channel.h"
#include "net/rpc/rpc_schemas.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/wire_message.h"
#include "rillettest/echo.pb.h"
#include "rillettest/legacy.pb.h"
#include "util/status/canonical_error.h"
#include "util/status/classify.h"

namespace rpc {
namespace {


// Sets nothing but the kind, since the tests using it look at whether a queue accepts an event and
// not at what the event carries.
clientEvent retryEvent() {
  clientEvent e;
  e.kind = evRetry;
  return e;
}

// SetUp runs before each test, so the three initialisers are called many times in one process and
// have to tolerate repeats. Logging comes first, so it is up while the status and schema setup
// runs.
class CallTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    rpcstatus::InitRpcStatus();
    InitRpcSchemas();
  }
};

TEST_F(CallTest, StringShowsSideAndStart) {
  struct Row {
    bool client;
    bool started;
    const char* want;
  };
  // Every row gets the same service, method and id, so the first two rows show that the text
  // leaves them out until atomicStarted is nonzero. Once started, the id is printed as sixteen
  // zero-padded hex digits: 255 becomes 00000000000000ff.
  const Row kRows[] = {
      {true, false, "rpc.Call(not started, client)"},
      {false, false, "rpc.Call(not started, server)"},
      {true, true, "rpc.Call(/S.M, #00000000000000ff, client)"},
      {false, true, "rpc.Call(/S.M, #00000000000000ff, server)"},
  };
  for (const Row& row : kRows) {
    Call call = row.client ? Call::ForClient(kTestChannel, core::Context::Background())
                           : Call::ForServer(core::Context::Background());
    call.service = "S";
    call.methodName = "M";
    call.id = 255;
    if (row.started) call.atomicStarted = 1;
    EXPECT_EQ(call.String(), row.want);
  }
}

TEST_F(CallTest, StatusAndErr) {
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  EXPECT_FALSE(call.Err());

  // Code 0 yields no error but is still recorded, so a non-null status means that the call has an
  // outcome, not that it failed. Err() has to look at the code.
  EXPECT_FALSE(call.setStatus(0, "fine"));
  ASSERT_NE(call.status, nullptr);
  EXPECT_EQ(call.status->code(), 0);
  EXPECT_FALSE(call.Err());

  // The method is set before the failure because Err() puts it in front of the message when client
  // error info is on.
  call.setMethod("/S.M");
  core::Error err = call.setStatus(rpcstatus::DeadlineExceeded, "too late");
  ASSERT_TRUE(err);
  EXPECT_EQ(call.status->space(), &rpcstatus::RPCSpace());
  EXPECT_EQ(call.status->msg(), "too late");
  EXPECT_EQ(err.Message(), call.status->String());

  const core::Error deadline = status::CanonicalErrorOf(status::kDeadlineExceeded);
  const core::Error notFound = status::CanonicalErrorOf(status::kNotFound);
  // The same recorded status is read both ways: plain, and wrapped in a callError that prefixes
  // "/S.M: ". Canonical matching must give the same answer through the wrapper, or callers testing
  // for a deadline would change behaviour with the setting.
  for (bool info : {false, true}) {
    SCOPED_TRACE(info);
    EnableClientErrorInfo = info;
    core::Error got = call.Err();
    // The setting is shared by the whole process, so it is put back right after the one call under
    // test and before a check can end the test early.
    EnableClientErrorInfo = false;
    const auto* wrapped = core::As<callError>(got);
    EXPECT_EQ(wrapped != nullptr, info);
    EXPECT_EQ(got.Message(), info ? "/S.M: " + call.status->String() : call.status->String());
    EXPECT_TRUE(status::ErrorIs(got, deadline));
    EXPECT_FALSE(status::ErrorIs(got, notFound));
    if (wrapped != nullptr) {
      EXPECT_TRUE(wrapped->Is(deadline));
      EXPECT_FALSE(wrapped->Is(notFound));
      EXPECT_TRUE(wrapped->Status().Equal(*call.status));
    }
  }
}

TEST_F(CallTest, LegacyStatusOfTheFinalStatus) {
  struct Row {
    const char* name;
    std::shared_ptr<const status::Status> st;
    int32_t want;
  };
  // A call without a status counts as success, 0. Unreachable has its own value, 5, while code 28
  // and an application error both come out as 6, so the legacy value cannot tell those two apart.
  const Row kRows[] = {
      {"none", nullptr, 0},
      {"unreachable", std::make_shared<status::Status>(rpcstatus::New(rpcstatus::Unreachable, "x")), 5},
      {"attempts exhausted", std::make_shared<status::Status>(rpcstatus::New(28, "x")), 6},
      {"application", std::make_shared<status::Status>(rpcstatus::AppErrorStatus(3, "x")), 6},
  };
  for (const Row& row : kRows) {
    Call call = Call::ForServer(core::Context::Background());
    call.status = row.st;
    EXPECT_EQ(call.LegacyStatus().value(), row.want) << row.name;
  }
}

TEST_F(CallTest, MethodOfEachSide) {
  Call client = Call::ForClient(kTestChannel, core::Context::Background());
  client.setMethod("/pkg.Svc/Get");
  // The slash between service and method turns into a dot while the leading slash stays.
  EXPECT_EQ(client.Method(), "/pkg.Svc.Get");

  Call server = Call::ForServer(core::Context::Background());
  // A server call takes its method from the request header. A missing header and a header without
  // a method both give the empty string, so callers need no null check first.
  EXPECT_EQ(server.Method(), "");
  server.req = std::make_unique<RPC_Request>();
  EXPECT_EQ(server.Method(), "");
  server.req->set_method("Svc.Get");
  EXPECT_EQ(server.Method(), "Svc.Get");
}

TEST_F(CallTest, SetMethodParsesOnceForTheService) {
  struct Row {
    const char* full;
    const char* presetService;
    const char* service;
    const char* monitoring;
    const char* method;
  };
  // An empty service is filled from the path, and the same text is appended to monitoringName; a
  // preset service leaves both untouched. The method is replaced either way. "/pkg.Svc/Get" splits
  // at the slash and "/Svc.Get" at the dot, while "Get" has no separator and yields neither a
  // service nor a method.
  const Row kRows[] = {
      {"/pkg.Svc/Get", "", "pkg.Svc", "mon_pkg.Svc", "Get"},
      {"/Svc.Get", "", "Svc", "mon_Svc", "Get"},
      {"Get", "", "", "mon_", ""},
      {"/pkg.Svc/Get", "Other", "Other", "mon_", "Get"},
      {"Get", "Other", "Other", "mon_", ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.full) + " " + row.presetService);
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    call.service = row.presetService;
    // Non-empty starting values tell appending from overwriting: "mon_" must survive in front of
    // the service, whereas "before" must vanish even when the parsed method is empty.
    call.monitoringName = "mon_";
    call.methodName = "before";
    call.setMethod(row.full);
    EXPECT_EQ(call.service, row.service);
    EXPECT_EQ(call.monitoringName, row.monitoring);
    EXPECT_EQ(call.methodName, row.method);
  }
}

TEST_F(CallTest, CriticalityOfTheRequestHeader) {
  struct Row {
    const char* name;
    bool header;
    // Optional because 0 is a real criticality, SHEDDABLE, and has to stay distinct from a header
    // that carries none.
    std::optional<int32_t> value;
    int verbosity;
    std::optional<net::loadshedding::RequestQoS_Criticality> want;
    std::vector<std::string> logged;
  };
  const Row kRows[] = {
      {"no header", false, std::nullopt, 1, std::nullopt, {}},
      {"no criticality", true, std::nullopt, 1, std::nullopt, {}},
      {"known", true, 3, 1, net::loadshedding::RequestQoS::CRITICAL_PLUS, {}},
      {"sheddable", true, 0, 1, net::loadshedding::RequestQoS::SHEDDABLE, {}},
      {"unknown, quiet", true, 7, 0, std::nullopt, {}},
      {"unknown at -v=1", true, 7, 1, std::nullopt,
       {"RPC request 2a contained invalid criticality value 7, ignoring."}},
  };
  logging::CapturedMessages& infos = logging::CaptureRecordsOf(logging::Severity::kInfo);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Call call = Call::ForServer(core::Context::Background());
    if (row.header) {
      call.req = std::make_unique<RPC_Request>();
      // The log line prints the id in hex, so 42 shows up as 2a.
      call.req->set_id(42);
      if (row.value) call.req->set_criticality(*row.value);
    }
    // Drops records left by the previous row and by setting up this one, so that what is taken
    // below belongs to this lookup.
    infos.Take();
    ASSERT_TRUE(logging::SetVerbosity(std::to_string(row.verbosity)).ok());
    EXPECT_EQ(call.getRPCHeaderCriticality(), row.want);
    ASSERT_TRUE(logging::SetVerbosity("0").ok());
    std::vector<std::string> lines = infos.Take();
    // Other code may log at info level too; without this filter such a line would break the exact
    // comparison.
    std::erase_if(lines, [](const std::string& l) { return !l.starts_with("RPC request"); });
    EXPECT_EQ(lines, row.logged);
  }
}

TEST_F(CallTest, ClearKeepsTheRequestIdentity) {
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  call.req = std::make_unique<RPC_Request>();
  // Kept to prove that clear() empties the header in place: the call must still hold this very
  // object afterwards.
  RPC_Request& req = *call.req;
  req.set_type(1);
  req.set_method("Svc.Get");
  req.set_payload_format(4);
  req.set_criticality(2);
  req.set_package_name("pkg");
  req.set_streaming(true);
  req.set_id(7);
  req.set_deadline(1.5);
  req.set_suppress_dups(true);
  req.set_trace_mask(1);
  req.set_global_id(9);
  req.mutable_traced_info();
  req.mutable_numora_context();
  req.set_desired_format(2);
  req.mutable_sec_header();
  req.mutable_request_extensions();
  req.set_encrypted_extensions("secret");
  req.mutable_stream_header();
  req.mutable_envelope_forwarder_header();
  // The response header exists from construction on a client call, unlike the request header,
  // which had to be created above.
  call.resp->set_id(7);
  call.resp->set_payload_format(3);
  call.PayValue = std::make_unique<rillettest::EchoResponse>();
  call.inter = std::make_unique<rillettest::Chunk>();
  rillettest::EchoRequest args;
  rillettest::EchoResponse reply;
  // These point at locals that the call does not own, so clear() may only forget them.
  call.args = &args;
  call.reply = &reply;
  call.eventQueue = std::make_unique<eventQueue>();
  // An event left unread, so the zero count after clear() shows that it was discarded.
  call.eventQueue->push(retryEvent());
  call.streamQueue = std::make_unique<protoMessageQueue>();

  call.clear();

  EXPECT_EQ(req.type(), 1);
  EXPECT_EQ(req.method(), "Svc.Get");
  EXPECT_EQ(req.payload_format(), 4);
  EXPECT_EQ(req.criticality(), 2);
  EXPECT_EQ(req.package_name(), "pkg");
  EXPECT_TRUE(req.streaming());
  EXPECT_FALSE(req.has_id());
  EXPECT_FALSE(req.has_deadline());
  EXPECT_FALSE(req.has_suppress_dups());
  EXPECT_FALSE(req.has_trace_mask());
  EXPECT_FALSE(req.has_global_id());
  EXPECT_FALSE(req.has_traced_info());
  EXPECT_FALSE(req.has_numora_context());
  EXPECT_FALSE(req.has_desired_format());
  EXPECT_FALSE(req.has_sec_header());
  EXPECT_FALSE(req.has_request_extensions());
  EXPECT_FALSE(req.has_encrypted_extensions());
  EXPECT_FALSE(req.has_stream_header());
  EXPECT_FALSE(req.has_envelope_forwarder_header());
  EXPECT_EQ(call.req.get(), &req);
  EXPECT_EQ(call.resp->ByteSizeLong(), 0u);
  EXPECT_EQ(call.PayValue, nullptr);
  EXPECT_EQ(call.inter, nullptr);
  EXPECT_EQ(call.args, nullptr);
  EXPECT_EQ(call.reply, nullptr);
  EXPECT_EQ(call.streamQueue, nullptr);
  ASSERT_NE(call.eventQueue, nullptr);
  EXPECT_EQ(call.eventQueue->unreadForTest(), 0u);
  // The queue object outlives clear() but takes nothing more: a late event is dropped instead of
  // waiting for whoever uses the call next.
  call.eventQueue->push(retryEvent());
  EXPECT_EQ(call.eventQueue->unreadForTest(), 0u);
}

TEST_F(CallTest, NewMessageCarriesTheSecurityFacts) {
  struct Row {
    bool signed_;
    bool encrypted;
    std::string token;
    bool boosted;
  };
  const Row kRows[] = {{false, false, "", false}, {true, false, "tok", false}, {true, true, "", true}};
  for (const Row& row : kRows) {
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    call.signed_ = row.signed_;
    call.encrypted = row.encrypted;
    call.delegationToken = row.token;
    call.privacyBoosted = row.boosted;
    messagePtr m = call.newMessage();
    EXPECT_EQ(m->signed_, row.signed_);
    EXPECT_EQ(m->encrypted, row.encrypted);
    // Presence follows from the token being non-empty. For an absent token text() still works and
    // returns the empty string.
    EXPECT_EQ(m->delegationToken.present, !row.token.empty());
    EXPECT_EQ(m->delegationToken.text(), row.token);
    EXPECT_EQ(m->privacyBoosted, row.boosted);
    // Each message from newMessage() is handed back through msgfree, not deleted.
    msgfree(m);
  }
}

TEST_F(CallTest, PayloadFormatOfEachHeader) {
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  // True selects the request header and false the response header. A client call has no request
  // header yet, which reads as format 0 instead of failing.
  EXPECT_EQ(GetPayloadFormat(call, true), 0);
  call.req = std::make_unique<RPC_Request>();
  call.req->set_payload_format(4);
  EXPECT_EQ(GetPayloadFormat(call, true), 4);
  EXPECT_EQ(GetPayloadFormat(call, false), 0);
  call.resp->set_payload_format(3);
  EXPECT_EQ(GetPayloadFormat(call, false), 3);
}

using CallDeathTest = CallTest;

TEST_F(CallDeathTest, ServerOnlyAccessors) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of continuing from a bare fork, which is unreliable once other threads exist.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  struct Row {
    const char* text;
    void (*use)(Call& call);
  };
  const Row kRows[] = {
      {"rpc: Signed only available in Server", [](Call& c) { (void)c.Signed(); }},
      {"rpc: Tracef only available in Server", [](Call& c) { c.Tracef("%d", 1); }},
      {"rpc: LazyLog only available in Server", [](Call& c) { c.LazyLog(nullptr, false); }},
      {"rpc: LocalAddr only available in Server", [](Call& c) { (void)c.LocalAddr(); }},
      {"rpc: StreamingOmbrox only available in Server", [](Call& c) { (void)c.StreamingOmbrox(); }},
  };
  for (const Row& row : kRows) {
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    // The statement runs in a child process, so this process survives and goes on to the next row.
    // The text is matched as a regular expression against the child's stderr.
    EXPECT_DEATH(row.use(call), row.text);
  }
  // A server call without a connection.
  Call server = Call::ForServer(core::Context::Background());
  // Being a server call is not enough for these two: with no connection to ask, they die with the
  // same text as on a client.
  EXPECT_DEATH((void)server.LocalAddr(), "rpc: LocalAddr only available in Server");
  EXPECT_DEATH((void)server.StreamingOmbrox(), "rpc: StreamingOmbrox only available in Server");
  // Tracef and Signed need no connection. Without a trace the text is dropped, and an unconnected
  // call counts as unsigned.
  server.Tracef("no trace: %d", 1);
  EXPECT_FALSE(server.Signed());
}

TEST(LegacyStreamTest, ReceiveTargetNeedsBothFields) {
  // An empty detail also drops the colon, so the message has no dangling separator.
  EXPECT_EQ(legacyStreamError("").Message(), "incompatible legacy stream message");
  EXPECT_EQ(legacyStreamError("x").Message(), "incompatible legacy stream message: x");
  struct Row {
    std::unique_ptr<google::protobuf::Message> target;
    const char* want;  // null: none
  };
  Row rows[] = {
      {std::make_unique<rillettest::LegacyContainer>(), nullptr},
      {std::make_unique<rillettest::StreamOnlyContainer>(),
       "incompatible legacy stream message: underlying message must have StreamMessage and ResultMessage fields, "
       "got rillettest.StreamOnlyContainer"},
      {std::make_unique<rillettest::ResultOnlyContainer>(),
       "incompatible legacy stream message: underlying message must have StreamMessage and ResultMessage fields, "
       "got rillettest.ResultOnlyContainer"},
  };
  for (const Row& row : rows) {
    // The target passes when it has both fields; having just one is refused, whichever it is, and
    // the error names the full message type so the wrong container can be found.
    core::Error err = mixedResultMessage(*row.target);
    if (row.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), row.want);
    }
  }
}

}  // namespace
}  // namespace rpc
