// The connection status registry on a fake clock, with counters of the
// test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "base/help/handler_table.h"
#include "core/fake_clock.h"
#include "core/signal.h"
#include "net/rpc/rpcstats/internal.h"

namespace rpcstats {
namespace {

using std::chrono::seconds;

// These tests drive a local Manager through making records, changing them, and reading them back
// as snapshots, page text or sums. In the fixture's tests a fake clock is moved by hand, so ages
// come out as exact seconds. A Manager holds only its own test's records, but the event counters
// belong to the process, so they are compared as differences. The last two tests run real threads
// against one Manager, first for plain contention and then to hold a reader still inside a
// record's counter while another thread registers.
class CountingCounter final : public ActiveCounter {
 public:
  explicit CountingCounter(int64_t n) : n_(n) {}
  int64_t ActiveCount() override { return n_.load(); }
  // Atomic because the threads of the concurrency test read one shared counter at the same time.
  std::atomic<int64_t> n_;
};

// The fake clock starts before the component so startTime is its time.
class ConnStatusTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    core::FakeClock start;
    InitRpcstats();
  }
  // Each test starts at offset zero from startTime, so the seconds a record stores for a request
  // equal the seconds the test has advanced.
  core::FakeClock clock_{startTime()};
};

TEST_F(ConnStatusTest, ClientNameAndAddresses) {
  Manager m;
  auto named = m.NewClientConnStatus("a");
  named->SetAddrs("l", "r");
  auto unnamed = m.NewClientConnStatus("");
  // The record was made without a name path, so this call also fills it from the remote address,
  // giving r.
  unnamed->SetAddrs("l", "r");
  clientConnStatusSnapshots snaps = m.snapshotClientConnStatuses();
  // The order must come from the name path, a before r; the local address could not tell the rows
  // apart, since both are l.
  snaps.SortByLaddr = false;
  snaps.Sort();
  ASSERT_EQ(snaps.Snaps.size(), 2u);
  EXPECT_FALSE(snaps.ExactlyOne);
  EXPECT_EQ(snaps.Snaps[0].WEXNET, "a");
  EXPECT_EQ(snaps.Snaps[1].WEXNET, "r");
  EXPECT_EQ(snaps.Snaps[1].Laddr, "l");
}

TEST_F(ConnStatusTest, ClientStates) {
  // The rows pin the precedence of the state text: Unreachable beats Draining, which beats
  // Lameduck, and OK needs reachable with neither flag set. The second row, for example, has both
  // flags set but is not reachable, so it reads Unreachable. The socket text follows its own flag
  // alone.
  const struct {
    bool reachable, draining, lameduck, connected;
    std::string state, sock;
  } kCases[] = {
      {true, true, true, true, "Draining", "Connected"},
      {false, true, true, true, "Unreachable", "Connected"},
      {true, false, true, false, "Lameduck", "Closed"},
      {true, false, false, true, "OK", "Connected"},
      {false, false, false, false, "Unreachable", "Closed"},
  };
  for (const auto& c : kCases) {
    // A fresh manager per case keeps one record listed, which ExactlyOne and the index 0 below
    // rely on.
    Manager m;
    auto record = m.NewClientConnStatus("x");
    record->SetReachable(c.reachable);
    record->SetDraining(c.draining);
    record->SetLameduck(c.lameduck);
    record->SetSockConnected(c.connected);
    const clientConnStatusSnapshots snaps = m.snapshotClientConnStatuses();
    ASSERT_TRUE(snaps.ExactlyOne);
    EXPECT_EQ(snaps.Snaps[0].State, c.state);
    EXPECT_EQ(snaps.Snaps[0].SockState, c.sock);
  }
}

TEST_F(ConnStatusTest, ClientActiveCount) {
  Manager m;
  CountingCounter three(3);
  auto record = m.NewClientConnStatus("x");
  record->SetActiveCounter(&three);
  EXPECT_EQ(m.snapshotClientConnStatuses().Snaps[0].ActiveCount, 3);
  // A null counter reads as 0. Detaching also matters for lifetime: three is destroyed before m,
  // which still lists the record.
  record->SetActiveCounter(nullptr);
  EXPECT_EQ(m.snapshotClientConnStatuses().Snaps[0].ActiveCount, 0);
}

