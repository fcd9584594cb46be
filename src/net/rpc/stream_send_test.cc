// The stream's send path under token flow control, half-closing, aborting,
// and the early end of a server call. The test takes commands off the list
// as the sending task would and grants tokens by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log_init.h"
#include "core/context.h"
#include "core/fake_clock.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream_test_support.h"
#include "net/rpc/test_channel.h"
#include "net/rpc/test_scoped_flag.h"
#include "rillettest/echo.pb.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc {
namespace {

using streamtest::abortedWith;
using streamtest::commands;
using streamtest::grantTokens;
using streamtest::streamWaits;
using streamtest::testStream;

// A message whose encoding is `bytes` long (2 to 129, or more than 130).
rillettest::Chunk chunkOf(size_t bytes) {
  rillettest::Chunk chunk;
  chunk.set_data(std::string(bytes > 130 ? bytes - 3 : bytes - 2, 'x'));
  EXPECT_EQ(chunk.ByteSizeLong(), bytes);
  return chunk;
}

// "SPACE code message" of a status; "none" for none.
std::string describe(const ::status::Status* st) {
  if (st == nullptr) return "none";
  return core::Sprintf("%s %d %s", st->SpaceName(), st->code(), st->msg());
}
std::string describe(const core::Error& err) {
  auto [st, ok] = ::status::FromError(err);
  if (!st.has_value()) return err ? "plain " + err.Message() : "none";
  return describe(&*st);
}

class StreamSendTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    InitRpc();
  }

  // A client stream whose sends are flow controlled with `tokens` of `limit`.
  std::unique_ptr<testStream> clientStream(rpctypes::TokenUnit unit, int64_t limit, int64_t tokens) {
    auto s = std::make_unique<testStream>(client_, false);
    s->tokenUnit = unit;
    s->useTokens = true;
    s->initialClientTokens = limit;
    s->tokens = tokens;
    return s;
  }

  core::FakeClock clock_;
  Call client_ = Call::ForClient(kTestChannel, core::Context::Background());
};

