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
// again and retired again while a second stream drains, and its owner
// then closes.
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
// before the teardown closes its sessions.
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
// update completed is served by a server it removed; a unary call the core
// resends (not fail-fast, no answer byte) never ends with a lost
// connection's status while a backend is up; a flow-controlled send to a
// server that reads never ends by its method's deadline alone, and answers
// "not enough tokens" only once its server ended the stream; a call that
// returned is listed by no connection and left no action on its own
// context; the owner's Close returns within kCloseBound and leaves no
// connection of its channel open; a removed server's sessions end once the
// calls returned; every channel was freed and every task of the core ended
// (the leak check at exit covers memory). The scripts and delays are the
// seed's; the threads' interleaving is not.
//
// PRENDIX_STRESS_SEED=<n> replays the one round of that seed;
// PRENDIX_STRESS_SECONDS=<s> runs rounds for that long (a soak), the last
// one starting no step after it;
// PRENDIX_STRESS_VERBOSE prints each round's count of every outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/context_done.h"
#include "core/error.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "core/timer.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/holds.h"
#include "net/rpc/legacy_delivery.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/stream.h"
#include "net/rpc/stream.h"
#include "net/rpc/test_scoped_hooks.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/counted_tasks.h"
#include "testing/rillet/hold_jitter.h"
#include "testing/rillet/hold_traps.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_stream.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/stress_judge.h"

namespace rillet::stresstest {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// Far above what any step takes, and below the counted tasks' own bound, so
// that a hang is reported here with its seed.
constexpr std::chrono::seconds kBound{15};
// Rounds run for this long unless PRENDIX_STRESS_SECONDS says: the last
// one starts no step after it, so the run ends soon after.
constexpr double kDefaultSeconds = 2.5;

// How long a server's handler may run on after its call returned: its
// cancel frame or its connection's end takes a few milliseconds to reach it.
constexpr std::chrono::seconds kHandlerEndBound{3};

constexpr int kContexts = 3;  // shared contexts a step may cancel
// After them, one context of its own for each aimed stream a trap cancels:
// the cancel ends no other operation.
constexpr int kAimedContexts = 2;
constexpr int kStreams = 4;   // stream slots shared by the threads
constexpr int kMaxServers = 2;  // servers behind one channel
// A padded request: large enough to queue in the connection's writer behind
// other calls' frames, small enough that a round stays within a few MiB.
constexpr int kMinPadKiB = 64;
constexpr int kMaxPadKiB = 512;
// At most this many characters of a text in a finding.
constexpr size_t kShownText = 64;

std::string shown(std::string_view text) {
  return text.size() <= kShownText ? std::string(text)
                                   : std::string(text.substr(0, kShownText)) + "... (" +
                                         std::to_string(text.size()) + " bytes)";
}

// A stalled handler goes on once the channel's gate opens (true), or ends
// with its call (false).
bool waitGate(const core::Signal& gate, const core::Context& ctx) {
  const std::array<core::Signal, 2> ends = {gate, core::DoneSignal(ctx)};
  return core::WaitFirst(ends) == 0;
}

// A unary or legacy handler's run, in the round's server log: the
// request's arrival with the time left it carried, and its end.
class handlerRun {
 public:
  handlerRun(serverLog& log, const core::Context& ctx, std::string_view text, int server) : log_(log) {
    if (const std::optional<requestTag> tag = tagOf(text)) id_ = tag->id;
    if (!id_.has_value()) return;
    std::optional<double> left;
    const rpc::Call* call = serverCallOf(ctx);
    if (call != nullptr && call->req != nullptr && call->req->has_deadline()) left = call->req->deadline();
    log_.received(*id_, {.at = core::Now(), .left = left, .server = server});
  }
  ~handlerRun() {
    if (id_.has_value()) log_.ended(*id_);
  }
  handlerRun(const handlerRun&) = delete;
  handlerRun& operator=(const handlerRun&) = delete;

 private:
  serverLog& log_;
  std::optional<uint64_t> id_;
};

// One server of a channel: Echo's unary and legacy methods and its stream,
// each echoing the request's whole text. Its serial names it in the server
// log's receipts.
struct serverBox {
  serverBox(const core::TempDir& dir, const core::Signal& gate, const std::shared_ptr<serverLog>& log, int serial)
      : serial(serial) {
    echo.plain = [gate, log, serial](const core::Context& ctx, const EchoRequest& req,
                                     EchoResponse* resp) -> core::Error {
      const handlerRun run(*log, ctx, req.text(), serial);
      switch (behaviourOf(req.text())) {
        case behaviour::never:
          core::DoneSignal(ctx).Wait();
          return ctx.Err();
        case behaviour::fail:
          return handlerFailure();
        case behaviour::end:
          return {};
        case behaviour::stall:
          if (!waitGate(gate, ctx)) return ctx.Err();
          break;
        case behaviour::echo:
        case behaviour::echoFail:
          break;
      }
      resp->set_text(req.text());
      return {};
    };
    echo.legacy = [gate, log, serial](const core::Context& ctx, const EchoRequest& req,
                                      EchoResponse* resp) -> core::Error {
      const handlerRun run(*log, ctx, req.text(), serial);
      const behaviour how = behaviourOf(req.text());
      if (how == behaviour::never) {
        core::DoneSignal(ctx).Wait();
        return ctx.Err();
      }
      if (how == behaviour::stall && !waitGate(gate, ctx)) return ctx.Err();
      rpc::Call* call = serverCallOf(ctx);
      if (call == nullptr) return core::New("stress: no server call");
      const int chunks = how == behaviour::end ? 0 : how == behaviour::fail ? 1 : 2;
      for (int i = 0; i < chunks; ++i) {
        auto chunk = std::make_unique<rillettest::Chunk>();
        chunk->set_data(req.text());
        call->PayValue = std::move(chunk);
        if (core::Error err = call->SendStreamResponse()) return err;
      }
      if (how == behaviour::fail) return handlerFailure();
      resp->set_text(req.text());
      return {};
    };
    server = echoServer("tcp", dir, echo);
    log->named(serial, server->address());
    streams = std::make_unique<loopbackStreams>(*server);
    streams->handle("/Echo.Talk", [gate, log, serial](const core::Context& ctx, rpctypes::Stream& s) -> core::Error {
      EchoRequest in;
      if (core::Error err = s.RecvProto(&in)) return core::Is(err, core::EndOfInput()) ? core::Error() : err;
      const handlerRun run(*log, ctx, in.text(), serial);
      const behaviour how = behaviourOf(in.text());
      switch (how) {
        case behaviour::end:
          return {};
        case behaviour::fail:
          return handlerFailure();
        case behaviour::never:
          while (!s.RecvProto(&in)) {
          }
          core::DoneSignal(ctx).Wait();
          return ctx.Err();
        case behaviour::stall:
          if (!waitGate(gate, ctx)) return ctx.Err();
          break;
        case behaviour::echo:
        case behaviour::echoFail:
          break;
      }
      // An echo that fails after its echoes: the loopback stream aborts once
      // they were written, so they reach the client before the failure.
      for (int64_t echoed = 1;; ++echoed) {
        EchoResponse out;
        out.set_text(in.text());
        if (core::Error err = s.SendProto(out)) return err;
        if (how == behaviour::echoFail && echoed == kEchoesBeforeFail) return handlerFailure();
        if (core::Error err = s.RecvProto(&in)) return core::Is(err, core::EndOfInput()) ? core::Error() : err;
      }
    });
  }
  ~serverBox() {
    streams.reset();
    server.reset();
  }
  serverBox(const serverBox&) = delete;
  serverBox& operator=(const serverBox&) = delete;

  const int serial;
  echoService echo;  // first: it outlives the server
  std::unique_ptr<loopbackServer> server;
  std::unique_ptr<loopbackStreams> streams;
};

// A script's steps.
enum class op {
  bind,
  dropStub,
  unary,
  legacy,
  open,
  send,
  recv,
  closeSend,
  drop,
  cancel,
  owner,
  cut,
  move,
  release,
  ownTaskCall,
  retire,
  restore,
  cutOne
};
enum class source { owner, ownPointer, temporary };
enum class ownerMode { close, letGo, closeAndLetGo };
// Where the owner's act runs. The first five are armed by the step and run
// by whichever call (or update) passes there next.
enum class placement {
  startInterceptor,
  sendInterceptor,
  startHook,
  finishedHook,
  updater,
  direct,
  optionBefore,
  optionAfter,
  contextAction,
  timerAction,
  ownTask,
  otherChannelTask
};
constexpr int kArmed = 5;

constexpr std::array<std::string_view, 18> kOpNames = {
    "bind",    "drop-stub", "unary",           "legacy", "open",    "send",   "recv",
    "close-send", "drop",   "cancel",          "owner",  "cut",     "move",   "release",
    "call-on-own-task",     "retire",          "restore", "cut-one"};
constexpr std::array<std::string_view, 3> kSourceNames = {"owner's handle", "own pointer", "temporary handle"};
constexpr std::array<std::string_view, 3> kModeNames = {"closes", "lets go", "closes and lets go"};
constexpr std::array<std::string_view, 12> kPlacementNames = {
    "start interceptor", "send interceptor", "start hook",         "finished hook",
    "address updater",   "directly",         "call option before", "call option after",
    "context action",    "timer action",     "own channel's task", "other channel's task"};

template <typename E, size_t N>
std::string_view nameIn(const std::array<std::string_view, N>& names, E e) {
  return names[static_cast<size_t>(e)];
}

// A stream opened first by its thread, aimed at one path: an echo that
// fails, read only once its call ended (its echoes queued behind the
// failure); one with a short method deadline under a cancellable context,
// cancelled there while the deadline timer's action waits (a trap); one
// whose first message's pick waits while its context's cancel is processed
// (a trap); a user's stream whose first write meets its channel's close
// (a trap); a flow-controlled echo sent several windows' worth, each send
// past the first window waiting for the server's grant.
enum class streamFocus { none, lateRead, shortLived, pickCancel, closedWrite, windows };
constexpr std::array<std::string_view, 6> kFocusNames = {"", " (read once its call ended)",
                                                         " (short-lived, its context cancelled after its deadline)",
                                                         " (its context cancelled at its first pick)",
                                                         " (its first write under its channel's close)",
                                                         " (several windows' worth sent, then half-closed)"};

struct step {
  op what = op::unary;
  int channel = 0;
  int slot = 0;  // a stream slot; for cancel and context actions a context
  behaviour how = behaviour::echo;
  source from = source::owner;
  ownerMode mode = ownerMode::close;
  placement where = placement::direct;
  int ctx = -1;        // -1: the round's; else a shared context
  int deadlineMs = 0;  // > 0: a deadline of its own, from the operation's start
  int variant = 0;     // a move: 0 new server first, 1 old one stopped first
  int server = -1;     // a cut or move on a channel of two servers: which one
  int padKiB = 0;      // a unary or legacy call's request padded by this much
  int messages = 1;    // a send's or receive's count of messages, one after another
  bool waitEmpty = true;  // a receive on an echoing stream with no echo outstanding waits
  bool readToEnd = false;  // a half-close: a receive follows at once
  bool flow = false;       // an open: small token limits both ways
  bool ownCtx = false;     // a unary or legacy call: under a context of its own, checked once it returned
  streamFocus focus = streamFocus::none;  // an open: the path its stream is aimed at

  std::string describe() const {
    std::ostringstream out;
    out << nameIn(kOpNames, what);
    switch (what) {
      case op::bind:
        out << " c" << channel << " from the " << nameIn(kSourceNames, from);
        break;
      case op::dropStub:
      case op::release:
        out << " c" << channel;
        break;
      case op::cut:
      case op::retire:
      case op::restore:
        out << " c" << channel;
        if (server >= 0) out << " server " << server;
        break;
      case op::cutOne:
        out << " c" << channel;
        if (server >= 0) out << " server " << server;
        out << (variant == 0 ? " (its newest connection)" : " (its oldest connection)");
        break;
      case op::move:
        out << " c" << channel;
        if (server >= 0) out << " server " << server;
        out << (variant == 0 ? " (new server first)" : " (old server stopped first)");
        break;
      case op::unary:
      case op::legacy:
      case op::ownTaskCall:
        out << " c" << channel << " " << nameOf(how);
        if (padKiB > 0) out << " padded " << padKiB << " KiB";
        if (ownCtx) out << " (own context)";
        break;
      case op::open:
        out << " s" << slot << " c" << channel << " " << nameOf(how);
        if (flow) out << " flow-controlled";
        out << nameIn(kFocusNames, focus);
        if (focus == streamFocus::windows) out << " x" << messages;
        break;
      case op::send:
      case op::recv:
        out << " s" << slot;
        if (messages > 1) out << " x" << messages;
        if (what == op::recv && !waitEmpty) out << " (none if none is outstanding)";
        break;
      case op::closeSend:
      case op::drop:
        out << " s" << slot;
        if (what == op::closeSend && readToEnd) out << " then receive";
        break;
      case op::cancel:
        out << " ctx" << slot;
        break;
      case op::owner:
        out << " c" << channel << " " << nameIn(kModeNames, mode) << " from the " << nameIn(kPlacementNames, where);
        if (where == placement::contextAction) out << " of ctx" << slot;
        if (where == placement::timerAction) out << " after " << deadlineMs << " ms";
        break;
    }
    if (what == op::unary || what == op::legacy || what == op::open ||
        (what == op::owner && (where == placement::optionBefore || where == placement::optionAfter))) {
      if (ctx >= 0) out << " ctx" << ctx;
      if (deadlineMs > 0) out << " deadline " << deadlineMs << " ms";
    }
    return out.str();
  }
};

struct contextSpec {
  int deadlineMs = 0;  // > 0: also ends by itself that long after the round began
};

// An owner's act during its channel's first dial: the round does not wait
// for the channel's first backend.
struct firstDialAct {
  ownerMode mode = ownerMode::close;
  int delayUs = 0;  // from the channel's build; 0: at once, before any step
};

// An act at a hold point of the core (or of the loopback server): it runs
// while a thread stands in the window the point marks, which waits for it up
// to `waitUs`. A late client dials the server a move is stopping and opens a
// stream on it.
enum class trapAct { cut, move, owner, cancel, lateClient, retire };
constexpr std::array<std::string_view, 6> kTrapActNames = {"cut",         "move",  "owner's close", "cancel",
                                                           "late client", "retire"};

struct trapSpec {
  std::string_view point;
  trapAct what = trapAct::cut;
  int channel = 0;
  int server = -1;  // a cut or move on a channel of two servers: which one
  int variant = 0;  // a move's
  ownerMode mode = ownerMode::close;
  int slot = 0;   // a cancel's context
  int skip = 0;   // passes that go by first, so its act comes later in the round
  int times = 1;  // passes that fire it
  int waitUs = 0;
  int followUs = 0;  // a late client's: when a second client dials, after the first's stream
  // A late client's: a unary call before its streams, answered once the
  // server took its session, so the teardown held at the trap goes on with
  // that session accepted (a dial alone may outlast the trap's wait).
  bool greets = false;
  // Aimed at a stream's call on a channel of the round only (another pass,
  // a late client's included, gives its turn back).
  bool streamsOnly = false;
  // And of those, at a call made through a user's reference only: the
  // close cancels a holder's call as it begins.
  bool usersOnly = false;
  // The act ends only after the passing thread went on by the trap's
  // bound: nothing the act did is ordered before that thread's next steps,
  // as with a close from a thread of its own.
  bool outlast = false;
  // The act's release point (a close's default: "channel waits for its
  // picks"), and the passing thread's point the act then waits for.
  std::string_view releaseAt;
  std::string_view resumeAt;
  // A cut whose connections' closes a held-close trap may hold; a trap
  // that holds such a close only (one pass per connection the cut closed,
  // its act none but its wait).
  bool holdsItsCloses = false;
  bool heldClose = false;
  // A retire's: only of a resendable unary call's pick, and its act returns
  // once the channel applied the update and has another backend up.
  bool settled = false;
  // At its channel's calls only, which no other trap acts on: a channel of
  // its own, where nothing but its act disturbs the call.
  bool ownChannel = false;