TEST(ClientOrderTest, Switches) {
  // Each key orders the three snapshots differently (wexnet abc, state cba,
  // pending bac, socket state acb, local address bca, remote address cab).
  auto snap = [](std::string wexnet, std::string state, int64_t active, std::string sock, std::string laddr,
                 std::string raddr) {
    clientConnStatusSnapshot s;
    s.WEXNET = std::move(wexnet);
    s.State = std::move(state);
    s.ActiveCount = active;
    s.SockState = std::move(sock);
    s.Laddr = std::move(laddr);
    s.Raddr = std::move(raddr);
    return s;
  };
  // States compare as text, not by severity: Draining (c), OK (b), Unreachable (a) gives cba. The
  // active counts 1 (b), 2 (a), 3 (c) give bac.
  const std::vector<clientConnStatusSnapshot> input = {snap("b", "OK", 1, "C", "l1", "r3"),
                                                       snap("c", "Draining", 3, "B", "l2", "r1"),
                                                       snap("a", "Unreachable", 2, "A", "l3", "r2")};
  // Sorts a new copy of the input under the switches that set turns on, and returns the names
  // joined in their final order, so one short string shows the whole order.
  auto order = [&](auto set) {
    clientConnStatusSnapshots snaps;
    snaps.Snaps = input;
    set(snaps);
    snaps.Sort();
    std::string out;
    for (const auto& s : snaps.Snaps) out += s.WEXNET;
    return out;
  };
  EXPECT_EQ(order([](auto& s) { s.SortByState = true; }), "cba");
  EXPECT_EQ(order([](auto& s) { s.SortByState = true, s.SortDescending = true; }), "abc");
  EXPECT_EQ(order([](auto& s) { s.SortByActiveCount = true; }), "bac");
  EXPECT_EQ(order([](auto& s) { s.SortByState = true, s.SortByActiveCount = true; }), "cba") << "state first";
  EXPECT_EQ(order([](auto&) {}), "abc");
  // The name switch gives the same order as no switch, because the name path is already the
  // fallback key.
  EXPECT_EQ(order([](auto& s) { s.SortByWEXNET = true; }), "abc");
  EXPECT_EQ(order([](auto& s) { s.SortDescending = true; }), "cba");
  EXPECT_EQ(order([](auto& s) { s.SortBySockState = true; }), "acb");
  EXPECT_EQ(order([](auto& s) { s.SortByLaddr = true; }), "bca");
  EXPECT_EQ(order([](auto& s) { s.SortByRaddr = true; }), "cab");
  EXPECT_EQ(order([](auto& s) { s.SortByRaddr = true, s.SortDescending = true; }), "bac");
  // The first switch set in the order state, pending, socket state, local, remote decides.
  EXPECT_EQ(order([](auto& s) { s.SortByActiveCount = true, s.SortBySockState = true; }), "bac");
  EXPECT_EQ(order([](auto& s) { s.SortBySockState = true, s.SortByLaddr = true; }), "acb");
  EXPECT_EQ(order([](auto& s) { s.SortByLaddr = true, s.SortByRaddr = true; }), "bca");
  // The name switch takes no precedence: with the remote address also set, the address decides, r1
  // (c), r2 (a), r3 (b).
  EXPECT_EQ(order([](auto& s) { s.SortByWEXNET = true, s.SortByRaddr = true; }), "cab");
}

TEST_F(ConnStatusTest, ServerRequests) {
  Manager m;
  auto record = m.NewServerConnStatus(nullptr, "l", "r");
  clock_.Advance(seconds(10));
  // Kinds 5, 9 and -1 lie outside 0 to 4 and must be dropped without touching a neighbouring slot;
  // the loop below checks that the other kinds stay at zero.
  record->RecordRequest(5, 100);
  record->RecordRequest(9, 100);
  record->RecordRequest(-1, 100);
  record->RecordRequest(1, 40);
  clock_.Advance(seconds(15));
  const serverConnStatusSnapshots snaps = m.snapshotServerConnStatuses();
  ASSERT_TRUE(snaps.ExactlyOne);
  const auto& stats = snaps.Snaps[0].RequestStats;
  EXPECT_EQ(stats[1].Count, 1u);
  EXPECT_EQ(stats[1].NumBytes, 40u);
  // The request came 10 s after startTime and the snapshot is taken at 25 s, so 25 - 10 = 15.
  EXPECT_EQ(stats[1].Last, 15);
  for (int kind : {0, 2, 3, 4}) {
    EXPECT_EQ(stats[kind].Count, 0u) << kind;
    // A kind without requests must report 0, not the 25 s that subtracting its initial stored
    // value of 0 would give.
    EXPECT_EQ(stats[kind].Last, 0) << "no requests of kind " << kind;
  }
  // No name path was given for the server record, so its remote address stands in.
  EXPECT_EQ(snaps.Snaps[0].WEXNET, "r");
}

