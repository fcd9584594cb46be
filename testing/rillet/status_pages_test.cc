// The status pages beside a channel whose backends come and go: a backend
// connection record's detail page, viewed twice while the record's dialer
// holds its connection's lock and a holder of the channel's lock calls the
// status registry, never hangs the channel, its pages or its dialer; nor
// does the channel's estimator setting, which reaches every connection. Each
// party is parked at its hold point on the real path, then all are let go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/help/handler_table.h"
#include "core/error.h"
#include "core/replaceable.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/holds.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcz.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/bounded_task.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/counted_tasks.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_test_support.h"

namespace rillet::statuspagestest {
namespace {

using rillettest::EchoResponse;

void await(const core::Signal& s, std::string_view what) {
  if (!s.WaitFor(kBound)) hung(what, "has not come");
}

// A party parked at its hold point until the row lets it go.
struct parking {
  std::atomic<bool> taken{false};
  core::Signal parked, mayGo;

  void park(std::string_view what) {
    if (taken.exchange(true)) return;
    parked.Close();
    await(mayGo, what);
  }
};

// Which view of the detail page the current thread renders.
enum class viewer { none, first, second };
thread_local viewer thisViewer = viewer::none;

// The parties of a row, shared with the hold point's replacement (a
// channel's task may pass a point after the row).
struct parties {
  std::atomic<bool> dialerArmed{false}, holderArmed{false};
  std::string holderPoint;  // set before holderArmed
  parking dialer, holder, firstView, secondView;

  void at(std::string_view point) {
    if (point == "dialer installs its wire connection" && dialerArmed.load()) {
      dialer.park("the dialer's release");
    } else if (holderArmed.load() && point == holderPoint) {
      holder.park("the channel lock holder's release");
    } else if (point == "channel page reads its record" && thisViewer == viewer::first) {
      firstView.park("the first view's release");
    } else if (point == "backend connection reads its TCP statistics" && thisViewer == viewer::second) {
      secondView.park("the second view's release");
    }
  }
};

// Threads of the row that must all end once their parties were let go: one
// that has not within the bound is a hang, reported with every other still
// waiting; a hang cannot be joined, so the process ends.
class endings {
 public:
  ~endings() {
    for (auto& t : threads_) t.join();
  }
  void start(std::string name, std::function<void()> fn) {
    auto done = std::make_shared<core::Signal>();
    names_.push_back(std::move(name));
    ended_.push_back(done);
    threads_.emplace_back([fn = std::move(fn), done] {
      fn();
      done->Close();
    });
  }
  void await() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::string waiting;
    for (size_t i = 0; i < ended_.size(); ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (ended_[i]->WaitFor(std::max(left, std::chrono::milliseconds(0)))) continue;
      waiting += (waiting.empty() ? "" : ", ") + names_[i];
    }
    if (!waiting.empty()) hung("every party (still waiting: " + waiting + ")", "has not ended");
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<core::Signal>> ended_;
  std::vector<std::thread> threads_;
};

struct backend {
  backend() : server(echoServer("tcp", dir, echo)) {}
  std::string address() const { return server->address(); }

  core::TempDir dir;
  echoService echo;
  std::unique_ptr<loopbackServer> server;
};

// A row's world: servers a, b and c, and a channel whose list names b.
struct world {
  world() {
    (void)RPC_Request::descriptor();
    built = buildChannel({.protocol = "tcp", .addrs = {b.address()}});
    channel = built.cc->weak_from_this();
  }
  ~world() {
    (void)built.cc->Close();
    built.cc.reset();
    tasks.awaitFreed(channel);
    (void)built.watcher->Close();
  }

  // Delivers a list; the updater applies it on its own task.
  void send(const std::vector<const backend*>& servers) {
    std::vector<std::string> addrs;
    for (const backend* s : servers) addrs.push_back(s->address());
    ASSERT_TRUE(built.watcher->set(std::move(addrs)));
  }
  // Waits, with the channel's lock, until `done` holds of it.
  void awaitChannel(const std::function<bool(rpc::ClientConn&)>& done, std::string_view what) {
    rpc::ClientConn& cc = *built.cc;
    std::unique_lock held(cc.mu);
    if (!cc.cv.wait_for(held, kBound, [&] { return cc.infos != nullptr && done(cc); })) hung(what, "has not come");
  }
  std::shared_ptr<rpc::netAddrInfo> info(const backend& s) { return infoOf(*built.cc, s.address()); }

