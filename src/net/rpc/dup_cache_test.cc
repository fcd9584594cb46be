// The duplicate-suppression cache, each test on a cache of its own: what a
// finished response costs and which responses are kept, oldest-first
// eviction, duplicates waiting for the first request's answer, and the
// caller a request is keyed by (loopback connections from two addresses).
#include "net/rpc/dup_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/signal.h"
#include "core/unique_fd.h"
#include "net/rpc/conn.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/peer.h"
#include "util/status/status.h"

namespace rpc::duptest {
namespace {

using dupResult = std::variant<dupCache::handle, dupCache::answer, core::Error>;

// The default address makes an unauthenticated caller, so keys made with the defaults differ only
// by `id`.
dupKey keyOf(uint64_t id, std::string method = "/S.M", std::string ip = "10.0.0.1") {
  return {.id = id, .method = std::move(method), .caller = {.ip = std::move(ip)}};
}

// Starts a request that must be the first of its key. A key whose entry is still in flight would
// block here, because the background context never ends the wait. On an unexpected result the
// helper records the failure and returns a detached entry, so that callers can still dereference
// it.
std::shared_ptr<dupEntry> start(dupCache& cache, const dupKey& key) {
  dupResult r = cache.startRequest(core::Context::Background(), key);
  EXPECT_TRUE(std::holds_alternative<dupCache::handle>(r));
  if (!std::holds_alternative<dupCache::handle>(r)) return std::make_shared<dupEntry>();
  return std::get<dupCache::handle>(r).entry;
}

// An error of the RPC space, the kind that makes the cache drop an entry instead of keeping it.
core::Error rpcErr(rpcstatus::Code code) { return rpcstatus::New(code, "failed").Err(); }

TEST(DupCacheTest, WhichResponsesAreKept) {
  struct row {
    const char* name;
    core::Error st;
    bool kept;
  };
  const row rows[] = {
      {"success", {}, true},
      {"application error", rpcstatus::AppErrorStatus(5, "no such row").Err(), true},
      {"zero application error", rpcstatus::AppErrorStatus(0, "empty").Err(), true},
      {"RPC error", rpcErr(rpcstatus::Unreachable), false},
      {"RPC server error", rpcErr(rpcstatus::ServerError), false},
      {"canonical error", ::status::Status(nullptr, 5, "not found").Err(), false},
      {"plain error", core::New("broken"), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(reusable(r.st), r.kept);
    dupCache cache;
    std::shared_ptr<dupEntry> e = start(cache, keyOf(1));
    // Copied before the finish step, because a kept entry has its `wait` cleared there and could
    // no longer show that its waiters were released.
    const core::Signal wait = *e->wait;
    dupFinishRequest(*e, r.st, std::string(2000, 'p'), cache);
    EXPECT_TRUE(wait.Closed());
    EXPECT_EQ(cache.contains(keyOf(1)), r.kept);
    EXPECT_EQ(e->Done, r.kept);
    EXPECT_EQ(e->canReuse, r.kept);
    // A dropped entry still holds its signal, closed by now; only a kept one gives it up.
    EXPECT_EQ(e->wait.has_value(), !r.kept);
    // The 2000 payload bytes plus the fixed 80 of minEntrySize. A dropped response leaves nothing
    // in the total.
    EXPECT_EQ(cache.size(), r.kept ? 2080 : 0);
    if (r.kept) {
      EXPECT_EQ(e->size, 2080);
      EXPECT_EQ(e->Error, r.st);
      EXPECT_EQ(e->Pay.size(), 2000u);
    }
  }
}

TEST(DupCacheTest, OldestEntriesAreEvictedBeyondTheBound) {
  dupCache cache;
  EXPECT_EQ(maxCacheSize, 1048576);
  // Each entry costs 400000 + 80 = 400080. Two make 800160, which is within the bound of 1048576;
  // three make 1200240, which is not.
  const std::string pay(400000, 'p');
  for (uint64_t id = 1; id <= 2; ++id) dupFinishRequest(*start(cache, keyOf(id)), {}, pay, cache);
  EXPECT_EQ(cache.size(), 2 * 400080);
  // An in-flight entry costs nothing and is never evicted.
  std::shared_ptr<dupEntry> inFlight = start(cache, keyOf(9));
  // The third kept response takes the total to 1200240, so entry 1, the oldest, goes and 800160
  // remains.
  dupFinishRequest(*start(cache, keyOf(3)), {}, pay, cache);
  EXPECT_EQ(cache.size(), 2 * 400080);
  EXPECT_FALSE(cache.contains(keyOf(1)));
  EXPECT_TRUE(cache.contains(keyOf(2)));
  EXPECT_TRUE(cache.contains(keyOf(3)));
  EXPECT_TRUE(cache.contains(keyOf(9)));

  // Exactly at the bound nothing goes.
  dupCache exact(2 * 400080);
  for (uint64_t id = 1; id <= 2; ++id) dupFinishRequest(*start(exact, keyOf(id)), {}, pay, exact);
  EXPECT_EQ(exact.size(), 2 * 400080);
  EXPECT_TRUE(exact.contains(keyOf(1)));

  // A response larger than the bound evicts everything, itself included.
  dupFinishRequest(*start(cache, keyOf(4)), {}, std::string(maxCacheSize, 'p'), cache);
  // This entry costs 1048576 + 80 = 1048656, more than the bound on its own, so eviction runs
  // through 2 and 3 and ends with 4.
  EXPECT_EQ(cache.size(), 0);
  for (uint64_t id = 2; id <= 4; ++id) EXPECT_FALSE(cache.contains(keyOf(id))) << id;
  EXPECT_TRUE(cache.contains(keyOf(9)));
  // The list is empty and whole again.
  dupFinishRequest(*start(cache, keyOf(5)), {}, "x", cache);
  // One payload byte plus 80. A stale end of the age list left by the full eviction would show up
  // in this step or the next.
  EXPECT_EQ(cache.size(), 81);
  // The entry started before the evictions can still be filed, and it is charged only now: 81 + 81
  // = 162.
  dupFinishRequest(*inFlight, {}, "y", cache);
  EXPECT_EQ(cache.size(), 162);
}

// Holds the test until a duplicate waits on its entry.
struct waitProbe {
  std::latch waiting{1};
  // The probe may run more than once, while a latch of one must not be counted down twice, so only
  // the first run counts.
  std::atomic<bool> seen{false};
  // Declared last and therefore destroyed first, while the latch and the flag used by the lambda
  // are still alive.
  core::Replaceable<void()>::Scoped guard{core::SignalWaitsProbe(), [this] {
                                            if (!seen.exchange(true)) waiting.count_down();
                                          }};
};

TEST(DupCacheTest, DuplicateWaitsForTheFirstAnswer) {
  struct row {
    const char* name;
    core::Error st;
    bool answered;
  };
  const row rows[] = {
      {"success", {}, true},
      {"application error", rpcstatus::AppErrorStatus(3, "bad").Err(), true},
      {"RPC error: handled anew", rpcErr(rpcstatus::Unreachable), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    dupCache cache;
    std::shared_ptr<dupEntry> first = start(cache, keyOf(1));
    // Lives outside the block because the thread writes it; it is read only after the join.
    dupResult second;
    {
      // Installed before the thread starts, so that the duplicate's wait cannot be missed.
      waitProbe probe;
      std::thread duplicate([&] { second = cache.startRequest(core::Context::Background(), keyOf(1)); });
      // Without this step the response could be filed before the duplicate arrives. The duplicate
      // would then be answered from a kept entry, and the waiting path would go untested.
      probe.waiting.wait();
      dupFinishRequest(*first, r.st, "answer", cache);
      duplicate.join();
    }
    if (r.answered) {
      ASSERT_TRUE(std::holds_alternative<dupCache::answer>(second));
      EXPECT_EQ(std::get<dupCache::answer>(second).Error, r.st);
      EXPECT_EQ(std::get<dupCache::answer>(second).Pay, "answer");
    } else {
      // The duplicate now owns the key's entry.
      ASSERT_TRUE(std::holds_alternative<dupCache::handle>(second));
      // The first entry was dropped with its response, so the waiting duplicate must have made one
      // of its own.
      EXPECT_NE(std::get<dupCache::handle>(second).entry, first);
      EXPECT_TRUE(cache.contains(keyOf(1)));
    }
    // A later duplicate is answered at once, or after an RPC error handled
    // anew like the waiting one.
    if (!r.answered) dupFinishRequest(*std::get<dupCache::handle>(second).entry, r.st, "", cache);
    dupResult third = cache.startRequest(core::Context::Background(), keyOf(1));
    EXPECT_EQ(std::holds_alternative<dupCache::answer>(third), r.answered);
  }
}

TEST(DupCacheTest, WaitingDuplicateStopsWithItsContext) {
  dupCache cache;
  std::shared_ptr<dupEntry> first = start(cache, keyOf(1));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  dupResult second;
  {
    waitProbe probe;
    // The init capture gives the thread its own copy of the context in place of a reference to the
    // structured binding.
    std::thread duplicate([&, ctx = ctx] { second = cache.startRequest(ctx, keyOf(1)); });
    probe.waiting.wait();
    cancel();
    duplicate.join();
  }
  ASSERT_TRUE(std::holds_alternative<core::Error>(second));
  EXPECT_EQ(std::get<core::Error>(second), core::Canceled());
  // Only the duplicate gave up. The first request is still being handled, so its entry has to stay
  // for later duplicates.
  EXPECT_TRUE(cache.contains(keyOf(1)));
}

// Server-side connections accepted from client sockets bound to chosen
// loopback addresses, without an authenticated peer.
struct loopback {
  // The port is left at zero, so the kernel picks a free one; getsockname then reads it back into
  // `address` for the clients to connect to.
  loopback() {
    listener = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &len);
  }

  // Makes one client and returns the server's end of it. Client and server run on one thread: the
  // kernel completes the connect from the listen backlog, before accept4 is called.
  std::unique_ptr<conn> acceptFrom(const char* clientIP) {
    core::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, clientIP, &from.sin_addr);
    EXPECT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Keeps the client's end open for as long as the fixture lives; it would otherwise close when
    // this function returns.
    clients.push_back(std::move(client));
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto s = netSocket::FromFD(fd, "tcp");
    EXPECT_TRUE(s.ok());
    std::unique_ptr<conn> c = frametest::testConn(std::move(s.value()), side{.server = true});
    // The test layer names a fixed peer; these callers are anonymous.
    *c->MutableRemotePeer() = rpctypes::Peer();
    return c;
  }

  core::UniqueFd listener;
  sockaddr_in address{};
  std::vector<core::UniqueFd> clients;
};

TEST(DupCacheTest, EntriesAreKeptPerCaller) {
  loopback server;
  std::unique_ptr<conn> first = server.acceptFrom("127.0.0.1");
  // Same address as `first` but another source port, as a retry over a new connection would have.
  std::unique_ptr<conn> again = server.acceptFrom("127.0.0.1");
  std::unique_ptr<conn> other = server.acceptFrom("127.0.0.2");
  EXPECT_EQ(callerOf(*first), (dupCaller{.ip = "127.0.0.1"}));
  EXPECT_EQ(callerOf(*other), (dupCaller{.ip = "127.0.0.2"}));

  dupCache cache;
  // The ID is fixed at 42, so only the method and the caller can tell the keys apart.
  auto keyOn = [](conn& c, std::string method) { return dupKey{.id = 42, .method = method, .caller = callerOf(c)}; };
  dupFinishRequest(*start(cache, keyOn(*first, "/S.M")), {}, "first's", cache);

  struct row {
    const char* name;
    conn* c;
    std::string method;
    bool answered;
  };
  const row rows[] = {
      {"a new connection of the same address", again.get(), "/S.M", true},
      {"another address", other.get(), "/S.M", false},
      {"another method", again.get(), "/S.Other", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    dupResult got = cache.startRequest(core::Context::Background(), keyOn(*r.c, r.method));
    if (r.answered) {
      ASSERT_TRUE(std::holds_alternative<dupCache::answer>(got));
      EXPECT_EQ(std::get<dupCache::answer>(got).Pay, "first's");
    } else {
      ASSERT_TRUE(std::holds_alternative<dupCache::handle>(got));
      // Filing an RPC error drops the entry, so the row leaves neither a kept response nor an
      // in-flight one behind.
      dupFinishRequest(*std::get<dupCache::handle>(got).entry, rpcErr(rpcstatus::Unreachable), "", cache);
    }
  }

  // An authenticated peer is the caller wherever it connects from.
  for (conn* c : {first.get(), other.get()}) {
    rpctypes::Peer* peer = c->MutableRemotePeer();
    ASSERT_NE(peer, nullptr);
    peer->User = "u";
    peer->Path = "/pellar/c/u/job";
  }
  // The address stays empty for an authenticated caller; otherwise the two connections would still
  // have different keys.
  EXPECT_EQ(callerOf(*other), (dupCaller{.authenticated = true, .user = "u", .path = "/pellar/c/u/job"}));
  // The same connection, ID and method were answered from the cache's first entry before. With a
  // peer named the key is new, so `start` gets a handle again.
  dupFinishRequest(*start(cache, keyOn(*first, "/S.M")), {}, "u's", cache);
  dupResult got = cache.startRequest(core::Context::Background(), keyOn(*other, "/S.M"));
  ASSERT_TRUE(std::holds_alternative<dupCache::answer>(got));
  EXPECT_EQ(std::get<dupCache::answer>(got).Pay, "u's");

  for (conn* c : {first.get(), again.get(), other.get()}) c->close();
}

}  // namespace
}  // namespace rpc::duptest
