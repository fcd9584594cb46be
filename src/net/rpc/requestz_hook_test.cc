// Request traces of calls: what the request-trace hook records on either
// side at each event, the facts it gives the trace record, the size hook and
// its place after start-up, and the link entry.
#include "net/rpc/requestz_hook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "core/peer_seconds.h"
#include "base/flag/flag.h"
#include "net/rpc/binary_log_settings.h"
#include "net/rpc/call.h"
#include "net/rpc/call_link.h"
#include "net/rpc/conn.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/internal.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/rpctrace/test_entry.h"
#include "net/rpc/rpctypes/peer.h"
#include "net/rpc/test_scoped_flag.h"
#include "rillettest/echo.pb.h"
#include "rillettest/legacy.pb.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/test_security.h"
#include "webutil/safehtml/template.h"

namespace rpc {
namespace {

using rpctrace::testing_entry::FakeEntry;

// One list of captured error records serves the whole process: the static reference makes
// CaptureRecordsOf run on the first call, and later calls reach the same records. SetUp empties it
// with Take, so a test does not see the errors of the one before.
logging::CapturedMessages& requestzErrors() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kError);
  return records;
}

// The descriptors of the test calls: a method with argument, result and
// stream types; a stream with client and server types, marked as a legacy
// result stream or not.
struct descriptors {
  // The descriptors point at the default instances of generated messages, which last as long as
  // the program, so nothing here owns them. Within one descriptor the three types differ, so the
  // type name in an entry's text shows which field the hook chose.
  descriptors() {
    method.ArgumentType = &rillettest::EchoRequest::default_instance();
    method.ResultType = &rillettest::EchoResponse::default_instance();
    method.StreamType = &rillettest::Chunk::default_instance();
    // Both streams get the same three types, the mixed result type included. Only the mark set on
    // legacyStream below can therefore explain why one records LegacyContainer and the other
    // LegacyItem for the same event.
    for (StreamDesc* sd : {&stream, &legacyStream}) {
      sd->ClientMessageType = &rillettest::LegacyResult::default_instance();
      sd->ServerMessageType = &rillettest::LegacyItem::default_instance();
      sd->LegacyMixedResultType = &rillettest::LegacyContainer::default_instance();
    }
    legacyStream.OptionalFields = StDLegacyResultType;
  }
  MethodDesc method;
  StreamDesc stream;
  StreamDesc legacyStream;
};

// The fixture ties a call to entries the test can read: newCall builds a client or server call,
// run sends it one event, and an entry opened by that event lands in entries_. A test then
// compares the entry's texts, or the facts in call.trace, with its table row.
class RequestzHookTest : public testing::Test {
 protected:
  // InitRpc fills the hook lists that the size hook test inspects. Take comes last so that errors
  // logged during start-up are dropped as well.
  void SetUp() override {
    logging::InitLog();
    InitRpc();
    requestzErrors().Take();
  }
  // This runs while channel_ still exists, since members are destroyed after TearDown.
  // EnableInstrumentation is a global that one test switches off; restoring it here works even
  // when an assertion ends that test early.
  void TearDown() override {
    clientConnProfile().Remove(channel_.get());
    EnableInstrumentation = true;
  }

  // A call of service "S", method "M", with a request header.
  std::unique_ptr<Call> newCall(bool client) {
    // A client call is built on channel_, which supplies the protocol in its network facts; a
    // server call gets a context only.
    auto call = std::unique_ptr<Call>(new Call(client ? Call::ForClient(channel_.get(), core::Context::Background())
                                                      : Call::ForServer(core::Context::Background())));
    call->service = "S";
    call->methodName = "M";
    // A fresh header has no deadline. A test that wants one must set it before the opening event,
    // because the record takes its deadline then.
    call->req = std::make_unique<RPC_Request>();
    return call;
  }

  // Runs `event` with a payload of `len` bytes, collecting the entries that
  // open.
  void run(Call& call, hookEvent event, rpctrace::Payload pay) {
    // The replacement holds while `guard` lives, that is for this one event. That is enough,
    // because only an opening event asks for a new entry; later events reach the same entry
    // through the call's record.
    auto guard = rpctrace::internal::NewEntryOp().ScopedReplace([this](std::string_view family,
                                                                       std::string_view method) {
      // The hook's side keeps the raw pointer returned below. Each entry sits behind its own
      // unique_ptr, so its address stays the same when the vector grows.
      FakeEntry& entry = *entries_.emplace_back(std::make_unique<FakeEntry>());
      entry.family = family;
      entry.method = method;
      return &entry;
    });
    // The hook takes the payload by non-const reference. run holds its own copy, so callers can
    // pass a temporary such as bytes(1).
    requestzHook(event, call, pay);
  }