TEST_F(ConnStatusTest, ServerText) {
  serverConnStatusSnapshot snap;
  snap.ID = {31};
  snap.WEXNET = "P";
  snap.Raddr = "A";
  snap.CreationTime = clock_.Get() - seconds(2);
  // The identity 31 prints as 0x1f, and the address is added only because it differs from the
  // name; the second check makes them equal and the addr part goes away.
  EXPECT_EQ(snap.String(), "<ServerConn 0x1f from P with addr A; age 2s>");
  snap.Raddr = "P";
  EXPECT_EQ(snap.String(), "<ServerConn 0x1f from P; age 2s>");
}

TEST_F(ConnStatusTest, ServerSummary) {
  Manager m;
  std::vector<std::shared_ptr<ServerConnStatus>> established;
  for (int i = 0; i < 7; ++i) {
    clock_.Advance(seconds(1));
    auto record = m.NewServerConnStatus(nullptr, "l", "p" + std::to_string(i));
    // A channel-options request makes the connection count as established, yet it is not counted
    // among those that had requests.
    record->RecordRequest(kChannelOptionsKind, 10);
    established.push_back(record);
  }
  clock_.Advance(seconds(1));
  // The returned pointer is dropped at once, but the record stays listed because the manager keeps
  // its own share. With no channel-options request it counts as pending.
  m.NewServerConnStatus(nullptr, "l", "pending");
  clock_.Advance(seconds(1));
  auto busy = m.NewServerConnStatus(nullptr, "l", "busy");
  busy->RecordRequest(kChannelOptionsKind, 10);
  // This request moves the record from the list without requests to the list with them. The totals
  // become 7 + 1 = 8 established, 1 of them with requests.
  busy->RecordRequest(kRequestKind, 10);
  clock_.Advance(seconds(1));

  const std::string text = m.ServerConnDebugInfo();
  std::vector<std::string> lines;
  // Splits at newlines and ignores text after the last one, so a line counts only if it is
  // terminated.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 11u) << text;
  EXPECT_EQ(lines[0], "1 pending and 8 established connections (of which 1 had requests).");
  EXPECT_EQ(lines[1], "Most recent pending connections:");
  // The comparison starts after the identity, which is unique in the process and cannot be
  // predicted. The record was made at 8 s and the text at 10 s, hence 2s.
  EXPECT_EQ(lines[2].substr(lines[2].find(" from ")), " from pending; age 2s>");
  EXPECT_EQ(lines[3], "Most recent established connections without requests:");
  // Only the five newest of the seven are listed, newest first: p6 down to p2, leaving out p1 and
  // p0.
  for (int i = 0; i < 5; ++i) {
    const std::string& line = lines[4 + i];
    EXPECT_NE(line.find(" from p" + std::to_string(6 - i) + ";"), std::string::npos) << line;
  }
  EXPECT_EQ(lines[9], "Most recent connections with requests:");
  EXPECT_NE(lines[10].find(" from busy;"), std::string::npos);
}

TEST_F(ConnStatusTest, ServerActiveRequestCountAndCounters) {
  Manager m;
  CountingCounter two(2), five(5);
  auto a = m.NewServerConnStatus(&two, "l", "a");
  auto b = m.NewServerConnStatus(&five, "l", "b");
  EXPECT_EQ(m.ServerActiveRequestCount(), 7);

  // Other tests in the process also move these counters, so the starting values are saved and only
  // the growth is checked.
  const int64_t created = GlobalValue(ClientConnStatusCreated), removed = GlobalValue(ClientConnStatusRemoved);
  auto client = m.NewClientConnStatus("x");
  m.RemoveClientConnStatus(client);
  m.RemoveClientConnStatus(client);
  EXPECT_EQ(GlobalValue(ClientConnStatusCreated), created + 1);
  // Removals can outnumber creations, so the difference of the two counters does not give the
  // number of listed records.
  EXPECT_EQ(GlobalValue(ClientConnStatusRemoved), removed + 2) << "an unregistered record still counts";
  EXPECT_TRUE(m.clientConnStatuses().empty());

  const int64_t serverRemoved = GlobalValue(ServerConnStatusRemoved);
  m.RemoveServerConnStatus(a);
  EXPECT_EQ(GlobalValue(ServerConnStatusRemoved), serverRemoved + 1);
  EXPECT_EQ(m.ServerActiveRequestCount(), 5);

  const int64_t health = GlobalValue(ServerHealthChecksSent);
  Add(ServerHealthChecksSent, 2);
  EXPECT_EQ(GlobalValue(ServerHealthChecksSent), health + 2);
}

