// A backend connection retired by an address update (the channel's server
// moved) on a channel that stays open: what a stream on it answers
// afterwards (the retirement, or the cause that took the connection's wire;
// the channel's closing status comes only from the owner's Close), and where
// an attempt that lands on it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/replaceable.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/holds.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/stream.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/bounded_task.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/counted_tasks.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_stream.h"
#include "testing/rillet/loopback_test_support.h"

namespace rillet::retiredtest {
namespace {

void await(const core::Signal& s, std::string_view what) {
  if (!s.WaitFor(kBound)) hung(what, "has not come");
}

// An Echo server, unary and stream side.
struct echoBackend {
  explicit echoBackend(const core::TempDir& dir)
      : server(echoServer("tcp", dir, echo)), streams(std::make_unique<loopbackStreams>(*server)) {}
  echoService echo;
  std::unique_ptr<loopbackServer> server;
  std::unique_ptr<loopbackStreams> streams;  // before the server goes
};

// One row's world: two Echo servers and a channel, built as a program
// builds one, whose address list names the first; a move sets it to the
// second, which retires the first's connection.
struct world {
  world() {
    (void)RPC_Request::descriptor();
    built = buildChannel({.protocol = "tcp", .addrs = {first.server->address()}});
    channel = built.cc->weak_from_this();
    unary.ClientInit(built.cc, &rillettest::EchoServiceDesc);
    streaming.ClientInit(built.cc, nullptr);
    streaming.SetServiceName("Echo");
  }
  ~world() {
    if (built.cc != nullptr) (void)built.cc->Close();
    built.cc.reset();
    unary = rpc::Client();
    streaming = rpc::Client();
    tasks.awaitFreed(channel);
    (void)built.watcher->Close();
    release.Close();
  }

  void move() { built.watcher->set({second.server->address()}); }
  void closeAndDrop() {
    (void)built.cc->Close();
    built.cc.reset();
  }
  // The first server's connection, once the channel made it.
  std::shared_ptr<rpc::netAddrConn> firstConn() {
    const std::shared_ptr<rpc::netAddrInfo> info = infoOf(*built.cc, first.server->address());
    return info != nullptr ? info->nc : nullptr;
  }
  std::shared_ptr<rpctypes::Stream> talk() {
    return streaming.NewStream(core::Context::Background(), "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
  }

  countedTasks tasks;  // first: every task has ended before the rest goes
  core::TempDir dir{"retired_conn"};
  echoBackend first{dir}, second{dir};
  builtChannel built;
  std::weak_ptr<rpc::ClientConn> channel;
  rpc::Client unary, streaming;
  // Ends a server handler's wait when a row ends early.
  const core::Signal release;
};

// Closed once a backend connection has recorded the status it closed with
// and is about to fail its calls.
class connClosed {
 public:
  connClosed()
      : hold_(rpc::holdPoint().ScopedReplace([closed = closed_](std::string_view point) {
          if (point == "backend connection fails its calls") closed.Close();
        })) {}
  void await() const { retiredtest::await(closed_, "the backend connection's close"); }