  std::string describe() const {
    std::ostringstream out;
    if (heldClose) return "a close a cut at a focus caused, held";
    out << nameIn(kTrapActNames, what);
    if (ownChannel) out << " (c" << channel << "'s calls only)";
    if (holdsItsCloses) out << " (its closes held)";
    if (streamsOnly) out << (usersOnly ? " (users' streams only)" : " (streams only)");
    if (outlast) out << " (outlasting the wait)";
    if (!releaseAt.empty()) out << " (released at \"" << releaseAt << "\", resumed at \"" << resumeAt << "\")";
    switch (what) {
      case trapAct::cut:
      case trapAct::move:
      case trapAct::retire:
        out << " c" << channel;
        if (server >= 0) out << " server " << server;
        if (what == trapAct::move) out << (variant == 0 ? " (new server first)" : " (old server stopped first)");
        if (settled) out << " of a unary call's pick, until applied";
        break;
      case trapAct::owner:
        out << " c" << channel << " (" << nameIn(kModeNames, mode) << ")";
        break;
      case trapAct::cancel:
        out << " ctx" << slot;
        break;
      case trapAct::lateClient:
        if (greets) out << " (greeting first)";
        break;
    }
    return out.str();
  }
};

// A scenario of its own thread and its own channel of one server (after
// the script's channels, which no step or trap of the script names): a
// stream on the server's address, the address retired, listed again, a
// second stream on its new connection, the address retired again, then the
// owner's Close while both connections drain.
struct drainFocus {
  int channel = 0;
  int delayUs = 0;  // from the round's start
};

struct script {
  uint64_t seed = 0;
  int channels = 1;
  std::vector<int> servers;                          // per channel (and the focus's): 1 or 2
  std::vector<std::optional<firstDialAct>> firstDial;  // per channel
  std::vector<contextSpec> contexts;
  std::vector<std::vector<step>> threads;
  std::vector<ownerMode> lastActs;  // per channel, at the round's end
  std::vector<trapSpec> traps;
  std::optional<drainFocus> focus;
  // The channel of the stream sent several windows' worth, if any: no
  // trap acts there, so that only its own deadline ends a send left waiting.
  int quietChannel = -1;

  size_t steps() const {
    size_t n = 0;
    for (const auto& t : threads) n += t.size();
    return n;
  }
  std::string describe() const {
    std::ostringstream out;
    out << channels << " channel(s);";
    for (int c = 0; c < channels; ++c) {
      if (servers[c] > 1) out << " c" << c << " " << servers[c] << " servers;";
      if (firstDial[c].has_value()) {
        out << " the owner of c" << c << " " << nameIn(kModeNames, firstDial[c]->mode) << " "
            << firstDial[c]->delayUs << " us into its first dial;";
      }
    }
    for (size_t k = 0; k < contexts.size(); ++k) {
      out << " ctx" << k
          << (contexts[k].deadlineMs > 0 ? " deadline " + std::to_string(contexts[k].deadlineMs) + " ms"
                                         : std::string(" cancellable"))
          << ";";
    }
    out << "\n";
    for (size_t t = 0; t < threads.size(); ++t) {
      for (size_t i = 0; i < threads[t].size(); ++i) {
        out << "  t" << t << "." << i << " " << threads[t][i].describe() << "\n";
      }
    }
    for (size_t c = 0; c < lastActs.size(); ++c) {
      out << "  end: the owner of c" << c << " " << nameIn(kModeNames, lastActs[c]) << "\n";
    }
    if (quietChannel >= 0) out << "  c" << quietChannel << ": the flow-controlled stream's own, no trap acts there\n";
    if (focus.has_value()) {
      out << "  focus: two connections of an address of c" << focus->channel << " drain from "
          << focus->delayUs << " us on, then the owner closes\n";
    }
    for (const trapSpec& t : traps) {
      out << "  trap at \"" << t.point << "\": " << t.describe() << ", " << t.times << " pass(es) after "
          << t.skip << ", waited up to " << t.waitUs << " us\n";
    }
    return out.str();
  }
};

// How often each step and each behaviour is drawn.
constexpr std::array<std::pair<op, int>, 15> kOpWeights = {{{op::bind, 6},
                                                            {op::dropStub, 3},
                                                            {op::unary, 18},
                                                            {op::legacy, 7},
                                                            {op::open, 8},
                                                            {op::send, 12},
                                                            {op::recv, 12},
                                                            {op::closeSend, 5},
                                                            {op::drop, 4},
                                                            {op::cancel, 3},
                                                            {op::owner, 2},
                                                            {op::cut, 3},
                                                            {op::move, 2},
                                                            {op::release, 2},
                                                            {op::ownTaskCall, 1}}};
constexpr std::array<std::pair<behaviour, int>, 5> kBehaviourWeights = {{{behaviour::echo, 50},
                                                                         {behaviour::stall, 12},
                                                                         {behaviour::never, 10},
                                                                         {behaviour::fail, 14},
                                                                         {behaviour::end, 14}}};
// Percentages of the choices drawn from the second sequence.
constexpr int kTwoServersPercent = 30;
constexpr int kFirstDialPercent = 12;
constexpr int kPaddedPercent = 8;
constexpr int kMaxFirstDialDelayUs = 1000;
constexpr int kMaxMessagesPerStep = 4;
constexpr int kWaitEmptyPercent = 30;
// Of the fourth sequence: half-closes a receive follows at once.
constexpr int kReadToEndPercent = 50;
// Of the fifth: the steps turned into address changes (a retire, a
// restore, a cut of one connection), the streams opened flow-controlled or
// echoing then failing, and the calls under a context of their own.
constexpr int kRetirePercent = 3;
constexpr int kRestorePercent = 3;
constexpr int kCutOnePercent = 2;
constexpr int kFlowPercent = 40;
constexpr int kEchoFailPercent = 20;
constexpr int kOwnCtxPercent = 50;
// Of a sixth: the aimed streams a round may open, with the percentage of
// rounds that open each (two chances for the echo that fails).
constexpr std::array<std::pair<streamFocus, int>, 4> kAimedStreams = {{{streamFocus::lateRead, 60},
                                                                       {streamFocus::lateRead, 60},
                                                                       {streamFocus::shortLived, 50},
                                                                       {streamFocus::pickCancel, 50}}};
// The short-lived stream's method deadline (seconds), and how long the
// aimed streams wait for their call's end: a read, the parked first
// message's release.
constexpr double kShortLivedDeadline = 0.03;
constexpr std::chrono::milliseconds kLateReadWait{500};
constexpr std::chrono::milliseconds kPickCancelWait{20};
constexpr int kAimedTrapWaitUs = 40000;

// The hold points a trap is set at, each with the acts that may land in
// the window it marks: between a check of a connection and its use, inside
// a writer's start and close, between a call's end and its last acts. A
// late client is drawn apart. Each has the most passes a trap there lets go
// by first, about half of what a round passes it (the median over rounds
// of the test's default runs): a trap whose skip outlasts the round's
// passes never fires.
struct trapPlace {
  std::string_view point;
  std::vector<trapAct> acts;
  int maxSkip = 0;
};
const std::vector<trapPlace>& trapPlaces() {
  using enum trapAct;
  static const auto& places = *new std::vector<trapPlace>{
      {"call's connection checked before its write", {owner, cut}, 4},
      {"stream's first message sent", {cut, owner}, 2},
      {"stream's sending task writes", {cut, owner, move}, 7},
      {"writer list takes a frame", {cut, owner}, 12},
      {"writer list makes a ticket", {cut, owner}, 4},
      {"writer list's caller writes its frame", {cut, owner}, 10},
      {"writer task starts", {cut, owner}, 3},
      {"wire connection closes its writer", {owner, cut}, 4},
      {"writer list's close joins its task", {owner, cut}, 8},
      {"backend connection fails its calls", {owner, cancel}, 4},
      {"channel's pick given back", {owner, cut, move}, 5},
      {"parent watch cancels", {cut, owner}, 3},
      {"deadline timer cancels", {cut, owner}, 2},
      {"call's cancel frame sent", {cut, owner}, 7},
      {"loopback stream opens", {cut, move}, 0},
      {"loopback stream writes", {cut, move}, 0},
  };
  return places;
}
// Drawn from a fifth sequence: the pick racing its send (the core's point
// between a call's pick and its send; the balancer's own, between its
// answer and the channel's use of it), with an act that changes what was
// picked.
const std::vector<trapPlace>& pickPlaces() {
  using enum trapAct;
  static const auto& places = *new std::vector<trapPlace>{
      {"call's pick made before its send", {move, cancel, owner, retire}, 6},
      {"stress balancer's pick made", {retire, move, cut}, 6},
  };
  return places;
}
constexpr int kMaxPickTraps = 2;
// Drawn from a sequence of their own: rounds aimed at one window (a
// focus), each a trap with what makes its act land there. A writer list
// making its first ticket with the lock let go, while a cut closes the
// list, the act outlasting the wait; a stream's first message written
// while a cut takes its connection, waited for until the channel saw it
// go, the connection's close held before it fails its calls; a user's
// stream's first write after its connection's last check while the
// owner's close closes the wire, the close held before it fails the
// connection's calls until the write returned.
constexpr int kTicketFocusPercent = 15;
constexpr int kFirstSentFocusPercent = 30;
constexpr int kClosedWriteFocusPercent = 30;
constexpr int kMinFocusWaitUs = 5000;
constexpr int kMaxFocusWaitUs = 20000;
// A close takes longer to reach a connection's close (the watcher's,
// the updater's end) than a cut: the write waits for it this long.
constexpr int kClosedWriteWaitUs = 100000;
// How long an outlasting act goes on after the trap's wait.
constexpr std::chrono::milliseconds kOutlastSlack{2};
// Of a seventh sequence: rounds with a retire of the address a resendable
// unary call just picked, its act waiting (up to kSettledWaitUs) for the
// channel to apply it and bring another backend up, so that the call's
// send meets the retired connection; and rounds with a drainFocus.
constexpr int kSettledRetirePercent = 75;
constexpr int kMaxSettledSkip = 2;
constexpr int kSettledWaitUs = 60000;
constexpr int kDrainFocusPercent = 25;
constexpr int kMaxDrainFocusDelayUs = 30000;
constexpr int kDrainFocusTries = 3;
// Of a ninth sequence: rounds whose first steps in a thread include a
// flow-controlled echo on a channel of its own, sent several windows'
// worth of messages (its reader takes each echo), then half-closed. Every
// send past the first window waits for a grant of the server's reads; its
// method deadline ends a send left waiting within the round, far later
// than a sound stream takes on a loaded machine.
constexpr int kWindowsPercent = 50;
constexpr int kMinWindowsMessages = 6;
constexpr int kMaxWindowsMessages = 8;
constexpr double kWindowsDeadline = 2.0;
// Of a tenth sequence: rounds with a resendable unary call alone on a
// channel of its own of two servers, the address it picked retired before
// its send (its connection, serving no other call, closes at once); and
// rounds with a move on a channel of its own, whose stopping server a late
// client dials while the teardown closes its sessions, its session taken
// before the teardown goes on: a dial and a call take longer than the
// trap's wait for other late clients on a loaded machine. The focus thread
// makes a spare call, for a first pick the trap cannot aim at.
constexpr int kRetiredSendPercent = 40;
constexpr int kRetiredSendCalls = 2;
constexpr int kLateFocusPercent = 30;
constexpr int kLateFocusWaitUs = 250000;
// A stopping server's teardown, where a late client lands.
constexpr std::array<std::string_view, 2> kLatePlaces = {"loopback streams close their sessions",
                                                         "loopback streams join their tasks"};
constexpr int kMinTrapsPerRound = 3;
constexpr int kMaxTrapsPerRound = 9;  // and a late client's
constexpr int kMaxTrapPasses = 3;
constexpr int kMaxOwnerTraps = 1;
constexpr int kMinTrapWaitUs = 1000;
constexpr int kMaxTrapWaitUs = 10000;
// A late client needs a dial before its stream's first message goes out.
constexpr int kLateClientWaitUs = 30000;
// A late client's stream ends by then, whatever the server did with it.
constexpr std::chrono::milliseconds kLateClientLife{200};
// Its second stream opens this long after the first; a second client
// dials up to kMaxLateFollowUs after that.
constexpr std::chrono::milliseconds kLateSecondStream{2};
constexpr int kMaxLateFollowUs = 2000;

// A channel (of one server, unless told) after the script's, no step of
// the script names: its index. The round makes it as it makes the others
// and closes it at its end.
int addChannelOfItsOwn(script& sc, int servers = 1) {
  sc.servers.push_back(servers);
  sc.firstDial.emplace_back();
  sc.lastActs.push_back(ownerMode::closeAndLetGo);
  return static_cast<int>(sc.servers.size()) - 1;
}

// One sequence of a seed's draws: the seed mixed with the sequence's own
// constant. A sequence added later draws apart, so the earlier ones draw
// what they drew before.
class draws {
 public:
  draws(uint64_t seed, uint64_t salt) : g_(seed ^ salt) {}
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

