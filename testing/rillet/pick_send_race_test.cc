// A call cancelled between its pick and its send: the caller (a stream's
// writer, or a unary call's driver) has its backend connection, and the
// cancel is recorded before it sends. A stream's cancel is processed by the
// call's own task meanwhile, which takes the connection to tell the peer and
// gives the pick back. Either way nothing reaches the server, the call ends
// with its cancel, and the channel's picks are all given back.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/replaceable.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/holds.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/stream.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/bounded_task.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_stream.h"
#include "testing/rillet/loopback_test_support.h"

namespace rillet::picksendtest {
namespace {

void await(const core::Signal& s, std::string_view what) {
  if (!s.WaitFor(kBound)) hung(what, "has not come");
}

// Parks the first thread that made its pick (a unary call's caller, a
// stream's sending task), until the row lets it go; notes when a call's task
// has processed its cancel (sent the cancel frame, or found no connection to
// send it on). Shared with the hold point's replacement: a channel's task
// may pass a point after the row.
struct gates {
  std::atomic<bool> taken{false};
  core::Signal parked, release, cancelProcessed;

  void at(std::string_view point) {
    if (point == "call's cancel frame sent") cancelProcessed.Close();
    if (point != "call's pick made before its send" || taken.exchange(true)) return;
    parked.Close();
    release.Wait();
  }
};

TEST(PickSendRaceTest, CancelBetweenPickAndSendEndsTheCallCancelledConcurrent) {
  const struct {
    const char* name;
    bool stream;  // a stream's first message, else a unary call
  } rows[] = {
      {"a stream's first message, the cancel processed meanwhile", true},
      {"a unary call", false},
  };
  core::TempDir dir("pick_send_race");
  echoService echo;
  std::unique_ptr<loopbackServer> server = echoServer("tcp", dir, echo);
  loopbackStreams streams(*server);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    builtChannel built = buildChannel({.protocol = "tcp", .addrs = {server->address()}});
    rpc::Client stub;
    stub.ClientInit(built.cc, row.stream ? nullptr : &rillettest::EchoServiceDesc);
    if (row.stream) stub.SetServiceName("Echo");
    auto g = std::make_shared<gates>();
    auto hold = rpc::holdPoint().ScopedReplace([g](std::string_view point) { g->at(point); });
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());

    std::string ended;
    task caller([&, ctx = ctx] {
      if (row.stream) {
        // The message is queued; the stream's end is what its receive answers.
        const std::shared_ptr<rpctypes::Stream> s =
            stub.NewStream(ctx, "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
        (void)s->SendProto(EchoRequest());
        EchoResponse none;
        ended = s->RecvProto(&none).Message();
      } else {
        EchoResponse resp;
        ended = echoPlain(stub, ctx, "never sent", resp).Message();
      }
    });
    await(g->parked, "the caller's pick");
    cancel();
    if (row.stream) await(g->cancelProcessed, "the call's cancel");
    g->release.Close();
    caller.join("the call");
    EXPECT_EQ(ended, "RPC::CANCELLED: context canceled");
    EXPECT_EQ(server->handled("/Echo.Plain"), 0);
    streams.awaitEnded(0);
    EXPECT_EQ(built.cc->active.load(), 0) << "a pick was never given back";
    (void)built.cc->Close();
    (void)built.watcher->Close();
  }
}

}  // namespace
}  // namespace rillet::picksendtest
