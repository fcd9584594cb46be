// Backend connections of channels built as an embedding program would, with
// a scripted dial and the fake clock: creation with the redial delay and the
// handshake timeout, the dialer task, the redial after a close, the channel's
// Close and bandwidth estimation.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <future>
#include <latch>
#include <thread>

#include "base/log/captured_messages.h"
#include "base/log/sink.h"
#include "base/log/verbosity.h"
#include "core/context_done.h"
#include "core/fake_clock.h"
#include "core/temp_dir.h"
#include "core/peer_seconds.h"
#include "net/rpc/bdp_estimator.h"
#include "net/rpc/call.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/privacy_boost.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/test_scoped_flag.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/counted_tasks.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/tasks.h"
#include "util/retry/backoff.h"
#include "util/status/status.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

core::Error statusError(rpcstatus::Code code, std::string_view msg) { return rpcstatus::New(code, msg).Err(); }

// True when the other end of `w`'s connection has been closed: the peer
// reads the end of the stream after whatever was written (health checks).
bool peerSeesClose(const frametest::wire& w) {
  ssize_t n = 0;
  w.peer->Control([&](int fd) {
    char buf[4096];
    do {
      n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    } while (n > 0);
  });
  return n == 0;
}

// The dial, scripted: each dial takes the next outcome (none left: a new
// connection over a socket pair) and records the connection it dialled for.
class scriptedDial {
 public:
  struct outcome {
    core::Error err;
    bool nilConn = false;
    // Runs inside the dial, before it returns.
    std::function<void(netAddrConn&)> during;
  };
  struct dialed {
    std::string addr;
    core::Duration delay;
    core::Duration timeout;
  };

  void add(outcome o) {
    std::lock_guard held(script_->mu);
    script_->outcomes.push_back(std::move(o));
  }
  std::vector<dialed> dials() {
    std::lock_guard held(script_->mu);
    return script_->dials;
  }
  // The wire connections handed out, with their peers.
  std::vector<std::shared_ptr<frametest::wire>> wires() {
    std::lock_guard held(script_->mu);
    return script_->wires;
  }

 private:
  struct script {
    std::pair<std::shared_ptr<conn>, core::Error> dial(netAddrConn& nc) {
      outcome o;
      {
        std::lock_guard held(mu);
        dials.push_back({nc.addr, nc.delay, nc.timeout});
        if (!outcomes.empty()) {
          o = std::move(outcomes.front());
          outcomes.pop_front();
        }
      }
      if (o.during) o.during(nc);
      if (o.err) return {nullptr, o.err};
      if (o.nilConn) return {nullptr, {}};
      auto w = std::make_shared<frametest::wire>(frametest::wirePair());
      std::shared_ptr<conn> c(std::move(w->c));
      std::lock_guard held(mu);
      wires.push_back(w);
      return {c, {}};
    }

    std::mutex mu;
    std::deque<outcome> outcomes;                         // under mu
    std::vector<dialed> dials;                            // under mu
    std::vector<std::shared_ptr<frametest::wire>> wires;  // under mu
  };

  // Also held by the replacement: a channel's dialer task may still be
  // inside the dial after the test let the channel go.
  const std::shared_ptr<script> script_ = std::make_shared<script>();
  core::Replaceable<std::pair<std::shared_ptr<conn>, core::Error>(netAddrConn&)>::Scoped guard_{
      dialOp(), [s = script_](netAddrConn& nc) { return s->dial(nc); }};
};

// Runs the next task. A dialer that installed its wire connection started
// the connection's reader last: that task is moved to `readers` unrun, since
// the tests here read nothing.
void runHoldingReaders(rillet::taskQueue& tasks, scriptedDial& dial, std::vector<std::function<void()>>& readers) {
  const size_t wires = dial.wires().size();
  const size_t started = tasks.started();
  tasks.runNext();
  if (dial.wires().size() > wires && tasks.started() > started) readers.push_back(tasks.takeLast());
}

