// The checks after a stress round's steps: every handler of a call that
// returned ended soon after it (and, for PRENDIX_STRESS_VERBOSE, the calls
// only a cancel frame could end), every stream's first message and every
// unary request went where the round's address lists and cuts explain, and
// the servers an update removed let their sessions go.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/stress_board.h"
#include "testing/rillet/stress_channel.h"
#include "testing/rillet/stress_judge.h"
#include "testing/rillet/stress_round.h"

namespace rillet::stresstest {
namespace {

// How long a server's handler may run on after its call returned: its
// cancel frame or its connection's end takes a few milliseconds to reach it.
constexpr std::chrono::seconds kHandlerEndBound{3};
// How long a server the watcher no longer lists may keep a session once the
// calls of the round returned: the client closes a retired connection when
// its last call ends.
constexpr std::chrono::milliseconds kRemovedSessionBound{3000};

}  // namespace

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
  countGivenUp(calls);
  busy waiting(b_, b_.own(), "the round's end: the handlers of the calls that returned end");
  std::vector<uint64_t> ids;
  core::Time until = calls.front().at;
  for (const returnedCall& c : calls) {
    ids.push_back(c.id);
    until = std::max(until, c.at);
  }
  const std::vector<uint64_t> running = servers_->awaitEnded(ids, until + kHandlerEndBound);
  for (const returnedCall& c : calls) {
    if (std::find(running.begin(), running.end(), c.id) == running.end() || reported(c.id)) continue;
    found_->add(c.what + ": the server's handler still ran " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(core::Now() - c.at).count()) +
                " ms after the call returned");
  }
}

// Before a step changes the servers of `rec` or opens its gate, which
// would end them itself: the handlers of the calls given up on it
// (givenUp) have ended, or end within kHandlerEndBound of their call's
// return, reached by the call's cancel frame.
void stressRound::awaitGivenUpEnded(channelRec& rec, std::string_view change) {
  std::vector<returnedCall> calls;
  {
    std::lock_guard held(mu_);
    for (const returnedCall& c : returned_) {
      if (c.gaveUp.has_value() && c.gaveUp->rec.get() == &rec) calls.push_back(c);
    }
  }
  for (const returnedCall& c : calls) {
    if (servers_->awaitEnded({c.id}, c.at + kHandlerEndBound).empty() || reported(c.id)) continue;
    {
      std::lock_guard held(mu_);
      reported_.insert(c.id);
    }
    found_->add(c.what + ": the server's handler still ran " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(core::Now() - c.at).count()) +
                " ms after the call returned, when " + std::string(change));
  }
}

bool stressRound::reported(uint64_t id) {
  std::lock_guard held(mu_);
  return reported_.contains(id);
}

// Counts, for PRENDIX_STRESS_VERBOSE, the calls given up while their
// handler ran (givenUp) by what came after their return: a round where
// nothing did is one where only the cancel frame ends the handler.
void stressRound::countGivenUp(const std::vector<returnedCall>& calls) {
  bool reached = false;
  for (const returnedCall& c : calls) {
    if (!c.gaveUp.has_value()) continue;
    if (servers_->receipts(c.id).empty()) {
      found_->seen("a call given up while its handler ran: its request reached no server");
      continue;
    }
    const givenUp& g = *c.gaveUp;
    const std::string after = g.rec->health->now().events != g.events ? "a change of its channel's servers"
                              : !g.closing && g.rec->closing()        ? "its channel's close"
                              : g.stalled && g.rec->gate.Closed()     ? "the gate's opening"
                                                                      : "nothing";
    reached = reached || after == "nothing";
    const bool running = !servers_->awaitEnded({c.id}, core::Now()).empty();
    std::string when;
    if (const std::optional<core::Time> end = servers_->lastEnd(c.id); end.has_value() && !running) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*end - c.at).count();
      when = ms < 10 ? " within 10 ms" : ms < 100 ? " within 100 ms" : ms < 1000 ? " within 1 s" : " after 1 s";
    }
    found_->seen("a call given up while its handler ran: then " + after + "; its handler " +
                 (running ? "still ran" : "had ended" + when) + " at the round's end");
  }
  if (reached) found_->seen("a round where only a cancel frame ends a handler");
  reachedCancelFrame_ = reachedCancelFrame_ || reached;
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

// Every unary request reached one server once, or more often only where a
// cut or move of its channel's servers came around its call: the core never
// sends a request again that a server may have served, unless the
// connection it went out on was lost. Read once every handler of a
// returned call ended, so each copy that went out has arrived.
void stressRound::checkHandledOnce() {
  std::vector<unaryCall> calls;
  {
    std::lock_guard held(mu_);
    calls = unaries_;
  }
  for (const unaryCall& c : calls) {
    const std::string why = handledAgainUnexplained(servers_->receipts(c.id), c.cutAround);
    if (!why.empty()) found_->add(c.what + ": " + why);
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

}  // namespace rillet::stresstest
