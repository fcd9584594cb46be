// The stream's receive path: the stream header of a response, checking and
// queueing incoming messages with their control fields, the server's set-up
// from the client's first message, and taking messages with the tokens
// granted back. The test feeds headers and frame buffers to stream objects.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/text_format.h>
#include <vector>

#include "base/log/log_init.h"
#include "core/context.h"
#include "core/error.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/bdp_estimator.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/stream_test_support.h"
#include "net/rpc/test_channel.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/wire_message.h"
#include "rillettest/echo.pb.h"
#include "rillettest/legacy.pb.h"
#include "util/status/classify.h"
#include "util/status/status.h"
#include "util/status/status_proto.h"

namespace rpc {
namespace {

using streamtest::abortedWith;
using streamtest::commands;
using streamtest::streamWaits;

// The largest int64 value, so adding a second such grant to a positive balance would overflow
// unless the stream caps the sum.
constexpr int64_t kMaxGrant = std::numeric_limits<int64_t>::max();

// A received frame whose payload is `payload`, at wire security `level`.
messagePtr incomingFrame(const std::string& payload, int32_t level = 0) {
  // An empty payload leaves the view as msgalloc set it. Otherwise the bytes are copied first and
  // the view then spans exactly them, since the stream reads a frame through pay, not buf.
  messagePtr m = msgalloc(static_cast<int64_t>(payload.size()));
  if (!payload.empty()) {
    std::memcpy(m->buf.data(), payload.data(), payload.size());
    m->pay = byteView::of(m->buf, 0, payload.size());
  }
  // The default of 0 suits calls whose own wireSecurityLevel was not raised.
  // FailedChecksAbortTheStream sets the call to 1 and has to pass a level here.
  m->wireSecurityLevel = level;
  return m;
}

// The encoding is a tag byte, a length byte and the data for short strings, so "sixsix" takes 8
// bytes. RecvProtoGrantsTheCostBack counts on that size.
std::string chunkBytes(const std::string& data) {
  rillettest::Chunk c;
  c.set_data(data);
  return c.SerializeAsString();
}

StreamHeader streamHeader(int64_t sequence) {
  StreamHeader h;
  h.set_sequence(sequence);
  return h;
}

// The payload RecvProto returns into a Chunk, or "error: " and its text.
std::string receivedText(streamImpl& s) {
  // A fresh Chunk for each call keeps one message's data from showing up in the next result. The
  // call blocks if nothing is queued and the stream is still open, so single-threaded tests
  // deliver first.
  rillettest::Chunk c;
  if (core::Error err = s.RecvProto(&c)) return "error: " + err.Message();
  return c.data();
}

// Each test attaches a stream to a call, hands it headers and frames through deliver, and then
// checks what RecvProto yields, which commands were queued for the sending task, or which status
// aborted the stream. No connection carries the frames, so a test decides their exact order and
// content.
class StreamRecvTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    InitRpc();
  }

  // What the call driver does: the client's response path holds the call's
  // lock while it hands a message to the stream.
  static bool deliver(streamImpl& s, const StreamHeader& h, messagePtr b) {
    // A server stream may wait inside recvIncoming until its handler is ready, and it is called
    // without the call's lock. The returned bool is true once nothing more is to be expected on
    // the stream.
    if (s.isServer) return s.recvIncoming(h, std::move(b));
    std::lock_guard lock(s.call->mu);
    return s.recvIncoming(h, std::move(b));
  }

  // A stream attached to its call; a server stream is ready.
  std::shared_ptr<streamtest::testStream> attach(Call& call, bool server) {
    // The call holds the stream through bidiStream and the stream reaches back through its call
    // pointer, so the call must stay in scope for as long as the stream is used.
    auto s = std::make_shared<streamtest::testStream>(call, server);
    call.bidiStream = s;
    // Without this a server stream would wait for its handler at the first delivery.
    // ConcurrentServerWaitsUntilReady sets it back to false for exactly that effect.
    s->serverReady = server;
    return s;
  }

