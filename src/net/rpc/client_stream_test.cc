// The client side of bidirectional streams, opened through the stub against
// the scripted fake peer: the stream hook, the first message's announcement
// and the numbering of every message, token flow control in both directions,
// the ends of a stream (half-close, the peer's final status, abort, a peer
// out of order, the last handle dropped before anything was sent, the
// connection taken just after the first message went out, a half-close
// written once the peer's answer to that message ended the call), a peer
// answering in the legacy form, automatic flow control following the
// bandwidth estimate, and several streams on one connection. The peer and
// the channel to it are in client_stream_test_support.h.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/fake_clock.h"
#include "core/signal.h"
#include "net/rpc/call.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/client_stream_test_support.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/holds.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/stream.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/stream_test_support.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/test_scoped_hooks.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "rillettest/flow.rillet.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/tasks.h"
#include "util/status/status.h"
#include "util/status/status_proto.h"

namespace rpc::clientstreamtest {
namespace {

TEST(ClientStreamTest, TheHookReplacesTheEntry) {
  Client stub;  // no channel: the hook alone serves
  stub.SetServiceName("Echo");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  const StreamDesc& desc = talk();
  const auto opt = std::vector<std::shared_ptr<CallOption>>{nullptr};
  Call placeholder = Call::ForServer(core::Context::Background());
  const auto given = std::make_shared<streamImpl>(placeholder, false);
  int calls = 0;
  std::optional<core::Context> seen;
  stub.SetStreamHook([&](const core::Context& c, std::string_view method, const StreamDesc& d,
                         const std::vector<std::shared_ptr<CallOption>>& options) {
    ++calls;
    seen = c;
    EXPECT_EQ(method, "/Echo.Talk");
    EXPECT_EQ(&d, &desc);
    EXPECT_EQ(&options, &opt);
    return given;
  });
  EXPECT_EQ(stub.NewStream(ctx, "/Echo.Talk", desc, opt), given);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->Err());
  cancel();  // the caller's context itself
  EXPECT_TRUE(seen->Err());
}

// A stream whose call cannot be prepared comes aborted with the failure, and
// nothing is started.
TEST(ClientStreamTest, AStreamWhoseCallCannotStartComesAborted) {
  class failing : public CallOption {
   public:
    void after(Call*) override {}
    core::Error before(Call*) override { return core::New("no way"); }
  };
  streamFixture f;
  std::shared_ptr<rpctypes::Stream> s =
      f.stream("/Echo.Talk", talk(), core::Context::Background(), {std::make_shared<failing>()});
  EXPECT_TRUE(f.streamTasks.empty());
  const std::string want = statusText(rpcstatus::ClientError, "no way");
  EXPECT_EQ(s->SendProto(request("a")).Message(), want);
  EXPECT_EQ(received(*s), "error: " + want);
  EXPECT_EQ(s->CloseSend().Message(), want);
}

// Talk's first message announces its limits, flags and unit; every message
// after it carries the next number, the half-close included. The peer's end,
// sent after its data, reaches the application after the data.
TEST(ClientStreamTest, FirstMessageAnnouncesTheStreamAndEveryMessageIsNumbered) {
  const ::status::Status failed = rpcstatus::New(rpcstatus::ServerError, "handler failed");
  util::StatusProto failedProto;
  ::status::ToProto(&failed, failedProto);
  const struct {
    const char* name;
    std::string end;
    std::string last;
  } kCases[] = {
      {"end of data", "sequence: 2 end_of_data: true pure_control_message: true", "error: EOF"},
      {"end of the stream with a status",
       "sequence: 2 end_of_stream: true pure_control_message: true status { " + failedProto.ShortDebugString() + " }",
       "error: " + failed.Err().Message()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::latch answered(1);
    Lines read, methods;
    streamFixture f;
    f.open([&](peer& p) {
      if (!p.read(3)) return;
      read = p.lines();
      methods = p.methods();
      p.send("sequence: 0", "x");
      p.send("sequence: 1", "y");
      p.send(c.end);
      answered.count_down();
    });
    std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Talk", talk());
    ASSERT_FALSE(s->SendProto(request("a")));
    ASSERT_FALSE(s->SendProto(request("b")));
    ASSERT_FALSE(s->CloseSend());
    answered.wait();
    EXPECT_EQ(read, (Lines{"sequence: 0 initial_client_tokens: -1 initial_server_tokens: -1 token_unit: MESSAGE "
                           "automatic_client_tokens: false automatic_server_tokens: false | a",
                           "sequence: 1 | b", "sequence: 2 end_of_data: true pure_control_message: true"}));
    EXPECT_EQ(methods, Lines{"/Echo.Talk"});  // only the first message names it
    EXPECT_EQ(received(*s), "x");
    EXPECT_EQ(received(*s), "y");
    EXPECT_EQ(received(*s), c.last);
  }
}

// Five message tokens: the sixth message waits until the peer grants three
// more, which carry it and two more.
TEST(ClientStreamTest, TheSixthMessageWaitsForTheGrant) {
  std::latch fiveRead(1), grant(1), allRead(1);
  Lines read;
  streamFixture f;
  f.open([&](peer& p) {
    if (!p.read(5)) return;
    fiveRead.count_down();
    grant.wait();
    p.send("sequence: 0 tokens: 3 pure_control_message: true");
    if (!p.read(4)) return;
    read = p.lines();
    allRead.count_down();
    p.send("sequence: 1 end_of_data: true pure_control_message: true");
  });
  std::shared_ptr<rpctypes::Stream> s = f.stream("/Flow.Five", rillettest::FlowServiceDesc.Streams[0]);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(s->SendProto(request(std::to_string(i))));
  EXPECT_EQ(s->SendQuota(), std::make_pair(int64_t{0}, true));
  fiveRead.wait();
  waitsOnThread waits;
  core::Error sixth;
  std::thread sender([&] {
    waits.self();
    sixth = s->SendProto(request("6"));
  });
  waits.await();
  grant.count_down();
  sender.join();
  EXPECT_FALSE(sixth);
  ASSERT_FALSE(s->SendProto(request("7")));
  ASSERT_FALSE(s->SendProto(request("8")));
  EXPECT_EQ(s->SendQuota(), std::make_pair(int64_t{0}, true));
  ASSERT_FALSE(s->CloseSend());
  allRead.wait();
  EXPECT_EQ(read, (Lines{"sequence: 0 initial_client_tokens: 5 initial_server_tokens: -1 token_unit: MESSAGE "
                         "automatic_client_tokens: false automatic_server_tokens: false | 1",
                         "sequence: 1 | 2", "sequence: 2 | 3", "sequence: 3 | 4", "sequence: 4 | 5",
                         "sequence: 5 | 6", "sequence: 6 | 7", "sequence: 7 | 8",
                         "sequence: 8 end_of_data: true pure_control_message: true"}));
  EXPECT_EQ(received(*s), "error: EOF");
}

// A client limit of 10 bytes and a 22-byte message: under grace mode it goes
// out while the balance is positive, leaving it negative; without grace it
// can never go out, and the stream ends with "not enough tokens".
TEST(ClientStreamTest, ByteTokensWithAndWithoutGrace) {
  const std::string twenty(20, 'x');
  const ::status::Status hopeless = abortStatus(errInsufficientQuota());
  util::StatusProto hopelessProto;
  ::status::ToProto(&hopeless, hopelessProto);
  const std::string announced =
      "initial_client_tokens: 10 initial_server_tokens: -1 token_unit: %s automatic_client_tokens: false "
      "automatic_server_tokens: false";
  const struct {
    const char* name;
    const char* unit;
    const char* graceFlag;
    bool sent;
    Lines peerReads;
  } kCases[] = {
      {"grace", "BYTEGRACE", "true", true,
       {"sequence: 0 " + core::Sprintf(announced, "BYTEGRACE") + " | " + twenty,
        "sequence: 1 end_of_data: true pure_control_message: true"}},
      {"grace mode off", "BYTEGRACE", "false", false,
       {"sequence: 0 end_of_stream: true pure_control_message: true status { " + hopelessProto.ShortDebugString() +
            " } " + core::Sprintf(announced, "BYTEGRACE"),
        "CANCEL_REQUEST"}},
      {"bytes", "BYTE", "true", false,
       {"sequence: 0 end_of_stream: true pure_control_message: true status { " + hopelessProto.ShortDebugString() +
            " } " + core::Sprintf(announced, "BYTE"),
        "CANCEL_REQUEST"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamDesc desc;  // outlives the stream's call
    setLimits(desc, c.unit, 10, -1);
    std::latch allRead(1);
    Lines read;
    streamFixture f;
    rpctest::ScopedFlag grace("rpc_enable_grace_mode", c.graceFlag);
    f.open([&](peer& p) {
      if (!p.read(2)) return;
      read = p.lines();
      allRead.count_down();
      p.send("sequence: 0 end_of_data: true pure_control_message: true");
    });
    std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Limited", desc);
    const core::Error err = s->SendProto(request(twenty));
    if (c.sent) {
      EXPECT_FALSE(err);
      EXPECT_EQ(s->SendQuota(), std::make_pair(int64_t{10 - 22}, true));
      EXPECT_FALSE(s->CloseSend());
    } else {
      EXPECT_EQ(err.Message(), "not enough tokens");
      EXPECT_EQ(s->CloseSend().Message(), hopeless.Err().Message());
    }
    allRead.wait();
    EXPECT_EQ(read, c.peerReads);
  }
}

// Tokens granted back as the application takes messages ride on its next
// message, or go out alone once they add up to the threshold (half the
// peer's limit of 4).
TEST(ClientStreamTest, GrantsAreBatched) {
  StreamDesc desc;
  setLimits(desc, "MESSAGE", -1, 4);
  std::latch allRead(1);
  Lines read;
  streamFixture f;
  f.open([&](peer& p) {
    if (!p.read(1)) return;
    p.send("sequence: 0", "x");
    p.send("sequence: 1", "y");
    p.send("sequence: 2", "z");
    if (!p.read(3)) return;
    read = p.lines();
    allRead.count_down();
    p.send("sequence: 3 end_of_data: true pure_control_message: true");
  });
  std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Limited", desc);
  ASSERT_FALSE(s->SendProto(request("hello")));
  EXPECT_EQ(received(*s), "x");  // one token owed: kept
  ASSERT_FALSE(s->SendProto(request("a")));
  EXPECT_EQ(received(*s), "y");
  EXPECT_EQ(received(*s), "z");  // two owed: sent
  ASSERT_FALSE(s->CloseSend());
  allRead.wait();
  EXPECT_EQ(read, (Lines{"sequence: 0 initial_client_tokens: -1 initial_server_tokens: 4 token_unit: MESSAGE "
                         "automatic_client_tokens: false automatic_server_tokens: false | hello",
                         "sequence: 1 tokens: 1 | a", "sequence: 2 tokens: 2 pure_control_message: true",
                         "sequence: 3 end_of_data: true pure_control_message: true"}));
  EXPECT_EQ(received(*s), "error: EOF");
}

// The client aborts while its CloseSend waits for the half-close to go out:
// CloseSend answers the abort status, the peer reads the end of the stream
// with it, then the call's cancellation, and the sending task is done.
TEST(ClientStreamTest, AbortWhileCloseSendWaitsConcurrent) {
  std::latch entered(1), release(1), allRead(1);
  Lines read;
  streamFixture f;
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientSend.push_back([&](const intercept::Params*, intercept::SendCallData*) {
    entered.count_down();
    release.wait();
    return intercept::ActionPtr();
  });
  f.built.cc->interceptor = ic;
  f.open([&](peer& p) {
    if (!p.read(3)) return;
    read = p.lines();
    allRead.count_down();
  });
  std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Talk", talk());
  core::Error closed;
  std::thread closer([&] { closed = s->CloseSend(); });
  entered.wait();  // the half-close is being sent; CloseSend waits for it
  s->Abort(core::New("stop"));
  release.count_down();
  closer.join();
  const ::status::Status stopped = abortStatus(core::New("stop"));
  EXPECT_EQ(closed.Message(), stopped.Err().Message());
  allRead.wait();
  util::StatusProto stoppedProto;
  ::status::ToProto(&stopped, stoppedProto);
  EXPECT_EQ(read, (Lines{"sequence: 0 end_of_data: true pure_control_message: true initial_client_tokens: -1 "
                         "initial_server_tokens: -1 token_unit: MESSAGE automatic_client_tokens: false "
                         "automatic_server_tokens: false",
                         "sequence: 1 end_of_stream: true pure_control_message: true status { " +
                             stoppedProto.ShortDebugString() + " }",
                         "CANCEL_REQUEST"}));
  std::lock_guard lock(impl(*s).mu);
  EXPECT_TRUE(impl(*s).senderDone);
}

// What the application receives from a peer whose first message is out of
// order, and from one answering in the legacy form (no stream header: never
// checked for order).
TEST(ClientStreamTest, PeerOutOfOrderAndLegacyForm) {
  const ::status::Status outOfOrder = rpcstatus::New(rpcstatus::UnknownError, "stream out of order: want 0 got 1");
  util::StatusProto outOfOrderProto;
  ::status::ToProto(&outOfOrder, outOfOrderProto);
  auto legacy = [](int32_t seqno, std::optional<bool> final) {
    RPC_Response r;
    r.set_seqno(seqno);
    if (final.has_value()) r.set_final_response(*final);
    return r;
  };
  const struct {
    const char* name;
    std::function<void(peer&)> answer;
    Lines received;
    Lines peerReadsAfter;
  } kCases[] = {
      {"out of order",
       [](peer& p) {
         p.send("sequence: 1", "x");
         p.send("sequence: 0", "y");
       },
       {"error: " + outOfOrder.Err().Message()},
       {"sequence: 2 end_of_stream: true pure_control_message: true status { " + outOfOrderProto.ShortDebugString() +
        " }"}},
      {"legacy form",
       [&](peer& p) {
         p.sendResponse(legacy(7, false), "x");
         p.sendResponse(legacy(3, false), "y");
         p.sendResponse(legacy(4, std::nullopt), std::nullopt);
       },
       {"x", "y", "error: EOF"},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::latch closed(1), allRead(1);
    Lines after;
    streamFixture f;
    f.open([&](peer& p) {
      if (!p.read(2)) return;
      closed.wait();  // the answer cannot overtake the half-close's return
      c.answer(p);
      if (!p.read(static_cast<int>(c.peerReadsAfter.size()))) return;
      const Lines all = p.lines();
      after.assign(all.begin() + 2, all.end());
      allRead.count_down();
    });
    std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Talk", talk());
    EXPECT_FALSE(s->SendProto(request("a")));
    EXPECT_FALSE(s->CloseSend());
    closed.count_down();
    Lines got;
    for (size_t i = 0; i < c.received.size(); ++i) got.push_back(received(*s));
    EXPECT_EQ(got, c.received);
    allRead.wait();
    EXPECT_EQ(after, c.peerReadsAfter);
  }
}

// The call's end aborts the stream with the call's status: here the
// connection is lost.
TEST(ClientStreamTest, TheCallsEndAbortsTheStream) {
  std::latch lost(1);
  streamFixture f;
  f.open([&](peer& p) {
    if (!p.read(1)) return;
    p.hangUp();
    lost.count_down();
  });
  std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Talk", talk());
  EXPECT_FALSE(s->SendProto(request("a")));
  lost.wait();
  rillettest::EchoResponse m;
  const core::Error err = s->RecvProto(&m);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable)) << err.Message();
  EXPECT_EQ(s->SendProto(request("b")).Message(), err.Message());
}

// The sending task has written the stream's first message and not yet taken
// the call's wire connection when the connection is taken from it: the
// caller's context is cancelled (the cancellation takes the call off its
// connection and sends the cancel frame), or the peer hangs up (the reader
// closes the connection). The other side is parked just after (the cancel
// frame sent; the close about to fail its calls) while the sending task,
// finding no wire connection, ends the stream first. The stream ends with
// the cause: Canceled, or the status the lost connection fails its calls
// with; never as a closing channel, which the channel is not.
TEST(ClientStreamTest, ConnectionTakenWhileTheFirstMessageIsSentConcurrent) {
  for (const bool hangsUp : {false, true}) {
    SCOPED_TRACE(hangsUp ? "the peer hangs up" : "the caller's context is cancelled");
    const std::string other = hangsUp ? "backend connection fails its calls" : "call's cancel frame sent";
    core::Signal senderParked, senderGate, otherParked, otherGate, mayHangUp;
    auto hold = holdPoint().ScopedReplace([=](std::string_view point) {
      if (point == "stream's first message sent") {
        senderParked.Close();
        senderGate.Wait();
      } else if (point == other) {
        otherParked.Close();
        otherGate.Wait();
      }
    });
    streamFixture f;
    f.open([=](peer& p) {
      if (!hangsUp) {
        (void)p.read(2);  // the message, then the cancel frame
      } else if (p.read(1) && mayHangUp.WaitFor(kHangBound)) {
        p.hangUp();
      }
    });
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Talk", talk(), ctx);
    EXPECT_FALSE(s->SendProto(request("a")));
    senderParked.Wait();
    const std::shared_ptr<netAddrInfo> info = rillet::infoOf(*f.built.cc, f.server->address());
    const std::shared_ptr<netAddrConn> nc = info != nullptr ? info->nc : nullptr;
    ASSERT_NE(nc, nullptr);
    if (hangsUp) {
      mayHangUp.Close();
    } else {
      cancel();
    }
    otherParked.Wait();
    senderGate.Close();
    f.streamTasks.front().join();  // the sending task, which ended the stream
    otherGate.Close();
    rillettest::EchoResponse m;
    const core::Error err = s->RecvProto(&m);
    if (hangsUp) {
      std::shared_lock held(nc->mu);
      EXPECT_TRUE(nc->closing);
      EXPECT_EQ(err.Message(), nc->st.Message());
      EXPECT_NE(err.Message(), statusClosing().Message());
      EXPECT_FALSE(f.built.cc->closing.load());
    } else {
      EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Canceled)) << err.Message();
    }
  }
}

// The peer ends its data on the stream's first message, so the call ends
// cleanly while its sending task, the message written, has not yet taken the
// call's wire connection; then the application half-closes and the peer
// hangs up. The sending task finds no wire connection, and its failure
// leaves no abort status on a stream closed both ways; the half-close is
// written only once the call ended. It answers the first message's failure
// (the lost connection's status), not "stream call ended before its first
// message": that message went out, and the peer answered it.
TEST(ClientStreamTest, HalfCloseOnceTheCallEndedAfterTheFirstMessageFailedConcurrent) {
  core::Signal senderParked, senderGate, callEnded, closeParked, closeGate, writeParked, writeGate, mayHangUp;
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto hold = holdPoint().ScopedReplace([=](std::string_view point) {
    if (point == "stream's first message sent") {
      senderParked.Close();
      senderGate.Wait();
    } else if (point == "stream's call ended") {
      callEnded.Close();
    } else if (point == "backend connection fails its calls") {
      closeParked.Close();
      closeGate.Wait();
    } else if (point == "stream's sending task writes" && ++*writes == 2) {
      writeParked.Close();
      writeGate.Wait();
    }
  });
  streamFixture f;
  f.open([=](peer& p) {
    if (!p.read(1)) return;
    p.send("sequence: 0 end_of_data: true pure_control_message: true");
    if (mayHangUp.WaitFor(kHangBound)) p.hangUp();
  });
  std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Talk", talk());
  ASSERT_FALSE(s->SendProto(request("a")));
  senderParked.Wait();
  const std::shared_ptr<netAddrInfo> info = rillet::infoOf(*f.built.cc, f.server->address());
  const std::shared_ptr<netAddrConn> nc = info != nullptr ? info->nc : nullptr;
  ASSERT_NE(nc, nullptr);
  callEnded.Wait();  // the peer's end of data handled: no error, nothing aborted
  EXPECT_EQ(received(*s), "error: " + core::EndOfInput().Message());
  waitsOnThread closeWaits;
  core::Error closed;
  std::thread closer([&] {
    closeWaits.self();
    closed = s->CloseSend();
  });
  closeWaits.await();
  mayHangUp.Close();
  closeParked.Wait();  // the wire connection is gone
  senderGate.Close();
  writeParked.Wait();  // the half-close's write, after the first message failed
  closeGate.Close();
  f.streamTasks[1].join();  // the call's task: the call ended
  writeGate.Close();
  closer.join();
  std::shared_lock held(nc->mu);
  EXPECT_TRUE(nc->closing);
  EXPECT_EQ(closed.Message(), nc->st.Message());
}

// The connection's close parked on the reader's thread just before it fails
// its calls, while the application aborts the stream, both of the stream's
// tasks end and the last holder frees the call. The call's end took it out
// of the connection, so the close, let go, reaches nothing freed.
TEST(ClientStreamTest, ConcurrentCloseAfterTheStreamsCallWasFreed) {
  core::Signal parked, gate;
  auto hold = holdPoint().ScopedReplace([parked, gate](std::string_view point) {
    if (point != "backend connection fails its calls") return;
    parked.Close();
    gate.Wait();
  });
  streamFixture f;
  f.open([&](peer& p) {
    if (p.read(1)) p.hangUp();
  });
  std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Talk", talk());
  EXPECT_FALSE(s->SendProto(request("a")));
  parked.Wait();
  s->Abort(core::New("gone"));
  for (std::thread& t : f.streamTasks) t.join();
  f.streamTasks.clear();
  s.reset();  // the call's last holder
  gate.Close();
  f.reader.join();
}

// The peer ends its data after the client's first message, so the call ends
// while the stream still sends: its finished hook (run under the call's lock)
// reads the call's counts while the sending task writes the next message and
// counts it, both let go at once. The hook reads the counts as of the call's
// end; the message and the half-close written after are counted after it.
TEST(ClientStreamTest, WriteAfterTheCallEndedCountsWhileTheFinishedHookReadsConcurrent) {
  core::Signal senderParked, senderGate, hookParked, hookGate;
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto hold = holdPoint().ScopedReplace([=](std::string_view point) {
    if (point != "stream's sending task writes" || ++*writes != 2) return;
    senderParked.Close();
    senderGate.Wait();
  });
  auto sentAtEnd = std::make_shared<std::atomic<int64_t>>(-1);
  auto bytesAtEnd = std::make_shared<std::atomic<int64_t>>(-1);
  rpctest::ScopedHooks hooks({{"finished", [=](hookEvent e, Call& call, rpctrace::Payload&) {
                                 if (e != hookClientFinished || call.bidiStream == nullptr) return;
                                 hookParked.Close();
                                 hookGate.Wait();
                                 sentAtEnd->store(call.numMessageSend);
                                 bytesAtEnd->store(call.wireOutBytes);
                               }}});
  std::latch allRead(1);
  Lines read;
  streamFixture f;
  f.open([&](peer& p) {
    if (!p.read(1)) return;
    p.send("sequence: 0 end_of_data: true pure_control_message: true");
    if (!p.read(2)) return;
    read = p.lines();
    allRead.count_down();
  });
  std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Talk", talk());
  ASSERT_FALSE(s->SendProto(request("a")));
  ASSERT_FALSE(s->SendProto(request("b")));
  senderParked.Wait();
  hookParked.Wait();
  senderGate.Close();
  hookGate.Close();
  ASSERT_FALSE(s->CloseSend());
  allRead.wait();
  for (std::thread& t : f.streamTasks) t.join();
  f.streamTasks.clear();
  EXPECT_EQ(read, (Lines{"sequence: 0 initial_client_tokens: -1 initial_server_tokens: -1 token_unit: MESSAGE "
                         "automatic_client_tokens: false automatic_server_tokens: false | a",
                         "sequence: 1 | b", "sequence: 2 end_of_data: true pure_control_message: true"}));
  EXPECT_EQ(sentAtEnd->load(), 1);
  std::lock_guard held(impl(*s).call->mu);
  EXPECT_EQ(impl(*s).call->numMessageSend, 3);
  EXPECT_GT(bytesAtEnd->load(), 0);
  EXPECT_GT(impl(*s).call->wireOutBytes, bytesAtEnd->load());
}

// Automatic flow control of the server's direction on a channel estimating
// the bandwidth-delay product: the limit granted to the peer grows past
// 65536 to the connection's target window (twice the estimate), and again
// as the estimate grows after a round trip that carried more than it.
TEST(ClientStreamTest, AutomaticWindowFollowsTheEstimate) {
  StreamDesc desc;
  setLimits(desc, "BYTEGRACE", -1, InitialTokenLimitForAutomatic);
  const std::string small(1000, 's'), large(200000, 'l');
  std::latch pinged(1), ackNow(1), allRead(1);
  std::vector<StreamHeader> headers;
  streamFixture f;
  f.built.cc->EnableBdpEstimator(1 << 22);
  f.open([&](peer& p) {
    if (!p.read(1)) return;  // the first message
    p.send("sequence: 0", small);
    // The ping of the first response's arrival, maybe after a grant.
    for (;;) {
      if (!p.read()) return;
      if (p.lines().back() == "BDP_PING") break;
    }
    pinged.count_down();
    ackNow.wait();
    p.send("sequence: 1", large);
    RPC_Response ack;
    ack.set_type(RPC_Request::BDP_PING_ACK);
    p.sendResponse(ack, std::nullopt);
    p.send("sequence: 2", "after");
    for (;;) {
      if (!p.read()) return;
      if (p.lines().back().find("end_of_data: true") != std::string::npos) break;
    }
    headers = p.byID()[p.id];
    allRead.count_down();
    p.send("sequence: 3 end_of_data: true pure_control_message: true");
  });
  auto limitOfPeer = [](rpctypes::Stream& s) {
    std::lock_guard lock(impl(s).mu);
    return impl(s).initialServerTokens;
  };
  f.clock.Advance(1ms);  // past the estimator's first ping time
  std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Limited", desc);
  EXPECT_FALSE(s->SendProto(request("hi")));
  EXPECT_EQ(received(*s), small);
  EXPECT_EQ(limitOfPeer(*s), 2 * 65536);
  pinged.wait();
  f.clock.Advance(10ms);  // the ping's round trip
  ackNow.count_down();
  EXPECT_EQ(received(*s), large);
  EXPECT_EQ(received(*s), "after");  // behind the acknowledgement
  EXPECT_EQ(limitOfPeer(*s), 4 * 65536);
  ASSERT_FALSE(s->CloseSend());
  allRead.wait();
  ASSERT_FALSE(headers.empty());
  EXPECT_TRUE(headers[0].automatic_server_tokens());
  EXPECT_EQ(headers[0].initial_server_tokens(), 65536);
  int64_t granted = 0;
  for (const StreamHeader& h : headers) granted += h.tokens();
  const int64_t consumed = static_cast<int64_t>(request(small).ByteSizeLong() + request(large).ByteSizeLong() +
                                                request("after").ByteSizeLong());
  EXPECT_EQ(granted, consumed + 4 * 65536 - 65536);
  EXPECT_EQ(received(*s), "error: EOF");
}

// The application drops the last handle of a stream that has sent nothing
// while no backend is up (no address yet; a dial not yet answered): the
// stream ends as if its context were cancelled. Its call finishes Canceled
// and both its tasks end at once; nothing of it reaches the balancer, nor
// the wire once the backend comes up.
TEST(ClientStreamTest, DroppedHandleOfAStreamThatNeverSentEndsItConcurrent) {
  const struct {
    const char* name;
    bool withAddress;
  } kCases[] = {{"no address yet", false}, {"the dial not run yet", true}};
  const std::string cancelled = statusText(rpcstatus::Canceled, core::Canceled().Message());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    Lines finished;  // under mu
    rpctest::ScopedHooks hooks({{"finished", [&](hookEvent e, Call& call, rpctrace::Payload&) {
                                   if (e != hookClientFinished) return;
                                   std::lock_guard held(mu);
                                   finished.push_back(call.status != nullptr ? call.status->Err().Message() : "OK");
                                 }}});
    Lines read, picks;
    {
      streamFixture f(c.withAddress);
      f.stream("/Echo.Talk", talk()).reset();
      EXPECT_TRUE(f.streamTasksEnded()) << "the stream's tasks still run";
      {
        std::lock_guard held(mu);
        EXPECT_EQ(finished, Lines{cancelled});
      }
      if (!c.withAddress) f.built.watcher->set({f.server->address()});
      f.open([&](peer& p) {
        while (p.read()) {
        }
        read = p.lines();
      });
      for (const std::string& event : f.balancer->take()) {
        if (event.starts_with("Get") || event.starts_with("Put")) picks.push_back(event);
      }
    }  // the channel's close ends the peer's reads
    EXPECT_EQ(read, Lines{});
    EXPECT_EQ(picks, Lines{});
  }
}