// Waits for a process-log line that contains a text; the sink is made once.
class logLine {
 public:
  static logLine& Get() {
    static logLine* line = [] {
      auto* l = new logLine;
      logging::RegisterTextSink(*new logging::CapturedMessages([l](const logging::Meta&, std::string_view message) {
        l->saw(message);
        return false;
      }));
      return l;
    }();
    return *line;
  }
  void expect(std::string text) {
    std::lock_guard held(mu_);
    text_ = std::move(text);
    seen_ = false;
  }
  void await() {
    std::unique_lock held(mu_);
    cv_.wait(held, [&] { return seen_; });
  }

 private:
  void saw(std::string_view message) {
    std::lock_guard held(mu_);
    if (!text_.empty() && message.find(text_) != std::string_view::npos) {
      seen_ = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool seen_ = false;
};

// A channel built for `addrs`, its address updater running on a thread of
// its own; every other task waits in `tasks` until the test runs it. The
// jitter's draw is fixed (0: no jitter).
struct builtFixture {
  explicit builtFixture(std::vector<std::string> addrs, bool lameducker = false, uint64_t jitterDraw = 0) {
    InitRpc();
    draw = jitterDraw;
    balancer = lameducker ? std::make_shared<rillet::recordingLameduckBalancer>()
                          : std::make_shared<rillet::recordingBalancer>();
    const size_t n = addrs.size();
    built = rillet::buildChannel({.addrs = std::move(addrs), .balancer = balancer, .trace = trace});
    updater = std::thread(tasks.take());
    tasks.await(n);  // a dialer for each address
  }
  ~builtFixture() {
    (void)cc().Close();
    updater.join();
  }

  ClientConn& cc() { return *built.cc; }
  std::shared_ptr<netAddrInfo> info(const std::string& addr = "a") { return rillet::infoOf(cc(), addr); }
  std::shared_ptr<netAddrConn> current(const std::string& addr = "a") { return info(addr)->nc; }
  // Runs the next task: a redial or a dialer.
  void run() { runHoldingReaders(tasks, dial, readers); }
  std::optional<rpcstats::clientConnStatusSnapshot> statusOf(const std::shared_ptr<rpcstats::ClientConnStatus>& s) {
    for (const auto& snap : rpcstats::defaultManager().snapshotClientConnStatuses().Snaps) {
      if (snap.ID == s->ID()) return snap;
    }
    return std::nullopt;
  }

  core::FakeClock clock;
  std::atomic<uint64_t> draw{0};
  core::Replaceable<uint64_t()>::Scoped jitter{retry::RandomOp(), [this] { return draw.load(); }};
  scriptedDial dial;
  const std::shared_ptr<rillet::recordingTrace> trace = std::make_shared<rillet::recordingTrace>();
  std::shared_ptr<rillet::recordingBalancer> balancer;
  rillet::builtChannel built;
  // After the channel: dropped (with the tasks never run) before it goes.
  rillet::taskQueue tasks;
  std::vector<std::function<void()>> readers;
  std::thread updater;
};

// The largest draw: the jitter takes 40 % off, short of the base.
constexpr uint64_t kMaxDraw = ~uint64_t{0};

TEST(BackendDialerTest, FirstConnectionDialsAtOnceAndComesUp) {
  struct row {
    uint64_t draw;
    core::Duration wantTimeout;
  };
  for (const row& r : {row{0, 234s}, row{kMaxDraw, 180s}}) {
    SCOPED_TRACE(r.draw);
    builtFixture f({"a"}, false, r.draw);
    f.run();
    const auto dials = f.dial.dials();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].addr, "a");
    EXPECT_EQ(dials[0].delay, 0s);
    EXPECT_EQ(dials[0].timeout, r.wantTimeout);
    EXPECT_EQ(f.balancer->take(), Events{"Up a"});
    EXPECT_FALSE(f.cc().HealthWatcher().Err());
    std::shared_ptr<netAddrInfo> info = f.info();
    EXPECT_TRUE(info->addrUp);
    EXPECT_EQ(info->retries, 1);
    std::shared_ptr<netAddrConn> nc = info->nc;
    EXPECT_TRUE(nc->dialed);
    EXPECT_NE(nc->conn, nullptr);
    EXPECT_FALSE(nc->privacyBoosted);  // not a TCP peer
    EXPECT_TRUE(netAddrConnProfile().Contains(nc.get()));
    auto status = f.statusOf(info->connStatus);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->State, "OK");
    EXPECT_EQ(status->SockState, "Connected");
    EXPECT_EQ(status->ActiveCount, 0);
    const Events lines = f.trace->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], core::Sprintf("nc=%p will dial a in 0s with timeout %s (attempt number 1)", nc.get(),
                                      r.wantTimeout));
    EXPECT_EQ(lines[1], core::Sprintf("nc=%p a is up (1 up, 1 avail)", nc.get()));
  }
}