  // The protocol named here is the one ClientCallsCarryTheChannelsProtocol expects in the facts of
  // a client call.
  std::shared_ptr<ClientConn> channel_ = rillet::newTestChannel({.protocol = "tcp"});
  // One element for each entry opened, so the size tells a call that was not traced (0) from one
  // whose later events opened nothing more (1).
  std::vector<std::unique_ptr<FakeEntry>> entries_;
  descriptors desc_;
};

// The wire length is 12 more than the payload length, so a text built from the wrong field would
// show: event 5 must read "[5 bytes]", not "[17 bytes]".
rpctrace::Payload bytes(int64_t n) { return {.PayLen = n, .WirePayLen = n, .WireLen = n + 12}; }

// Each row drives one call through its events; the entry shows the payloads
// with their types (after the record's own first event) and the final
// status.
TEST_F(RequestzHookTest, EventsOfBothSides) {
  // Chooses the descriptor the call gets: `method` sets call.md, the other two set call.sd, and
  // the field not chosen is left as the call was built.
  enum class use { method, stream, legacyStream };
  struct Row {
    const char* name;
    bool client;
    use with;
    // Matters for event 2 on a server call, which is recorded only when the call has a connection.
    // Client rows leave it false and their event 2 is recorded all the same.
    bool conn;
    int32_t code;  // the call's status; 0 none
    std::vector<hookEvent> events;
    // The family of the one entry; empty: no entry at all.
    std::string family;
    // The texts between the entry's first and last one, in event order. The number in brackets is
    // the event that wrote the text: "[6 bytes]" comes from event 6.
    std::vector<std::string> payloads;
    std::string finish;
  };
  // Event 2 shows how the side decides the type: with the method descriptor a client call records
  // it as Chunk, a server call as EchoRequest. An error also acts differently on each side: the
  // client row still records its response at event 3, while the server row skips the payload of
  // event 7 but is finished by it.
  const Row kRows[] = {
      {"client call whose event 0 did not run", true, use::method, false, 0,
       {hookClientRequestPayload, hookClientStreamReply, hookClientResponse, hookClientFinished}, "", {}, ""},
      {"client call through events 0 to 4", true, use::method, false, rpcstatus::Unreachable,
       {hookClientRequestStart, hookClientRequestPayload, hookClientStreamReply, hookClientResponse,
        hookClientFinished},
       "Sent.S",
       {"rillettest.EchoRequest [1 bytes]", "rillettest.Chunk [2 bytes]", "rillettest.EchoResponse [3 bytes]"},
       "RPC: [RPC::UNREACHABLE: gone]"},
      {"client stream call", true, use::stream, false, 0,
       {hookClientRequestStart, hookClientRequestPayload, hookClientStreamReply, hookClientFinished}, "Sent.S",
       {"rillettest.LegacyResult [1 bytes]", "rillettest.LegacyItem [2 bytes]"}, "RPC: [<nil>]"},
      {"server call", false, use::method, true, 0,
       {hookServerRequest, hookClientStreamReply, hookServerStreamReply, hookServerResponse}, "Recv.S",
       {"rillettest.EchoRequest [5 bytes]", "rillettest.EchoRequest [2 bytes]", "rillettest.Chunk [6 bytes]",
        "rillettest.EchoResponse [7 bytes]"},
       "RPC: [<nil>]"},
      {"server call ending with an error", false, use::method, true, rpcstatus::Unreachable,
       {hookServerRequest, hookServerResponse}, "Recv.S", {"rillettest.EchoRequest [5 bytes]"},
       "RPC: [RPC::UNREACHABLE: gone]"},
      {"stream message on a server call without connection", false, use::method, false, 0,
       {hookServerRequest, hookClientStreamReply, hookServerResponse}, "Recv.S",
       {"rillettest.EchoRequest [5 bytes]", "rillettest.EchoResponse [7 bytes]"}, "RPC: [<nil>]"},
      {"legacy result stream", false, use::legacyStream, true, 0,
       {hookServerRequest, hookServerStreamReply, hookServerResponse}, "Recv.S",
       {"rillettest.LegacyResult [5 bytes]", "rillettest.LegacyContainer [6 bytes]",
        "rillettest.LegacyContainer [7 bytes]"},
       "RPC: [<nil>]"},
      {"plain stream", false, use::stream, true, 0, {hookServerRequest, hookServerStreamReply, hookServerResponse},
       "Recv.S",
       {"rillettest.LegacyResult [5 bytes]", "rillettest.LegacyItem [6 bytes]", "rillettest.LegacyItem [7 bytes]"},
       "RPC: [<nil>]"},
      {"events outside 0 to 7", false, use::method, true, 0, {static_cast<hookEvent>(8), static_cast<hookEvent>(-1)},
       "", {}, ""},
  };
  // Only the presence of a connection matters, so the rows share this one. It is declared outside
  // the loop because calls hold a plain pointer to it.
  conn wire;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The previous row's call was local to the loop body and is already gone, so no call is left
    // that could still write to the entries deleted here.
    entries_.clear();
    std::unique_ptr<Call> owned = newCall(row.client);
    Call& call = *owned;
    switch (row.with) {
      case use::method: call.md = &desc_.method; break;
      case use::stream: call.sd = &desc_.stream; break;
      case use::legacyStream: call.sd = &desc_.legacyStream; break;
    }
    if (row.conn) call.conn = &wire;
    // The status is set before the first event, so it is in place when event 7 decides whether to
    // record the response and when event 4 or 7 writes the final text.
    if (row.code != 0) call.setStatus(row.code, "gone");
    // The payload of each event is as long as its number (a server's stream
    // message from the client, event 2, included).
    for (hookEvent e : row.events) run(call, e, bytes(e));
    // An empty family covers two cases: a client call whose event 0 is missing, and event numbers
    // outside the known range. Neither may even create a record.
    if (row.family.empty()) {
      EXPECT_TRUE(entries_.empty());
      EXPECT_EQ(call.trace, nullptr);
      continue;
    }
    // The test must stop here on a mismatch, since entries_[0] is read next. Exactly one also
    // shows that later events reuse the entry.
    ASSERT_EQ(entries_.size(), 1u);
    const FakeEntry& entry = *entries_[0];
    EXPECT_EQ(entry.family, row.family);
    EXPECT_EQ(entry.method, "M");
    std::vector<std::string> texts = entry.texts();
    // The two extra texts are the record's own first event and the final status: the plain server
    // call has four payloads, so six texts. Asserting the size also keeps the range begin + 1 to
    // end - 1 below valid.
    ASSERT_EQ(texts.size(), row.payloads.size() + 2);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end() - 1), row.payloads);
    EXPECT_EQ(texts.back(), row.finish);
    EXPECT_EQ(entry.finished, 1);
    EXPECT_EQ(entry.error, row.code != 0);
    // Event 0 sets the mark and belongs to client calls, so a server call ends with it false
    // although it was traced.
    EXPECT_EQ(call.traceStarted, row.client);
  }
}