  // The test framework builds a new fixture for each test, so counters and the bidiStream link
  // start fresh. Table tests make a call per row instead, because one row's abort would spoil the
  // next.
  Call client_ = Call::ForClient(kTestChannel, core::Context::Background());
};

// Every row breaks one rule and keeps the others: the sequence is 0 and the level 1 unless that
// field is what the row tests. The wanted text is the status space, its code and its message.
TEST_F(StreamRecvTest, FailedChecksAbortTheStream) {
  util::StatusProto denied = ::status::Proto(nullptr);
  {
    const ::status::Status st = rpcstatus::New(rpcstatus::Unreachable, "backend gone");
    ::status::ToProto(&st, denied);
  }
  struct Row {
    const char* name;
    StreamHeader h;
    int32_t level;
    std::string want;
  };
  // With end_of_stream set and no status in the header, the stream treats the end as status OK,
  // which still aborts it.
  StreamHeader endOK = streamHeader(0);
  endOK.set_end_of_stream(true);
  // Copied before a status is added, so endOK itself stays without one.
  StreamHeader endDenied = endOK;
  *endDenied.mutable_status() = denied;
  const Row kRows[] = {
      {"out of order", streamHeader(1), 1, "RPC 1 stream out of order: want 0 got 1"},
      {"security level", streamHeader(0), 2,
       "RPC 1 unexpected security level for stream message: call.wireSecurityLevel/msg.wireSecurityLevel = "
       "INTEGRITY_ONLY/INTEGRITY_AND_PRIVACY"},
      {"end of stream, OK", endOK, 1, "RPC 1 EndOfStream received with status OK"},
      {"end of stream with a status", endDenied, 1, "RPC 5 backend gone"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    // The rows whose frame has level 1 match this and pass the security check. The frame with
    // level 2 differs and is refused, although its level is the higher one.
    call.wireSecurityLevel = 1;
    auto s = attach(call, false);
    EXPECT_TRUE(deliver(*s, row.h, incomingFrame(chunkBytes("a"), row.level)));
    EXPECT_EQ(abortedWith(*s), row.want);

    // Later messages are dropped, their buffers back in the pool.
    internal::drainPoolsForTest();
    // The frame is allocated after the pools were drained, so the single pooled message counted
    // next can only be this one, released when the stream dropped it.
    EXPECT_TRUE(deliver(*s, streamHeader(1), incomingFrame(chunkBytes("late"), 1)));
    EXPECT_EQ(internal::pooledMessagesForTest(), 1u);
    std::lock_guard lock(s->mu);
    // A message that fails the order or level check is refused before it is counted. One that ends
    // the stream has passed both checks and counts as 1. The late message adds nothing in either
    // case.
    EXPECT_EQ(s->numRecv, row.h.end_of_stream() ? 1 : 0);
  }
}

// A data message that ends the stream is still delivered, before the abort.
TEST_F(StreamRecvTest, DataOnTheLastMessageComesBeforeTheAbort) {
  auto s = attach(client_, false);
  StreamHeader h = streamHeader(0);
  h.set_end_of_stream(true);
  // No status is set, so the stream ends with OK. The result is already true here, although the
  // data has not been taken yet.
  EXPECT_TRUE(deliver(*s, h, incomingFrame(chunkBytes("last"))));
  EXPECT_EQ(receivedText(*s), "last");
  // The abort shows only after the queue is empty. If it took precedence over queued data, the
  // first call would have lost "last".
  EXPECT_EQ(receivedText(*s), "error: RPC::ERROR: EndOfStream received with status OK");
  EXPECT_EQ(client_.numMessageRecv, 1);
}

TEST_F(StreamRecvTest, ControlMessagesGrantTokens) {
  auto s = attach(client_, false);
  // Set by hand because a client stream built here has not negotiated flow control.
  s->useTokens = true;
  StreamHeader h = streamHeader(0);
  h.set_pure_control_message(true);
  h.set_tokens(5);
  // A control message does not end the stream, so more is to be expected. Its 5 tokens are added
  // to a balance of 0.
  EXPECT_FALSE(deliver(*s, h, incomingFrame("")));
  EXPECT_EQ(s->SendQuota().first, 5);
  EXPECT_EQ(client_.numMessageRecv, 0);

  // Two grants at the limit hold there.
  for (int64_t sequence : {1, 2}) {
    StreamHeader big = streamHeader(sequence);
    big.set_pure_control_message(true);
    big.set_tokens(kMaxGrant);
    EXPECT_FALSE(deliver(*s, big, incomingFrame("")));
  }
  // The balance was 5 before the first large grant, so a plain addition would wrap to a negative
  // number and stall senders. It stops at the maximum, and the second grant leaves it there.
  EXPECT_EQ(s->SendQuota().first, kMaxGrant);
  std::lock_guard lock(s->mu);
  // Control messages take up sequence numbers 0, 1 and 2 like data does, so numRecv reaches 3.
  // They are not queued for the application and do not count in numMessageRecv.
  EXPECT_EQ(s->numRecv, 3);
  EXPECT_TRUE(s->recv.empty());
  EXPECT_EQ(client_.numMessageRecv, 0);
}

TEST_F(StreamRecvTest, EndOfDataAfterTheQueuedMessages) {
  auto s = attach(client_, false);
  {
    std::lock_guard lock(s->mu);
    // The sending half is closed by hand, so the end_of_data message below closes the second half
    // and not the first.
    s->sendClosed = true;
  }
  EXPECT_FALSE(deliver(*s, streamHeader(0), incomingFrame(chunkBytes("one"))));
  StreamHeader last = streamHeader(1);
  last.set_end_of_data(true);
  // The message that ends the data carries a payload of its own, which is queued behind "one"
  // before the receiving half closes.
  EXPECT_TRUE(deliver(*s, last, incomingFrame(chunkBytes("two"))));
  // Both halves closed: the sending task is woken to finish.
  EXPECT_EQ(commands(*s), std::vector<std::string>{"empty"});
  EXPECT_EQ(client_.numMessageRecv, 2);

  EXPECT_EQ(receivedText(*s), "one");
  EXPECT_EQ(receivedText(*s), "two");
  EXPECT_EQ(receivedText(*s), "error: EOF");
  // The end is lasting: a second read past it reports EOF again and does not block.
  EXPECT_EQ(receivedText(*s), "error: EOF");
  // A regular end of data is no failure, so no status is recorded.
  EXPECT_EQ(abortedWith(*s), "none");
}

TEST_F(StreamRecvTest, ConcurrentReceiverWakesOnTheNextMessage) {
  auto s = attach(client_, false);
  // Has to exist before the thread starts, or the receiver could reach its wait uncounted and
  // Await would hang.
  streamWaits waits;
  std::string got;
  std::thread receiver([&] { got = receivedText(*s); });
  // Returns once the receiver has come to its wait. Delivering earlier could let it find the
  // message already queued, and the wake-up would go untested.
  waits.Await(1);
  EXPECT_FALSE(deliver(*s, streamHeader(0), incomingFrame(chunkBytes("hello"))));
  // Joining first makes the write to got visible here and keeps the read from racing with the
  // thread.
  receiver.join();
  EXPECT_EQ(got, "hello");
}

// The server handles no message before its handler is ready.
TEST_F(StreamRecvTest, ConcurrentServerWaitsUntilReady) {
  Call server = Call::ForServer(core::Context::Background());
  auto s = attach(server, true);
  // Undoes what attach set, so the delivery below has something to wait for.
  s->serverReady = false;
  streamWaits waits;
  // Starts as the opposite of the expected result, so the later check shows that deliver returned
  // and wrote false.
  bool done = true;
  std::thread reader([&] { done = deliver(*s, streamHeader(0), incomingFrame(chunkBytes("first"))); });
  waits.Await(1);
  {
    // The reader is waiting by now. The empty queue shows that the message was held back whole,
    // not queued early and announced late.
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->recv.empty());
    s->serverReady = true;
    // The flag changes under mu, the lock the waiting reader checks it with, so the change cannot
    // slip in between its check and its wait.
    s->serverCond.notify_all();
  }
  reader.join();
  EXPECT_FALSE(done);
  EXPECT_EQ(receivedText(*s), "first");
}