TEST(BackendDialerTest, RedialDelaysGrowUntilTheCeiling) {
  builtFixture f({"a"});
  f.run();
  f.balancer->take();
  f.current()->close(statusError(rpcstatus::Unreachable, "gone"));
  EXPECT_EQ(f.balancer->take(), Events{"Down a"});
  EXPECT_EQ(f.cc().HealthWatcher().Err(), statusNoConnections());
  constexpr int kFailures = 24;
  for (int i = 0; i < kFailures; ++i) f.dial.add({.err = statusError(rpcstatus::Unreachable, "refused")});
  for (int i = 0; i < kFailures; ++i) {
    f.run();  // the redial
    f.run();  // its dialer, which fails
  }
  // The delay each connection's dialer slept before its dial.
  std::vector<core::Duration> waits;
  for (const auto& d : f.dial.dials()) waits.push_back(d.delay);
  ASSERT_EQ(waits.size(), static_cast<size_t>(kFailures) + 1);
  EXPECT_EQ(waits.front(), 0s);
  waits.erase(waits.begin());
  EXPECT_EQ(waits[0], 130ms);
  EXPECT_EQ(waits[1], 169ms);
  for (size_t i = 1; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    const double ratio = static_cast<double>(waits[i].count()) / static_cast<double>(waits[i - 1].count());
    if (waits[i] < 20s) {
      EXPECT_NEAR(ratio, 1.3, 1e-6);
    } else {
      EXPECT_EQ(waits[i], 20s);
    }
  }
  EXPECT_EQ(waits.back(), 20s);
  EXPECT_EQ(f.dial.dials().back().timeout, 300s);
  EXPECT_TRUE(f.balancer->take().empty());
}

TEST(BackendDialerTest, FirstRedialWaitsBetweenTheBaseAndItsGrowth) {
  for (const auto& [draw, want] : {std::pair{uint64_t{0}, 130ms}, std::pair{kMaxDraw, 100ms}}) {
    builtFixture f({"a"}, false, draw);
    f.run();
    f.current()->close(statusError(rpcstatus::Unreachable, "gone"));
    f.run();
    f.run();
    ASSERT_EQ(f.dial.dials().size(), 2u);
    EXPECT_EQ(f.dial.dials()[1].delay, want);
    EXPECT_EQ(f.balancer->take(), (Events{"Up a", "Down a", "Up a"}));
  }
}

TEST(BackendDialerTest, ConnectionThatLivedLongEnoughRedialsAtOnce) {
  builtFixture f({"a"});
  f.run();
  f.current()->close(statusError(rpcstatus::Unreachable, "gone"));
  f.run();
  f.run();  // up again after 130 ms
  f.clock.Advance(311s);
  f.tasks.runAll();  // the silent connection's time-out: its close is a task
  f.current()->close(statusError(rpcstatus::Unreachable, "gone"));
  f.run();
  f.run();
  const auto dials = f.dial.dials();
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(dials[1].delay, 130ms);
  EXPECT_EQ(dials[2].delay, 0s);
  EXPECT_EQ(dials[2].timeout, 234s);
  EXPECT_EQ(f.info()->retries, 1);
  EXPECT_TRUE(f.info()->addrUp);
}

