// Rounds of random scripts against loopback Echo servers: one or two
// channels (a channel has one or two servers), four to eight threads, each
// running 3 to 24 steps drawn from a seed. A step binds a stub (from the
// owner's handle, from the channel's own pointer, from a temporary user
// handle), places a unary or legacy call (some with a request of 64 to 512
// KiB, which queues in the connection's writer), opens a stream, sends to,
// reads, half-closes or drops a stream shared by every thread, cancels a
// shared context, has the owner close or let go (directly, from an
// interceptor, a hook, a call option, a context's action, a timer's action,
// the address updater, a task of its own channel or of the other one), cuts
// one server's connections, moves one server to a new address, opens the
// gate of stalled handlers, removes a server's address while the server
// keeps running (a new one listed in its place), lists a removed one again
// while its old connection may still drain, or cuts one connection of a
// server. Some rounds have an owner close or let go during
// its channel's first dial. The request's text names what the server does
// (echo, stall until the gate opens, never answer, fail, end at once, or,
// for a stream, echo twice and then fail) and
// the request itself (an id unique in the round, and a stream message's
// number); the server echoes it. Each round also draws the core's hold-point
// delays from its seed, and three to ten traps: an act (a cut, a move, the
// owner's close, a cancel, or a late client dialing the server a move
// stops) started while a thread stands at a named hold point, which waits
// for it a little; some sit where a pick races its send (the core's point
// after a call's pick, the balancer's after its answer), with a move, a
// cancel, a close or a retire of what was picked; a retire of what a unary
// call picked waits until the channel applied it, so that the call's send
// meets the retired connection. Some streams open with two messages' worth
// of tokens each way, read by a reader of their own. Some rounds have a
// channel of their own where a stream drains on an address retired, named
// again and retired again while a second stream drains; then none, one or
// both streams end and its owner closes, in an order the seed draws.
// Most rounds also have a focus: a trap aimed at one narrow window (a
// writer list's first ticket under a cut, a stream's first message under a
// cut, a user's stream's first write under its channel's close, on a
// channel of its own that no step and no other trap touches).
// Some threads first open a stream aimed at one path: an echo that fails,
// read only once its call ended (its echoes queued behind the failure); a
// stream with a short method deadline whose context a trap cancels while
// the deadline timer's action waits; a stream whose context a trap cancels
// while its first message's pick waits, until its call's task processed
// the cancel; a flow-controlled echo on a channel of its own (where no
// trap acts), sent several windows' worth of messages, then half-closed,
// under a method deadline short enough to end a stalled send within the
// round. Some threads first make a unary call on a channel of two servers
// of its own, whose picked address a trap retires before its send; some
// first move the server of a channel of its own, whose teardown a late
// client reaches with a unary call first, so the server took its session
// before the teardown closes its sessions. A thread of the round's own views
// the RPC statistics pages throughout (the statistics page, the channel
// tables, each client record's detail view with its TCP read, a server
// record's page and the count of server calls running, the request-trace
// page's live and completed traces with their entries), so that their locks
// are taken beside the core's and the ThreadSanitizer job's lock-order check
// sees any cycle through them. The rounds run the process's call hooks
// (statistics, request traces, monitors, binary log) beside the stress's
// own, each round's statistics start afresh, its servers keep a status
// record per connection and announce a failure detection delay (each
// connection's health checker runs a check as they arrive), and one round
// in ten keeps a connection of its own until its health checker sent a
// check (stress_health.cc). Most rounds retire the
// address a unary call picked while its send stands between its look at the
// connection and its call's registration, the send let go once the drain
// decided and the close kept waiting until its request began to go out;
// most calls to a handler that hangs have a deadline that passes while it
// runs.
//
// After each round: every operation returned within kBound (a watchdog ends
// the process with the seed and what still runs); every status is one its
// cause explains (stress_judge.h): deadline exceeded only once the deadline
// passed and not where a cancel came first, cancelled only after a cancel of
// its context or an ancestor and not where the deadline came first (its
// context's, or for a stream its call's), the
// closing status only from a closing channel, a lost connection's status
// only where a cut or move of its channel's servers came around the
// operation, never ok where the server failed or never answers; every ok
// carries its own request's text (a legacy call's chunks too), and a
// stream's messages arrive in the order sent, none twice, none lost (a clean
// end after the half-close only once all sent before it arrived, and a
// failure only after every echo written before it); no call begun after an
// update completed is served by a server it removed; a unary request
// reaches a second server (or the same one again) only where a cut or move
// came around its call; a unary call the core
// resends (not fail-fast, no answer byte) never ends with a lost
// connection's status while a backend is up; a flow-controlled send to a
// server that reads never ends by its method's deadline alone, and answers
// "not enough tokens" only once its server ended the stream; a call's
// handler ends within 3 s of the call's return (and before a step changes
// its channel's servers, closes it or opens its gate, for a call given up
// while its handler ran: only its cancel frame ends that handler); a call
// that returned is listed by no connection and left no action on its own
// context; the owner's Close returns within kCloseBound and leaves no
// connection of its channel open; a removed server's sessions end once the
// calls returned; every channel was freed and every task of the core ended
// (the leak check at exit covers memory). The scripts and delays are the
// seed's; the threads' interleaving is not.
//
// PRENDIX_STRESS_SEED=<n> replays the one round of that seed;
// PRENDIX_STRESS_SECONDS=<s> runs rounds for that long (a soak), the last
// one starting no step after it;
// PRENDIX_STRESS_VERBOSE prints each round's count of every outcome, and at
// the end where the run's time went, by phase, by page on the viewer
// threads and by kind of round.
//
// The test's parts are files of their own beside this one, which holds
// the test and reads its environment: the script and its draws
// (stress_script.h), what a round's threads do and what it found
// (stress_board.h), the round's channels, servers and streams
// (stress_channel.h), the round with its traps and its checks
// (stress_round.h), a script thread's steps (stress_worker.h), the
// focuses (stress_focus.cc), the views of the statistics pages
// (stress_pages.cc) and the connection kept for its health check
// (stress_health.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/rpc/call_monitors.h"
#include "net/rpc/client.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/hold_jitter.h"
#include "testing/rillet/hold_traps.h"
#include "testing/rillet/stress_board.h"
#include "testing/rillet/stress_channel.h"
#include "testing/rillet/stress_round.h"
#include "testing/rillet/stress_script.h"