 private:
  std::mt19937_64 g_;
};

// The scripts of a seed. The choices added later (two servers, an act during
// the first dial, padding) come from a second sequence of the same seed, so
// the first draws what it drew before and an older seed replays its steps.
script generate(uint64_t seed) {
  draws rng(seed, 0);
  draws more(seed, 0x6a09e667f3bcc908ULL);
  auto oneOf = [&rng](const auto& table) {
    int total = 0;
    for (const auto& [value, weight] : table) total += weight;
    int at = rng.pick(0, total - 1);
    for (const auto& [value, weight] : table) {
      if (at < weight) return value;
      at -= weight;
    }
    return table.front().first;
  };
  script sc;
  sc.seed = seed;
  sc.channels = rng.pick(1, 2);
  for (int c = 0; c < sc.channels; ++c) {
    sc.servers.push_back(more.chance(kTwoServersPercent) ? kMaxServers : 1);
    std::optional<firstDialAct> act;
    if (more.chance(kFirstDialPercent)) {
      act = firstDialAct{.mode = static_cast<ownerMode>(more.pick(0, 2)),
                         .delayUs = more.chance(30) ? 0 : more.pick(1, kMaxFirstDialDelayUs)};
    }
    sc.firstDial.push_back(act);
  }
  for (int k = 0; k < kContexts; ++k) sc.contexts.push_back({.deadlineMs = rng.chance(40) ? rng.pick(5, 150) : 0});
  const int threads = rng.pick(4, 8);
  for (int t = 0; t < threads; ++t) {
    std::vector<step>& steps = sc.threads.emplace_back();
    const int n = rng.pick(3, 24);
    for (int i = 0; i < n; ++i) {
      step s;
      s.what = oneOf(kOpWeights);
      s.channel = rng.pick(0, sc.channels - 1);
      s.slot = rng.pick(0, kStreams - 1);
      s.how = oneOf(kBehaviourWeights);
      s.from = static_cast<source>(rng.pick(0, 2));
      s.mode = static_cast<ownerMode>(rng.pick(0, 2));
      s.where = static_cast<placement>(rng.pick(0, sc.channels == 2 ? 11 : 10));
      s.variant = rng.pick(0, 1);
      if (s.what == op::ownTaskCall) s.how = behaviour::echo;
      if (s.what == op::cancel) s.slot = rng.pick(0, kContexts - 1);
      const bool mayHang = s.how == behaviour::stall || s.how == behaviour::never;
      s.ctx = rng.chance(30) ? rng.pick(0, kContexts - 1) : -1;
      s.deadlineMs = rng.chance(mayHang ? 50 : 12) ? rng.pick(1, 60) : 0;
      if (s.what == op::owner) {
        s.how = behaviour::echo;
        if (s.where == placement::contextAction) s.slot = rng.pick(0, kContexts - 1);
        if (s.where == placement::timerAction) s.deadlineMs = rng.pick(0, 20);
      }
      const int server = more.pick(0, kMaxServers - 1);
      if ((s.what == op::cut || s.what == op::move) && sc.servers[s.channel] > 1) s.server = server;
      const bool padded = more.chance(kPaddedPercent);
      const int padKiB = more.pick(kMinPadKiB, kMaxPadKiB);
      if ((s.what == op::unary || s.what == op::legacy) && padded) s.padKiB = padKiB;
      const int messages = more.pick(1, kMaxMessagesPerStep);
      if (s.what == op::send || s.what == op::recv) s.messages = messages;
      s.waitEmpty = more.chance(kWaitEmptyPercent);
      steps.push_back(s);
    }
  }
  for (int c = 0; c < sc.channels; ++c) {
    sc.lastActs.push_back(rng.chance(50) ? ownerMode::closeAndLetGo : ownerMode::letGo);
  }
  // The traps, from a third sequence: the first two draw what they drew
  // before.
  draws third(seed, 0xbb67ae8584caa73bULL);
  int owners = 0;
  // A trap at one of `places`, drawn from `from`. A closed channel leaves
  // the rest of the round little to do: `instead` takes the place of any
  // close after the round's first.
  auto drawTrap = [&](draws& from, const std::vector<trapPlace>& places, trapAct instead) {
    const trapPlace& place = places[from.pick(0, static_cast<int>(places.size()) - 1)];
    trapSpec t;
    t.point = place.point;
    t.what = place.acts[from.pick(0, static_cast<int>(place.acts.size()) - 1)];
    if (t.what == trapAct::owner && ++owners > kMaxOwnerTraps) t.what = instead;
    t.channel = from.pick(0, sc.channels - 1);
    const int server = from.pick(0, kMaxServers - 1);
    if (sc.servers[t.channel] > 1) t.server = server;
    t.variant = from.pick(0, 1);
    t.mode = from.pick(0, 1) == 0 ? ownerMode::close : ownerMode::closeAndLetGo;
    t.slot = from.pick(0, kContexts - 1);
    t.skip = from.pick(0, place.maxSkip);
    t.times = from.pick(1, kMaxTrapPasses);
    t.waitUs = from.pick(kMinTrapWaitUs, kMaxTrapWaitUs);
    sc.traps.push_back(t);
  };
  const int traps = third.pick(kMinTrapsPerRound, kMaxTrapsPerRound);
  for (int i = 0; i < traps; ++i) drawTrap(third, trapPlaces(), trapAct::cut);
  // Three rounds in four have a late client dial each server a move stops:
  // a session accepted while the server's teardown runs.
  if (third.pick(0, 3) != 0) {
    sc.traps.push_back({.point = kLatePlaces[third.pick(0, static_cast<int>(kLatePlaces.size()) - 1)],
                        .what = trapAct::lateClient,
                        .times = kMaxTrapPasses,
                        .waitUs = kLateClientWaitUs,
                        .followUs = third.pick(0, kMaxLateFollowUs)});
  }
  // A fourth sequence: a half-close read at once to its end (on a stream
  // that echoes, the server's end follows the half-close it received).
  draws fourth(seed, 0x3c6ef372fe94f82bULL);
  for (std::vector<step>& steps : sc.threads) {
    for (step& s : steps) {
      const bool readToEnd = fourth.chance(kReadToEndPercent);
      if (s.what == op::closeSend) s.readToEnd = readToEnd;
    }
  }
  // A fifth: address changes as real backends make them (an address
  // removed while its server keeps running, an address back while its old
  // connection may still drain, one connection of an address cut), streams
  // under flow control or with replies queued behind their failure, calls
  // whose context is checked once they returned, and traps where a pick
  // races its send.
  draws fifth(seed, 0x510e527fade682d1ULL);
  for (std::vector<step>& steps : sc.threads) {
    for (step& s : steps) {
      const int change = fifth.pick(0, 99);
      const int server = fifth.pick(0, kMaxServers - 1);
      const int variant = fifth.pick(0, 1);
      const bool flow = fifth.chance(kFlowPercent);
      const bool echoFail = fifth.chance(kEchoFailPercent);
      const bool ownCtx = fifth.chance(kOwnCtxPercent);
      if (change < kRetirePercent + kRestorePercent + kCutOnePercent) {
        s.what = change < kRetirePercent                     ? op::retire
                 : change < kRetirePercent + kRestorePercent ? op::restore
                                                             : op::cutOne;
        s.server = sc.servers[s.channel] > 1 ? server : -1;
        s.variant = variant;
        continue;
      }
      if (s.what == op::open) {
        s.flow = flow;
        if (echoFail) s.how = behaviour::echoFail;
      }
      if ((s.what == op::unary || s.what == op::legacy) && s.deadlineMs == 0) s.ownCtx = ownCtx;
    }
  }
  const int pickTraps = fifth.pick(0, kMaxPickTraps);
  for (int i = 0; i < pickTraps; ++i) drawTrap(fifth, pickPlaces(), trapAct::retire);
  // The round's focus, if any, from a sequence of its own.
  draws focusDraws(seed, 0x7a3c5e91d2b4f86bULL);
  const int focus = focusDraws.pick(0, 99);
  trapSpec aimed{.channel = focusDraws.pick(0, sc.channels - 1),
                 .mode = focusDraws.pick(0, 1) == 0 ? ownerMode::close : ownerMode::closeAndLetGo,
                 .times = kMaxTrapPasses,
                 .waitUs = focusDraws.pick(kMinFocusWaitUs, kMaxFocusWaitUs)};
  if (focus < kTicketFocusPercent) {
    aimed.point = "writer list makes a ticket";
    aimed.outlast = true;
    sc.traps.push_back(aimed);
  } else if (focus < kTicketFocusPercent + kFirstSentFocusPercent) {
    aimed.point = "stream's first message sent";
    aimed.streamsOnly = true;
    aimed.holdsItsCloses = true;
    sc.traps.push_back(aimed);
    sc.traps.push_back({.point = "backend connection fails its calls",
                        .times = kMaxTrapPasses,
                        .waitUs = aimed.waitUs,
                        .outlast = true,
                        .heldClose = true});
  } else if (focus < kTicketFocusPercent + kFirstSentFocusPercent + kClosedWriteFocusPercent) {
    // A close of its own beside any other trap's: it fires only there.
    aimed.point = "call's connection checked before its write";
    aimed.what = trapAct::owner;
    aimed.streamsOnly = true;
    aimed.usersOnly = true;
    aimed.times = 1;
    aimed.waitUs = kClosedWriteWaitUs;
    aimed.releaseAt = "backend connection fails its calls";
    aimed.resumeAt = "stream's first message sent";
    sc.traps.push_back(aimed);
  }
  // A sixth: the aimed streams, each first in a thread; the two cancelled
  // ones each under a context of its own (a cancel there ends nothing else).
  draws sixth(seed, 0x9b05688c2b3e6c1fULL);
  for (int k = 0; k < kAimedContexts; ++k) sc.contexts.push_back({});
  for (const auto& [focus, percent] : kAimedStreams) {
    const bool drawn = sixth.chance(percent);
    step s;
    s.what = op::open;
    s.focus = focus;
    s.channel = sixth.pick(0, sc.channels - 1);
    s.slot = sixth.pick(0, kStreams - 1);
    const int thread = sixth.pick(0, threads - 1);
    // A channel its owner closes during the first dial would end it at once.
    if (sc.firstDial[s.channel].has_value()) s.channel = sc.channels - 1 - s.channel;
    if (!drawn || sc.firstDial[s.channel].has_value()) continue;
    s.how = focus == streamFocus::lateRead     ? behaviour::echoFail
            : focus == streamFocus::shortLived ? behaviour::never
                                               : behaviour::echo;
    if (focus == streamFocus::shortLived) s.ctx = kContexts;
    if (focus == streamFocus::pickCancel) s.ctx = kContexts + 1;
    sc.threads[thread].insert(sc.threads[thread].begin(), s);
  }
  // A seventh: the settled retire of a unary call's pick, and the focus.
  draws seventh(seed, 0x1f83d9abfb41bd6bULL);
  const bool settled = seventh.chance(kSettledRetirePercent);
  const trapSpec retirePicked{.point = "call's pick made before its send",
                              .what = trapAct::retire,
                              .channel = seventh.pick(0, sc.channels - 1),
                              .skip = seventh.pick(0, kMaxSettledSkip),
                              .times = seventh.pick(1, kMaxTrapPasses),
                              .waitUs = kSettledWaitUs,
                              .settled = true};
  if (settled) sc.traps.push_back(retirePicked);
  const bool drained = seventh.chance(kDrainFocusPercent);
  const int focusDelayUs = seventh.pick(0, kMaxDrainFocusDelayUs);
  if (drained) sc.focus = drainFocus{.channel = addChannelOfItsOwn(sc), .delayUs = focusDelayUs};
  // An eighth: the focus on a user's stream's first write under its
  // channel's close moves to a channel of its own, which no step and no
  // other trap touches (a cut or move there would explain a lost
  // connection), its stream opened first by a thread from a user's
  // reference; the trap goes first, so that no trap at its point armed
  // before it takes its passes.
  draws eighth(seed, 0x4635c445c00300cdULL);
  const int writer = eighth.pick(0, threads - 1);
  const int writerSlot = eighth.pick(0, kStreams - 1);
  for (auto t = sc.traps.begin(); t != sc.traps.end(); ++t) {
    if (!t->usersOnly) continue;
    trapSpec aimedWrite = *t;
    aimedWrite.channel = addChannelOfItsOwn(sc);
    aimedWrite.ownChannel = true;
    sc.traps.erase(t);
    sc.traps.insert(sc.traps.begin(), aimedWrite);
    const step bind{.what = op::bind, .channel = aimedWrite.channel, .from = source::temporary};
    const step open{.what = op::open,
                    .channel = aimedWrite.channel,
                    .slot = writerSlot,
                    .focus = streamFocus::closedWrite};
    sc.threads[writer].insert(sc.threads[writer].begin(), {bind, open});
    break;
  }
  // A ninth: the stream sent several windows' worth, first in a thread,
  // on a channel of its own (no step cuts, moves or closes it while a send
  // waits).
  draws ninth(seed, 0xd6e8feb86659fd93ULL);
  const bool windows = ninth.chance(kWindowsPercent);
  step w{.what = op::open,
         .channel = static_cast<int>(sc.servers.size()),
         .slot = ninth.pick(0, kStreams - 1),
         .messages = ninth.pick(kMinWindowsMessages, kMaxWindowsMessages),
         .flow = true,
         .focus = streamFocus::windows};
  const int windowsThread = ninth.pick(0, threads - 1);
  if (windows) {
    sc.quietChannel = addChannelOfItsOwn(sc);
    sc.threads[windowsThread].insert(sc.threads[windowsThread].begin(), w);
  }
  // A tenth: the retired send's focus and the late client's, each first in
  // a thread, its trap first among the traps.
  draws tenth(seed, 0x8c4e2b7d19a3f5e7ULL);
  const bool retiredSend = tenth.chance(kRetiredSendPercent);
  const int retiredThread = tenth.pick(0, threads - 1);
  const bool lateFocus = tenth.chance(kLateFocusPercent);
  const int lateThread = tenth.pick(0, threads - 1);
  const int lateVariant = tenth.pick(0, 1);
  const int lateFollowUs = tenth.pick(0, kMaxLateFollowUs);
  if (retiredSend) {
    const int c = addChannelOfItsOwn(sc, kMaxServers);
    sc.traps.insert(sc.traps.begin(), {.point = "call's pick made before its send",
                                       .what = trapAct::retire,
                                       .channel = c,
                                       .waitUs = kSettledWaitUs,
                                       .settled = true,
                                       .ownChannel = true});
    const step call{.what = op::unary, .channel = c, .how = behaviour::echo};
    sc.threads[retiredThread].insert(sc.threads[retiredThread].begin(), kRetiredSendCalls, call);
  }
  if (lateFocus) {
    const int c = addChannelOfItsOwn(sc);
    sc.traps.insert(sc.traps.begin(), {.point = kLatePlaces[0],
                                       .what = trapAct::lateClient,
                                       .times = kMaxTrapPasses,
                                       .waitUs = kLateFocusWaitUs,
                                       .followUs = lateFollowUs,
                                       .greets = true});
    const step move{.what = op::move, .channel = c, .variant = lateVariant};
    sc.threads[lateThread].insert(sc.threads[lateThread].begin(), move);
  }
  return sc;
}

// What each thread of a round runs, for the round's end and the watchdog.
class board {
 public:
  // The round's description, its scripts' threads and one more, the round's
  // own (its start and teardown).
  void reset(std::string round, size_t threads) {
    std::lock_guard held(mu_);
    round_ = std::move(round);
    diagnosis_ = nullptr;
    entries_.assign(threads + 1, {});
    finished_ = 0;
  }
  // What the round's channels hold, for the report of a hang; the round
  // clears it before it goes.
  void setDiagnosis(std::function<std::string()> diagnosis) {
    std::lock_guard held(mu_);
    diagnosis_ = std::move(diagnosis);
  }
  // What else a hang's report tells (the round's hold-point delays); set
  // once, for every round.
  void setNote(std::function<std::string()> note) {
    std::lock_guard held(mu_);
    note_ = std::move(note);
  }
  size_t own() {
    std::lock_guard held(mu_);
    return entries_.size() - 1;
  }
  void begin(size_t who, std::string what, bool mayWait) {
    std::lock_guard held(mu_);
    entries_[who] = {std::move(what), mayWait, steadyClock::now(), true, false};
    cv_.notify_all();
  }
  void end(size_t who) {
    std::lock_guard held(mu_);
    entries_[who].busy = false;
    cv_.notify_all();
  }
  void finish(size_t who) {
    std::lock_guard held(mu_);
    entries_[who].busy = false;
    entries_[who].done = true;
    ++finished_;
    cv_.notify_all();
  }
  // An act with a bound of its own (the owner's Close), on whatever thread
  // runs it: the round's end waits for it, and the watchdog reports it once
  // it ran past `bound`.
  uint64_t timedBegin(std::string what, std::chrono::milliseconds bound) {
    std::lock_guard held(mu_);
    timed_[++timedIds_] = {std::move(what), bound, steadyClock::now()};
    return timedIds_;
  }
  void timedEnd(uint64_t id) {
    std::lock_guard held(mu_);
    timed_.erase(id);
    cv_.notify_all();
  }
  // Waits until every script thread finished (true), or, before the round
  // ended, until each one left is inside an operation that may wait for
  // the round's end (false).
  bool awaitSettled(bool ended) {
    std::unique_lock held(mu_);
    const size_t scripts = entries_.size() - 1;
    cv_.wait(held, [&] {
      if (finished_ == scripts) return true;
      if (ended) return false;
      if (!timed_.empty()) return false;
      for (size_t t = 0; t < scripts; ++t) {
        if (!entries_[t].done && !(entries_[t].busy && entries_[t].mayWait)) return false;
      }
      return true;
    });
    return finished_ == scripts;
  }
  // What has run longer than kBound, with the round and everything running;
  // empty when nothing has.
  std::string overdue() {
    std::lock_guard held(mu_);
    const steadyClock::time_point now = steadyClock::now();
    bool late = false;
    for (const activity& a : entries_) late = late || (a.busy && now - a.since > kBound);
    for (const auto& [id, t] : timed_) late = late || now - t.since > t.bound;
    if (!late) return {};
    std::ostringstream out;
    for (const auto& [id, t] : timed_) {
      if (now - t.since <= t.bound) continue;
      out << t.what << " has not returned within " << t.bound.count() << " ms\n";
    }
    out << "still running after " << kBound.count() << " s:\n";
    for (size_t t = 0; t < entries_.size(); ++t) {
      const activity& a = entries_[t];
      if (!a.busy) continue;
      out << "  " << (t + 1 == entries_.size() ? std::string("the round") : "t" + std::to_string(t)) << ": " << a.what
          << " (for " << std::chrono::duration_cast<std::chrono::milliseconds>(now - a.since).count() << " ms)\n";
    }
    if (diagnosis_) out << diagnosis_();
    if (note_) out << note_();
    out << "round: " << round_;
    return out.str();
  }