// A response with its own stream header passes it through. One in the legacy form has a header
// made up for it from seqno, final_response and the error fields, and the descriptor's types
// decide whether its payload counts as data.
TEST_F(StreamRecvTest, StreamHeaderOfAResponse) {
  const rillettest::LegacyItem item;
  const rillettest::LegacyResult result;
  // When the result type differs from the message type and no stream type is set, the payload of
  // the last response is no stream message, so the header marks it as pure control.
  StreamDesc differentResult;
  differentResult.ServerMessageType = &item;
  differentResult.LegacyResultType = &result;
  StreamDesc sameResult;
  sameResult.ServerMessageType = &item;
  sameResult.LegacyResultType = &item;
  // Differs from differentResult only in LegacyStreamType. With that set the last payload is
  // passed on to the application, as a legacy container has a place for it.
  StreamDesc withStreamType;
  withStreamType.ServerMessageType = &item;
  withStreamType.LegacyResultType = &result;
  withStreamType.LegacyStreamType = &item;

  // Fills a response inside an expression, so that each table row can show its own fields in
  // place.
  auto response = [](auto fill) {
    RPC_Response r;
    fill(r);
    return r;
  };
  StreamHeader modern = streamHeader(7);
  modern.set_tokens(3);
  struct Row {
    const char* name;
    RPC_Response resp;
    const StreamDesc* sd;
    std::string want;  // the header in text form
    bool legacy;
  };
  // An unset final_response counts as the last one, which gives end_of_data. Failures override
  // that: they set end_of_stream and pure control even when final_response is false. An app_code
  // of 0 is also a failure, because the presence of the field counts and not its value.
  const Row kRows[] = {
      {"stream header", response([&](RPC_Response& r) { *r.mutable_stream_header() = modern; }), &sameResult,
       "sequence: 7 tokens: 3", false},
      {"legacy, last", response([](RPC_Response& r) { r.set_seqno(4); }), &sameResult,
       "sequence: 4 end_of_data: true pure_control_message: false", true},
      {"legacy, result differs", response([](RPC_Response&) {}), &differentResult,
       "end_of_data: true pure_control_message: true", true},
      {"legacy, with a stream type", response([](RPC_Response&) {}), &withStreamType,
       "end_of_data: true pure_control_message: false", true},
      {"legacy, more to come", response([](RPC_Response& r) { r.set_final_response(false); }), &sameResult, "",
       true},
      {"legacy, failed",
       response([](RPC_Response& r) {
         r.set_final_response(false);
         r.set_error_code(14);
         r.set_error_detail("gone");
       }),
       &sameResult, "end_of_stream: true pure_control_message: true status { code: 14 space: \"RPC\" message: \"gone\" canonical_code: 4 }",
       true},
      {"stream header, failed", response([&](RPC_Response& r) {
         *r.mutable_stream_header() = modern;
         r.set_app_code(0);
       }),
       &sameResult,
       "sequence: 7 tokens: 3 end_of_stream: true pure_control_message: true status { code: 1 space: \"ZERO_APP\" canonical_code: 2 }",
       false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    call.sd = row.sd;
    // Needed even though no message is delivered: streamingResponse notes on the attached stream
    // whether the peer uses the legacy form.
    auto s = attach(call, false);
    const StreamHeader h = call.streamingResponse(row.resp);
    StreamHeader want;
    // The wanted text is parsed and printed again, so spacing and field order in the table do not
    // matter. An explicit false still differs from an unset field, which is why the rows spell out
    // pure_control_message.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.want, &want)) << row.want;
    EXPECT_EQ(h.ShortDebugString(), want.ShortDebugString());
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->isLegacyStreamWireFormat, row.legacy);
    // The call's seqno comes from the response alone. In the rows with a stream header it stays 0,
    // although that header's sequence is 7.
    EXPECT_EQ(call.seqno, row.resp.has_seqno() ? row.resp.seqno() : 0);
  }
}

