// The stream object: token units, send quota, grants of receive quota and the
// command list, the peer, the flow fragment, and the RPC kind of a call with
// a stream.
#include "net/rpc/stream.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "net/rpc/call.h"
#include "net/rpc/call_monitors.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/stream_test_support.h"
#include "net/rpc/test_channel.h"
#include "webutil/safehtml/template.h"

namespace rpc {
namespace {

using streamtest::commands;
using smallStream = streamtest::testStream;

// One capture of error records shared by the tests of this process, set up on first use. Records
// outlast a test, which is why SetUp empties it.
logging::CapturedMessages& streamErrors() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kError);
  return records;
}

class StreamTest : public testing::Test {
 protected:
  // Drops errors left by an earlier test, so that a test can compare the whole captured list with
  // what it caused itself.
  void SetUp() override {
    logging::InitLog();
    safehtml::InitSafehtml();
    streamErrors().Take();
  }

  // gtest builds a new fixture for each test, so a test may change the call without affecting the
  // others. It is a client call even where a stream is made with isServer true; the stream's own
  // flag picks the side.
  Call call_ = Call::ForClient(kTestChannel, core::Context::Background());
};

// Under the byte units a message costs its size, so 150 bytes cost 150 tokens; under the others,
// the unknown unit included, it costs 1.
TEST_F(StreamTest, TokenUnitsAndCosts) {
  struct Row {
    rpctypes::TokenUnit unit;
    bool bytes;
    int64_t costOf150;
  };
  const Row kRows[] = {
      {rpctypes::TokenUnitUnknown, false, 1},
      {rpctypes::TokenUnitMessage, false, 1},
      {rpctypes::TokenUnitByte, true, 150},
      {rpctypes::TokenUnitByteGrace, true, 150},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(rpctypes::String(row.unit));
    // Built directly instead of through newStream, so no descriptor is involved and the test sets
    // the fields it needs.
    smallStream s(call_, false);
    s.tokenUnit = row.unit;
    EXPECT_EQ(s.TokenUnit(), row.unit);
    EXPECT_EQ(s.IsQuotaBytes(), row.bytes);
    EXPECT_EQ(tokenCost(row.unit, 150), row.costOf150);
  }
}

// The second value tells whether sends are limited at all. Without flow control the balance is
// ignored, so 7 reads as 0; with it the balance comes back as it stands, even at -50.
TEST_F(StreamTest, SendQuotaOnlyUnderFlowControl) {
  struct Row {
    bool useTokens;
    int64_t tokens;
    std::pair<int64_t, bool> want;
  };
  const Row kRows[] = {
      {false, 0, {0, false}},
      {false, 7, {0, false}},
      {true, 7, {7, true}},
      {true, 0, {0, true}},
      {true, -50, {-50, true}},
  };
  for (const Row& row : kRows) {
    smallStream s(call_, true);
    s.useTokens = row.useTokens;
    s.tokens = row.tokens;
    EXPECT_EQ(s.SendQuota(), row.want) << row.useTokens << " " << row.tokens;
  }
}

