// A client call's response handling on frames a peer wrote to its backend
// connection's wire connection, and the waits before its resends.
#include <gmock/gmock.h>
#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/peer_seconds.h"
#include "net/rpc/call.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/response_status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/test_scoped_hooks.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "rillettest/echo.pb.h"
#include "rillettest/legacy.pb.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/tasks.h"
#include "testing/rillet/test_security.h"
#include "util/retry/backoff.h"

namespace rpc::responsetest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// The call hooks replaced by one that records the events it sees.
class recordedHookEvents {
 public:
  recordedHookEvents()
      : hooks_({{"recorder", [this](hookEvent e, Call&, rpctrace::Payload&) { events.push_back(e); }}}) {}

  std::vector<hookEvent> events;

 private:
  // Declared after events, so it is built later and destroyed first: the hook's lambda writes to
  // events through `this`, and the vector outlives it.
  rpctest::ScopedHooks hooks_;
};

// A call registered with a backend connection over one end of a socket pair;
// the test writes the peer's frames to the other end. Tasks the core starts
// (a redial after a close) are held.
struct responseFixture {
  // Builds by hand what a pick and a send would have left behind: a call that has an id, points at
  // its connection and is listed there. startRPC and sendRPC are not run.
  responseFixture() {
    InitRpc();
    frametest::capturedErrors();
    frametest::wire w = frametest::wirePair();
    peer = std::move(w.peer);
    sec = w.sec;
    wire = std::shared_ptr<conn>(std::move(w.c));
    cc = rillet::newTestChannel({.trace = trace});
    nc = rillet::attachBackend(*cc, "a", wire);
    // ForClient's result initializes the heap object in place. std::make_unique would have to move
    // a Call instead.
    call = std::unique_ptr<Call>(new Call(Call::ForClient(cc.get(), core::Context::Background())));
    // Must be set before the registration below, which files the call under this id. frame()
    // writes the same id into each response header.
    call->id = 1;
    call->eventQueue = std::make_unique<eventQueue>();
    call->reply = &reply;
    call->nc = nc;
    // This listing is how the connection's close finds the call and puts an error event on its
    // queue.
    nc->active.add(call->id, call.get());
  }
  ~responseFixture() {
    // The close comes first, while the call and its queue still exist, because it may push an
    // error event. The clear after it drops whatever is still unread, frame records included.
    nc->close(rpcstatus::New(rpcstatus::Canceled, "test over").Err());
    eventQueue::clear(call->eventQueue.get());
    netAddrConnProfile().Remove(nc.get());
    clientConnProfile().Remove(cc.get());
  }

  // The event the reader hands over for a frame the peer wrote.
  clientEvent receive(const std::string& frame) {
    EXPECT_FALSE(peer->Write({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()}).second);
    clientEvent ev;
    ev.nc = nc.get();
    // Only the first half of the read. The payload and the signature are dealt with by
    // finishReadRPC inside handleResponse, so a frame with a bad signature still gets through here
    // without an error.
    ev.readReq = startReadRPC(*wire, &ev.resp);
    EXPECT_FALSE(ev.readReq.err) << ev.readReq.err.Message();
    return ev;
  }
  // A response frame at `level` (1 and 2 carry the test layer's security
  // header).
  std::string frame(RPC_Response h, std::string_view payload, int level = 0) {
    h.set_type(RPC_Request::REQUEST);
    h.set_id(call->id);
    // Returns before the security header is touched, so a level 0 frame carries none.
    if (level == 0) return rillet::encodeFrame(0, h, payload, "", *sec);
    RPC_SecurityHeader* sh = h.mutable_sec_header();
    sh->set_session_id(rillet::kTestSessionID);
    if (level == 1) return rillet::encodeFrame(1, h, payload, "", *sec);
    sh->set_protection_type(RPC_SecurityHeader::INTEGRITY_AND_PRIVACY);
    // Level 2 takes two headers: the full one, and this reduced one with just type, id and
    // security header. It is filled last so that its copy includes the session id and the
    // protection type set above.
    RPC_Response clear;
    clear.set_type(h.type());
    clear.set_id(h.id());
    *clear.mutable_sec_header() = h.sec_header();
    return rillet::encodeFrame(2, h, payload, "", *sec, &clear);
  }
  // Passes on handleResponse's result: true while the call has more to wait for, such as another
  // message or the close's error event, and false once the call is over.
  bool handle(const std::string& f) {
    clientEvent ev = receive(f);
    return call->handleResponse(nc.get(), ev);
  }
  // The call's lock guards its status. An empty string means that no status is set.
  std::string statusText() {
    std::lock_guard held(call->mu);
    return call->status != nullptr ? call->status->Err().Message() : "";
  }

