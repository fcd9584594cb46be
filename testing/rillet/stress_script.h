// A stress round's script, drawn from its seed: its channels and their
// servers, each thread's steps, the traps at the hold points and the
// focuses (stress_script.cc draws it and describes it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/rillet/stress_judge.h"

namespace rillet::stresstest {

inline constexpr int kContexts = 3;  // shared contexts a step may cancel
// After them, one context of its own for each aimed stream a trap cancels:
// the cancel ends no other operation.
inline constexpr int kAimedContexts = 2;
inline constexpr int kStreams = 4;  // stream slots shared by the threads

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
inline constexpr int kArmed = 5;

inline constexpr std::array<std::string_view, 3> kModeNames = {"closes", "lets go", "closes and lets go"};
inline constexpr std::array<std::string_view, 12> kPlacementNames = {
    "start interceptor", "send interceptor", "start hook",         "finished hook",
    "address updater",   "directly",         "call option before", "call option after",
    "context action",    "timer action",     "own channel's task", "other channel's task"};

template <typename E, size_t N>
std::string_view nameIn(const std::array<std::string_view, N>& names, E e) {
  return names[static_cast<size_t>(e)];
}

// The hold point a settled retire's act passes once the retired
// connection's drain decided: the release point of its trap.
inline constexpr std::string_view kDrainDecided = "stress retire's drain decided";

// A stream opened first by its thread, aimed at one path: an echo that
// fails, read only once its call ended (its echoes queued behind the
// failure); one with a short method deadline under a cancellable context,
// cancelled there while the deadline timer's action waits (a trap); one
// whose first message's pick waits while its context's cancel is processed
// (a trap); a user's stream whose first write meets its channel's close
// (a trap); a flow-controlled echo sent several windows' worth, each send
// past the first window waiting for the server's grant.
enum class streamFocus { none, lateRead, shortLived, pickCancel, closedWrite, windows };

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

  std::string describe() const;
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

struct trapSpec {
  std::string_view point{};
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
  std::string_view releaseAt{};
  std::string_view resumeAt{};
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
  // A settled retire's, when above 0: its act lets the passing thread go
  // once the picked connection's drain decided to close it (retired with no
  // call left), not once another backend is up, and keeps that connection
  // in shared use (as a send under way does) from the decision until this
  // long after the passing thread's pass of `resumeAt`, so that the close
  // waits meanwhile.
  int drainHeldUs = 0;

  std::string describe() const;
};

// A scenario of its own thread and its own channel of one server (after
// the script's channels, which no step or trap of the script names): a
// stream on the server's address, the address retired, listed again, a
// second stream on its new connection, the address retired again; then,
// in an order of its own, the owner's Close and the ends of none, one or
// both streams (each half-closed and read to its end, so that its
// connection, left without a call, closes).
struct drainFocus {
  int channel = 0;
  int delayUs = 0;  // from the round's start
  // The streams ended, in order: 0 for the first stream's, 1 for the
  // second's.
  std::vector<int> ends{};
  // How many of those ends come before the owner's Close.
  int closeAfter = 0;

  std::string describe() const;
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
  // The pause between two views of the statistics pages on the round's
  // viewer thread; 0: none.
  int viewPauseUs = 0;
  // A connection of its own kept until its health checker sent a check
  // (stress_health.cc).
  bool kept = false;

  size_t steps() const {
    size_t n = 0;
    for (const auto& t : threads) n += t.size();
    return n;
  }
  std::string describe() const;
};

// The script of `seed`: the same on every run, so a seed replays it.
script generate(uint64_t seed);

}  // namespace rillet::stresstest