TEST(BackendDialerTest, ConnectionFailureStatusSetsTheNextDelay) {
  struct row {
    const char* name;
    std::optional<std::pair<int64_t, int32_t>> backoff;  // seconds, nanoseconds
    bool flag;
    std::vector<core::Duration> wantDelays;  // the redial's, then the next one's
  };
  const row rows[] = {
      {"7 s", std::pair{int64_t{7}, 0}, true, {7s, 169ms}},
      {"2.7 s: whole seconds", std::pair{int64_t{2}, 700'000'000}, true, {2s, 169ms}},
      {"10^12 s: the bound", std::pair{int64_t{1'000'000'000'000}, 0}, true, {core::kPeerSecondsLimit, 169ms}},
      {"no backoff: at once", std::nullopt, true, {0s, 169ms}},
      {"flag off", std::pair{int64_t{7}, 0}, false, {130ms, 169ms}},
  };
  InitRpc();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rpctest::ScopedFlag flag("rpc_opt_in_client_connection_failure_status", r.flag ? "true" : "false");
    builtFixture f({"a"});
    // Waits end at once without moving the clock: a century of the
    // process's periodic timers would never end.
    auto wait = core::WaitOp().ScopedReplace([](const core::Context&, core::Duration) { return core::Error(); });
    f.run();
    auto status = std::make_shared<ConnectionFailureStatus>();
    if (r.backoff.has_value()) {
      status->mutable_backoff()->set_seconds(r.backoff->first);
      status->mutable_backoff()->set_nanos(r.backoff->second);
    }
    f.cc().setConnectionFailureStatus("a", true, status);
    f.current()->close(statusError(rpcstatus::Unreachable, "limit"));
    f.run();
    f.run();
    // Used once, and only with the flag.
    EXPECT_EQ(f.info()->isConnectionFailureStatus, !r.flag);
    f.current()->close(statusError(rpcstatus::Unreachable, "gone"));
    f.run();
    f.run();
    const auto dials = f.dial.dials();
    ASSERT_EQ(dials.size(), 3u);
    EXPECT_EQ((std::vector<core::Duration>{dials[1].delay, dials[2].delay}), r.wantDelays);
    EXPECT_TRUE(f.info()->addrUp);
  }
}