  countedTasks tasks;  // first: every task has ended before the rest goes
  backend a, b, c;
  builtChannel built;
  std::weak_ptr<rpc::ClientConn> channel;
};

const rpc::netAddrInfo* infoLocked(rpc::ClientConn& cc, const backend& s) {
  auto it = cc.infos->find(s.address());
  return it == cc.infos->end() ? nullptr : it->second.get();
}

// The detail page of the record `id`, as the debug server serves it.
std::string viewRecord(rpcstats::connID id) {
  help::Request req;
  req.url = "/rpcz/client";
  req.query = "channel=" + id.String();
  help::Response resp;
  rpc::ServeServices(resp, req);
  return resp.body;
}

std::set<uint64_t> listedRecords() {
  std::set<uint64_t> ids;
  for (const auto& snap : rpcstats::defaultManager().snapshotClientConnStatuses().Snaps) ids.insert(snap.ID.value);
  return ids;
}

// A holder of the channel's lock parked where it calls the status registry,
// the dialer of a's new connection parked holding that connection's lock,
// and two views of the detail page of a's record: one parked in the
// record's TCP read (the record's lock held), one where it reads the record.
// Let go, every party ends, the holder's registry call has its effect, and
// both pages show a's TCP statistics.
TEST(StatusPagesTest, ViewsOfARecordWhileTheChannelCallsTheRegistryNeverHangConcurrent) {
  const struct {
    const char* name;
    const char* point;  // where the holder of the channel's lock parks
    // Before the holder is armed, with a's dialer parked.
    std::function<void(world&)> prepare;
    // Makes the holder.
    std::function<void(world&)> hold;
    // Once every party ended: the holder's registry call took effect.
    std::function<bool(world&, rpc::ClientConn&)> heldDone;
    bool bRecordKept;
  } rows[] = {
      {"a draining connection's close forgets its retired address", "channel forgets a retired address",
       [](world&) {}, [](world& w) { w.send({&w.a}); },
       [](world& w, rpc::ClientConn& cc) { return infoLocked(cc, w.b) == nullptr; }, false},
      {"the retirement of an address whose connection was lost forgets it", "channel forgets a retired address",
       [](world& w) {
         // Lost for no status of the RPC space: no redial.
         w.info(w.b)->nc->close(core::New("cut by the row"));
       },
       [](world& w) { w.send({&w.a}); },
       [](world& w, rpc::ClientConn& cc) { return infoLocked(cc, w.b) == nullptr; }, false},
      {"a new address's connection gets its record", "channel makes a connection's status record",
       [](world&) {}, [](world& w) { w.send({&w.b, &w.a, &w.c}); },
       [](world& w, rpc::ClientConn& cc) {
         const rpc::netAddrInfo* c = infoLocked(cc, w.c);
         return c != nullptr && c->nc != nullptr;
       },
       true},
      {"a redial replaces the lost connection's record", "channel makes a connection's status record",
       [](world&) {}, [](world& w) { w.b.server->closeConnections(); },
       [](world& w, rpc::ClientConn& cc) {
         const rpc::netAddrInfo* b = infoLocked(cc, w.b);
         return b != nullptr && b->nc != nullptr;
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world w;
    rpc::Client stub;
    stub.ClientInit(w.built.cc, &rillettest::EchoServiceDesc);
    EchoResponse resp;
    ASSERT_FALSE(echoPlain(stub, core::Context::Background(), "b is up", resp));
    const std::shared_ptr<rpcstats::ClientConnStatus> bRecord = w.info(w.b)->connStatus;
    auto p = std::make_shared<parties>();
    auto hold = rpc::holdPoint().ScopedReplace([p](std::string_view point) { p->at(point); });

    p->dialerArmed.store(true);
    w.send({&w.b, &w.a});
    await(p->dialer.parked, "a's dialer");
    const std::shared_ptr<rpcstats::ClientConnStatus> aRecord = w.info(w.a)->connStatus;
    ASSERT_NE(aRecord, nullptr);
    row.prepare(w);
    p->holderPoint = row.point;
    p->holderArmed.store(true);
    row.hold(w);
    await(p->holder.parked, "the holder of the channel's lock");

    std::string firstPage, secondPage;
    endings ends;
    ends.start("the second view", [&] {
      thisViewer = viewer::second;
      secondPage = viewRecord(aRecord->ID());
    });
    await(p->secondView.parked, "the second view's TCP read");
    ends.start("the first view", [&] {
      thisViewer = viewer::first;
      firstPage = viewRecord(aRecord->ID());
    });
    await(p->firstView.parked, "the first view's read of the record");
    p->holder.mayGo.Close();
    p->firstView.mayGo.Close();
    p->dialer.mayGo.Close();
    p->secondView.mayGo.Close();
    ends.start("the channel (its lock holder and a's dialer)", [&] {
      w.awaitChannel(
          [&](rpc::ClientConn& cc) {
            const rpc::netAddrInfo* a = infoLocked(cc, w.a);
            return a != nullptr && a->addrUp && row.heldDone(w, cc);
          },
          "the end of the holder's and the dialer's work");
    });
    ends.await();

    for (const std::string* page : {&firstPage, &secondPage}) {
      EXPECT_NE(page->find("Target Address: " + w.a.address()), std::string::npos) << *page;
      EXPECT_NE(page->find("Kernel TCP Stats"), std::string::npos) << *page;
    }
    const std::set<uint64_t> listed = listedRecords();
    EXPECT_EQ(listed.contains(bRecord->ID().value), row.bRecordKept);
    for (const backend* s : {&w.a, &w.b, &w.c}) {
      const std::shared_ptr<rpc::netAddrInfo> info = w.info(*s);
      if (info != nullptr) {
        EXPECT_TRUE(listed.contains(info->connStatus->ID().value)) << s->address();
      }
    }
    ASSERT_FALSE(echoPlain(stub, core::Context::Background(), "after the views", resp));
  }
}

// A holder of the channel's lock never waits for a backend connection's:
// with a's dialer parked holding its connection's lock (about to take the
// channel's), the channel's estimator ceiling is set, and the channel's lock
// is free again with the ceiling set while the dialer still waits. Let go,
// both end and every connection's wire has the estimator, a's included.
TEST(StatusPagesTest, EstimatorCeilingSetBesideADialerHoldingItsConnectionConcurrent) {
  constexpr uint64_t kCeiling = uint64_t{1} << 22;
  world w;
  // b's dialer is done first: the dialer parked below is a's.
  w.awaitChannel(
      [&](rpc::ClientConn& c) {
        const rpc::netAddrInfo* b = infoLocked(c, w.b);
        return b != nullptr && b->addrUp;
      },
      "b's address up");
  auto p = std::make_shared<parties>();
  auto hold = rpc::holdPoint().ScopedReplace([p](std::string_view point) { p->at(point); });
  p->dialerArmed.store(true);
  w.send({&w.b, &w.a});
  await(p->dialer.parked, "a's dialer");

  rpc::ClientConn& cc = *w.built.cc;
  core::Signal lockFree;
  endings ends;
  ends.start("the estimator's setting", [&] { cc.EnableBdpEstimator(kCeiling); });
  ends.start("a reader of the channel", [&] {
    for (bool set = false; !set;) {
      std::lock_guard held(cc.mu);
      set = cc.maxBdpEstimate == kCeiling;
    }
    lockFree.Close();
  });
  await(lockFree, "the channel's lock, free with the ceiling set while a's dialer waits,");
  p->dialer.mayGo.Close();
  ends.start("a's dialer", [&] {
    w.awaitChannel(
        [&](rpc::ClientConn& c) {
          const rpc::netAddrInfo* a = infoLocked(c, w.a);
          return a != nullptr && a->addrUp;
        },
        "a's address up");
  });
  ends.await();

  for (const backend* s : {&w.a, &w.b}) {
    const std::shared_ptr<rpc::netAddrConn> nc = w.info(*s)->nc;
    ASSERT_NE(nc, nullptr) << s->address();
    std::shared_lock held(nc->mu);
    ASSERT_NE(nc->conn, nullptr) << s->address();
    EXPECT_TRUE(nc->conn->bdpEstimatorEnabled.load()) << s->address();
  }
}

}  // namespace
}  // namespace rillet::statuspagestest