TEST(ConnStatusConcurrencyTest, RegisterUpdateSnapshotRemove) {
  // This suite does not use the fixture, so its set-up cannot be relied on, for instance when the
  // test is run alone.
  InitRpcstats();
  Manager m;
  CountingCounter one(1);
  {
    // The inner scope ends by joining the threads, so every add and remove pair is finished before
    // the registries are checked for being empty.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop changes it while the threads run; the manager and the counter
      // outlive the threads and are shared by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          auto client = m.NewClientConnStatus("c" + std::to_string(t));
          client->SetAddrs("l", "r");
          client->SetActiveCounter(&one);
          client->SetReachable(i % 2 == 0);
          auto server = m.NewServerConnStatus(&one, "l", "r");
          server->RecordRequest(i % 5, 10);
          server->SetQOS("AF1");
          // These reads can meet records that other threads are updating or removing at that
          // moment.
          m.snapshotClientConnStatuses();
          m.snapshotServerConnStatuses();
          m.ServerActiveRequestCount();
          m.RemoveClientConnStatus(client);
          m.RemoveServerConnStatus(server);
        }
      });
    }
  }
  EXPECT_TRUE(m.clientConnStatuses().empty());
  EXPECT_TRUE(m.serverConnStatuses().empty());
}

// A counter whose read waits, its record's lock held by the reader, until
// the test lets it go.
class ParkingCounter final : public ActiveCounter {
 public:
  int64_t ActiveCount() override {
    // The exchange lets exactly one call park, even if several arrive together; later calls return
    // 1 at once.
    if (!parkedOnce_.exchange(true)) {
      parked.Close();
      released.Wait();
    }
    return 1;
  }
  // The reader closes parked to say it is inside the counter; the test closes released to let it
  // go on.
  core::Signal parked, released;

 private:
  std::atomic<bool> parkedOnce_{false};
};

// Waits for `f` within a bound far below the test limit: only a hang
// reaches it, and a hung thread cannot be joined, so the process ends.
void awaitBounded(std::future<void>& f, const char* what) {
  if (f.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
  ADD_FAILURE() << what << " has not returned within 20 s";
  // _Exit does not flush stdio, so the failure message would be lost without this.
  std::fflush(nullptr);
  // Returning would not end the hang: a future from std::async blocks in its destructor until its
  // thread finishes, and _Exit runs no destructors.
  std::_Exit(1);
}

// The manager's lock is never held while a record's lock or a counter is
// taken: while a reader of each kind waits in a record's counter, a record
// is registered and removed (as a channel does under its own lock).
TEST(ConnStatusConcurrencyTest, RegistryGoesOnWhileACounterIsReadConcurrent) {
  InitRpcstats();
  // Renders one channel's detail page and discards its bytes. The identity's 0x text goes into the
  // query, so the page finds the parked record and reads its counter.
  const auto page = [](Manager& m, std::string side, connID id) {
    help::Request req;
    req.query = "channel=" + id.String();
    m.RenderStatusTable([](std::string_view) { return core::Error(); }, req, side, false);
  };
  struct Row {
    const char* name;
    bool server;  // the parked counter's record is a server's
    std::function<void(Manager&, connID)> read;
  };
  const Row kRows[] = {
      {"the client list", false, [](Manager& m, connID) { (void)m.snapshotClientConnStatuses(); }},
      {"the server list", true, [](Manager& m, connID) { (void)m.snapshotServerConnStatuses(); }},
      {"the server count", true, [](Manager& m, connID) { (void)m.ServerActiveRequestCount(); }},
      {"a client's detail page", false, [&](Manager& m, connID id) { page(m, "client", id); }},
      {"a server's detail page", true, [&](Manager& m, connID id) { page(m, "server", id); }},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Manager m;
    ParkingCounter counter;
    std::shared_ptr<connStatus> record;
    if (row.server) {
      record = m.NewServerConnStatus(&counter, "l", "r");
    } else {
      record = m.NewClientConnStatus("c", &counter);
    }
    // The references captured here stay valid because the future is declared after the manager,
    // counter and record, and is waited for before they go.
    std::future<void> reader = std::async(std::launch::async, [&] { row.read(m, record->ID()); });
    if (!counter.parked.WaitFor(std::chrono::seconds(20))) {
      ADD_FAILURE() << "the reader never read the counter";
      // The reader may still reach the counter late, and the wait below would then never end
      // unless it is released first.
      counter.released.Close();
      reader.wait();
      continue;
    }
    // Runs on its own thread so that a registration blocked by the reader shows as a timeout
    // instead of hanging the test's main thread.
    std::future<void> registry = std::async(std::launch::async, [&m] {
      m.RemoveClientConnStatus(m.NewClientConnStatus("other"));
    });
    // Must come before the release: once the reader goes on, it would drop any lock it held, and
    // the registration would succeed either way.
    awaitBounded(registry, "the registration beside a counter's read");
    counter.released.Close();
    awaitBounded(reader, "the reader");
  }
}

}  // namespace
}  // namespace rpcstats