namespace rillet::stresstest {
namespace {

using namespace std::chrono_literals;

// Rounds run for this long unless PRENDIX_STRESS_SECONDS says: the last
// one starts no step after it, so the run ends soon after.
constexpr double kDefaultSeconds = 2.5;

// Ends the process when something on the board runs past kBound: a hang
// cannot be joined, and the seed in the report replays it.
class watchdog {
 public:
  explicit watchdog(board& b)
      : thread_([this, &b] {
          std::unique_lock held(mu_);
          while (!cv_.wait_for(held, 200ms, [this] { return stop_; })) {
            const std::string late = b.overdue();
            if (late.empty()) continue;
            ADD_FAILURE() << late;
            std::fflush(nullptr);
            std::_Exit(1);
          }
        }) {}
  ~watchdog() {
    {
      std::lock_guard held(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // under mu_
  std::thread thread_;
};

// Where a run's time went, for PRENDIX_STRESS_VERBOSE: each phase of the
// rounds, the viewer threads' time on each page (beside the phases), and
// the rounds of each kind (a focus, an aimed trap, two channels, a kept
// connection) with their mean length, so that a kind that crowds the
// others out shows.
class timeSummary {
 public:
  void add(const script& sc, const stressRound& r) {
    const std::map<std::string, steadyClock::duration>& spent = r.spent();
    const bool reached = r.reachedCancelFrame();
    for (const auto& [page, d] : r.viewSpent()) views_[page] += d;
    viewCount_ += r.views();
    steadyClock::duration total{0};
    for (const auto& [phase, d] : spent) {
      phases_[phase] += d;
      total += d;
    }
    for (const std::string& kind : kindsOf(sc)) {
      kinds_[kind].rounds += 1;
      kinds_[kind].time += total;
      if (reached) kinds_[kind].reached += 1;
    }
  }
  std::string describe() const {
    auto seconds = [](steadyClock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(2);
    out << "[ stress   ] time by phase:";
    for (const auto& [phase, d] : phases_) out << " " << phase << " " << seconds(d) << " s;";
    out << "\n[ stress   ] the viewer thread's " << viewCount_ << " views, by page:";
    for (const auto& [page, d] : views_) out << " " << page << " " << seconds(d) << " s;";
    out << "\n[ stress   ] rounds by kind (count, mean s, where only a cancel frame ends a handler):";
    for (const auto& [kind, n] : kinds_) {
      out << " " << kind << " " << n.rounds << ", " << seconds(n.time) / n.rounds << ", " << n.reached << ";";
    }
    out << "\n";
    return out.str();
  }

 private:
  static std::vector<std::string> kindsOf(const script& sc) {
    std::vector<std::string> kinds = {"all"};
    if (sc.channels == 2) kinds.push_back("two channels");
    if (sc.focus.has_value()) kinds.push_back("drain focus");
    if (sc.quietChannel >= 0) kinds.push_back("windows stream");
    auto any = [&sc](auto pred) { return std::any_of(sc.traps.begin(), sc.traps.end(), pred); };
    if (any([](const trapSpec& t) { return t.greets; })) kinds.push_back("late client's focus");
    if (any([](const trapSpec& t) { return t.ownChannel && t.settled; })) kinds.push_back("retired send's focus");
    if (any([](const trapSpec& t) { return t.usersOnly; })) kinds.push_back("closed write's focus");
    if (any([](const trapSpec& t) { return t.heldClose; })) kinds.push_back("first message's focus");
    if (any([](const trapSpec& t) { return t.outlast && !t.heldClose; })) kinds.push_back("ticket's focus");
    if (any([](const trapSpec& t) { return t.settled && !t.ownChannel && t.drainHeldUs == 0; })) {
      kinds.push_back("settled retire at the pick");
    }
    if (any([](const trapSpec& t) { return t.drainHeldUs > 0; })) kinds.push_back("settled retire at the send");
    if (sc.kept) kinds.push_back("kept connection");
    return kinds;
  }
  std::map<std::string, steadyClock::duration> phases_;
  std::map<std::string, steadyClock::duration> views_;
  int viewCount_ = 0;
  struct tally {
    int rounds = 0;
    steadyClock::duration time{0};
    int reached = 0;
  };
  std::map<std::string, tally> kinds_;
};

// Call monitors as an embedding program adds them, once a process (the
// registries keep them): each reads what it is given, so that the
// monitors' hook builds its infos under the call's lock in every round.
void addMonitors() {
  static std::once_flag once;
  std::call_once(once, [] {
    static std::atomic<int64_t> seen{0};
    auto client = [](const rpc::ClientMonitorInfo& info) {
      seen.fetch_add(static_cast<int64_t>(info.Method.size()) + (info.Status != nullptr ? 1 : 0));
    };
    auto server = [](const core::Context&, const rpc::ServerMonitorInfo& info) {
      seen.fetch_add(static_cast<int64_t>(info.RPCType.size()) + (info.Status != nullptr ? 1 : 0));
    };
    rpc::AddClientRequestStartMonitor(client);
    rpc::AddClientRequestPayloadMonitor(client);
    rpc::AddClientResponseMonitor([](const rpc::ClientResponseMonitorInfo& info) {
      seen.fetch_add(info.PrivacyContextReceived != nullptr ? 1 : 0);
    });
    rpc::AddClientMonitor(client);
    rpc::AddServerRequestMonitor(server);
    rpc::AddServerMonitor(server);
  });
}

std::optional<uint64_t> seedFromEnv() {
  const char* v = std::getenv("PRENDIX_STRESS_SEED");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtoull(v, nullptr, 0);
}

double secondsFromEnv() {
  const char* v = std::getenv("PRENDIX_STRESS_SECONDS");
  if (v == nullptr || *v == '\0') return kDefaultSeconds;
  return std::strtod(v, nullptr);
}

// Rounds of random scripts until the time is up (or the one round of
// PRENDIX_STRESS_SEED); the first round with findings fails the test with
// its seed, what it found, its hold-point delays and its steps.
TEST(ChannelStressTest, OwnersAndUsersUnderRandomScriptsConcurrent) {
  rpc::InitRpc();
  rillettest::RegisterEchoServiceDesc();
  (void)RPC_Request::descriptor();
  addMonitors();
  const bool allowed = rpc::AllowInternalCallStream.exchange(true);
  board b;
  watchdog dog(b);
  // The core's hold points get each round's delays.
  holdJitter jitter;
  // And each round's traps, after the delays.
  holdTraps traps;
  // Every backend connection a channel dials, for what its close and its
  // calls must leave.
  const auto dials = std::make_shared<dialLog>();
  const auto recordDials = rpc::dialOp().ScopedReplace([dials](rpc::netAddrConn& nc) {
    dials->dialed(nc.cc, nc.weak_from_this());
    return rpc::dialOp().real()(nc);
  });
  b.setNote([&jitter, &traps] {
    return "hold-point delays: " + jitter.describe() + "\nhold-point traps:\n" + traps.describe();
  });
  const std::optional<uint64_t> only = seedFromEnv();
  const steadyClock::time_point until =
      steadyClock::now() +
      std::chrono::duration_cast<steadyClock::duration>(std::chrono::duration<double>(secondsFromEnv()));
  timeSummary times;
  std::mt19937_64 seeds(only.value_or(std::random_device()() ^ (uint64_t{std::random_device()()} << 32)));
  for (;;) {
    const uint64_t seed = only.has_value() ? *only : seeds();
    const script sc = generate(seed);
    const std::string steps = sc.describe();
    SCOPED_TRACE("seed " + std::to_string(seed));
    b.reset("seed " + std::to_string(seed) + " (PRENDIX_STRESS_SEED=" + std::to_string(seed) + ")\n" + steps,
            sc.threads.size());
    jitter.reseed(seed);
    // Printed first: a sanitizer's report ends the process within the round.
    std::printf("[ stress   ] seed %llu: %d channel(s), %zu threads, %zu steps\n",
                static_cast<unsigned long long>(seed), sc.channels, sc.threads.size(), sc.steps());
    std::fflush(stdout);
    std::vector<std::string> found;
    {
      stressRound r(sc, b, traps, dials, only.has_value() ? std::nullopt : std::optional(until));
      found = r.run();
      times.add(sc, r);
    }
    dials->clear();
    if (!found.empty()) {
      std::ostringstream out;
      out << "seed " << seed << " (replay: PRENDIX_STRESS_SEED=" << seed << ") found:\n";
      for (const std::string& f : found) out << "  " << f << "\n";
      out << "hold-point delays: " << jitter.describe() << "\n";
      out << "hold-point traps:\n" << traps.describe();
      out << "steps: " << steps;
      ADD_FAILURE() << out.str();
      break;
    }
    if (only.has_value() || steadyClock::now() >= until) break;
  }
  if (std::getenv("PRENDIX_STRESS_VERBOSE") != nullptr) std::printf("%s", times.describe().c_str());
  b.setNote(nullptr);
  rpc::AllowInternalCallStream = allowed;
}

}  // namespace
}  // namespace rillet::stresstest