 private:
  const core::Signal closed_;
  core::Replaceable<void(std::string_view)>::Scoped hold_;
};

// The status `nc` closed with; "" while it is open.
std::string closedWith(rpc::netAddrConn& nc) {
  std::shared_lock held(nc.mu);
  return nc.closing ? nc.st.Message() : std::string();
}

// The error of the stream's next receive, or "" when a message came.
std::string recvError(rpctypes::Stream& s) {
  EchoResponse m;
  return s.RecvProto(&m).Message();
}

enum class disturbance { move, cut, ownerClose };

// A stream that sent one message to the first server, whose handler ends it
// (at once, or once the disturbance came); the disturbance, before or after
// that end; then, once the connection closed, a later send and the
// half-close on the application's side, still open.
struct streamRow {
  const char* name;
  disturbance what;
  bool whileOnConnection;   // the disturbance comes while the peer still serves the stream
  const core::Error& want;  // what the connection records and the half-close answers
};

void disturb(world& w, disturbance what) {
  switch (what) {
    case disturbance::move:
      w.move();
      return;
    case disturbance::cut:
      w.first.server->closeConnections();
      return;
    case disturbance::ownerClose: {
      task owner([&w] { w.closeAndDrop(); });
      owner.join("Close");
      return;
    }
  }
}

void runStreamRow(world& w, const streamRow& r) {
  const core::Signal handling, peerMayEnd;
  const core::Signal ends[] = {peerMayEnd, w.release};
  w.first.streams->handle("/Echo.Talk", [handling, ends](const core::Context&, rpctypes::Stream&) {
    handling.Close();
    (void)core::WaitFirst(ends);
    return core::Error();
  });
  const std::shared_ptr<rpctypes::Stream> s = w.talk();
  EXPECT_FALSE(s->SendProto(EchoRequest()));
  await(handling, "the server's handler");
  const std::shared_ptr<rpc::netAddrConn> nc = w.firstConn();
  ASSERT_NE(nc, nullptr);
  const connClosed closed;
  if (r.whileOnConnection) {
    disturb(w, r.what);
    // The call is still on the connection: a retired one waits for it.
    EXPECT_EQ(closedWith(*nc), "");
  }
  peerMayEnd.Close();
  std::string ended;
  task reader([&] { ended = recvError(*s); });
  reader.join("the stream's receive");
  EXPECT_EQ(ended, "EOF");
  if (!r.whileOnConnection) disturb(w, r.what);
  closed.await();
  EXPECT_EQ(closedWith(*nc), r.want.Message());
  core::Error sent, halfClosed;
  task sender([&] {
    sent = s->SendProto(EchoRequest());
    halfClosed = s->CloseSend();
  });
  sender.join("the stream's send and half-close");
  // The send only queues its message; the half-close answers the write.
  if (sent) {
    EXPECT_EQ(sent.Message(), r.want.Message());
  }
  EXPECT_EQ(halfClosed.Message(), r.want.Message());
  if (r.what != disturbance::ownerClose) {
    EXPECT_FALSE(w.built.cc->closing.load());
  }
}

TEST(RetiredConnectionTest, StreamAfterItsConnectionWentConcurrent) {
  const core::Error eof = rpcstatus::New(rpcstatus::Unreachable, "EOF").Err();
  const streamRow rows[] = {
      {"a move after the peer ended the stream", disturbance::move, false, rpc::statusRetired()},
      {"a move while the call is on the connection, the peer ending afterwards", disturbance::move, true,
       rpc::statusRetired()},
      {"a cut after the peer ended the stream", disturbance::cut, false, eof},
      {"the owner's Close after the peer ended the stream", disturbance::ownerClose, false, rpc::statusClosing()},
  };
  for (const streamRow& r : rows) {
    SCOPED_TRACE(r.name);
    world w;
    runStreamRow(w, r);
  }
}

// A send interceptor that, on the first attempt only, moves the channel's
// server and waits until the attempt's connection, now retired, has closed:
// the attempt goes on on a closed connection. `landed` gets that connection.
std::shared_ptr<intercept::Interceptor> retiringAtFirstSend(world& w, const connClosed& closed,
                                                            std::shared_ptr<rpc::netAddrConn>& landed) {
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientSend.push_back([&w, &closed, &landed, once = std::make_shared<std::atomic<bool>>(false)](
                               const intercept::Params*, intercept::SendCallData*) {
    if (once->exchange(true)) return intercept::ActionPtr();
    landed = w.firstConn();
    w.move();
    closed.await();
    return intercept::ActionPtr();
  });
  return ic;
}

// The attempt finds its connection closed by the drain before the call was
// registered there: nothing went out, so it is made on the listed server, a
// unary call and a stream's first message alike, and the retired server
// never sees it.
TEST(RetiredConnectionTest, AttemptLandingOnARetiredConnectionConcurrent) {
  const struct {
    const char* name;
    std::function<void(world&)> run;
  } rows[] = {
      {"a unary call: sent on the new server",
       [](world& w) {
         const connClosed closed;
         std::shared_ptr<rpc::netAddrConn> landed;
         w.built.cc->interceptor = retiringAtFirstSend(w, closed, landed);
         core::Error err;
         EchoResponse resp;
         task caller([&] { err = echoPlain(w.unary, core::Context::Background(), "hello", resp); });
         caller.join("the call");
         EXPECT_FALSE(err) << err.Message();
         EXPECT_EQ(resp.text(), "hello");
         ASSERT_NE(landed, nullptr);
         EXPECT_EQ(closedWith(*landed), rpc::statusRetired().Message());
         EXPECT_EQ(w.first.server->handled("/Echo.Plain"), 0);
         EXPECT_EQ(w.second.server->handled("/Echo.Plain"), 1);
       }},
      {"a stream's first message: sent on the new server",
       [](world& w) {
         const connClosed closed;
         std::shared_ptr<rpc::netAddrConn> landed;
         w.built.cc->interceptor = retiringAtFirstSend(w, closed, landed);
         auto firstGot = std::make_shared<std::atomic<int>>(0);
         auto secondGot = std::make_shared<std::atomic<int>>(0);
         for (auto [server, got] : {std::pair{&w.first, firstGot}, std::pair{&w.second, secondGot}}) {
           server->streams->handle("/Echo.Talk", [got](const core::Context&, rpctypes::Stream& s) {
             EchoRequest m;
             if (!s.RecvProto(&m)) got->fetch_add(1);
             return core::Error();
           });
         }
         const std::shared_ptr<rpctypes::Stream> s = w.talk();
         EXPECT_FALSE(s->SendProto(EchoRequest()));
         std::string got;
         task reader([&] { got = recvError(*s); });
         reader.join("the stream's receive");
         EXPECT_EQ(got, "EOF");
         EXPECT_EQ(firstGot->load(), 0);
         EXPECT_EQ(secondGot->load(), 1);
         ASSERT_NE(landed, nullptr);
         EXPECT_EQ(closedWith(*landed), rpc::statusRetired().Message());
         EXPECT_FALSE(w.built.cc->closing.load());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world w;
    row.run(w);
  }
}

}  // namespace
}  // namespace rillet::retiredtest