// A legacy-form peer numbers nothing: its messages are never checked for
// order, and a last response ends the data.
TEST_F(StreamRecvTest, LegacyFormIsNotCheckedForOrder) {
  // Message and result share one type, so the payload of the last response is data and "end"
  // reaches the application.
  StreamDesc sd;
  const rillettest::Chunk type;
  sd.ServerMessageType = &type;
  sd.LegacyResultType = &type;
  client_.sd = &sd;
  auto s = attach(client_, false);
  RPC_Response more;
  // As a first message in the modern form, sequence 5 would abort the stream, which wants 0 there.
  more.set_seqno(5);
  more.set_final_response(false);
  EXPECT_FALSE(deliver(*s, client_.streamingResponse(more), incomingFrame(chunkBytes("five"))));
  // Left empty: without final_response it is the last one, and its sequence of 0 after 5 is
  // accepted.
  RPC_Response last;
  EXPECT_TRUE(deliver(*s, client_.streamingResponse(last), incomingFrame(chunkBytes("end"))));
  EXPECT_EQ(receivedText(*s), "five");
  EXPECT_EQ(receivedText(*s), "end");
  EXPECT_EQ(receivedText(*s), "error: EOF");
}

// The server adopts the client's configuration from its first message, under
// either setting of the flag.
TEST_F(StreamRecvTest, ServerConfigurationFromTheFirstMessage) {
  // A value of -1 leaves the field unset, which the server treats differently from a field that is
  // present.
  auto tokens = [](int64_t client, int64_t server) {
    StreamHeader h = streamHeader(0);
    if (client != -1) h.set_initial_client_tokens(client);
    if (server != -1) h.set_initial_server_tokens(server);
    return h;
  };
  // Takes the header by value, so a row can alter a shared one without changing it for the rows
  // after it.
  auto with = [](StreamHeader h, auto change) {
    change(h);
    return h;
  };
  struct Row {
    const char* name;
    const char* safeFlag;
    StreamHeader h;
    bool respectClient;
    bool serverAutoClient;  // the server's clientUseAutoFlowControl
    bool serverAutoServer;
    std::string wantAbort;
    // After a configuration that passed: peerUseTokens, useTokens, the
    // limits, the balance and the unit.
    std::string wantConfig;
  };
  const StreamHeader noFields = streamHeader(0);
  const StreamHeader messageUnit =
      with(tokens(5, 7), [](StreamHeader& h) { h.set_token_unit(StreamHeader::MESSAGE); });
  // The server starts with BYTE, 10 client and 30 server tokens. With the flag off, a client
  // asking for 5 and 20 is accepted as "5 20 20", the balance being the server tokens, since those
  // limit what this side sends. Asking for 100 exceeds the permitted 10, and a differing unit or
  // automatic setting is refused. With the flag on, byte grace and automatic tokens are adopted
  // from the client.
  const Row kRows[] = {
      {"no token fields", "true", noFields, false, false, false, "none", "false false -1 -1 -1 BYTE"},
      {"message-based against bytes", "true", messageUnit, false, false, false,
       "RPC 13 client token unit: MESSAGE semantics doesn't match server's: BYTE", ""},
      {"message-based, client's tokens respected", "true", messageUnit, true, false, false, "none",
       "true true 5 7 7 MESSAGE"},
      {"old flag: message_based_tokens", "true",
       with(tokens(5, -1), [](StreamHeader& h) { h.set_message_based_tokens(true); }), false, false, false,
       "RPC 13 client token unit: MESSAGE semantics doesn't match server's: BYTE", ""},
      {"byte grace, automatic", "true",
       with(tokens(5, 7),
            [](StreamHeader& h) {
              h.set_token_unit(StreamHeader::BYTEGRACE);
              h.set_automatic_client_tokens(true);
            }),
       false, false, false, "none", "true true 5 7 7 BYTEGRACE"},
      {"too many client tokens", "false", tokens(100, 20), false, false, false,
       "RPC 13 client requests 100 initial tokens but server permits at most 10", ""},
      {"automatic client tokens", "false",
       with(tokens(5, 20), [](StreamHeader& h) { h.set_automatic_client_tokens(true); }), false, false, false,
       "RPC 3 client expecting automatic client tokens, but server requests static tokens.", ""},
      {"static client tokens", "false", tokens(5, 20), false, true, false,
       "RPC 3 client expecting static client tokens, but server requests automatic tokens.", ""},
      {"automatic server tokens", "false",
       with(tokens(5, 20), [](StreamHeader& h) { h.set_automatic_server_tokens(true); }), false, false, false,
       "RPC 3 client expecting automatic server tokens, but server requests static tokens.", ""},
      {"static server tokens", "false", tokens(5, 20), false, false, true,
       "RPC 3 client expecting static server tokens, but server requests automatic tokens.", ""},
      {"unit differs", "false",
       with(tokens(5, 20), [](StreamHeader& h) { h.set_token_unit(StreamHeader::BYTEGRACE); }), false, false, false,
       "RPC 13 client token unit: BYTEGRACE doesn't match server's: BYTE", ""},
      {"accepted", "false", tokens(5, 20), false, false, false, "none", "true true 5 20 20 BYTE"},
      {"no token fields, old rules", "false", noFields, false, false, false, "none",
       "false false -1 -1 -1 BYTE"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Scoped to the row, so the flag's former value returns before the next one.
    rpctest::ScopedFlag flag("rpc_server_allows_safe_client_flow_control_token_config", row.safeFlag);
    Call call = Call::ForServer(core::Context::Background());
    auto s = attach(call, true);
    // These settings have to be in place before the delivery, because the first message is checked
    // against them and then replaces them.
    s->tokenUnit = rpctypes::TokenUnitByte;
    s->initialClientTokens = 10;
    s->initialServerTokens = 30;
    s->defaultHandlerRespectClientInitialTokens = row.respectClient;
    s->clientUseAutoFlowControl = row.serverAutoClient;
    s->serverUseAutoFlowControl = row.serverAutoServer;
    const bool done = deliver(*s, row.h, incomingFrame(chunkBytes("hi")));
    EXPECT_EQ(abortedWith(*s), row.wantAbort);
    // A refused configuration ends the stream at once, so the result is true exactly in the rows
    // that want an abort.
    EXPECT_EQ(done, row.wantAbort != "none");
    if (row.wantConfig.empty()) continue;
    std::lock_guard lock(s->mu);
    // A client that sends no token fields leaves both sides without flow control: the server's own
    // 10 and 30 give way to -1.
    EXPECT_EQ(core::Sprintf("%t %t %d %d %d %s", s->peerUseTokens, s->useTokens, s->initialClientTokens,
                            s->initialServerTokens, s->tokens, rpctypes::String(s->TokenUnit())),
              row.wantConfig);
  }
}

// RecvProto grants each message's cost back; under automatic flow control
// with estimation the grant also grows the peer's limit to the target window.
TEST_F(StreamRecvTest, RecvProtoGrantsTheCostBack) {
  struct Row {
    const char* name;
    bool server;
    rpctypes::TokenUnit unit;
    bool automatic;
    bool estimation;
    uint64_t maxTokens;
    bool recvClosed;
    // The grant is the message's cost plus any growth of the limit. Growing from 100 to the window
    // of 1000 gives 900 + 8 = 908, and a maximum of 301 gives 201 + 8 = 209. The threshold is half
    // the new limit, rounded down: 500 and 150. Growth needs byte grace, automatic tokens, an
    // estimator and an open receiving half together.
    std::vector<std::string> want;
  };
  // The message costs 1 token or its 8 bytes; the peer's limit is 100, the
  // target window 1000.
  const Row kRows[] = {
      {"messages", false, rpctypes::TokenUnitMessage, false, false, 0, false, {"quota 1 of 100"}},
      {"bytes", true, rpctypes::TokenUnitByte, false, false, 0, false, {"quota 8 of 100"}},
      {"grown to the window", false, rpctypes::TokenUnitByteGrace, true, true, 5000, false,
       {"threshold 500", "quota 908 of 1000"}},
      {"grown to the maximum", true, rpctypes::TokenUnitByteGrace, true, true, 301, false,
       {"threshold 150", "quota 209 of 301"}},
      {"without estimation", true, rpctypes::TokenUnitByteGrace, true, false, 5000, false, {"quota 8 of 100"}},
      {"bytes without grace", false, rpctypes::TokenUnitByte, true, true, 5000, false, {"quota 8 of 100"}},
      {"static limits", false, rpctypes::TokenUnitByteGrace, false, true, 5000, false, {"quota 8 of 100"}},
      {"receiving closed", false, rpctypes::TokenUnitByteGrace, true, true, 5000, true, {"quota 8 of 100"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Declared before the call, like the backend below, so both are destroyed after it and the
    // call's pointers to them stay valid.
    conn wire;
    if (row.estimation) {
      wire.enableBdpEstimator(0);
      wire.bdpEstimator->TestOnlySetBdpEstimate(1000);
    }
    netAddrConn backend;
    // The deleter does nothing because wire lives on the stack.
    backend.conn = std::shared_ptr<conn>(&wire, [](conn*) {});
    Call call = row.server ? Call::ForServer(core::Context::Background())
                           : Call::ForClient(kTestChannel, core::Context::Background());
    call.conn = &wire;
    call.nc = std::shared_ptr<netAddrConn>(std::shared_ptr<void>(), &backend);  // not owned
    auto s = attach(call, row.server);
    s->tokenUnit = row.unit;
    // Grants go back only to a peer that uses tokens. Otherwise no command would be queued.
    s->peerUseTokens = true;
    (row.server ? s->initialClientTokens : s->initialServerTokens) = 100;
    (row.server ? s->clientUseAutoFlowControl : s->serverUseAutoFlowControl) = row.automatic;
    (row.server ? s->maxClientTokens : s->maxServerTokens) = row.maxTokens;
    // A server takes its peer's configuration from the first message.
    StreamHeader first = streamHeader(0);
    // The adopted values replace those set above, so the message has to repeat the limit of 100,
    // the row's automatic setting and its unit.
    if (row.server) {
      first.set_initial_client_tokens(100);
      first.set_automatic_client_tokens(row.automatic);
      first.set_token_unit(row.unit == rpctypes::TokenUnitMessage ? StreamHeader::MESSAGE
                           : row.unit == rpctypes::TokenUnitByte  ? StreamHeader::BYTE
                                                                  : StreamHeader::BYTEGRACE);
    }
    ASSERT_FALSE(deliver(*s, first, incomingFrame(chunkBytes("sixsix"))));
    // Set after the delivery, because a stream closed earlier would drop the message. The queued
    // message can still be taken and its 8 tokens go back, but the limit no longer grows.
    s->recvClosed = row.recvClosed;
    EXPECT_EQ(receivedText(*s), "sixsix");
    EXPECT_EQ(commands(*s), row.want);
  }
}

// A stream received in the legacy result form fills the container's
// stream_message for each message and result_message for the last one.
TEST_F(StreamRecvTest, LegacyContainerReceivesStreamAndResult) {
  const rillettest::LegacyItem item;
  const rillettest::LegacyResult result;
  StreamDesc sd;
  sd.LegacyResultType = &result;
  client_.sd = &sd;
  auto s = attach(client_, false);
  // A stream type makes RecvProto fill a container instead of decoding the payload straight into
  // the target.
  s->streamType = &item;
  // Makes the stream keep the final message in legacyClientRecvFinalMsg, which the end of the test
  // checks.
  s->clientInterceptorWaitFinalMsg = true;
  rillettest::LegacyItem one;
  one.set_text("one");
  rillettest::LegacyResult count;
  count.set_count(2);
  EXPECT_FALSE(deliver(*s, streamHeader(0), incomingFrame(one.SerializeAsString())));
  EXPECT_FALSE(deliver(*s, streamHeader(1), incomingFrame(one.SerializeAsString())));
  StreamHeader last = streamHeader(2);
  last.set_end_of_data(true);
  // These bytes encode a LegacyResult. Being last on the stream is what makes them the result; the
  // payload itself does not say which type it holds.
  EXPECT_TRUE(deliver(*s, last, incomingFrame(count.SerializeAsString())));

  rillettest::LegacyContainer got;
  ASSERT_FALSE(s->RecvProto(&got));
  EXPECT_EQ(got.ShortDebugString(), "stream_message { text: \"one\" }");
  // The stream's own type is decoded directly.
  rillettest::LegacyItem direct;
  // The target's type decides here: the same stream fills a container in one call and a bare item
  // in the next.
  ASSERT_FALSE(s->RecvProto(&direct));
  EXPECT_EQ(direct.text(), "one");
  rillettest::LegacyContainer final;
  ASSERT_FALSE(s->RecvProto(&final));
  EXPECT_EQ(final.ShortDebugString(), "result_message { count: 2 }");
  std::lock_guard lock(s->mu);
  ASSERT_NE(s->legacyClientRecvFinalMsg, nullptr);
  EXPECT_EQ(s->legacyClientRecvFinalMsg->ShortDebugString(), "result_message { count: 2 }");
}

TEST_F(StreamRecvTest, MessagesThatCannotBeTaken) {
  const rillettest::LegacyItem item;
  struct Row {
    const char* name;
    std::string payload;
    bool legacy;
    std::string wantErr;
  };
  // The first target lacks a field a container must have, so it fails whatever the payload. The
  // second payload is three bytes that each announce a further byte, so the first tag never ends.
  const Row kRows[] = {
      {"not a container", rillettest::LegacyItem().SerializeAsString(), true,
       "incompatible legacy stream message: underlying message must have StreamMessage and ResultMessage fields, got "
       "rillettest.StreamOnlyContainer"},
      {"undecodable", std::string("\xff\xff\xff", 3), false, "proto: cannot parse invalid wire-format data"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    auto s = attach(call, false);
    if (row.legacy) s->streamType = &item;
    // Accepted on arrival in both rows: a payload is decoded only when the application takes it,
    // so the failure belongs to RecvProto.
    ASSERT_FALSE(deliver(*s, streamHeader(0), incomingFrame(row.payload)));
    rillettest::StreamOnlyContainer target;
    const core::Error err = s->RecvProto(&target);
    EXPECT_EQ(err.Message(), row.wantErr);
    // The failure is returned to the caller and also ends the stream. An error that carries no
    // status becomes an application error with code 0 and the prefix "stream aborted: ".
    EXPECT_EQ(abortedWith(*s), "ZERO_APP 1 stream aborted: " + row.wantErr);
  }
}

}  // namespace
}  // namespace rpc