 private:
  struct activity {
    std::string what;
    bool mayWait = false;
    steadyClock::time_point since;
    bool busy = false;
    bool done = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::string round_;                       // under mu_
  std::function<std::string()> diagnosis_;  // under mu_
  std::function<std::string()> note_;       // under mu_
  std::vector<activity> entries_;           // under mu_
  size_t finished_ = 0;                     // under mu_
  struct timedAct {
    std::string what;
    std::chrono::milliseconds bound;
    steadyClock::time_point since;
  };
  std::map<uint64_t, timedAct> timed_;  // under mu_
  uint64_t timedIds_ = 0;               // under mu_
};

// Marks `who` busy with `what` while it lives.
class busy {
 public:
  busy(board& b, size_t who, std::string what, bool mayWait = false) : b_(b), who_(who) {
    b_.begin(who, std::move(what), mayWait);
  }
  ~busy() { b_.end(who_); }
  busy(const busy&) = delete;
  busy& operator=(const busy&) = delete;

 private:
  board& b_;
  const size_t who_;
};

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

// The statuses a round found that no cause explains, and the owner's
// failures; kept apart from gtest, whose traces are per thread.
struct findings {
  void add(std::string what) {
    std::lock_guard held(mu);
    list.push_back(std::move(what));
  }
  // Counts an operation's outcome, for PRENDIX_STRESS_VERBOSE.
  void seen(std::string outcome) {
    std::lock_guard held(mu);
    ++outcomes[std::move(outcome)];
  }
  std::mutex mu;
  std::vector<std::string> list;        // under mu
  std::map<std::string, int> outcomes;  // under mu
};

// When each cancel of the round's contexts was called and when that call
// returned: a cancelled status needs one begun before it, and a deadline
// exceeded one must not follow one that returned well before the deadline.
// Index kContexts + kAimedContexts is the round's own context, every other
// one's parent.
class cancelLog {
 public:
  struct chain {
    std::optional<core::Time> begun;
    std::optional<core::Time> returned;
  };
  // Cancels `slot` (-1: the round's context) through `cancel`.
  void cancel(int slot, const core::CancelFunc& cancel) {
    const size_t at = indexOf(slot);
    {
      std::lock_guard held(mu_);
      if (!begun_[at].has_value()) begun_[at] = core::Now();
    }
    cancel();
    std::lock_guard held(mu_);
    if (!returned_[at].has_value()) returned_[at] = core::Now();
  }
  // The first cancel begun by `by` of the context of `slot` or its
  // ancestor, and when the first of them returned.
  chain of(int slot, core::Time by) {
    std::lock_guard held(mu_);
    chain c;
    for (const size_t at : {indexOf(-1), indexOf(slot)}) {
      if (begun_[at].has_value() && *begun_[at] <= by && (!c.begun.has_value() || *begun_[at] < *c.begun)) {
        c.begun = begun_[at];
      }
      if (returned_[at].has_value() && (!c.returned.has_value() || *returned_[at] < *c.returned)) {
        c.returned = returned_[at];
      }
    }
    return c;
  }

 private:
  static size_t indexOf(int slot) { return slot < 0 ? kContexts + kAimedContexts : static_cast<size_t>(slot); }
  std::mutex mu_;
  std::array<std::optional<core::Time>, kContexts + kAimedContexts + 1> begun_;     // under mu_
  std::array<std::optional<core::Time>, kContexts + kAimedContexts + 1> returned_;  // under mu_
};

// An operation's end as the judge reads it: when it returned and its
// context's error just after.
struct ending {
  core::Time returned;
  core::Error ctxErr;
};
ending endedNow(const core::Context& ctx) {
  const core::Time now = core::Now();
  return {now, ctx.Err()};
}

std::optional<core::Time> earliest(std::optional<core::Time> a, std::optional<core::Time> b) {
  if (!a.has_value()) return b;
  if (!b.has_value()) return a;
  return std::min(*a, *b);
}

// The deadline of an operation on `ctx` begun at `start` whose method's
// schema gives `timeout` (nanoseconds, and whether set): the earlier of the
// two. The core starts the method's from its call's start, which comes
// after `start`, so this one is never later than the core's.
std::optional<core::Time> deadlineOf(const core::Context& ctx, core::Time start, std::pair<int64_t, bool> timeout) {
  std::optional<core::Time> own;
  if (timeout.second && timeout.first > 0) {
    own = start + std::chrono::duration_cast<core::Time::duration>(std::chrono::nanoseconds(timeout.first));
  }
  return earliest(ctx.Deadline(), own);
}

std::pair<int64_t, bool> methodTimeout(std::string_view method) {
  for (const rpc::MethodDesc& md : rillettest::EchoServiceDesc.Methods) {
    if (md.MethodName == method) return md.timeout();
  }
  return {0, false};
}

// Whether a connection loss around an operation is explained: the cuts and
// moves of the channel's servers (each a disturbance) and the backends the
// balancer has up, with the disturbance during which each came up. The
// channel is healthy while no cut or move is under way and every backend up
// came up after the last one began. A connection the core drops by itself
// is no disturbance: its calls' failures are findings.
class healthState {
 public:
  struct snapshot {
    bool healthy = false;
    uint64_t events = 0;
  };
  snapshot now() {
    std::lock_guard held(mu_);
    bool healthy = inProgress_ == 0 && !up_.empty();
    for (const auto& [addr, epoch] : up_) healthy = healthy && epoch == epoch_;
    return {healthy, events_};
  }
  void beginDisturbance() {
    std::lock_guard held(mu_);
    ++epoch_;
    ++inProgress_;
    ++events_;
  }
  void endDisturbance() {
    std::lock_guard held(mu_);
    --inProgress_;
  }
  // From the balancer, which the channel calls under its own lock.
  void up(const std::string& addr) {
    std::lock_guard held(mu_);
    up_[addr] = epoch_;
    firstUp_.Close();
  }
  void down(const std::string& addr) {
    std::lock_guard held(mu_);
    up_.erase(addr);
    changed_.notify_all();
  }
  // Waits up to `limit` until `addr` is not up.
  void awaitDown(const std::string& addr, std::chrono::microseconds limit) {
    std::unique_lock held(mu_);
    changed_.wait_for(held, limit, [&] { return !up_.contains(addr); });
  }
  const core::Signal& firstUp() const { return firstUp_; }
  bool anyUp() {
    std::lock_guard held(mu_);
    return !up_.empty();
  }

 private:
  std::mutex mu_;
  uint64_t epoch_ = 0;                  // under mu_
  int inProgress_ = 0;                  // under mu_
  uint64_t events_ = 0;                 // under mu_
  std::map<std::string, uint64_t> up_;  // under mu_
  std::condition_variable changed_;
  const core::Signal firstUp_;
};

// The address the balancer last picked on this thread, for a trap's aim at
// the point after it.
thread_local std::string lastPick;

// Round-robin, telling the channel's health what comes up and goes down.
// Its pick passes a hold point of its own before the channel uses it: an
// address retired there comes back to a channel that dials what it picked.
class watchingBalancer final : public roundRobinBalancer {
 public:
  explicit watchingBalancer(std::shared_ptr<healthState> health) : health_(std::move(health)) {}
  std::pair<std::string, core::Error> Get(rpc::Call* call) override {
    std::pair<std::string, core::Error> picked = roundRobinBalancer::Get(call);
    if (picked.second) return picked;
    lastPick = picked.first;
    rpc::holdPoint()("stress balancer's pick made");
    return picked;
  }
  void Up(const rpc::netAddr& addr) override {
    roundRobinBalancer::Up(addr);
    health_->up(addr);
  }
  void Down(const rpc::netAddr& addr) override {
    roundRobinBalancer::Down(addr);
    health_->down(addr);
  }

 private:
  const std::shared_ptr<healthState> health_;
};

// The backend connections each channel of the round began to dial, seen by
// the dial operation: what the channel made, whatever its own maps say.
class dialLog {
 public:
  void dialed(const rpc::ClientConn* cc, std::weak_ptr<rpc::netAddrConn> nc) {
    std::lock_guard held(mu_);
    byChannel_[cc].push_back(std::move(nc));
  }
  // The connections of `cc` not freed yet.
  std::vector<std::shared_ptr<rpc::netAddrConn>> of(const rpc::ClientConn* cc) {
    std::vector<std::shared_ptr<rpc::netAddrConn>> out;
    std::lock_guard held(mu_);
    auto it = byChannel_.find(cc);
    if (it == byChannel_.end()) return out;
    for (const std::weak_ptr<rpc::netAddrConn>& w : it->second) {
      if (std::shared_ptr<rpc::netAddrConn> nc = w.lock()) out.push_back(std::move(nc));
    }
    return out;
  }
  // Between rounds: a freed channel's address may be a later one's.
  void clear() {
    std::lock_guard held(mu_);
    byChannel_.clear();
  }

 private:
  std::mutex mu_;
  std::map<const rpc::ClientConn*, std::vector<std::weak_ptr<rpc::netAddrConn>>> byChannel_;  // under mu_
};

// How long the owner's Close may take, also while streams drain: it closes
// every connection, which fails their calls and gives their picks back.
constexpr std::chrono::milliseconds kCloseBound{5000};
// How long a server the watcher no longer lists may keep a session once the
// calls of the round returned: the client closes a retired connection when
// its last call ends.
constexpr std::chrono::milliseconds kRemovedSessionBound{3000};
// Removed servers kept running per channel; an older one stops.
constexpr size_t kMaxRetired = 2;
// The drainFocus's streams end by then, whatever else ends them, and each
// of its address changes is waited for up to kDrainFocusSettle.
constexpr std::chrono::seconds kDrainFocusLife{10};
constexpr std::chrono::milliseconds kDrainFocusSettle{200};

// One channel of a round: its owner's handle, its servers and what explains
// its statuses. What the channel keeps for its whole life (its interceptor,
// the updater's action) reaches this by a weak reference: it never holds
// the owner's handle, which would keep the channel open.
struct channelRec {
  channelRec(int index, std::shared_ptr<findings> found, board& b, std::shared_ptr<dialLog> dials)
      : index(index), found(std::move(found)), b(b), dials(std::move(dials)) {
    for (std::atomic<int>& a : armed) a.store(-1);
  }