  // First member, so the recorder is in place before the constructor body runs and is removed
  // after the call is gone.
  recordedHookEvents hooks;
  std::unique_ptr<netSocket> peer;
  rillet::testSecurity* sec = nullptr;
  std::shared_ptr<conn> wire;
  const std::shared_ptr<rillet::recordingTrace> trace = std::make_shared<rillet::recordingTrace>();
  std::shared_ptr<ClientConn> cc;
  std::shared_ptr<netAddrConn> nc;
  // After the channel: dropped before it goes.
  rillet::taskQueue tasks;
  rillettest::LegacyContainer reply;
  // Last member, so it is destroyed first, ahead of the reply it holds a raw pointer to.
  std::unique_ptr<Call> call;
};

std::string clientErrorText(std::string_view msg) { return rpcstatus::New(rpcstatus::ClientError, msg).Err().Message(); }

TEST(CallResponseTest, FinalResponseMergesIntoTheReply) {
  responseFixture f;
  // The payload sent below has no result_message. A decode that replaced the reply instead of
  // merging into it would lose this 5.
  f.reply.mutable_result_message()->set_count(5);
  rillettest::LegacyContainer sent;
  sent.mutable_stream_message()->set_text("x");
  RPC_Response h;
  h.set_server_start(1.5);
  h.set_server_elapsed(0.25);
  // Marks the field as present though it is empty, which is enough for handleResponse to fill
  // RespExt.
  h.mutable_response_extensions();
  const std::string payload = sent.SerializeAsString();
  const std::string fr = f.frame(h, payload);
  EXPECT_FALSE(f.handle(fr));
  EXPECT_EQ(f.reply.result_message().count(), 5);  // kept
  EXPECT_EQ(f.reply.stream_message().text(), "x");
  EXPECT_EQ(f.statusText(), "");
  EXPECT_NE(f.call->RespExt, nullptr);
  EXPECT_EQ(f.call->serverStart, core::Time(1500ms));
  EXPECT_EQ(f.call->serverElapsed, 250ms);
  // RespLen counts the payload alone, while wireInBytes counts the whole frame with its headers.
  EXPECT_EQ(f.call->RespLen, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(f.call->wireInBytes, static_cast<int64_t>(fr.size()));
  EXPECT_EQ(f.call->resp->ByteSizeLong(), 0u);  // reset for the next response
  EXPECT_EQ(f.hooks.events, std::vector<hookEvent>{hookClientResponse});
}

TEST(CallResponseTest, ResponsesThatEndTheCallWithAStatus) {
  struct row {
    const char* name;
    // May be null, as in the row that needs nothing but a bad payload.
    std::function<void(responseFixture&, RPC_Response&)> prepare;
    std::string payload;
    int level;
    std::string wantStatus;
    std::string wantError;  // an ERROR line, when one is logged
  };
  const status::Status serverStatus = rpcstatus::New(rpcstatus::ServerError, "busy");
  // The first row pairs a server status with bytes that do not parse: seeing the server's text,
  // not a parse error, shows that a failed response is never decoded. The two security rows raise
  // the call's demand and send a frame one level too low, signed but not encrypted at level 1, and
  // neither at level 0.
  const row rows[] = {
      {"error status in the response", [&](responseFixture&, RPC_Response& h) { marshalStatus(h, &serverStatus, false); },
       "\xff not decoded", 0, serverStatus.Err().Message(), ""},
      {"payload that does not decode", nullptr, "\xff", 0,
       clientErrorText("proto: cannot parse invalid wire-format data"), ""},
      {"encryption needed, signed only", [](responseFixture& f, RPC_Response&) { f.call->encrypted = true; }, "", 1,
       clientErrorText("RPC response not encrypted"), "missing encryption"},
      {"signature needed, level 0", [](responseFixture& f, RPC_Response&) { f.call->signed_ = true; }, "", 0,
       clientErrorText("RPC response missing security signature"), "missing signature"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    responseFixture f;
    RPC_Response h;
    if (r.prepare) r.prepare(f, h);
    // Drops lines captured earlier, so the check below sees only what this response logged.
    frametest::capturedErrors().Take();
    EXPECT_FALSE(f.handle(f.frame(h, r.payload, r.level)));
    EXPECT_EQ(f.statusText(), r.wantStatus);
    if (!r.wantError.empty()) {
      EXPECT_THAT(frametest::capturedErrors().Take(), Contains(r.wantError));
    }
    EXPECT_EQ(f.reply.ByteSizeLong(), 0u);
  }
}

TEST(CallResponseTest, PartialRepliesOnlyWhenAllowed) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    responseFixture f;
    RPC_SecurityHeader partial;  // its session_id is required
    f.call->reply = &partial;
    f.call->allowPartialUnverifiedLazy = allow;
    RPC_SecurityHeader sent;
    sent.set_protection_type(1);
    // The partial form of serialization is needed because session_id is unset. handle returns
    // false in both rounds, since the response is final either way; only the status tells them
    // apart.
    EXPECT_FALSE(f.handle(f.frame(RPC_Response(), sent.SerializePartialAsString())));
    EXPECT_EQ(f.statusText(),
              allow ? "" : clientErrorText("proto: cannot parse RPC_SecurityHeader: missing required fields: session_id"));
  }
}