// With the switch off neither side gets a record, and the client call is not marked as started
// either. A client call without that mark is ignored by events 1 to 4.
TEST_F(RequestzHookTest, NothingWhileInstrumentationIsOff) {
  EnableInstrumentation = false;
  std::unique_ptr<Call> owned = newCall(true), ownedServer = newCall(false);
  Call& client = *owned;
  Call& server = *ownedServer;
  // Both lists begin with the event that would open the record, so its absence can only come from
  // the switch.
  for (hookEvent e : {hookClientRequestStart, hookClientRequestPayload, hookClientFinished}) run(client, e, bytes(1));
  for (hookEvent e : {hookServerRequest, hookServerResponse}) run(server, e, bytes(1));
  EXPECT_TRUE(entries_.empty());
  EXPECT_EQ(client.trace, nullptr);
  EXPECT_EQ(server.trace, nullptr);
  EXPECT_FALSE(client.traceStarted);
}

// The facts the record holds after opening: side, fail-fast, security text,
// QoS class and the deadline of the request header, a peer's through the
// guarded conversion.
TEST_F(RequestzHookTest, OpeningGivesTheRecordItsFacts) {
  // The name given to the layer is the security text expected in the record of a secured call.
  const auto layer = std::make_shared<rillet::testSecurity>("narv");
  const struct {
    const char* name;
    bool client;
    bool failFast;
    bool secured;
    std::optional<double> deadline;
    std::string security;
    // The expected conversion of `deadline`: 1.5 s gives 1500 ms, 1e300 and -1e300 s stop at plus
    // and minus kPeerSecondsLimit, NaN gives 0 like a missing deadline, and 2.9e-9 s is cut, not
    // rounded, to 2 ns.
    core::Duration wantDeadline;
  } kRows[] = {
      {"client without deadline", true, true, false, std::nullopt, "none", core::Duration(0)},
      {"client with 1.5 s", true, false, true, 1.5, "narv", std::chrono::milliseconds(1500)},
      {"server with 1e300 s", false, false, false, 1e300, "none", core::kPeerSecondsLimit},
      {"server with -1e300 s", false, false, true, -1e300, "narv", -core::kPeerSecondsLimit},
      {"server with NaN", false, false, false, std::nan(""), "none", core::Duration(0)},
      {"server with 2.9e-9 s", false, false, false, 2.9e-9, "none", core::Duration(2)},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Call> owned = newCall(row.client);
    Call& call = *owned;
    // All inputs from here to Start must be set before run, because the opening event copies them
    // into the record.
    call.failFast = row.failFast;
    if (row.secured) call.authInfo = layer;
    if (row.deadline) call.req->set_deadline(*row.deadline);
    *call.effectiveQOS = netqos::Class(32);
    call.Start = core::Time(std::chrono::seconds(100));
    run(call, row.client ? hookClientRequestStart : hookServerRequest, bytes(0));
    ASSERT_NE(call.trace, nullptr);
    const rpctrace::internal::record& facts = call.trace->facts();
    // The record's fields are read under its own mutex, held until the end of the row. No further
    // event is run while it is held.
    std::lock_guard lock(facts.mu);
    EXPECT_EQ(facts.client, row.client);
    EXPECT_EQ(facts.clientInfo.FailFast, row.failFast);
    EXPECT_EQ(facts.auth.Security, row.security);
    EXPECT_EQ(facts.network.QOS, netqos::Class(32));
    EXPECT_EQ(facts.lifetime.Start, call.Start);
    EXPECT_EQ(facts.lifetime.Deadline, row.wantDeadline);
    // The call's own view of the lifetime must agree with the deadline stored in the record.
    EXPECT_EQ(call.traceLifetime->Deadline, row.wantDeadline);
  }
}