TEST(BackendDialerTest, CloseWithoutLocalizedStatusDoesNotRedial) {
  builtFixture f({"a"});
  f.run();
  std::shared_ptr<netAddrConn> nc = f.current();
  nc->close(statusError(rpcstatus::ClientError, "bad"));
  EXPECT_EQ(f.tasks.size(), 0u);
  EXPECT_EQ(f.current(), nullptr);
  EXPECT_FALSE(f.info()->mayRedial);
  EXPECT_EQ(f.balancer->take(), (Events{"Up a", "Down a"}));
  EXPECT_EQ(nc->conn, nullptr);
  EXPECT_TRUE(peerSeesClose(*f.dial.wires()[0]));
  EXPECT_FALSE(netAddrConnProfile().Contains(nc.get()));
  // Asked for again, the address gets a connection at once.
  auto [again, ok] = f.cc().netAddrConn("a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(again, f.current());
  f.run();
  EXPECT_EQ(f.dial.dials().back().delay, 0s);
}

TEST(BackendDialerTest, FailedDials) {
  struct row {
    const char* name;
    scriptedDial::outcome outcome;
    core::Error wantStatus;
    Events wantErrors;
  };
  const row rows[] = {
      {"dial error", {.err = statusError(rpcstatus::Unreachable, "refused")}, statusError(rpcstatus::Unreachable, "refused"),
       {}},
      {"neither connection nor status",
       {.nilConn = true},
       statusError(rpcstatus::Unreachable, "rpc: BUG: dial succeeded but conn is nil"),
       {"rpc.netAddrConn(a, backend.test:80): BUG: dial succeeded but conn is nil"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    builtFixture f({"a"});
    f.dial.add(r.outcome);
    frametest::capturedErrors().Take();
    std::shared_ptr<netAddrConn> nc = f.current();
    f.run();
    EXPECT_EQ(frametest::capturedErrors().Take(), r.wantErrors);
    EXPECT_EQ(nc->st.Message(), r.wantStatus.Message());
    EXPECT_TRUE(rpcstatus::IsCode(nc->st, rpcstatus::Unreachable));
    EXPECT_FALSE(nc->dialed);
    EXPECT_TRUE(f.balancer->take().empty());
    EXPECT_EQ(f.tasks.size(), 1u);  // Unreachable: the redial
  }
}

TEST(BackendDialerTest, SleepEndsWhenTheConnectionClosesConcurrent) {
  builtFixture f({"a"});
  f.run();
  f.current()->close(statusError(rpcstatus::Unreachable, "gone"));
  f.run();  // the redial: its dialer waits in the queue
  std::latch sleeping(1);
  std::vector<core::Duration> slept;
  auto wait = core::WaitOp().ScopedReplace([&](const core::Context& ctx, core::Duration d) {
    if (d != 130ms) return core::Error();  // another task's wait
    slept.push_back(d);
    sleeping.count_down();
    core::DoneSignal(ctx).Wait();
    return ctx.Err();
  });
  std::thread dialer([&] { f.run(); });
  sleeping.wait();
  f.current()->close(statusError(rpcstatus::ClientError, "stop"));
  dialer.join();
  EXPECT_EQ(slept, std::vector<core::Duration>{130ms});
  EXPECT_EQ(f.dial.dials().size(), 1u);
}

TEST(BackendDialerTest, NoPrivacyBoostForOtherThanTCPPeers) {
  int asked = 0;
  auto boost = usePrivacyBoost().ScopedReplace([&](const ipaddress::IP&) {
    ++asked;
    return true;
  });
  builtFixture f({"a"});
  f.run();
  EXPECT_FALSE(f.current()->privacyBoosted);
  EXPECT_EQ(asked, 0);
}

TEST(BackendDialerTest, LameDuckAtTheFirstOptions) {
  builtFixture f({"a"}, /*lameducker=*/true);
  // The options exchange at the end of the dial announces lame duck.
  f.dial.add({.during = [&](netAddrConn& nc) {
    if (nc.duck(true)) f.cc().duck(&nc, true);
  }});
  f.run();
  EXPECT_TRUE(f.balancer->take().empty());
  EXPECT_EQ(f.cc().balancerUp, 0);
  EXPECT_EQ(f.cc().nup, 1);
  EXPECT_EQ(f.cc().HealthWatcher().Err(), statusLameduck());
  // A healthy address that really reconnects is Down, then Up.
  f.current()->close(statusError(rpcstatus::Unreachable, "gone"));
  f.run();
  f.run();
  EXPECT_FALSE(f.cc().HealthWatcher().Err());
  f.current()->close(statusError(rpcstatus::Unreachable, "gone"));
  f.run();
  f.run();
  EXPECT_EQ(f.balancer->take(), (Events{"Up a", "Down a", "Up a"}));
}

TEST(BackendDialerTest, BdpEstimatorOnEveryConnection) {
  builtFixture f({"a", "b"});
  f.run();
  f.run();
  EXPECT_EQ(f.cc().TestOnlyGetBdpEstimator(), nullptr);
  f.cc().EnableBdpEstimator(1 << 20);
  EXPECT_EQ(f.cc().maxBdpEstimate, uint64_t{1} << 20);
  std::vector<bdpEstimator*> estimators;
  for (const char* addr : {"a", "b"}) {
    std::shared_ptr<conn> wire = f.current(addr)->conn;
    ASSERT_TRUE(wire->bdpEstimatorEnabled.load()) << addr;
    estimators.push_back(wire->bdpEstimator.get());
  }
  EXPECT_EQ(f.cc().TestOnlyGetBdpEstimator(), estimators[0]);
  // A connection dialled afterwards gets the ceiling.
  f.built.watcher->set({"a", "b", "c"});
  f.run();
  EXPECT_TRUE(f.current("c")->conn->bdpEstimatorEnabled.load());
}

TEST(BackendDialerTest, UpdaterRetiresDroppedAddressesThroughDraining) {
  builtFixture f({"a", "b"});
  f.run();
  f.run();
  f.balancer->take();
  std::shared_ptr<netAddrConn> b = f.current("b");
  f.built.watcher->set({"a"});
  f.tasks.await();  // b's draining close
  EXPECT_EQ(f.balancer->take(), Events{"Down b"});
  f.run();
  EXPECT_EQ(b->st, statusRetired()) << b->st.Message();
  // Closed, the retired address is forgotten: nothing redials it.
  EXPECT_EQ(f.info("b"), nullptr);
  std::lock_guard held(f.cc().mu);
  EXPECT_TRUE(f.cc().draining->empty());
}

// An address retired before its connection's dialer ran is never dialled,
// whether the draining connection's close runs before the dialer or after it.
TEST(BackendDialerTest, AddressRetiredBeforeItsDialerRanIsNeverDialled) {
  for (const bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "the draining close first" : "the dialer first");
    builtFixture f({"a"});  // a's dialer waits in the queue
    const std::shared_ptr<netAddrConn> a = f.current();
    f.built.watcher->set({});
    f.tasks.await(2);  // and a's draining close
    std::function<void()> close = f.tasks.takeLast();
    if (closeFirst) close();
    f.run();
    if (!closeFirst) close();
    EXPECT_TRUE(f.dial.dials().empty());
    EXPECT_EQ(a->st, statusRetired()) << a->st.Message();
    EXPECT_EQ(a->conn, nullptr);
    EXPECT_TRUE(f.balancer->take().empty());
    EXPECT_EQ(f.tasks.size(), 0u);
  }
}

TEST(ClientConnCloseTest, AbsentAndTwice) {
  const core::Error err = Close(nullptr);
  EXPECT_EQ(err.Message(), statusError(rpcstatus::Unreachable, "cc not connected before closing").Message());
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable));
  builtFixture f({"a"});
  f.run();
  EXPECT_FALSE(f.cc().Close());
  EXPECT_EQ(f.balancer->take(), (Events{"Up a", "Down a", "Close"}));
  EXPECT_FALSE(f.cc().Close());
  EXPECT_TRUE(f.balancer->take().empty());
}