TEST(CallResponseTest, LegacyStreamQueuesMessagesUntilTheFinalOne) {
  responseFixture f;
  f.call->streaming = true;
  // A prototype: handleResponse calls New() on it for each streamed message and queues the new
  // object.
  f.call->inter = std::make_unique<rillettest::Chunk>();
  f.call->streamQueue = std::make_unique<protoMessageQueue>();
  rillettest::Chunk chunk;
  chunk.set_data("one");
  RPC_Response more;
  // Has to be set explicitly, because a response without the field counts as final.
  more.set_final_response(false);
  more.set_seqno(4);
  EXPECT_TRUE(f.handle(f.frame(more, chunk.SerializeAsString())));
  EXPECT_EQ(f.call->seqno, 4);
  EXPECT_TRUE(f.call->streaming);
  // pop waits for an entry, so a message that was never queued would hang the test here, not fail
  // it.
  std::unique_ptr<google::protobuf::Message> got = f.call->streamQueue->pop();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->SerializeAsString(), chunk.SerializeAsString());
  // Without final_response the response is the last.
  EXPECT_FALSE(f.handle(f.frame(RPC_Response(), "")));
  EXPECT_FALSE(f.call->streaming);
  EXPECT_EQ(f.call->numMessageRecv, 2);
  // The final response clears streaming before the payload is handled. It therefore goes the way
  // of a unary reply, merged into `reply` with hookClientResponse, and nothing is queued for it.
  EXPECT_EQ(f.hooks.events, (std::vector<hookEvent>{hookClientStreamReply, hookClientResponse}));
}