// A grant needs a peer under flow control, a threshold does not. Closing one direction stops
// neither; once both are closed, neither call appends a command.
TEST_F(StreamTest, GrantsAndThresholdsAppendCommands) {
  struct Row {
    const char* name;
    bool isServer;
    bool peerUseTokens;
    bool sendClosed;
    bool recvClosed;
    std::vector<std::string> want;  // after AddRecvQuota(5), then SetRecvQuotaUpdateThreshold(9)
  };
  const Row kRows[] = {
      // The grant names the limit of the direction the peer sends in.
      {"server", true, true, false, false, {"quota 5 of 100", "threshold 9"}},
      {"client", false, true, false, false, {"quota 5 of 200", "threshold 9"}},
      {"peer not flow controlled", true, false, false, false, {"threshold 9"}},
      {"half-closed for sending", false, true, true, false, {"quota 5 of 200", "threshold 9"}},
      {"half-closed for receiving", false, true, false, true, {"quota 5 of 200", "threshold 9"}},
      {"done", true, true, true, true, {}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    smallStream s(call_, row.isServer);
    // The two limits differ so that a grant naming the wrong direction shows: a server grants
    // against the client's 100, a client against the server's 200.
    s.initialClientTokens = 100;
    s.initialServerTokens = 200;
    s.peerUseTokens = row.peerUseTokens;
    s.sendClosed = row.sendClosed;
    s.recvClosed = row.recvClosed;
    s.AddRecvQuota(5);
    s.SetRecvQuotaUpdateThreshold(9);
    EXPECT_EQ(commands(s), row.want);
  }
}

// Mixes three ways of appending to show that they share one list, with nothing merged or moved
// ahead.
TEST_F(StreamTest, CommandsKeepTheirOrder) {
  smallStream s(call_, false);
  s.peerUseTokens = true;
  s.initialServerTokens = 10;
  {
    // Held across the four calls, which are the forms that expect the caller to have mu.
    // AddRecvQuota and SetRecvQuotaUpdateThreshold are called without it in the other tests.
    std::lock_guard lock(s.mu);
    s.sendCmd(emptyCmd{});
    s.addRecvQuota(3);
    s.SetRecvQuotaUpdateThresholdLocked(4);
    s.sendCmd(emptyCmd{});
  }
  EXPECT_EQ(commands(s), (std::vector<std::string>{"empty", "quota 3 of 10", "threshold 4", "empty"}));
}

// Every way of appending wakes a task waiting on sendCond for a command, from
// another thread.
TEST_F(StreamTest, ConcurrentAppendWakesTheSendingTask) {
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and get the stream as their
    // argument.
    void (*append)(streamImpl&);
    const char* want;
  };
  const Row kRows[] = {
      {"AddRecvQuota", [](streamImpl& s) { s.AddRecvQuota(8); }, "quota 8 of 64"},
      {"SetRecvQuotaUpdateThreshold", [](streamImpl& s) { s.SetRecvQuotaUpdateThreshold(2); }, "threshold 2"},
      {"empty command",
       [](streamImpl& s) {
         std::lock_guard lock(s.mu);
         s.sendCmd(emptyCmd{});
       },
       "empty"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    smallStream s(call_, true);
    s.peerUseTokens = true;
    s.initialClientTokens = 64;
    std::latch waiting(1);
    std::vector<std::string> taken;
    // Captures locals by reference, so the thread has to be joined before this loop pass ends.
    std::thread sender([&] {
      std::unique_lock lock(s.mu);
      // The latch counts down under mu, which the wait below releases: the
      // appending thread cannot take mu before this one waits.
      waiting.count_down();
      while (s.send.empty()) s.sendCond.wait(lock);
      // commands takes mu itself; calling it with the lock still held would block this thread on
      // its own lock.
      lock.unlock();
      taken = commands(s);
    });
    waiting.wait();
    row.append(s);
    // If an append failed to notify sendCond, the test would normally hang here rather than fail.
    // The join also makes it correct to read taken without a lock.
    sender.join();
    EXPECT_EQ(taken, std::vector<std::string>{row.want});
  }
}

// A second initPeer logs an error but still takes effect: the later user and address replace the
// first.
TEST_F(StreamTest, PeerIsKnownAfterInitPeer) {
  smallStream s(call_, false);
  EXPECT_FALSE(s.Peer().known);

  rpctypes::Peer first;
  first.User = "alice";
  s.initPeer(first, netaddr::Addr::Unix("unix", "/run/first"));
  // The first call must log nothing; taking the records here also leaves the later check with
  // those of the second call alone.
  EXPECT_TRUE(streamErrors().Take().empty());

  rpctypes::Peer second;
  second.User = "bob";
  s.initPeer(second, netaddr::Addr::Unix("unix", "/run/second"));
  EXPECT_EQ(streamErrors().Take(),
            std::vector<std::string>{"BUG: rpc.Call(not started, client): peer already inited for stream"});

  const rpctypes::StreamPeer got = s.Peer();
  EXPECT_TRUE(got.known);
  EXPECT_EQ(got.peer.User, "bob");
  EXPECT_EQ(got.addr.String(), "/run/second");
}

// The stream's text wraps that of its call, which shows service, method and padded id once the
// call is marked as started; the test above sees "not started" instead.
TEST_F(StreamTest, TextForms) {
  call_.service = "S";
  call_.methodName = "M";
  call_.id = 1;
  call_.atomicStarted = 1;
  smallStream s(call_, false);
  EXPECT_EQ(s.String(), "rpc.streamImpl(rpc.Call(/S.M, #0000000000000001, client))");

  for (int64_t tokens : {int64_t{-5}, int64_t{0}, int64_t{65536}}) {
    {
      // Scoped so that mu is free again by the time HTML runs.
      std::lock_guard lock(s.mu);
      s.tokens = tokens;
    }
    EXPECT_EQ(s.HTML(), core::Sprintf("<i>RPC: [Stream Flow] Available Tokens:%d</i>", tokens));
  }
  // A rendering failure would have logged an error, so this confirms that the texts came from the
  // working template.
  EXPECT_TRUE(streamErrors().Take().empty());
}

// The template parses but names a field that its data lacks, so the failure comes at execution.
// The page gets a fixed text and the log gets the cause.
TEST_F(StreamTest, FlowRenderingErrorGivesFixedText) {
  core::Result<std::shared_ptr<const safehtml::Template>> broken =
      safehtml::Template::Parse("flow", "<i>{{.Missing}}</i>");
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(internal::flowHTML(**broken, 3), "error in rpc::streamImpl::HTML");
  const std::vector<std::string> errors = streamErrors().Take();
  // An assertion, because the next line indexes the first record.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "error rendering streamImpl HTML: template: flow:1: executing \".Missing\": can't evaluate field Missing");
}

// A call with a stream object is told apart by the stream's wire form,
// whatever its method says.
TEST_F(StreamTest, RPCTypeOfACallWithAStream) {
  // Both descriptors live outside the loop, since each call keeps a pointer to one. The first is
  // marked as a stream method and the second has no such mark, yet with the legacy wire form the
  // answer is "legacy".
  MethodDesc streamMethod;
  streamMethod.OptionalFields = MDStreamType;
  MethodDesc unaryMethod;
  struct Row {
    bool legacyWireFormat;
    const MethodDesc* md;
    const char* want;
  };
  const Row kRows[] = {
      {true, &unaryMethod, "legacy"},
      {true, nullptr, "legacy"},
      {false, &streamMethod, "bidistreaming"},
      {false, nullptr, "bidistreaming"},
  };
  for (const Row& row : kRows) {
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    call.md = row.md;
    auto stream = std::make_shared<smallStream>(call, false);
    stream->isLegacyStreamWireFormat = row.legacyWireFormat;
    call.bidiStream = stream;
    EXPECT_EQ(RPCType(call), row.want) << row.legacyWireFormat << " " << (row.md != nullptr);
  }
}

}  // namespace
}  // namespace rpc