// A pure control message and a payload without a type are not recorded; the
// security and network facts are updated all the same.
TEST_F(RequestzHookTest, UnrecordedPayloadsStillUpdateTheFacts) {
  const auto layer = std::make_shared<rillet::testSecurity>("narv");
  // A descriptor left as constructed names no argument type, so the hook finds no type for the
  // payload.
  MethodDesc untyped;
  const struct {
    const char* name;
    const MethodDesc* md;
    bool control;
    // The number of texts in the entry: 1 is the record's own first event alone, 2 means the
    // payload was added.
    size_t events;
  } kRows[] = {
      {"pure control message", &desc_.method, true, 1},
      {"no message type", &untyped, false, 1},
      {"typed payload", &desc_.method, false, 2},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    entries_.clear();
    std::unique_ptr<Call> owned = newCall(true);
    Call& call = *owned;
    call.md = row.md;
    // The record opens before the facts below are changed. The checks can therefore pass only if
    // event 1 writes security and network facts again, also in the rows where its payload is not
    // recorded.
    run(call, hookClientRequestStart, bytes(0));
    call.authInfo = layer;
    call.privacyBoosted = true;
    call.remoteAddr = netaddr::Addr::Unix("unix", "/run/peer");
    call.remotePeer->User = "alice";
    *call.effectiveQOS = netqos::Class(64);
    rpctrace::Payload pay = bytes(4);
    pay.PureControlMessage = row.control;
    run(call, hookClientRequestPayload, pay);
    ASSERT_EQ(entries_.size(), 1u);
    EXPECT_EQ(entries_[0]->logged.size(), row.events);
    const rpctrace::internal::record& facts = call.trace->facts();
    std::lock_guard lock(facts.mu);
    EXPECT_EQ(facts.auth.Security, "narv");
    EXPECT_TRUE(facts.auth.PrivacyBoosted);
    EXPECT_EQ(facts.network.RemoteAddr, call.remoteAddr);
    EXPECT_EQ(facts.network.Peer.User, "alice");
    EXPECT_EQ(facts.network.QOS, netqos::Class(64));
  }
}