TEST(CallResponseTest, PeerTimesOutOfRangeAreBounded) {
  responseFixture f;
  RPC_Response h;
  // Neither value can be converted as it stands: 1e300 seconds is cut to the limit, and a NaN
  // start time becomes the zero time.
  h.set_server_elapsed(1e300);
  h.set_server_start(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(f.handle(f.frame(h, "")));
  EXPECT_EQ(f.call->serverElapsed, core::kPeerSecondsLimit);
  EXPECT_EQ(f.call->serverStart, core::Time());
}

TEST(CallResponseTest, FrameThatFailsItsCheckClosesTheConnection) {
  responseFixture f;
  std::string fr = f.frame(RPC_Response(), "payload", 1);
  fr.back() ^= 1;  // the signature
  EXPECT_TRUE(f.handle(fr));  // the call waits for the close's error event
  EXPECT_TRUE(rpcstatus::IsCode(f.nc->st, rpcstatus::Unreachable));
  // The event was put there by the close inside handleResponse. That path returns before the
  // call's status is written, which is why the status is still empty below.
  clientEvent ev = f.call->eventQueue->pop();
  EXPECT_EQ(ev.kind, evError);
  EXPECT_EQ(f.statusText(), "");
}

TEST(CallResponseTest, ConnectionClosedMeanwhileDropsTheResponse) {
  responseFixture f;
  // The read starts while the connection is open and the close follows, so handleResponse finds no
  // wire connection and frees the frame record without finishing the read.
  clientEvent ev = f.receive(f.frame(RPC_Response(), "late"));
  f.nc->close(rpcstatus::New(rpcstatus::Unreachable, "gone").Err());
  EXPECT_TRUE(f.call->handleResponse(f.nc.get(), ev));
  EXPECT_EQ(ev.readReq.msg, nullptr);
  EXPECT_EQ(f.reply.ByteSizeLong(), 0u);
}

TEST(CallResendTest, DelayResend) {
  struct row {
    int64_t resends;
    uint64_t draw;
    core::Duration want;
    bool wantDelayed;
  };
  // The delayed rows have reached the 1 s ceiling and fit 1 s minus 0.4 s times a fraction taken
  // from the draw. Draw 0 gives 1 s; 2^52 is half of 2^53, so 1 s - 0.4 s * 0.5 = 800 ms; all ones
  // falls just short of a whole, so about 600 ms. Rows 1 and 9 stay below the threshold of 10.
  const row rows[] = {
      {1, 0, 0s, false},
      {9, 0, 0s, false},
      {10, 0, 1s, true},
      {10, ~uint64_t{0}, 600ms, true},
      {50, uint64_t{1} << 52, 800ms, true},  // half way
  };
  responseFixture f;
  for (const row& r : rows) {
    SCOPED_TRACE(r.resends);
    auto jitter = retry::RandomOp().ScopedReplace([&] { return r.draw; });
    auto [delay, delayed] = f.call->delayResend(r.resends);
    EXPECT_EQ(delayed, r.wantDelayed);
    // Compared with a tolerance because the all-ones draw does not land on exactly 600 ms.
    EXPECT_NEAR(std::chrono::duration<double>(delay).count(), std::chrono::duration<double>(r.want).count(), 1e-6);
  }
  f.call->setStatus(rpcstatus::Unreachable, "gone");
  // A draw of 0 pins the delay to the full second, so the trace line can be compared word for
  // word.
  auto jitter = retry::RandomOp().ScopedReplace([] { return uint64_t{0}; });
  // Discards the lines traced by the delayed rows of the loop above.
  f.trace->take();
  (void)f.call->delayResend(12);
  EXPECT_EQ(f.trace->take(),
            std::vector<std::string>{core::Sprintf("tight resend loop for %s: sleeping 1s before resend number 12, "
                                                   "last error: %v",
                                                   *f.call, rpcstatus::New(rpcstatus::Unreachable, "gone").Err())});
}

TEST(CallResendTest, DelayForConnectionFailureStatusIsItsWholeSeconds) {
  responseFixture f;
  google::protobuf::Duration backoff;
  backoff.set_seconds(2);
  backoff.set_nanos(700'000'000);
  // 1 and 30 lie on either side of the 10 resends that delayResend lets through at once. Here the
  // count changes nothing, and the 700 ms of nanos are dropped.
  for (int64_t resends : {1, 30}) {
    auto [delay, delayed] = f.call->delayResendForConnectionFailureStatus(resends, backoff);
    EXPECT_EQ(delay, 2s);
    EXPECT_TRUE(delayed);
  }
  // 2^60 seconds would overflow a 64-bit count of nanoseconds; the conversion stops at the limit.
  backoff.set_seconds(int64_t{1} << 60);
  EXPECT_EQ(f.call->delayResendForConnectionFailureStatus(1, backoff).first, core::kPeerSecondsLimit);
  // A backoff of no whole second, or a negative one, would resend at once
  // without end: the smallest delay of the resend rule stands instead.
  for (int64_t seconds : {int64_t{0}, int64_t{-1}, int64_t{-1} << 60}) {
    backoff.set_seconds(seconds);
    EXPECT_EQ(f.call->delayResendForConnectionFailureStatus(1, backoff).first, 100ms) << seconds;
  }
}

}  // namespace
}  // namespace rpc::responsetest