  // The owner's act, wherever it runs (`where` names the place, for
  // PRENDIX_STRESS_VERBOSE).
  void act(ownerMode mode, std::string_view where) {
    found->seen("the owner " + std::string(nameIn(kModeNames, mode)) + " from the " + std::string(where));
    if (mode != ownerMode::letGo) {
      std::shared_ptr<rpc::ClientConn> handle;
      {
        std::lock_guard held(ownerMu);
        handle = owner;
      }
      if (handle != nullptr) {
        const uint64_t timed = b.timedBegin(
            "c" + std::to_string(index) + ": the owner's Close from the " + std::string(where), kCloseBound);
        if (core::Error err = handle->Close()) {
          found->add("c" + std::to_string(index) + ": Close answered " + err.Message());
        }
        b.timedEnd(timed);
        // Returned on a timer's or a context's action, it only began. A Close
        // that found another under way returns at once, and that one may wait
        // for this thread: the address updater (a task of the channel), a
        // call's path holding a pick. There the check would hold up the very
        // close it waits for; the close is judged where it is not.
        const bool closeMayWaitForThisThread = handle->onOwnTask() || rpc::onCallPath::innermost() != nullptr;
        if (!core::OnTimerTask() && !core::InSignalActions() && !closeMayWaitForThisThread) checkClosed(where);
      }
    }
    if (mode != ownerMode::close) {
      std::shared_ptr<rpc::ClientConn> handle;
      {
        std::lock_guard held(ownerMu);
        handle = std::move(owner);
      }
      handle.reset();
    }
  }
  // Once the owner's Close returned: every connection the channel made is
  // closed (at once, or soon when a close begun elsewhere still runs).
  void checkClosed(std::string_view where) {
    const steadyClock::time_point until = steadyClock::now() + kCloseBound;
    for (const std::shared_ptr<rpc::netAddrConn>& nc : dials->of(raw)) {
      for (;;) {
        if (nc->rLock()) break;
        nc->rUnlock();
        if (steadyClock::now() >= until) {
          found->add("c" + std::to_string(index) + ": the owner's Close from the " + std::string(where) +
                     " returned, and the connection to " + nc->addr + " stayed open");
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  // The caller holds serverMu: the watcher gets the servers' list, recorded
  // before it can reach the updater (whose action after it marks it
  // applied), and forgotten if the watcher's queue dropped it.
  void publishLocked() {
    std::vector<std::string> addrs = addressesLocked();
    lists.given(addrs, core::Now());
    if (!watcher->set(std::move(addrs))) lists.dropped();
  }
  // Runs the act armed at `where`, once.
  void fire(placement where) {
    const int mode = armed[static_cast<size_t>(where)].exchange(-1);
    if (mode >= 0) act(static_cast<ownerMode>(mode), nameIn(kPlacementNames, where));
  }
  std::shared_ptr<rpc::ClientConn> ownerHandle() {
    std::lock_guard held(ownerMu);
    return owner;
  }
  // True once the channel closes (or went).
  bool closing() const {
    const std::shared_ptr<rpc::ClientConn> ch = channel.lock();
    return ch == nullptr || ch->closing.load();
  }
  // The caller holds serverMu: every server's address, for the watcher.
  std::vector<std::string> addressesLocked() const {
    std::vector<std::string> addrs;
    for (const auto& box : boxes) {
      if (box != nullptr) addrs.push_back(box->server->address());
    }
    return addrs;
  }

  const int index;
  const std::shared_ptr<findings> found;
  board& b;
  const std::shared_ptr<dialLog> dials;
  const std::shared_ptr<healthState> health = std::make_shared<healthState>();
  std::array<std::atomic<int>, kArmed> armed;  // the mode armed at each placement, -1: none
  std::mutex ownerMu;
  std::shared_ptr<rpc::ClientConn> owner;  // under ownerMu
  std::weak_ptr<rpc::ClientConn> channel;
  const rpc::ClientConn* raw = nullptr;  // compared, never followed
  std::shared_ptr<staticAddrWatcher> watcher;
  const core::Signal gate;  // opens the stalled handlers
  core::TempDir dir{"channel_stress"};
  std::mutex serverMu;                            // one cut or move at a time
  std::vector<std::unique_ptr<serverBox>> boxes;  // under serverMu: the listed servers
  // Under serverMu: servers the watcher no longer lists, still running, the
  // newest last.
  std::vector<std::unique_ptr<serverBox>> retired;
  addressLists lists;  // the watcher's lists, and when each was given and applied
  std::mutex stoppingMu;
  std::string stopping;  // under stoppingMu: the server a move is stopping
};

// A stream in a slot: its handle, what explains its statuses and the order
// of its messages. Several threads share it: the stream takes concurrent
// sends, receives and half-closes (each side waits under the stream's own
// lock); the locks here only give its sends and its receives an order the
// ledger can check.
struct openStream {
  explicit openStream(uint64_t id) : ledger(id) {}

  std::shared_ptr<rpctypes::Stream> s;
  std::shared_ptr<channelRec> rec;
  behaviour how = behaviour::echo;
  core::Context ctx = core::Context::Background();
  int ctxSlot = -1;  // the shared context it was opened under; -1: the round's
  std::optional<core::Time> deadline;
  healthState::snapshot opened;
  std::mutex sendMu;              // held across numbering a message and sending it, and the half-close
  std::mutex recvMu;              // held across a receive and its check
  std::atomic<bool> sent{false};  // a send returned ok (written under sendMu)
  // Set by the first half-close (under sendMu): whether a send had returned
  // ok before it. Without one the server's first read is the end of the
  // data, and it ends the stream cleanly whatever it was asked for.
  enum : int { open, closedAfterASend, closedBeforeAnySend };
  std::atomic<int> halfClose{open};
  streamLedger ledger;
  std::string what;
  bool flow = false;    // small token limits both ways
  bool pumped = false;  // a reader of its own receives every echo
  uint64_t callId = 0;  // its call's, once started
  std::optional<core::Time> callDeadline;  // the core's, once started
};

// A copy of Echo's stream with `tokens` initial tokens each way (none:
// the stream's own) and a method deadline of `deadline` seconds.
const rpc::StreamDesc* talkCopy(std::optional<int64_t> tokens, double deadline) {
  const rpc::StreamDesc& talk = rillettest::EchoServiceDesc.Streams[0];
  auto* d = new rpc::StreamDesc{.StreamName = talk.StreamName,
                                .PackageName = talk.PackageName,
                                .ClientMessageType = talk.ClientMessageType,
                                .ServerMessageType = talk.ServerMessageType,
                                .ClientInitialTokens = tokens.value_or(talk.ClientInitialTokens),
                                .ServerInitialTokens = tokens.value_or(talk.ServerInitialTokens),
                                .ClientMaxTokens = talk.ClientMaxTokens,
                                .ServerMaxTokens = talk.ServerMaxTokens,
                                .TokenUnit = talk.TokenUnit,
                                .SecurityLevel = talk.SecurityLevel,
                                .Deadline = deadline,
                                .OptionalFields = talk.OptionalFields};
  d->Init();
  return d;
}

// Echo's stream with two messages' worth of tokens each way: each side
// waits for the tokens the other grants as it reads. The server takes the
// limits the client's first message announces. Its own deadline is short
// enough that a send waiting for good ends within the watchdog's bound.
const rpc::StreamDesc& flowDesc() {
  static const rpc::StreamDesc& desc = *talkCopy(2, 5.0);
  return desc;
}

// Echo's stream under flow control with a method deadline that ends a send
// waiting for good within the round.
const rpc::StreamDesc& windowsDesc() {
  static const rpc::StreamDesc& desc = *talkCopy(2, kWindowsDeadline);
  return desc;
}

// Echo's stream with a method deadline short enough to pass in a round.
const rpc::StreamDesc& shortLivedDesc() {
  static const rpc::StreamDesc& desc = *talkCopy(std::nullopt, kShortLivedDeadline);
  return desc;
}

// What the hook saw of the last call started on this thread (a stream's
// opener starts its call): its ID and the deadline the core gave it.
struct startedFacts {
  uint64_t id = 0;
  std::optional<core::Time> deadline;
};
thread_local startedFacts lastStarted;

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

// Closes the owner's channel (or lets it go) in `after` or `before`.
class closingOption final : public rpc::CallOption {
 public:
  closingOption(std::shared_ptr<channelRec> rec, ownerMode mode, bool before)
      : rec_(std::move(rec)), mode_(mode), before_(before) {}
  void after(rpc::Call*) override {
    if (!before_) rec_->act(mode_, nameIn(kPlacementNames, placement::optionAfter));
  }
  core::Error before(rpc::Call*) override {
    if (before_) rec_->act(mode_, nameIn(kPlacementNames, placement::optionBefore));
    return {};
  }

 private:
  const std::shared_ptr<channelRec> rec_;
  const ownerMode mode_;
  const bool before_;
};

// What the hook saw of the last call that finished on this thread: its ID,
// whether it was fail-fast, and how many bytes of its answer arrived.
struct finishedFacts {
  bool seen = false;
  uint64_t id = 0;
  bool failFast = false;
  int64_t wireInBytes = 0;
};
thread_local finishedFacts lastFinished;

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
  void runDrainFocus(const drainFocus& f);
  void checkServedByListed();
  void checkRemovedSessionsEnd();
  void startPump(const std::shared_ptr<openStream>& os);
  void armTraps();
  void armAimedTraps();
  std::string stoppingServer();
  void lateClient(const std::string& addr, std::chrono::microseconds follow, bool greets);
  void callReturned(uint64_t id, core::Time returned, std::string what) {
    std::lock_guard held(mu_);
    returned_.push_back({id, returned, std::move(what)});
  }
  void checkHandlersEnded();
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
  };
  std::vector<returnedCall> returned_;  // under mu_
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
};

// One script thread: its stubs, one per channel, and its steps.
class worker {
 public:
  worker(stressRound& r, size_t index) : r_(r), index_(index), stubs_(r.recs_.size()) {}
  void run(const std::vector<step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (r_.stepsUntil_.has_value() && steadyClock::now() >= *r_.stepsUntil_) break;
      where_ = "t" + std::to_string(index_) + "." + std::to_string(i) + " " + steps[i].describe();
      runStep(steps[i]);
    }
    // The stubs go here, last users perhaps.
    busy going(r_.b_, index_, where_ + " (the thread's stubs go)");
    stubs_.clear();
  }

 private:
  void runStep(const step& s);
  rpc::Client* stubFor(int channel);
  bool bind(int channel, source from);
  void unary(const step& s, channelRec& rec, const core::Context& ctx,
             std::vector<std::shared_ptr<rpc::CallOption>> opts, const std::string& what, bool mayWait);
  void legacy(const step& s, channelRec& rec, const core::Context& ctx);
  // What a call that returned left behind: an action on its own context,
  // an entry in a connection's list.
  void leftBehind(const std::string& what, channelRec& rec, const core::Context& ctx, bool ownCtx) {
    if (ownCtx) {
      if (const size_t left = core::PendingAfterDone(ctx)) {
        r_.found_->add(where_ + ": " + what + " left " + std::to_string(left) +
                       " action(s) on its context once it returned");
      }
    }
    if (!lastFinished.seen) return;
    for (const std::shared_ptr<rpc::netAddrConn>& nc : rec.dials->of(rec.raw)) {
      if (nc->active.lookup(lastFinished.id) == nullptr) continue;
      r_.found_->add(where_ + ": " + what + " was still listed by its connection to " + nc->addr +
                     " once it returned");
    }
  }
  // The servers' side of call `id`, begun at `began`, which returned `err`:
  // every copy that reached a server carried its deadline, and its handlers
  // end soon after it returned (checked at the round's end).
  // Every copy was served by a server listed at some time from the call's
  // beginning on.
  void serverSide(const std::string& what, channelRec& rec, uint64_t id, core::Time began,
                  std::optional<core::Time> deadline, const ending& e, const core::Error& err) {
    for (const serverLog::receipt& r : r_.servers_->receipts(id)) {
      const std::string why = wireDeadlineUnexplained(r, began, deadline);
      if (!why.empty()) r_.found_->add(where_ + ": " + what + ": " + why);
      const std::string addr = r_.servers_->addressOf(r.server);
      if (!addr.empty() && !rec.lists.listedDuring(addr, began, r.at)) {
        r_.found_->add(where_ + ": " + what + " was served by the server at " + addr +
                       ", which an update applied before the call began had removed");
      }
    }
    r_.callReturned(id, e.returned, where_ + ": " + what + " (" + (err ? "\"" + err.Message() + "\"" : "ok") + ")");
  }
  void open(const step& s, channelRec& rec, const core::Context& ctx);
  void streamOp(const step& s);
  // What an aimed stream does once opened: the one cancelled at its pick
  // and the one whose first write meets its channel's close send their
  // first message; the echo that fails gets both its messages,
  // and is read once its call ended; the one sent several windows' worth
  // gets them all, one after another, and its half-close (its reader reads
  // to the end).
  void aimedStream(const step& s) {
    if (s.focus == streamFocus::windows) {
      step send = s;
      send.what = op::send;
      streamOp(send);
      step close = s;
      close.what = op::closeSend;
      streamOp(close);
      return;
    }
    if (s.focus != streamFocus::pickCancel && s.focus != streamFocus::lateRead &&
        s.focus != streamFocus::closedWrite) {
      return;
    }
    step send = s;
    send.what = op::send;
    send.messages = s.focus == streamFocus::lateRead ? static_cast<int>(kEchoesBeforeFail) : 1;
    streamOp(send);
    if (s.focus != streamFocus::lateRead) return;
    std::shared_ptr<openStream> os;
    {
      std::lock_guard held(r_.mu_);
      os = r_.streams_[s.slot];
    }
    if (os == nullptr) return;
    bool ended = false;
    {
      busy waiting(r_.b_, index_, where_ + " (its call's end awaited)");
      ended = r_.ends_->await(os->callId, kLateReadWait);
    }
    r_.found_->seen(std::string("an echo that fails read once its call ") + (ended ? "ended" : "still ran"));
    step recv = s;
    recv.what = op::recv;
    recv.messages = static_cast<int>(kEchoesBeforeFail);
    recv.waitEmpty = true;
    streamOp(recv);
  }
  // One receive on `os` and its judgement; its status.
  core::Error receive(openStream& os, bool halfClosedEcho);
  facts streamFacts(openStream& os, opKind kind, const ending& e) {
    facts f = factsOf(kind, os.how, *os.rec, os.opened, os.ctxSlot, os.deadline, e);
    const int halfClose = os.halfClose.load();
    f.halfClosed = halfClose != openStream::open;
    f.closedBeforeAnySend = halfClose == openStream::closedBeforeAnySend;
    f.flowControlled = os.flow;
    f.ctxDeadline = os.ctx.Deadline();
    f.callDeadline = os.callDeadline;
    return f;
  }

 public:
  // A flow-controlled stream's reader: every echo, until the stream ends.
  void pump(const std::shared_ptr<openStream>& os) {
    where_ = os->what + "'s reader";
    for (;;) {
      std::lock_guard held(os->recvMu);
      if (receive(*os, false)) break;
    }
  }

 private:
  void ownTaskCall(channelRec& rec);
  void owner(const step& s, channelRec& rec);
  void serverChange(const step& s, channelRec& rec);
  void judge(const std::string& what, const facts& f, const core::Error& err, const std::string& more = {}) {
    static constexpr std::array<std::string_view, 5> kinds = {"unary", "legacy", "send", "recv", "close-send"};
    r_.found_->seen(std::string(kinds[static_cast<size_t>(f.kind)]) + " " + std::string(nameOf(f.how)) + ": " +
                    (err ? err.Message() : "ok"));
    std::string why = unexplained(f, err);
    if (why.empty()) why = more;
    if (why.empty()) return;
    r_.found_->add(where_ + ": " + what + (err ? " answered \"" + err.Message() + "\": " : " returned ok: ") + why);
  }
  // The facts of an operation of `kind` on `rec` under the context of
  // `slot`, begun with the channel's health at `start`.
  facts factsOf(opKind kind, behaviour how, channelRec& rec, const healthState::snapshot& start, int slot,
                std::optional<core::Time> deadline, const ending& e) {
    const healthState::snapshot end = rec.health->now();
    const cancelLog::chain cancelled = r_.cancels_.of(slot, e.returned);
    return {.kind = kind,
            .how = how,
            .closing = rec.closing(),
            .lostExplained = !start.healthy || end.events != start.events,
            .deadline = deadline,
            .returned = e.returned,
            .ctxErr = e.ctxErr,
            .cancelBegun = cancelled.begun,
            .cancelReturned = cancelled.returned};
  }

  stressRound& r_;
  const size_t index_;
  std::vector<rpc::Client> stubs_;
  std::string where_;
};

core::Context stressRound::context(int slot) { return slot < 0 ? roundCtx_.first : contexts_[slot].first; }

void stressRound::start() {
  busy starting(b_, b_.own(), "the round's start: channels built, each up");
  for (const contextSpec& spec : sc_.contexts) {
    contexts_.push_back(spec.deadlineMs > 0
                            ? core::WithTimeout(roundCtx_.first, std::chrono::milliseconds(spec.deadlineMs))
                            : core::WithCancel(roundCtx_.first));
  }
  // The script's channels, and the focus's after them.
  for (int c = 0; c < static_cast<int>(sc_.servers.size()); ++c) {
    auto rec = std::make_shared<channelRec>(c, found_, b_, dials_);
    for (int i = 0; i < sc_.servers[c]; ++i) rec->boxes.push_back(newBox(*rec));
    rec->lists.given(rec->addressesLocked(), core::Now());  // the watcher's first list
    const std::weak_ptr<channelRec> weak = rec;
    builtChannel built = buildChannel({.protocol = "tcp",
                                       .addrs = rec->addressesLocked(),
                                       .balancer = std::make_shared<watchingBalancer>(rec->health),
                                       .afterUpdate = [weak] {
                                         if (const std::shared_ptr<channelRec> r = weak.lock()) {
                                           r->lists.applied(core::Now());
                                           r->fire(placement::updater);
                                         }
                                       }});
    auto ic = std::make_shared<intercept::Interceptor>();
    ic->ClientStart.push_back([weak](const intercept::Params*, intercept::StartCallData*) {
      if (const std::shared_ptr<channelRec> r = weak.lock()) r->fire(placement::startInterceptor);
      return intercept::ActionPtr();
    });
    ic->ClientSend.push_back([weak](const intercept::Params*, intercept::SendCallData*) {
      if (const std::shared_ptr<channelRec> r = weak.lock()) r->fire(placement::sendInterceptor);
      return intercept::ActionPtr();
    });
    built.cc->interceptor = std::move(ic);
    rec->channel = built.cc->weak_from_this();
    rec->raw = built.cc.get();
    rec->watcher = built.watcher;
    rec->owner = std::move(built.cc);
    recs_.push_back(std::move(rec));
  }
  hooks_.emplace(std::vector<rpc::namedHook>{
      {"stress", [recs = recs_, ends = ends_](rpc::hookEvent e, rpc::Call& call, rpctrace::Payload&) {
         if (e != rpc::hookClientRequestStart && e != rpc::hookClientFinished) return;
         // Under the call's lock, on the thread that finishes it.
         if (e == rpc::hookClientFinished) {
           lastFinished = {true, call.id, call.failFast, call.wireInBytes};
           ends->ended(call.id);
         } else {
           lastStarted = {call.id, call.ctx->deadline == core::Time{} ? std::nullopt
                                                                      : std::optional(call.ctx->deadline)};
         }
         for (const std::shared_ptr<channelRec>& rec : recs) {
           if (rec->raw != call.client.get()) continue;
           rec->fire(e == rpc::hookClientRequestStart ? placement::startHook : placement::finishedHook);
         }
       }}});
  // A channel whose owner acts during the first dial is not waited for: its
  // calls meet the close, or wait for the first backend (the health starts
  // unhealthy, so what a lost connection gives is explained there). Every
  // other channel's calls would fail for want of a backend, a failure no cut
  // explains.
  for (const auto& rec : recs_) {
    const std::optional<firstDialAct>& act = sc_.firstDial[rec->index];
    if (!act.has_value()) continue;
    if (act->delayUs == 0) {
      rec->act(act->mode, "first dial");
      continue;
    }
    core::Timer timer(std::chrono::microseconds(act->delayUs),
                      [rec, mode = act->mode] { rec->act(mode, "first dial"); });
    std::lock_guard held(mu_);
    timers_.push_back(std::move(timer));
  }
  for (const auto& rec : recs_) {
    if (!sc_.firstDial[rec->index].has_value()) rec->health->firstUp().Wait();
  }
}

void stressRound::endRound() {
  cancels_.cancel(-1, roundCtx_.second);
  for (const auto& rec : recs_) rec->gate.Close();
}

std::string stressRound::cut(channelRec& rec, int server) {
  std::lock_guard held(rec.serverMu);
  rec.health->beginDisturbance();
  const std::unique_ptr<serverBox>& box = rec.boxes[std::max(server, 0)];
  std::string addr;
  if (box != nullptr) {
    addr = box->server->address();
    box->server->closeConnections();
  }
  rec.health->endDisturbance();
  return addr;
}

void stressRound::move(channelRec& rec, int server, int variant) {
  std::lock_guard held(rec.serverMu);
  rec.health->beginDisturbance();
  std::unique_ptr<serverBox>& box = rec.boxes[std::max(server, 0)];
  // What a late client dials while the old server stops.
  auto stopping = [&rec](const std::string& addr) {
    std::lock_guard held(rec.stoppingMu);
    rec.stopping = addr;
  };
  if (variant == 0) {
    auto next = newBox(rec);
    std::swap(next, box);
    rec.publishLocked();
    stopping(next->server->address());
    next.reset();
  } else {
    stopping(box->server->address());
    box.reset();
    box = newBox(rec);
    rec.publishLocked();
  }
  stopping({});
  rec.health->endDisturbance();
}

std::unique_ptr<serverBox> stressRound::newBox(channelRec& rec) {
  return std::make_unique<serverBox>(rec.dir, rec.gate, servers_, ++serials_);
}

// An update that removes a server's address while the server keeps
// running (as a backend taken out of a list does): a new server takes its
// place in the list. Its connection drains, and closes once its last call
// ended. `picked`, when it names a listed server, chooses it.
void stressRound::retire(channelRec& rec, int server, const std::string& picked) {
  std::lock_guard held(rec.serverMu);
  rec.health->beginDisturbance();
  size_t slot = static_cast<size_t>(std::max(server, 0));
  for (size_t i = 0; i < rec.boxes.size(); ++i) {
    if (rec.boxes[i] != nullptr && rec.boxes[i]->server->address() == picked) slot = i;
  }
  auto next = newBox(rec);
  std::swap(next, rec.boxes[slot]);
  rec.retired.push_back(std::move(next));
  rec.publishLocked();
  std::vector<std::unique_ptr<serverBox>> stopped;
  while (rec.retired.size() > kMaxRetired) {
    stopped.push_back(std::move(rec.retired.front()));
    rec.retired.erase(rec.retired.begin());
  }
  stopped.clear();
  rec.health->endDisturbance();
}

// An update that lists the server removed last again, in place of a listed
// one (which keeps running, removed in turn): its address comes back while
// its old connection may still drain a stream.
void stressRound::restore(channelRec& rec, int server) {
  std::lock_guard held(rec.serverMu);
  if (rec.retired.empty()) return;
  rec.health->beginDisturbance();
  std::swap(rec.retired.back(), rec.boxes[std::max(server, 0)]);
  rec.publishLocked();
  rec.health->endDisturbance();
}

// Cuts one connection of a listed server (its newest or its oldest one
// still open), so that a connection cut while another of its address
// drains is one of the outcomes.
void stressRound::cutOne(channelRec& rec, int server, bool newest) {
  std::lock_guard held(rec.serverMu);
  rec.health->beginDisturbance();
  loopbackServer& s = *rec.boxes[std::max(server, 0)]->server;
  const size_t n = s.accepted();
  std::shared_ptr<loopbackSession> chosen;
  for (size_t k = 1; k <= n && chosen == nullptr; ++k) {
    std::shared_ptr<loopbackSession> session = s.awaitSession(newest ? n + 1 - k : k);
    if (session != nullptr && !session->ended()) chosen = std::move(session);
  }
  if (chosen != nullptr) chosen->close();
  rec.health->endDisturbance();
}

// The slot of the listed server at `addr`; -1 when none is.
int stressRound::slotOf(channelRec& rec, const std::string& addr) {
  std::lock_guard held(rec.serverMu);
  for (size_t i = 0; i < rec.boxes.size(); ++i) {
    if (rec.boxes[i] != nullptr && rec.boxes[i]->server->address() == addr) return static_cast<int>(i);
  }
  return -1;
}

// Waits up to `limit` until the channel applied every list given to its
// watcher so far and has a backend up.
void stressRound::awaitApplied(channelRec& rec, std::chrono::microseconds limit) {
  const steadyClock::time_point until = steadyClock::now() + limit;
  const size_t target = rec.lists.counts().first;
  for (;;) {
    if (rec.lists.counts().second >= target && rec.health->anyUp()) return;
    if (steadyClock::now() >= until) return;
    std::this_thread::sleep_for(100us);
  }
}

// The script's drainFocus, on a thread of its own, with streams of its
// own under a context the round's end does not cancel: only the owner's
// Close ends them while they drain. Each address change waits until the
// channel applied it.
void stressRound::runDrainFocus(const drainFocus& f) {
  const std::shared_ptr<channelRec> rec = recs_[f.channel];
  std::shared_ptr<rpc::ClientConn> ch = rec->channel.lock();
  if (ch == nullptr) return;
  found_->seen("the focus: two connections of an address drain");
  rpc::Client stub;
  stub.ClientInit(std::move(ch), &rillettest::EchoServiceDesc);
  const std::pair<core::Context, core::CancelFunc> own =
      core::WithTimeout(core::Context::Background(), kDrainFocusLife);
  const core::Context& ctx = own.first;
  std::vector<std::shared_ptr<rpctypes::Stream>> streams;
  // A stream with one echo read: the address of the server that served it,
  // empty when it failed.
  auto open = [&]() -> std::string {
    const uint64_t id = nextId();
    streams.push_back(stub.NewStream(ctx, "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {}));
    EchoRequest req;
    req.set_text(requestText(behaviour::echo, id, 0));
    EchoResponse got;
    if (streams.back()->SendProto(req) || streams.back()->RecvProto(&got)) return {};
    const std::vector<serverLog::receipt> receipts = servers_->receipts(id);
    return receipts.empty() ? std::string() : servers_->addressOf(receipts.front().server);
  };
  const std::chrono::microseconds settle = kDrainFocusSettle;
  // Whether the second retire came: the round's cuts, moves and address
  // changes may take a stream or its server away first, and the attempt
  // is made again.
  auto attempt = [&] {
    const std::string addr = open();
    int slot = slotOf(*rec, addr);
    if (addr.empty() || slot < 0) {
      found_->seen(addr.empty() ? "the focus: its first stream failed" : "the focus: its first server went");
      return false;
    }
    retire(*rec, slot, addr);
    awaitApplied(*rec, settle);
    restore(*rec, slot);
    awaitApplied(*rec, settle);
    // The channel's only server: its address named again.
    const bool again = open() == addr;
    slot = again ? slotOf(*rec, addr) : -1;
    if (slot < 0) {
      found_->seen(again ? "the focus: its server went again" : "the focus: no second stream on its address");
      return false;
    }
    retire(*rec, slot, addr);
    awaitApplied(*rec, settle);
    return true;
  };
  std::this_thread::sleep_for(std::chrono::microseconds(f.delayUs));
  // As a script thread, it starts nothing after the run's time.
  auto late = [this] { return stepsUntil_.has_value() && steadyClock::now() >= *stepsUntil_; };
  for (int i = 0; i < kDrainFocusTries && !rec->closing() && !late(); ++i) {
    if (!attempt()) continue;
    rec->act(ownerMode::close, "focus, while two connections of an address drain");
    break;
  }
  own.second();
  streams.clear();
  stub = rpc::Client();
}

// Each trap's act runs on a thread of its own while the thread at its point
// waits. A thread running a call of one of the round's channels aims the
// act at that channel (a cut then cuts each of its servers); any other
// thread, at the trap's own. A cut waits for the channel to see its server
// go, so the window's use comes after the connection went; a late client
// needs a server a move is stopping.
void stressRound::armTraps() {
  // Channels kept from the other traps: a trap's own, and the quiet one.
  std::set<int> ownChannels;
  for (const trapSpec& t : sc_.traps) {
    if (t.ownChannel) ownChannels.insert(t.channel);
  }
  if (sc_.quietChannel >= 0) ownChannels.insert(sc_.quietChannel);
  for (const trapSpec& t : sc_.traps) {
    std::string what = t.describe();
    holdTraps::aim aim = [this, t, ownChannels, fired = "a trap at \"" + std::string(t.point) + "\" fired: " + what]() {
      std::shared_ptr<channelRec> rec = recs_[t.channel];
      bool onCall = false;
      // A connection's close a focus's cut caused: held for the wait
      // before it fails its calls, so the cut's passing thread looks at
      // the connection first.
      if (t.heldClose) {
        int left = closesToHold_.load();
        while (left > 0 && !closesToHold_.compare_exchange_weak(left, left - 1)) {
        }
        if (left <= 0) return holdTraps::act();
        return holdTraps::act([found = found_, fired, wait = std::chrono::microseconds(t.waitUs)] {
          found->seen(fired);
          std::this_thread::sleep_for(wait + kOutlastSlack);
        });
      }
      if (const rpc::onCallPath* path = rpc::onCallPath::innermost()) {
        for (const auto& r : recs_) {
          if (r->raw != path->call().client.get()) continue;
          rec = r;
          onCall = true;
          break;
        }
      }
      // A channel a trap keeps for its own calls: no other trap acts on
      // them.
      if (t.ownChannel ? !onCall || rec->index != t.channel : onCall && ownChannels.contains(rec->index)) {
        return holdTraps::act();
      }
      if (t.streamsOnly) {
        if (!onCall) return holdTraps::act();
        const rpc::Call& call = rpc::onCallPath::innermost()->call();
        if (call.bidiStream == nullptr || (t.usersOnly && !call.client->isUser(call.client))) {
          return holdTraps::act();
        }
      }
      // The trap's server, where the channel aimed at has it.
      const int server = std::min(t.server, sc_.servers[rec->index] - 1);
      holdTraps::act a;
      switch (t.what) {
        case trapAct::cut:
          a = [this, rec, t, onCall, server] {
            const int from = onCall ? 0 : server;
            const int to = onCall ? sc_.servers[rec->index] - 1 : server;
            if (t.holdsItsCloses) closesToHold_.fetch_add(to - from + 1);
            for (int server = from; server <= to; ++server) {
              const std::string addr = cut(*rec, server);
              if (!addr.empty()) rec->health->awaitDown(addr, std::chrono::microseconds(t.waitUs));
            }
          };
          break;
        case trapAct::move:
          a = [this, rec, t, server] { move(*rec, server, t.variant); };
          break;
        case trapAct::retire:
          if (t.settled) {
            // Only a call the core resends after a lost connection, whose
            // connection serves no other call: retired, it closes at once,
            // and the call's send finds it retired.
            const rpc::Call* call = onCall ? &rpc::onCallPath::innermost()->call() : nullptr;
            if (call == nullptr || call->failFast || call->bidiStream != nullptr || call->methodName != "Plain" ||
                lastPick.empty()) {
              return holdTraps::act();
            }
            for (const std::shared_ptr<rpc::netAddrConn>& nc : dials_->of(rec->raw)) {
              if (nc->addr == lastPick && nc->active.count() > 0) return holdTraps::act();
            }
            a = [this, rec, picked = lastPick, wait = std::chrono::microseconds(t.waitUs)] {
              if (slotOf(*rec, picked) < 0) return;
              retire(*rec, 0, picked);
              awaitApplied(*rec, wait);
            };
            break;
          }
          // The server just picked on this thread, when it is the channel's.
          a = [this, rec, server, picked = lastPick] { retire(*rec, server, picked); };
          break;
        case trapAct::owner:
          a = [rec, t] { rec->act(t.mode, "trap at " + std::string(t.point)); };
          break;
        case trapAct::cancel:
          a = [this, t] { cancels_.cancel(t.slot, contexts_[t.slot].second); };
          break;
        case trapAct::lateClient: {
          std::string addr = stoppingServer();
          if (addr.empty()) return holdTraps::act();
          a = [this, addr = std::move(addr), follow = std::chrono::microseconds(t.followUs), greets = t.greets] {
            lateClient(addr, follow, greets);
          };
          break;
        }
      }
      return holdTraps::act([found = found_, fired, onCall, a = std::move(a), t] {
        found->seen(fired + (onCall ? " (on its call's channel)" : ""));
        a();
        if (t.outlast) std::this_thread::sleep_for(std::chrono::microseconds(t.waitUs) + kOutlastSlack);
      });
    };
    // A close lets the thread at the point go once it closed the
    // channel's connections: it then waits for that thread's pick.
    (void)traps_.arm({.point = std::string(t.point),
                      .skip = t.skip,
                      .times = t.times,
                      .wait = std::chrono::microseconds(t.waitUs),
                      .what = std::move(what),
                      .releaseAt = !t.releaseAt.empty()        ? std::string(t.releaseAt)
                                   : t.what == trapAct::owner ? "channel waits for its picks"
                                                              : "",
                      .resumeAt = std::string(t.resumeAt),
                      .a = std::move(aim)});
  }
}

// The aimed streams' traps, each where no trap of the script sits (the
// first trap armed at a point takes its passes). At the deadline timer's
// action, once the short-lived stream's deadline passed: its context's
// cancel. At a pick made before its send, on the call of the stream aimed
// there: its context's cancel, and the call's end awaited (its task has
// processed the cancel by then), before the sender goes on.
void stressRound::armAimedTraps() {
  auto arm = [this](std::string_view point, std::string what, holdTraps::aim aim) {
    // A trap kept to a channel of its own goes by every other call's pass.
    const bool scripted = std::any_of(sc_.traps.begin(), sc_.traps.end(),
                                      [&](const trapSpec& t) { return t.point == point && !t.ownChannel; });
    if (scripted) return;
    (void)traps_.arm({.point = std::string(point),
                      .times = 1,
                      .wait = std::chrono::microseconds(kAimedTrapWaitUs),
                      .what = std::move(what),
                      .a = std::move(aim)});
  };
  for (const std::vector<step>& steps : sc_.threads) {
    for (const step& s : steps) {
      const int slot = s.ctx;
      if (s.focus == streamFocus::shortLived) {
        arm("deadline timer cancels",
            "cancel ctx" + std::to_string(slot) + " once the short-lived stream's deadline passed",
            [this, slot]() -> holdTraps::act {
              const int64_t at = shortLivedDeadline_.load();
              if (at == 0 || core::Now().time_since_epoch().count() < at || contexts_[slot].first.Err()) return {};
              return [this, slot] {
                found_->seen("a cancel after the short-lived stream's deadline, at its timer's action");
                cancels_.cancel(slot, contexts_[slot].second);
              };
            });
      }
      if (s.focus == streamFocus::pickCancel) {
        arm("call's pick made before its send", "cancel ctx" + std::to_string(slot) + " at the aimed stream's pick",
            [this, slot]() -> holdTraps::act {
              const rpc::onCallPath* path = rpc::onCallPath::innermost();
              const uint64_t id = pickCancelId_.load();
              if (path == nullptr || id == 0 || path->call().id != id) return {};
              return [this, slot, id] {
                found_->seen("a cancel at the aimed stream's pick");
                cancels_.cancel(slot, contexts_[slot].second);
                (void)ends_->await(id, kPickCancelWait);
              };
            });
      }
    }
  }
}

std::string stressRound::stoppingServer() {
  for (const auto& rec : recs_) {
    std::lock_guard held(rec->stoppingMu);
    if (!rec->stopping.empty()) return rec->stopping;
  }
  return {};
}

// A client of its own dials the server a move is stopping (with a unary
// call first, where it greets) and opens a stream there while the server's
// teardown waits at the trap; a second stream follows a little later, when
// the teardown has gone on, and then a second client dials: a session
// accepted while the teardown runs. Their outcome is not judged: the server
// may take or refuse them.
void stressRound::lateClient(const std::string& addr, std::chrono::microseconds follow, bool greets) {
  found_->seen("a late client dials a stopping server");
  auto dial = [addr] {
    return std::make_shared<late>(buildChannel({.protocol = "tcp", .addrs = {addr}}),
                                  core::WithTimeout(core::Context::Background(), kLateClientLife));
  };
  auto stream = [this](late& l) {
    std::shared_ptr<rpctypes::Stream> s =
        l.stub.NewStream(l.ctx.first, "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
    EchoRequest req;
    req.set_text(requestText(behaviour::echo, nextId(), 0));
    const core::Error err = s->SendProto(req);
    found_->seen("a late client's stream: " + (err ? err.Message() : std::string("sent")));
    return s;
  };
  std::shared_ptr<late> l = dial();
  if (greets) {
    EchoResponse resp;
    const core::Error err = echoPlain(l->stub, l->ctx.first, requestText(behaviour::echo, nextId(), 0), resp);
    found_->seen("a late client's greeting: " + (err ? err.Message() : std::string("answered")));
  }
  l->first = stream(*l);
  l->follower = std::thread([l, dial, stream, follow] {
    std::this_thread::sleep_for(kLateSecondStream);
    l->second = stream(*l);
    std::this_thread::sleep_for(follow);
    std::shared_ptr<late> next = dial();
    next->first = stream(*next);
    l->next = std::move(next);  // read once the follower was joined
  });
  std::lock_guard held(mu_);
  lates_.push_back(std::move(l));
}

// Before the round's end opens the gates and cancels the contexts: every
// handler of a call that returned has ended, or ends within
// kHandlerEndBound of its call's return. A cancelled call tells its server
// with a cancel frame, a deadline with one too, a lost or closed connection
// ends the server's session: a handler left running has no cause to end.
void stressRound::checkHandlersEnded() {
  std::vector<returnedCall> calls;
  {
    std::lock_guard held(mu_);
    calls = returned_;
  }
  if (calls.empty()) return;
  busy waiting(b_, b_.own(), "the round's end: the handlers of the calls that returned end");
  std::vector<uint64_t> ids;
  core::Time until = calls.front().at;
  for (const returnedCall& c : calls) {
    ids.push_back(c.id);
    until = std::max(until, c.at);
  }
  const std::vector<uint64_t> running = servers_->awaitEnded(ids, until + kHandlerEndBound);
  for (const returnedCall& c : calls) {
    if (std::find(running.begin(), running.end(), c.id) == running.end()) continue;
    found_->add(c.what + ": the server's handler still ran " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(core::Now() - c.at).count()) +
                " ms after the call returned");
  }
}

// Every stream's first message reached a server listed at some time from
// the stream's opening on: a pick made after an update completed never goes
// to a server that update removed.
void stressRound::checkServedByListed() {
  std::vector<openedStream> opened;
  {
    std::lock_guard held(mu_);
    opened = opened_;
  }
  for (const openedStream& o : opened) {
    for (const serverLog::receipt& r : servers_->receipts(o.id)) {
      const std::string addr = servers_->addressOf(r.server);
      if (addr.empty() || o.rec->lists.listedDuring(addr, o.at, r.at)) continue;
      found_->add(o.what + ": its first message was served by the server at " + addr +
                  ", which an update applied before the stream opened had removed");
    }
  }
}

// Once every call returned and every stream went: each server the watcher
// no longer lists has no session left within kRemovedSessionBound, since the
// channel closes a retired connection once its last call ended.
void stressRound::checkRemovedSessionsEnd() {
  busy waiting(b_, b_.own(), "the round's end: the removed servers' sessions end");
  for (const auto& rec : recs_) {
    std::lock_guard held(rec->serverMu);
    for (const std::unique_ptr<serverBox>& box : rec->retired) {
      if (box->server->awaitSessionsHeld(0, kRemovedSessionBound)) continue;
      found_->add("c" + std::to_string(rec->index) + ": the server at " + box->server->address() +
                  ", which an update removed, still held " + std::to_string(box->server->sessionsHeld()) +
                  " session(s) " + std::to_string(kRemovedSessionBound.count()) +
                  " ms after every call of the round returned");
    }
  }
}

void stressRound::startPump(const std::shared_ptr<openStream>& os) {
  std::thread pump([this, os] {
    worker w(*this, b_.own());
    w.pump(os);
  });
  std::lock_guard held(mu_);
  pumps_.push_back(std::move(pump));
}

void stressRound::teardown() {
  const size_t own = b_.own();
  {
    busy dropping(b_, own, "the round's end: the streams, timers and owners go");
    std::array<std::shared_ptr<openStream>, kStreams> streams;
    std::vector<core::Timer> timers;
    std::vector<std::shared_ptr<late>> lates;
    {
      std::lock_guard held(mu_);
      streams.swap(streams_);
      timers.swap(timers_);
      lates.swap(lates_);
      unwatch_.clear();
    }
    streams = {};
    timers.clear();
    for (const std::shared_ptr<late>& l : lates) {
      l->follower.join();
      for (late* c : {l.get(), l->next.get()}) {
        if (c == nullptr) continue;
        c->ctx.second();
        c->first.reset();
        c->second.reset();
        c->stub = rpc::Client();
        (void)c->built.cc->Close();
        (void)c->built.watcher->Close();
      }
      l->next.reset();
    }
    lates.clear();
  }
  checkRemovedSessionsEnd();
  {
    busy dropping(b_, own, "the round's end: the owners go");
    for (size_t c = 0; c < recs_.size(); ++c) {
      for (std::atomic<int>& a : recs_[c]->armed) a.store(-1);
      recs_[c]->act(sc_.lastActs[c], "round's end");
    }
    hooks_.reset();
  }
  for (const auto& rec : recs_) {
    busy freeing(b_, own, "the round's end: channel c" + std::to_string(rec->index) + " freed");
    tasks_.awaitFreed(rec->channel);
  }
  {
    busy ending(b_, own, "the round's end: every task of the core ended");
    tasks_.awaitEnded();
  }
  for (const auto& rec : recs_) {
    busy stopping(b_, own, "the round's end: the servers of c" + std::to_string(rec->index) + " stop");
    std::lock_guard held(rec->serverMu);
    rec->boxes.clear();
    rec->retired.clear();
    (void)rec->watcher->Close();
  }
}

// Each channel's state as the watchdog finds it. The channel's lock is
// only tried: a hang may hold it.
std::string stressRound::diagnose() {
  std::ostringstream out;
  for (const auto& rec : recs_) {
    out << "c" << rec->index << ": ";
    // Its holders: the users' count, while a user is left, and each task.
    const long holders = rec->channel.use_count();
    const std::shared_ptr<rpc::ClientConn> ch = rec->channel.lock();
    if (ch == nullptr) {
      out << "freed\n";
      continue;
    }
    bool ownerHeld = false;
    {
      std::lock_guard held(rec->ownerMu);
      ownerHeld = rec->owner != nullptr;
    }
    out << (ch->closing.load() ? "closing" : "open") << ", the owner's handle " << (ownerHeld ? "held" : "let go")
        << ", " << holders << " holder(s), " << ch->active.load() << " pick(s) held";
    std::unique_lock held(ch->mu, std::try_to_lock);
    if (held.owns_lock()) {
      out << (ch->addrUpdaterRunning ? ", the address updater runs" : ", the address updater has ended");
    } else {
      out << ", its lock is held";
    }
    out << "\n";
  }
  return out.str();
}

std::vector<std::string> stressRound::run() {
  b_.setDiagnosis([this] { return diagnose(); });
  start();
  armTraps();
  armAimedTraps();
  if (sc_.focus.has_value()) focus_ = std::thread([this] { runDrainFocus(*sc_.focus); });
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sc_.threads.size(); ++t) {
    threads.emplace_back([this, t] {
      {
        worker w(*this, t);
        w.run(sc_.threads[t]);
      }
      b_.finish(t);
    });
  }
  bool ended = false;
  while (!b_.awaitSettled(ended)) {
    // Every thread left waits on something only the round's end ends: a
    // stalled or silent handler, a stream with nothing to read.
    checkHandlersEnded();
    busy ending(b_, b_.own(), "the round's end: contexts cancelled, gates opened");
    endRound();
    ended = true;
  }
  for (std::thread& t : threads) t.join();
  if (!ended) {
    checkHandlersEnded();
    busy ending(b_, b_.own(), "the round's end: contexts cancelled, gates opened");
    endRound();
  }
  {
    busy reading(b_, b_.own(), "the round's end: the flow-controlled streams' readers end");
    std::vector<std::thread> pumps;
    {
      std::lock_guard held(mu_);
      pumps.swap(pumps_);
    }
    for (std::thread& t : pumps) t.join();
    if (focus_.joinable()) focus_.join();
  }
  checkServedByListed();
  {
    busy disarming(b_, b_.own(), "the round's end: the traps' acts end");
    traps_.disarm();
  }
  teardown();
  b_.setDiagnosis(nullptr);
  std::lock_guard held(found_->mu);
  if (std::getenv("PRENDIX_STRESS_VERBOSE") != nullptr) {
    for (const auto& [outcome, n] : found_->outcomes) std::printf("  %5d  %s\n", n, outcome.c_str());
  }
  return found_->list;
}

rpc::Client* worker::stubFor(int channel) {
  if (stubs_[channel].Conn == nullptr && !bind(channel, source::ownPointer)) return nullptr;
  return &stubs_[channel];
}

bool worker::bind(int channel, source from) {
  channelRec& rec = *r_.recs_[channel];
  std::shared_ptr<rpc::ClientConn> handle;
  switch (from) {
    case source::owner:
      handle = rec.ownerHandle();
      break;
    case source::ownPointer:
      handle = rec.channel.lock();
      break;
    case source::temporary:
      if (const std::shared_ptr<rpc::ClientConn> self = rec.channel.lock()) handle = self->user();
      break;
  }
  if (handle == nullptr) return false;
  stubs_[channel].ClientInit(std::move(handle), &rillettest::EchoServiceDesc);
  return true;
}

void worker::unary(const step& s, channelRec& rec, const core::Context& ctx,
                   std::vector<std::shared_ptr<rpc::CallOption>> opts, const std::string& what, bool mayWait) {
  rpc::Client* stub = stubFor(s.channel);
  if (stub == nullptr) return;
  busy calling(r_.b_, index_, where_, mayWait);
  const uint64_t id = r_.nextId();
  const std::string text = requestText(s.how, id, 0, static_cast<size_t>(s.padKiB) * 1024);
  const healthState::snapshot start = rec.health->now();
  const core::Time began = core::Now();
  const std::optional<core::Time> deadline = deadlineOf(ctx, began, methodTimeout("Plain"));
  EchoResponse resp;
  lastFinished = {};
  const core::Error err = echoPlain(*stub, ctx, text, resp, std::move(opts));
  const ending e = endedNow(ctx);
  facts f = factsOf(opKind::unary, s.how, rec, start, s.ctx, deadline, e);
  f.resendable = lastFinished.seen && !lastFinished.failFast && lastFinished.wireInBytes == 0;
  f.backendUp = rec.health->anyUp();
  serverSide(what, rec, id, began, deadline, e, err);
  leftBehind(what, rec, ctx, s.ownCtx || s.deadlineMs > 0);
  // The server ending at once sends an empty reply.
  const bool own = s.how == behaviour::end ? resp.text().empty() : resp.text() == text;
  judge(what, f, err,
        !err && !own ? "answered \"" + shown(resp.text()) + "\", not its own request's text" : std::string());
}

void worker::legacy(const step& s, channelRec& rec, const core::Context& ctx) {
  rpc::Client* stub = stubFor(s.channel);
  if (stub == nullptr) return;
  busy calling(r_.b_, index_, where_, s.how == behaviour::stall || s.how == behaviour::never);
  EchoRequest req;
  const uint64_t id = r_.nextId();
  req.set_text(requestText(s.how, id, 0, static_cast<size_t>(s.padKiB) * 1024));
  const healthState::snapshot start = rec.health->now();
  const core::Time began = core::Now();
  const std::optional<core::Time> deadline = deadlineOf(ctx, began, methodTimeout("Legacy"));
  EchoResponse resp;
  auto queue = std::make_shared<rpc::LegacyStreamQueue>(4);
  rpc::ClientCallDesc desc;
  desc.MethodName = "/Echo.Legacy";
  desc.Request = &req;
  desc.Reply = &resp;
  desc.Stream = queue;
  lastFinished = {};
  const core::Error err = stub->InternalCall(ctx, std::move(desc)).err;
  const ending e = endedNow(ctx);
  serverSide("the legacy call", rec, id, began, deadline, e, err);
  leftBehind("the legacy call", rec, ctx, s.ownCtx || s.deadlineMs > 0);
  // Every chunk delivered is its own request's, whatever the outcome.
  std::string more;
  int chunks = 0;
  while (std::optional<std::unique_ptr<google::protobuf::Message>> m = queue->TryReceive()) {
    ++chunks;
    const auto* chunk = dynamic_cast<const rillettest::Chunk*>(m->get());
    if (more.empty() && (chunk == nullptr || chunk->data() != req.text())) {
      more = "chunk " + std::to_string(chunks) + " carried \"" + (chunk != nullptr ? shown(chunk->data()) : "") +
             "\", not its own request's text";
    }
  }
  if (more.empty() && !err) {
    const int want = s.how == behaviour::end ? 0 : 2;
    if (chunks != want) {
      more = std::to_string(chunks) + " chunk(s) delivered, not " + std::to_string(want);
    } else if (resp.text() != req.text()) {
      more = "answered \"" + shown(resp.text()) + "\", not its own request's text";
    }
  }
  if (more.empty() && isHandlerFailure(err) && chunks > 1) {
    more = std::to_string(chunks) + " chunks delivered where the server sent one";
  }
  judge("the legacy call", factsOf(opKind::legacy, s.how, rec, start, s.ctx, deadline, e), err, more);
}

void worker::open(const step& s, channelRec& rec, const core::Context& ctx) {
  rpc::Client* stub = stubFor(s.channel);
  if (stub == nullptr) return;
  busy opening(r_.b_, index_, where_);
  auto os = std::make_shared<openStream>(r_.nextId());
  os->rec = r_.recs_[s.channel];
  os->how = s.how;
  os->ctx = ctx;
  os->ctxSlot = s.ctx;
  os->opened = rec.health->now();
  os->flow = s.flow;
  // A reader of its own for a flow-controlled stream that echoes: the
  // server's sends then never wait for long, nor the client's.
  os->pumped = (s.flow && (s.how == behaviour::echo || s.how == behaviour::stall || s.how == behaviour::echoFail)) ||
               s.focus == streamFocus::shortLived;
  const rpc::StreamDesc& desc = s.focus == streamFocus::shortLived ? shortLivedDesc()
                                : s.focus == streamFocus::windows  ? windowsDesc()
                                : s.flow                           ? flowDesc()
                                                                   : rillettest::EchoServiceDesc.Streams[0];
  const core::Time at = core::Now();
  os->deadline = deadlineOf(ctx, at, desc.timeout());
  os->what = "s" + std::to_string(s.slot) + " (c" + std::to_string(s.channel) + " " + std::string(nameOf(s.how)) +
             (s.flow ? " flow-controlled" : "") + ", opened by " + where_.substr(0, where_.find(' ')) + ")";
  lastStarted = {};
  os->s = stub->NewStream(ctx, "/Echo.Talk", desc, {});
  os->callId = lastStarted.id;
  os->callDeadline = lastStarted.deadline;
  if (s.focus == streamFocus::shortLived && os->callDeadline.has_value()) {
    r_.shortLivedDeadline_ = os->callDeadline->time_since_epoch().count();
  }
  if (s.focus == streamFocus::pickCancel) r_.pickCancelId_ = os->callId;
  {
    std::lock_guard held(r_.mu_);
    r_.opened_.push_back({os->ledger.id(), os->rec, at, os->what});
  }
  if (os->pumped) r_.startPump(os);
  std::shared_ptr<openStream> replaced;
  {
    std::lock_guard held(r_.mu_);
    replaced = std::exchange(r_.streams_[s.slot], std::move(os));
  }
  replaced.reset();  // the stream it held may go here
}

void worker::streamOp(const step& s) {
  std::shared_ptr<openStream> os;
  {
    std::lock_guard held(r_.mu_);
    os = r_.streams_[s.slot];
  }
  if (os == nullptr) return;
  const std::string what = os->what;
  auto factsNow = [&](opKind kind, const ending& e) { return streamFacts(*os, kind, e); };
  switch (s.what) {
    case op::send: {
      // The step's messages one after another, each numbered; the first
      // failure ends the step. Under flow control a send to a stalled
      // server waits for tokens until the gate opens.
      busy sending(r_.b_, index_, where_, os->flow && os->how == behaviour::stall);
      std::lock_guard held(os->sendMu);
      for (int i = 0; i < s.messages; ++i) {
        const int64_t seq = os->ledger.number();
        EchoRequest req;
        req.set_text(requestText(os->how, os->ledger.id(), seq));
        const core::Error err = os->s->SendProto(req);
        const ending e = endedNow(os->ctx);
        os->ledger.sent(seq, !err);
        if (!err) os->sent = true;
        const facts f = factsNow(opKind::send, e);
        judge("a send on " + what, f, err,
              !err && f.halfClosed ? "a send after the half-close returned ok" : std::string());
        if (err) break;
      }
      break;
    }
    case op::closeSend: {
      busy closing(r_.b_, index_, where_);
      std::lock_guard held(os->sendMu);
      int was = openStream::open;
      const bool first = os->halfClose.compare_exchange_strong(
          was, os->sent.load() ? openStream::closedAfterASend : openStream::closedBeforeAnySend);
      if (first) os->ledger.halfClosed();
      const core::Error err = os->s->CloseSend();
      const ending e = endedNow(os->ctx);
      facts f = factsNow(opKind::closeSend, e);
      f.halfClosed = !first;  // "stream closed" answers only a second half-close
      judge("the half-close of " + what, f, err);
      break;
    }
    case op::recv: {
      // A stream the server ends answers; one it keeps open may wait for
      // the round's end. The step's receives one after another, no more
      // than the echoes outstanding while there are some; with none, one
      // receive that waits (perhaps for the round's end) or, as the step
      // says, none until the half-close; after it, an echoing stream's
      // outstanding echoes and its end. The first failure ends the step.
      // An echoing server ends the stream once the half-close after a send
      // reaches it: a receive then waits for no one. A stream with a reader
      // of its own is read there.
      if (os->pumped) break;
      const bool halfClosedEcho =
          os->how == behaviour::echo && os->halfClose.load() == openStream::closedAfterASend;
      const bool ends =
          ((os->how == behaviour::end || os->how == behaviour::fail) && os->sent.load()) || halfClosedEcho;
      busy reading(r_.b_, index_, where_, !ends);
      std::lock_guard held(os->recvMu);
      const bool echoes = os->how == behaviour::echo || os->how == behaviour::stall || os->how == behaviour::echoFail;
      const int64_t outstanding = echoes ? os->ledger.outstanding() : 0;
      const bool skip = echoes && !s.waitEmpty && os->halfClose.load() == openStream::open;
      // A half-closed echoing stream is read to its end.
      const int64_t receives = halfClosedEcho    ? outstanding + 1
                               : outstanding > 0 ? std::min<int64_t>(s.messages, outstanding)
                               : skip            ? 0
                                                 : 1;
      for (int64_t i = 0; i < receives; ++i) {
        const core::Error err = receive(*os, halfClosedEcho);
        if (halfClosedEcho && (err || i + 1 == receives)) {
          r_.found_->seen("a half-closed echoing stream read to its end: " + (err ? err.Message() : "a message"));
        }
        if (err) break;
      }
      break;
    }
    default:
      break;
  }
}

core::Error worker::receive(openStream& os, bool halfClosedEcho) {
  const bool echoes = os.how == behaviour::echo || os.how == behaviour::stall || os.how == behaviour::echoFail;
  EchoResponse got;
  const core::Error err = os.s->RecvProto(&got);
  const ending e = endedNow(os.ctx);
  std::string more;
  if (!err) {
    more = echoes ? os.ledger.received(got.text()) : "a message from a server that sends none";
  } else if (echoes && core::Is(err, core::EndOfInput()) && os.halfClose.load() == openStream::closedAfterASend) {
    more = os.ledger.missingAtEnd();
  } else if (os.how == behaviour::echoFail && isHandlerFailure(err)) {
    // The server wrote its echoes before it failed: each arrives first.
    more = os.ledger.missingBefore(kEchoesBeforeFail);
  } else if (halfClosedEcho && !os.ctx.Deadline().has_value() &&
             (rpcstatus::IsCode(err, rpcstatus::DeadlineExceeded) || core::Is(err, core::DeadlineExceeded()))) {
    // Only the method's own deadline ended it: the server never saw the
    // half-close.
    more = "the stream did not end after its half-close, until its method's deadline";
  }
  judge("a receive on " + os.what, streamFacts(os, opKind::recv, e), err, more);
  return err;
}

// A stub bound on one of the channel's own tasks, through its own pointer,
// and a call through it.
void worker::ownTaskCall(channelRec& rec) {
  std::shared_ptr<rpc::ClientConn> ch = rec.channel.lock();
  if (ch == nullptr) return;
  busy calling(r_.b_, index_, where_);
  const healthState::snapshot start = rec.health->now();
  const core::Context ctx = r_.context(-1);
  const std::string text = requestText(behaviour::echo, r_.nextId(), 0);
  const std::optional<core::Time> deadline = deadlineOf(ctx, core::Now(), methodTimeout("Plain"));
  const core::Signal done;
  struct outcome {
    bool called = false;
    core::Error err;
    ending e;
    std::string reply;
  };
  auto result = std::make_shared<outcome>();
  ch->startTaskUnlocked([weak = rec.channel, ctx, text, done, result] {
    rpc::Client stub;
    if (std::shared_ptr<rpc::ClientConn> self = weak.lock())
      stub.ClientInit(std::move(self), &rillettest::EchoServiceDesc);
    if (stub.Conn != nullptr) {
      EchoResponse resp;
      result->called = true;
      result->err = echoPlain(stub, ctx, text, resp);
      result->e = endedNow(ctx);
      result->reply = resp.text();
    }
    done.Close();
  });
  ch.reset();
  done.Wait();
  if (!result->called) return;
  judge("the call on the channel's task", factsOf(opKind::unary, behaviour::echo, rec, start, -1, deadline, result->e),
        result->err,
        !result->err && result->reply != text
            ? "answered \"" + shown(result->reply) + "\", not its own request's text"
            : std::string());
}

void worker::owner(const step& s, channelRec& rec) {
  const std::shared_ptr<channelRec> shared = r_.recs_[s.channel];
  const ownerMode mode = s.mode;
  // The call with the option marks itself; an act anywhere else may run
  // here (a context already ended runs its action at once).
  std::optional<busy> acting;
  if (s.where != placement::optionBefore && s.where != placement::optionAfter) acting.emplace(r_.b_, index_, where_);
  switch (s.where) {
    case placement::startInterceptor:
    case placement::sendInterceptor:
    case placement::startHook:
    case placement::finishedHook:
      rec.armed[static_cast<size_t>(s.where)] = static_cast<int>(mode);
      break;
    case placement::updater: {
      rec.armed[static_cast<size_t>(s.where)] = static_cast<int>(mode);
      std::lock_guard held(rec.serverMu);
      if (!rec.addressesLocked().empty()) rec.publishLocked();
      break;
    }
    case placement::direct:
      rec.act(mode, nameIn(kPlacementNames, placement::direct));
      break;
    case placement::optionBefore:
    case placement::optionAfter: {
      core::Context ctx = r_.context(s.ctx);
      core::CancelFunc cancel;
      if (s.deadlineMs > 0) std::tie(ctx, cancel) = core::WithTimeout(ctx, std::chrono::milliseconds(s.deadlineMs));
      unary(s, rec, ctx, {std::make_shared<closingOption>(shared, mode, s.where == placement::optionBefore)},
            "the call whose option closes", false);
      if (cancel) cancel();
      break;
    }
    case placement::contextAction: {
      std::function<bool()> unwatch = core::AfterDone(
          r_.context(s.slot), [shared, mode] { shared->act(mode, nameIn(kPlacementNames, placement::contextAction)); });
      std::lock_guard held(r_.mu_);
      r_.unwatch_.push_back(std::move(unwatch));
      break;
    }
    case placement::timerAction: {
      core::Timer timer(std::chrono::milliseconds(s.deadlineMs),
                        [shared, mode] { shared->act(mode, nameIn(kPlacementNames, placement::timerAction)); });
      std::lock_guard held(r_.mu_);
      r_.timers_.push_back(std::move(timer));
      break;
    }
    case placement::ownTask:
    case placement::otherChannelTask: {
      const int on = s.where == placement::ownTask ? s.channel : 1 - s.channel;
      std::shared_ptr<rpc::ClientConn> ch = r_.recs_[on]->channel.lock();
      if (ch == nullptr) {
        rec.act(mode, nameIn(kPlacementNames, placement::direct));
        break;
      }
      const core::Signal done;
      ch->startTaskUnlocked([shared, mode, where = s.where, done] {
        shared->act(mode, nameIn(kPlacementNames, where));
        done.Close();
      });
      ch.reset();
      done.Wait();
      break;
    }
  }
}

// A change of a channel's servers: a cut, a move, a retire, a restore or a
// cut of one connection.
void worker::serverChange(const step& s, channelRec& rec) {
  busy changing(r_.b_, index_, where_);
  switch (s.what) {
    case op::cut:
      r_.cut(rec, s.server);
      break;
    case op::move:
      r_.move(rec, s.server, s.variant);
      break;
    case op::retire:
      r_.retire(rec, s.server);
      break;
    case op::restore:
      r_.restore(rec, s.server);
      break;
    default:
      r_.cutOne(rec, s.server, s.variant == 0);
      break;
  }
}

void worker::runStep(const step& s) {
  channelRec& rec = *r_.recs_[s.channel];
  switch (s.what) {
    case op::bind: {
      busy binding(r_.b_, index_, where_);
      (void)bind(s.channel, s.from);
      break;
    }
    case op::dropStub: {
      busy dropping(r_.b_, index_, where_);
      stubs_[s.channel] = rpc::Client();
      break;
    }
    case op::unary:
    case op::legacy:
    case op::open: {
      core::Context ctx = r_.context(s.ctx);
      core::CancelFunc cancel;
      if (s.deadlineMs > 0) std::tie(ctx, cancel) = core::WithTimeout(ctx, std::chrono::milliseconds(s.deadlineMs));
      if (s.ownCtx) std::tie(ctx, cancel) = core::WithCancel(ctx);
      if (s.what == op::unary) {
        unary(s, rec, ctx, {}, "the call", s.how == behaviour::stall || s.how == behaviour::never);
      } else if (s.what == op::legacy) {
        legacy(s, rec, ctx);
      } else {
        open(s, rec, ctx);
        aimedStream(s);
      }
      // A deadline of its own ends with the step (once judged); a stream
      // keeps its context, which the cancel only ends early.
      if (cancel && s.what != op::open) cancel();
      break;
    }
    case op::send:
    case op::recv:
      streamOp(s);
      break;
    case op::closeSend:
      streamOp(s);
      if (s.readToEnd) {
        step receive = s;
        receive.what = op::recv;
        receive.messages = 1;
        streamOp(receive);
      }
      break;
    case op::drop: {
      busy dropping(r_.b_, index_, where_);
      std::shared_ptr<openStream> dropped;
      {
        std::lock_guard held(r_.mu_);
        dropped = std::move(r_.streams_[s.slot]);
      }
      dropped.reset();
      break;
    }
    case op::cancel: {
      busy cancelling(r_.b_, index_, where_);
      r_.cancels_.cancel(s.slot, r_.contexts_[s.slot].second);
      break;
    }
    case op::owner:
      owner(s, rec);
      break;
    case op::cut:
    case op::move:
    case op::retire:
    case op::restore:
    case op::cutOne:
      serverChange(s, rec);
      break;
    case op::release:
      rec.gate.Close();
      break;
    case op::ownTaskCall:
      ownTaskCall(rec);
      break;
  }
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
  b.setNote(nullptr);
  rpc::AllowInternalCallStream = allowed;
}

}  // namespace
}  // namespace rillet::stresstest
