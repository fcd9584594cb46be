// One stress round (stressRound): its channels and servers, its shared
// contexts and stream slots, its script's threads, the traps it arms and
// the checks after it; and what the core's hooks saw of the round's calls.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/timer.h"
#include "net/rpc/client.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpctypes/stream.h"
#include "net/rpc/test_scoped_hooks.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/counted_tasks.h"
#include "testing/rillet/hold_traps.h"
#include "testing/rillet/stress_board.h"
#include "testing/rillet/stress_channel.h"
#include "testing/rillet/stress_judge.h"
#include "testing/rillet/stress_script.h"

namespace rillet::stresstest {

// What the hook saw of the last call started on this thread (a stream's
// opener starts its call): its ID and the deadline the core gave it.
struct startedFacts {
  uint64_t id = 0;
  std::optional<core::Time> deadline;
};
inline thread_local startedFacts lastStarted;

// The IDs of the round's calls that finished, as the hooks saw them; a
// thread may wait for one.
class callEnds {
 public:
  void ended(uint64_t id) {
    std::lock_guard held(mu_);
    ids_.push_back(id);
    cv_.notify_all();
  }
  // True once call `id` finished, within `limit`.
  bool await(uint64_t id, std::chrono::milliseconds limit) {
    std::unique_lock held(mu_);
    return cv_.wait_for(held, limit, [&] { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> ids_;  // under mu_
};

// What the hook saw of the last call that finished on this thread: its ID,
// whether it was fail-fast, and how many bytes of its answer arrived.
struct finishedFacts {
  bool seen = false;
  uint64_t id = 0;
  bool failFast = false;
  int64_t wireInBytes = 0;
};
inline thread_local finishedFacts lastFinished;

// A call to a handler that never answers (or stalls behind a closed
// gate) which ended by its deadline or a cancel: only the cancel frame
// ends its handler, unless its channel's servers change, its channel
// closes or the gate opens first. What its channel was at its return, for
// PRENDIX_STRESS_VERBOSE's count of the rounds that reach it; a step's
// change of the channel waits for that handler's end first.
struct givenUp {
  std::shared_ptr<channelRec> rec;
  uint64_t events = 0;
  bool closing = false;
  bool stalled = false;  // a stalled handler, the gate closed at the return
};

// One round: its channels and their servers, the shared contexts and
// stream slots, and the script threads.
class stressRound {
 public:
  // Its threads start no step after `stepsUntil`, when given: the run's
  // last round ends with the run's time, judged on the steps it ran.
  stressRound(const script& sc, board& b, holdTraps& traps, std::shared_ptr<dialLog> dials,
              std::optional<steadyClock::time_point> stepsUntil)
      : sc_(sc), b_(b), traps_(traps), dials_(std::move(dials)), stepsUntil_(stepsUntil) {}

  // Runs the round; its findings, each naming its thread and step.
  std::vector<std::string> run();
  // Where the round's time went, by phase (for PRENDIX_STRESS_VERBOSE).
  const std::map<std::string, steadyClock::duration>& spent() const { return spent_; }
  // The time its viewer thread spent on each page, beside the phases, and
  // its count of views.
  const std::map<std::string, steadyClock::duration>& viewSpent() const { return viewSpent_; }
  int views() const { return views_; }
  // Whether some handler of the round could end only by its cancel frame
  // (countGivenUp).
  bool reachedCancelFrame() const { return reachedCancelFrame_; }

 private:
  friend class worker;

  void start();
  void endRound();
  void teardown();
  std::string diagnose();
  std::string cut(channelRec& rec, int server);
  void move(channelRec& rec, int server, int variant);
  std::unique_ptr<serverBox> newBox(channelRec& rec);
  void retire(channelRec& rec, int server, const std::string& picked = {});
  void restore(channelRec& rec, int server);
  void cutOne(channelRec& rec, int server, bool newest);
  static int slotOf(channelRec& rec, const std::string& addr);
  static void awaitApplied(channelRec& rec, std::chrono::microseconds limit);
  static void awaitDrainDecided(const std::vector<std::shared_ptr<rpc::netAddrConn>>& conns,
                                std::chrono::microseconds limit, std::chrono::microseconds held);
  void runDrainFocus(const drainFocus& f);
  void endDrainingStream(channelRec& rec, rpctypes::Stream& s, const std::string& addr, int which);
  void checkServedByListed();
  void checkRemovedSessionsEnd();
  void startPump(const std::shared_ptr<openStream>& os);
  // The statistics pages viewed on a thread of their own until endViews
  // (stress_pages.cc).
  void viewPages(std::chrono::microseconds pause);
  void viewOnce();
  void endViews();
  // A connection of its own kept until its health checker sent a check (or
  // the run's time is up), on a thread of its own (stress_health.cc).
  void keepConnection();
  void armTraps();
  void armAimedTraps();
  std::string stoppingServer();
  void lateClient(const std::string& addr, std::chrono::microseconds follow, bool greets);
  void callReturned(uint64_t id, core::Time returned, std::string what, std::optional<givenUp> gaveUp = {}) {
    std::lock_guard held(mu_);
    returned_.push_back({id, returned, std::move(what), std::move(gaveUp)});
  }
  void checkHandlersEnded();
  // A unary call that returned: whether a cut came around it.
  void unaryReturned(uint64_t id, bool cutAround, std::string what) {
    std::lock_guard held(mu_);
    unaries_.push_back({id, cutAround, std::move(what)});
  }
  void checkHandledOnce();
  // Adds the time since the last mark to `phase`; run()'s thread only.
  void mark(const std::string& phase) {
    const steadyClock::time_point now = steadyClock::now();
    spent_[phase] += now - marked_;
    marked_ = now;
  }
  core::Context context(int slot);
  uint64_t nextId() { return ++ids_; }

  countedTasks tasks_;  // first: it outlives the channels
  const script& sc_;
  board& b_;
  holdTraps& traps_;
  const std::shared_ptr<dialLog> dials_;
  const std::optional<steadyClock::time_point> stepsUntil_;
  std::atomic<int> serials_{0};  // the servers'
  const std::shared_ptr<findings> found_ = std::make_shared<findings>();
  const std::shared_ptr<serverLog> servers_ = std::make_shared<serverLog>();
  std::vector<std::shared_ptr<channelRec>> recs_;
  std::pair<core::Context, core::CancelFunc> roundCtx_ = core::WithCancel(core::Context::Background());
  std::vector<std::pair<core::Context, core::CancelFunc>> contexts_;
  cancelLog cancels_;
  std::atomic<uint64_t> ids_{0};  // the requests' ids
  std::atomic<int> closesToHold_{0};  // connections' closes a held-close trap may still hold
  std::optional<rpctest::ScopedHooks> hooks_;
  std::mutex mu_;
  std::array<std::shared_ptr<openStream>, kStreams> streams_;  // under mu_
  std::vector<core::Timer> timers_;                            // under mu_
  std::vector<std::function<bool()>> unwatch_;                 // under mu_
  // A late client's channel and streams, closed at the round's end.
  struct late {
    late(builtChannel b, std::pair<core::Context, core::CancelFunc> c) : built(std::move(b)), ctx(std::move(c)) {
      stub.ClientInit(built.cc, &rillettest::EchoServiceDesc);
    }
    builtChannel built;
    std::pair<core::Context, core::CancelFunc> ctx;
    rpc::Client stub;
    std::shared_ptr<rpctypes::Stream> first;
    std::shared_ptr<rpctypes::Stream> second;  // written by the follower
    std::shared_ptr<late> next;                // the follower's own client
    std::thread follower;
  };
  std::vector<std::shared_ptr<late>> lates_;  // under mu_
  // The unary and legacy calls that returned, for their handlers' end.
  struct returnedCall {
    uint64_t id;
    core::Time at;
    std::string what;
    std::optional<givenUp> gaveUp;
  };
  void countGivenUp(const std::vector<returnedCall>& calls);
  void awaitGivenUpEnded(channelRec& rec, std::string_view change);
  // Whether a handler of call `id` still running was a finding already.
  bool reported(uint64_t id);
  std::vector<returnedCall> returned_;  // under mu_
  struct unaryCall {
    uint64_t id;
    bool cutAround;
    std::string what;
  };
  std::vector<unaryCall> unaries_;  // under mu_
  std::set<uint64_t> reported_;     // under mu_: calls whose handler still running was a finding
  // The streams opened, for the servers that served their first message.
  struct openedStream {
    uint64_t id;
    std::shared_ptr<channelRec> rec;
    core::Time at;
    std::string what;
  };
  std::vector<openedStream> opened_;  // under mu_
  std::vector<std::thread> pumps_;    // under mu_: the flow-controlled streams' readers
  const std::shared_ptr<callEnds> ends_ = std::make_shared<callEnds>();
  // The aimed streams' calls, once opened: the short-lived one's deadline
  // (nanoseconds of core::Now()'s clock, 0: none yet), the ID of the one
  // cancelled at its pick (0: none yet).
  std::atomic<int64_t> shortLivedDeadline_{0};
  std::atomic<uint64_t> pickCancelId_{0};
  std::thread focus_;                 // runs the script's drainFocus
  std::map<std::string, steadyClock::duration> spent_;  // run()'s thread only
  steadyClock::time_point marked_;                       // run()'s thread only
  bool reachedCancelFrame_ = false;                      // run()'s thread only
  std::thread viewer_;                // views the statistics pages
  std::mutex viewMu_;
  std::condition_variable viewCv_;
  bool viewsEnd_ = false;  // under viewMu_
  int views_ = 0;          // the viewer's, read once it was joined
  std::map<std::string, steadyClock::duration> viewSpent_;  // likewise
  std::thread kept_;  // keeps the connection
};

}  // namespace rillet::stresstest