// Four streams on one connection at once, each with a sending and a
// receiving thread of its own; the peer echoes each message on its stream
// and ends each stream after the client's end of data.
TEST(ClientStreamTest, FourStreamsOnOneConnectionConcurrent) {
  constexpr int kStreams = 4, kMessages = 20;
  streamFixture f;
  f.open([&](peer& p) {
    std::map<uint64_t, int64_t> next;  // the peer's next sequence number per stream
    int ended = 0;
    while (ended < kStreams) {
      if (!p.read()) return;
      const uint64_t id = p.id;
      const StreamHeader h = p.byID()[id].back();
      const std::string line = p.lines().back();
      const size_t bar = line.find(" | ");
      if (bar != std::string::npos) {
        p.send(core::Sprintf("sequence: %d", next[id]++), line.substr(bar + 3), id);
      }
      if (h.end_of_data()) {
        p.send(core::Sprintf("sequence: %d end_of_data: true pure_control_message: true", next[id]++), std::nullopt, id);
        ++ended;
      }
    }
  });
  std::vector<std::shared_ptr<rpctypes::Stream>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(f.stream("/Echo.Talk", talk()));
  streamtest::expectEchoed(streamtest::sendAndReceiveAll(streams, kMessages), kMessages);
}

// The caller's context cancelled while the stream is open: the stream ends
// with Canceled and the peer is told with a cancel frame after the message.
TEST(ClientStreamTest, CancelledCallerContextEndsTheStream) {
  std::latch sent(1), told(1);
  Lines seen;
  streamFixture f;
  f.open([&](peer& p) {
    if (!p.read(1)) return;
    sent.count_down();
    (void)p.read(1);
    seen = p.lines();
    told.count_down();
  });
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::shared_ptr<rpctypes::Stream> s = f.stream("/Echo.Talk", talk(), ctx);
  EXPECT_FALSE(s->SendProto(request("a")));
  sent.wait();
  cancel();
  rillettest::EchoResponse m;
  const core::Error err = s->RecvProto(&m);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Canceled)) << err.Message();
  told.wait();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "CANCEL_REQUEST");
}

}  // namespace
}  // namespace rpc::clientstreamtest