TEST(ClientConnCloseTest, WaitsForPicksThenClosesEverythingConcurrent) {
  InitRpc();
  auto balancer = std::make_shared<rillet::roundRobinBalancer>();
  const core::Error closeErr = statusError(rpcstatus::ServerError, "balancer trouble");
  balancer->setCloseError(closeErr);
  const std::shared_ptr<rillet::recordingTrace> trace = std::make_shared<rillet::recordingTrace>();
  core::FakeClock clock;
  scriptedDial dial;
  rillet::builtChannel built;
  rillet::taskQueue tasks;  // dropped before the channel goes
  std::vector<std::function<void()>> readers;
  built = rillet::buildChannel({.addrs = {"a", "b"}, .balancer = balancer, .trace = trace});
  ClientConn& cc = *built.cc;
  std::thread updater(tasks.take());
  // Both dialers are held before either runs: a dialer queued after the
  // first one's reader would be taken for that reader.
  tasks.await(2);
  runHoldingReaders(tasks, dial, readers);
  runHoldingReaders(tasks, dial, readers);
  EXPECT_EQ(balancer->upAddrs().size(), 2u);
  std::vector<std::shared_ptr<netAddrConn>> conns = {rillet::infoOf(cc, "a")->nc, rillet::infoOf(cc, "b")->nc};
  std::vector<std::shared_ptr<rpcstats::ClientConnStatus>> statuses = {rillet::infoOf(cc, "a")->connStatus,
                                                                       rillet::infoOf(cc, "b")->connStatus};

  auto call = std::unique_ptr<Call>(new Call(Call::ForClient(&cc, core::Context::Background())));
  auto [addr, err] = cc.get(call.get());
  ASSERT_FALSE(err);
  ASSERT_TRUE(logging::SetVerbosity("2").ok());
  logLine::Get().expect("rpc.ClientConn(backend.test:80): shutting down: up=0, active=1");
  core::Error closed;
  std::thread closer([&] { closed = cc.Close(); });
  logLine::Get().await();
  ASSERT_TRUE(logging::SetVerbosity("0").ok());
  cc.put(addr, call.get());
  call.reset();
  closer.join();
  updater.join();

  EXPECT_EQ(closed, closeErr);
  EXPECT_EQ(trace->take().back(), "ERROR: balancer.Close() = " + closed.Message());
  EXPECT_EQ(cc.trace, nullptr);
  EXPECT_EQ(cc.active.load(), 0);
  EXPECT_EQ(cc.infos, nullptr);
  EXPECT_FALSE(clientConnProfile().Contains(&cc));
  for (size_t i = 0; i < conns.size(); ++i) {
    EXPECT_EQ(conns[i]->st, statusClosing());
    EXPECT_FALSE(netAddrConnProfile().Contains(conns[i].get()));
    EXPECT_TRUE(peerSeesClose(*dial.wires()[i]));
  }
  const auto snaps = rpcstats::defaultManager().snapshotClientConnStatuses().Snaps;
  for (const auto& s : statuses) {
    for (const auto& snap : snaps) EXPECT_NE(snap.ID, s->ID());
  }
  Call late = Call::ForClient(&cc, core::Context::Background());
  EXPECT_EQ(cc.get(&late).second, statusClosing());
}