// A client call's network facts carry its channel's protocol from event 0
// on; a server call has no channel.
TEST_F(RequestzHookTest, ClientCallsCarryTheChannelsProtocol) {
  const struct {
    const char* name;
    bool client;
    std::vector<hookEvent> events;
    std::string protocol;
  } kRows[] = {
      {"client call, events 0 and 1", true, {hookClientRequestStart, hookClientRequestPayload}, "tcp"},
      {"server call", false, {hookServerRequest, hookClientStreamReply}, ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Call> call = newCall(row.client);
    call->md = &desc_.method;
    for (hookEvent e : row.events) {
      // Checking after each event shows that the update made by the second one does not drop the
      // protocol given at opening.
      run(*call, e, bytes(1));
      ASSERT_NE(call->trace, nullptr);
      const rpctrace::internal::record& facts = call->trace->facts();
      // The lock ends with this pass of the inner loop, before the next run, whose event updates
      // the same facts.
      std::lock_guard lock(facts.mu);
      EXPECT_EQ(facts.network.Protocol, row.protocol) << "event " << e;
    }
  }
}

TEST_F(RequestzHookTest, SizeHookFollowsThePrintLengthFlag) {
  using sizeHookFn = PayloadSize (*)(const MethodDesc*, const StreamDesc*, int32_t);
  const std::vector<SizeHook>& list = sizeHooks();
  // The exact count matters: SetUp calls InitRpc before each test, so in a run of the whole file a
  // repeated start-up that appended the hooks again would show here.
  ASSERT_EQ(list.size(), 2u);
  // target gives null when the hook holds a callable of another type, so it is checked before it
  // is dereferenced.
  ASSERT_NE(list[0].target<sizeHookFn>(), nullptr);
  EXPECT_EQ(*list[0].target<sizeHookFn>(), &logSize);
  ASSERT_NE(list[1].target<sizeHookFn>(), nullptr);
  EXPECT_EQ(*list[1].target<sizeHookFn>(), &requestzSizeHook);
  ASSERT_FALSE(hooks().empty());
  EXPECT_EQ(hooks().back().name, "requestzHook");

  rpctest::ScopedFlag full("rpc_log_full_messages", "");
  // Fixes the answer of the log's size hook at 256, so that maxPayloadSize can be seen taking the
  // larger one: 0 against 256 gives 256, and 4096 against 256 gives 4096.
  rpctest::ScopedFlag client("rpc_client_logging_size", "256");
  const int32_t type = RPC_LogEntry::CLIENT_REQUEST;
  {
    // Lives only in this inner block; its end restores the flag for the last check.
    rpctest::ScopedFlag print("rpc_max_proto_print_length", "0");
    EXPECT_EQ(requestzSizeHook(&desc_.method, nullptr, type), (PayloadSize{0, true}));
    EXPECT_EQ(maxPayloadSize(&desc_.method, nullptr, type), (PayloadSize{256, true}));
    // The next frame sees a changed value.
    ASSERT_FALSE(flag::Set("rpc_max_proto_print_length", "4096"));
    EXPECT_EQ(maxPayloadSize(&desc_.method, nullptr, type), (PayloadSize{4096, true}));
  }
  // The flag is back at the value it had before the block, 1024. Both descriptors are null here,
  // so the answer does not depend on them.
  EXPECT_EQ(requestzSizeHook(nullptr, nullptr, type), (PayloadSize{1024, true}));
}

// The title is escaped in HTML() but returned as it is by String(): "<b>" becomes "&lt;b&gt;" in
// the link only. The largest id shows that all 64 bits are printed as an unsigned number.
TEST_F(RequestzHookTest, LinkToACallsTrace) {
  const struct {
    std::string title;
    uint64_t id;
    std::string html;
  } kRows[] = {
      {"M", 7, R"(<a href="/requestz?rid=7&exp=1">M</a>)"},
      {"<b>", 7, R"(<a href="/requestz?rid=7&exp=1">&lt;b&gt;</a>)"},
      {"M", std::numeric_limits<uint64_t>::max(), R"(<a href="/requestz?rid=18446744073709551615&exp=1">M</a>)"},
  };
  for (const auto& row : kRows) {
    const callLink link(row.title, row.id);
    EXPECT_EQ(link.HTML(), row.html);
    EXPECT_EQ(link.String(), row.title);
  }
  // Rendering the good links logged nothing. Take also empties the list, so the single error
  // expected below must come from the broken template.
  EXPECT_TRUE(requestzErrors().Take().empty());

  // A field that callLink lacks is noticed when the template is rendered, not when it is parsed,
  // so Parse succeeds and the failure path of callLinkHTML is reached.
  core::Result<std::shared_ptr<const safehtml::Template>> broken =
      safehtml::Template::Parse("link", "<a>{{.Missing}}</a>");
  ASSERT_TRUE(broken.ok());
  // On failure the caller gets this fixed text and no partly rendered link; the cause goes to the
  // error log.
  EXPECT_EQ(internal::callLinkHTML(**broken, callLink("M", 7)), "error in rpc::callLink::HTML");
  const std::vector<std::string> errors = requestzErrors().Take();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "error rendering callLink HTML: template: link:1: executing \".Missing\": can't evaluate field Missing");
}

}  // namespace
}  // namespace rpc