TEST_F(StreamSendTest, MessageBeyondTheLimit) {
  struct Row {
    const char* name;
    rpctypes::TokenUnit unit;
    const char* grace;
    std::string wantErr;
    int64_t wantTokens;
    std::vector<std::string> wantCommands;
  };
  const Row kRows[] = {
      {"bytes", rpctypes::TokenUnitByte, "true", "plain not enough tokens", 100,
       {"abort stream aborted: not enough tokens"}},
      {"bytes with grace", rpctypes::TokenUnitByteGrace, "true", "none", -50, {"send 150"}},
      {"grace mode off", rpctypes::TokenUnitByteGrace, "false", "plain not enough tokens", 100,
       {"abort stream aborted: not enough tokens"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    rpctest::ScopedFlag grace("rpc_enable_grace_mode", row.grace);
    auto s = clientStream(row.unit, 100, 100);
    const core::Error err = s->SendProto(chunkOf(150));
    EXPECT_EQ(describe(err), row.wantErr);
    if (err) {
      EXPECT_EQ(err, errInsufficientQuota());
      EXPECT_EQ(abortedWith(*s), "ZERO_APP 1 stream aborted: not enough tokens");
    }
    EXPECT_EQ(s->SendQuota(), (std::pair<int64_t, bool>{row.wantTokens, true}));
    EXPECT_EQ(commands(*s), row.wantCommands);
  }
}

// Under grace mode the balance may go negative; the next sender waits until
// grants make it positive again, and the time it waited counts as sending.
TEST_F(StreamSendTest, ConcurrentGraceSenderWaitsForAPositiveBalance) {
  auto s = clientStream(rpctypes::TokenUnitByteGrace, 100, 100);
  ASSERT_FALSE(s->SendProto(chunkOf(150)));
  EXPECT_EQ(s->SendQuota().first, -50);

  streamWaits waits;
  core::Error err;
  std::thread sender([&] { err = s->SendProto(chunkOf(3)); });
  waits.Await(1);
  clock_.Advance(std::chrono::seconds(2));
  grantTokens(*s, 50);  // balance 0: still waiting
  waits.Await(2);
  grantTokens(*s, 1);
  sender.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(waits.count(), 2);
  EXPECT_EQ(s->SendQuota().first, -2);
  EXPECT_EQ(commands(*s), (std::vector<std::string>{"send 150", "send 3"}));
  EXPECT_EQ(loadElapsed(client_.elapsedOnSend), core::Duration(std::chrono::seconds(2)));
}

TEST_F(StreamSendTest, NonBlockingSendLeavesTheStreamOpen) {
  auto s = clientStream(rpctypes::TokenUnitMessage, 5, 0);
  EXPECT_EQ(s->NonBlockingSendProto(chunkOf(3)), errInsufficientQuota());
  EXPECT_EQ(abortedWith(*s), "none");
  EXPECT_TRUE(commands(*s).empty());

  grantTokens(*s, 1);
  EXPECT_FALSE(s->NonBlockingSendProto(chunkOf(3)));
  EXPECT_EQ(s->SendQuota().first, 0);
  EXPECT_EQ(commands(*s), std::vector<std::string>{"send 3"});
}

// A sender without flow control never waits, whatever its balance.
TEST_F(StreamSendTest, SendsWithoutFlowControlCostNothing) {
  testStream s(client_, false);
  s.tokenUnit = rpctypes::TokenUnitByte;
  EXPECT_FALSE(s.SendProto(chunkOf(150)));
  EXPECT_FALSE(s.NonBlockingSendProto(chunkOf(3)));
  EXPECT_EQ(commands(s), (std::vector<std::string>{"send 150", "send 3"}));
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.tokens, 0);
}

// A sender waiting for tokens gives up when another thread half-closes or
// aborts the stream.
TEST_F(StreamSendTest, ConcurrentBlockedSenderSeesCloseAndAbort) {
  struct Row {
    const char* name;
    bool close;  // else abort
    std::string want;
  };
  const Row kRows[] = {
      {"half-closed", true, "plain stream closed"},
      {"aborted", false, "ZERO_APP 1 stream aborted: peer gone"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto s = clientStream(rpctypes::TokenUnitMessage, 5, 0);
    streamWaits waits;
    core::Error sent;
    std::thread sender([&] { sent = s->SendProto(chunkOf(3)); });
    waits.Await(1);
    if (row.close) {
      core::Error closed;
      std::thread closer([&] { closed = s->CloseSend(); });
      sender.join();
      // The sending task's part: the close command is done.
      {
        std::lock_guard lock(s->mu);
        ASSERT_EQ(s->send.size(), 1u);
        auto& close = std::get<std::shared_ptr<closeSendCmd>>(s->send.front());
        close->done = true;
        close->cond.notify_all();
      }
      closer.join();
      EXPECT_FALSE(closed);
    } else {
      s->Abort(core::New("peer gone"));
      sender.join();
    }
    EXPECT_EQ(describe(sent), row.want);
  }
}

// CloseSend returns what the sending task reports for the close command; the
// last message travels with the command.
TEST_F(StreamSendTest, ConcurrentCloseSendWaitsForTheSendingTask) {
  struct Row {
    const char* name;
    bool withMessage;
    bool recvClosed;
    core::Error taskErr;
    std::vector<std::string> wantCommands;
  };
  const core::Error writeFailed = core::New("write failed");
  const Row kRows[] = {
      {"close", false, false, {}, {"close"}},
      {"with last message", true, false, {}, {"close+3"}},
      {"write failed", false, false, writeFailed, {"close"}},
      {"receiving already closed", false, true, {}, {"close", "empty"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    testStream s(call, false);
    s.useTokens = true;
    s.tokenUnit = rpctypes::TokenUnitMessage;
    s.initialClientTokens = 1;
    s.tokens = 1;
    s.recvClosed = row.recvClosed;
    streamWaits waits;
    core::Error closed;
    std::thread closer([&] {
      if (row.withMessage) {
        const rillettest::Chunk last = chunkOf(3);
        closed = s.sendAndHalfClose(&last);
      } else {
        closed = s.CloseSend();
      }
    });
    waits.Await(1);
    clock_.Advance(std::chrono::seconds(3));
    {
      std::lock_guard lock(s.mu);
      auto& close = std::get<std::shared_ptr<closeSendCmd>>(s.send.front());
      close->done = true;
      close->err = row.taskErr;
      close->cond.notify_all();
    }
    closer.join();
    EXPECT_EQ(closed, row.taskErr);
    EXPECT_EQ(commands(s), row.wantCommands);
    EXPECT_EQ(s.SendQuota().first, row.withMessage ? 0 : 1);
    if (!row.withMessage) {
      EXPECT_EQ(loadElapsed(call.elapsedOnCloseSend), core::Duration(std::chrono::seconds(3)));
    }

    EXPECT_EQ(s.CloseSend(), streamClosed());
    EXPECT_EQ(s.SendProto(chunkOf(3)), streamClosed());
    EXPECT_EQ(commands(s), row.wantCommands);
  }
}

TEST_F(StreamSendTest, AbortStatusOfAnError) {
  const core::Error unreachable = rpcstatus::New(rpcstatus::Unreachable, "no route").Err();
  struct Row {
    const char* name;
    core::Error err;
    std::string want;
  };
  const Row kRows[] = {
      {"plain", core::New("boom"), "ZERO_APP 1 stream aborted: boom"},
      {"carries a status", unreachable, describe(unreachable)},
      {"cancelled", core::Canceled(), describe(canceled())},
      {"cancelled, wrapped", core::Wrap("watching: context canceled", core::Canceled()), describe(canceled())},
      {"deadline", core::DeadlineExceeded(), describe(deadlineExceeded())},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const ::status::Status st = abortStatus(row.err);
    EXPECT_EQ(describe(&st), row.want);
  }
  EXPECT_EQ(abortStatus(core::New("boom")).CanonicalCode(), ::status::kUnknown);
}

// The first abort closes both halves and fixes the status; everything after
// it reports that status.
TEST_F(StreamSendTest, AbortOnceKeepsTheFirstStatus) {
  testStream s(client_, false);
  s.Abort(core::New("first"));
  s.Abort(core::New("second"));
  EXPECT_EQ(abortedWith(s), "ZERO_APP 1 stream aborted: first");
  EXPECT_EQ(commands(s), std::vector<std::string>{"abort stream aborted: first"});
  {
    std::lock_guard lock(s.mu);
    EXPECT_TRUE(s.sendClosed);
    EXPECT_TRUE(s.recvClosed);
  }
  EXPECT_EQ(describe(s.SendProto(chunkOf(3))), "ZERO_APP 1 stream aborted: first");
  EXPECT_EQ(describe(s.CloseSend()), "ZERO_APP 1 stream aborted: first");
  // A stream whose halves were closed without an abort stays unaborted.
  testStream done(client_, false);
  done.sendClosed = true;
  done.recvClosed = true;
  done.Abort(core::New("late"));
  EXPECT_EQ(abortedWith(done), "none");
  EXPECT_TRUE(commands(done).empty());
}

// A message that cannot be encoded aborts the stream: on the server side with
// a ServerError status when the flag asks for it, else with the encoder's
// error.
TEST_F(StreamSendTest, MessageThatCannotBeEncoded) {
  const RPC_AuthMessage incomplete;  // required fields unset
  const std::string encoderText = missingFields(incomplete).Message();
  struct Row {
    const char* name;
    bool server;
    const char* flag;
    std::string wantErr;
    std::string wantAbort;
  };
  const Row kRows[] = {
      {"server", true, "true", "RPC 3 " + encoderText, "RPC 3 " + encoderText},
      {"server, flag off", true, "false", "plain " + encoderText, "ZERO_APP 1 stream aborted: " + encoderText},
      {"client", false, "true", "plain " + encoderText, "ZERO_APP 1 stream aborted: " + encoderText},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    rpctest::ScopedFlag flag("rpc_server_response_marshal_error_as_server_error", row.flag);
    Call call = row.server ? Call::ForServer(core::Context::Background())
                           : Call::ForClient(kTestChannel, core::Context::Background());
    auto s = std::make_shared<testStream>(call, row.server);
    call.bidiStream = s;
    EXPECT_EQ(describe(s->SendProto(incomplete)), row.wantErr);
    EXPECT_EQ(abortedWith(*s), row.wantAbort);
    EXPECT_EQ(commands(*s).size(), 1u);
    // The server call ends with the abort status.
    EXPECT_EQ(describe(call.cancelStatus.load().get()), row.server ? row.wantAbort : "none");
  }
}

// The first status ends the server call: it stays, finishes the call context
// and aborts the stream, each once.
TEST_F(StreamSendTest, CancelServerCallOnce) {
  Call call = Call::ForServer(core::Context::Background());
  auto s = std::make_shared<testStream>(call, true);
  call.bidiStream = s;
  const ::status::Status late = rpcstatus::New(rpcstatus::Unreachable, "later");
  const ::status::Status first = rpcstatus::New(rpcstatus::DeadlineExceeded, "too slow");
  call.cancelServerCall(&first);
  call.cancelServerCall(&late);
  EXPECT_EQ(describe(call.cancelStatus.load().get()), describe(&first));
  EXPECT_TRUE(call.ctx->Done().Closed());
  EXPECT_EQ(call.ctx->Err(), core::DeadlineExceeded());
  EXPECT_EQ(abortedWith(*s), describe(&first));
  EXPECT_EQ(commands(*s), std::vector<std::string>{"abort too slow"});

  // An abort of a server stream cancels its call the same way.
  Call other = Call::ForServer(core::Context::Background());
  auto aborted = std::make_shared<testStream>(other, true);
  other.bidiStream = aborted;
  aborted->Abort(core::New("handler failed"));
  EXPECT_EQ(describe(other.cancelStatus.load().get()), "ZERO_APP 1 stream aborted: handler failed");
  EXPECT_EQ(other.ctx->Err(), core::Canceled());
  EXPECT_EQ(commands(*aborted), std::vector<std::string>{"abort stream aborted: handler failed"});
}

TEST_F(StreamSendTest, MisuseEndsTheProcess) {
  testStream s(client_, false);
  EXPECT_DEATH(s.Abort(core::Error()), "Abort called with nil error");
  Call server = Call::ForServer(core::Context::Background());
  EXPECT_DEATH(server.cancelServerCall(nullptr), "call.cancelServerCall: st==nil");
}

}  // namespace
}  // namespace rpc