TEST(ClientConnCloseTest, ClosedWhileDialingConcurrent) {
  builtFixture f({"a"});
  std::latch dialing(1), release(1);
  f.dial.add({.during = [&](netAddrConn&) {
    dialing.count_down();
    release.wait();
  }});
  std::shared_ptr<netAddrConn> nc = f.current();
  std::thread dialer([&] { f.run(); });
  dialing.wait();
  EXPECT_FALSE(f.cc().Close());
  release.count_down();
  dialer.join();
  EXPECT_EQ(f.balancer->take(), Events{"Close"});
  EXPECT_EQ(nc->conn, nullptr);
  EXPECT_FALSE(nc->dialed);
  ASSERT_EQ(f.dial.wires().size(), 1u);
  EXPECT_TRUE(peerSeesClose(*f.dial.wires()[0]));
}

TEST(ClientConnCloseTest, DialCloseAndPickConcurrent) {
  InitRpc();
  for (int round = 0; round < 10; ++round) {
    core::FakeClock clock;
    scriptedDial dial;
    auto balancer = std::make_shared<rillet::roundRobinBalancer>();
    // Declared after what the channel's tasks reach of this frame (the
    // clock, the dial), which so outlives them: the round ends once every
    // task the channel started ended.
    rillet::countedTasks tasks;
    rillet::builtChannel built = rillet::buildChannel({.addrs = {"a", "b", "c"}, .balancer = balancer});
    const std::weak_ptr<ClientConn> channel = built.cc->weak_from_this();
    ClientConn& cc = *built.cc;
    std::latch go(5);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int k = 0; k < 50; ++k) {
          auto call = std::unique_ptr<Call>(new Call(Call::ForClient(&cc, core::Context::Background())));
          call->failFast = true;
          auto [addr, err] = cc.get(call.get());
          if (!err) cc.put(addr, call.get());
        }
      });
    }
    threads.emplace_back([&] {
      go.arrive_and_wait();
      if (std::shared_ptr<netAddrConn> nc = cc.netAddrConn("a").first) nc->close(statusError(rpcstatus::Unreachable, "x"));
    });
    threads.emplace_back([&] {
      go.arrive_and_wait();
      (void)cc.Close();
    });
    for (std::thread& t : threads) t.join();
    (void)cc.Close();
    EXPECT_EQ(cc.active.load(), 0);
    // A dialer, which holds the channel, may still be inside the dial.
    built.cc.reset();
    tasks.awaitFreed(channel);
    tasks.awaitEnded();
    for (const auto& w : dial.wires()) EXPECT_TRUE(peerSeesClose(*w));
  }
}

// A channel built for the scripted fake server's address (on TCP, or on a
// Unix-domain socket in the test's directory), dialled for real (no
// security, wire version 4: the dial ends with the upgrade); its updater runs
// on a thread of its own.
struct serverFixture {
  explicit serverFixture(bool unix = false)
      : server(unix ? rillet::fakeServer::unix(dir.path() + "/backend.sock") : rillet::fakeServer::tcp()) {
    InitRpc();
    built = rillet::buildChannel(
        {.protocol = server->network(), .addrs = {server->address()}, .balancer = balancer, .trace = trace});
    updater = std::thread(tasks.take());
    tasks.await();  // the dialer
  }
  ~serverFixture() {
    (void)built.cc->Close();
    updater.join();
    server->join();
  }
  std::shared_ptr<netAddrInfo> info() { return rillet::infoOf(*built.cc, server->address()); }

  core::TempDir dir;
  std::unique_ptr<rillet::fakeServer> server;
  const std::shared_ptr<rillet::recordingTrace> trace = std::make_shared<rillet::recordingTrace>();
  std::shared_ptr<rillet::recordingBalancer> balancer = std::make_shared<rillet::recordingBalancer>();
  rillet::builtChannel built;
  rillet::taskQueue tasks;
  std::thread updater;
};

TEST(BackendDialerServerTest, DialsTheServerAndComesUp) {
  int asked = 0;
  std::string askedFor;
  auto boost = usePrivacyBoost().ScopedReplace([&](const ipaddress::IP& ip) {
    ++asked;
    askedFor = ip.String();
    return true;
  });
  serverFixture f;
  std::latch closed(1);
  f.server->serve([&](rillet::fakeSession& s) {
    if (!s.readRequest().ok() || s.sendUpgradeOK(4)) return;
    s.awaitClose();
    closed.count_down();
  });
  f.tasks.runNext();
  const std::string addr = f.server->address();
  EXPECT_EQ(f.balancer->take(), Events{"Up " + addr});
  EXPECT_FALSE(f.built.cc->HealthWatcher().Err());
  std::shared_ptr<netAddrInfo> info = f.info();
  ASSERT_NE(info->nc, nullptr);
  EXPECT_TRUE(info->nc->dialed);
  EXPECT_NE(info->nc->conn, nullptr);
  EXPECT_TRUE(info->nc->privacyBoosted);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(askedFor, "127.0.0.1");
  bool found = false;
  for (const auto& snap : rpcstats::defaultManager().snapshotClientConnStatuses().Snaps) {
    if (snap.ID != info->connStatus->ID()) continue;
    found = true;
    EXPECT_EQ(snap.State, "OK");
    EXPECT_EQ(snap.SockState, "Connected");
    EXPECT_EQ(snap.Raddr, addr);
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(f.built.cc->Close());
  closed.wait();  // the server saw the socket close
}

// The channel closes while its dial waits for the upgrade answer, under the
// dial's own deadline of minutes. The close shuts the dialling socket, so the
// dialer task, which the channel's end waits for, ends before the server
// answers at all; the answer then finds the socket gone.
TEST(BackendDialerServerTest, ClosedWhileDialingConcurrent) {
  // A safety bound, far below the dial's deadline and far above a loaded
  // machine's delay: reached only when the close leaves the dial waiting.
  constexpr std::chrono::seconds kBound{60};
  serverFixture f(/*unix=*/true);
  std::latch requested(1), answer(1), closed(1);
  f.server->serve([&](rillet::fakeSession& s) {
    if (!s.readRequest().ok()) return;
    requested.count_down();
    answer.wait();
    if (!s.sendUpgradeOK(4)) s.awaitClose();
    closed.count_down();
  });
  std::shared_ptr<netAddrConn> nc = f.info()->nc;
  EXPECT_GE(nc->timeout, minHandshakeTimeout);
  std::promise<void> dialEnded;
  std::future<void> ended = dialEnded.get_future();
  std::thread dialer([&] {
    f.tasks.runNext();
    dialEnded.set_value();
  });
  requested.wait();  // the dial now waits for the upgrade answer
  EXPECT_FALSE(f.built.cc->Close());
  EXPECT_EQ(ended.wait_for(kBound), std::future_status::ready);
  answer.count_down();
  dialer.join();
  closed.wait();
  EXPECT_EQ(f.balancer->take(), Events{"Close"});
  EXPECT_FALSE(nc->dialed);
  EXPECT_EQ(nc->conn, nullptr);
  EXPECT_FALSE(netAddrConnProfile().Contains(nc.get()));
  EXPECT_EQ(nc->dialing, nullptr);
}

}  // namespace
}  // namespace rpc
