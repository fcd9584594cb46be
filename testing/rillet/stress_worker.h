// One script thread of a stress round (worker): its stubs and its steps,
// each judged once it returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "net/rpc/call.h"
#include "net/rpc/client.h"
#include "testing/rillet/stress_channel.h"
#include "testing/rillet/stress_judge.h"
#include "testing/rillet/stress_round.h"
#include "testing/rillet/stress_script.h"

namespace rillet::stresstest {

// An operation's end as the judge reads it: when it returned and its
// context's error just after.
struct ending {
  core::Time returned;
  core::Error ctxErr;
};

// One script thread: its stubs, one per channel, and its steps.
class worker {
 public:
  worker(stressRound& r, size_t index) : r_(r), index_(index), stubs_(r.recs_.size()) {}
  // Runs `steps` one after another (none after the run's time), then lets
  // its stubs go.
  void run(const std::vector<step>& steps);
  // A flow-controlled stream's reader: every echo, until the stream ends.
  void pump(const std::shared_ptr<openStream>& os);

 private:
  void runStep(const step& s);
  rpc::Client* stubFor(int channel);
  bool bind(int channel, source from);
  void unary(const step& s, channelRec& rec, const core::Context& ctx,
             std::vector<std::shared_ptr<rpc::CallOption>> opts, const std::string& what, bool mayWait);
  void legacy(const step& s, channelRec& rec, const core::Context& ctx);
  // What a call that returned left behind: an action on its own context,
  // an entry in a connection's list.
  void leftBehind(const std::string& what, channelRec& rec, const core::Context& ctx, bool ownCtx);
  // The servers' side of call `id`, begun at `began`, which returned `err`:
  // every copy that reached a server carried its deadline, and its handlers
  // end soon after it returned (checked at the round's end).
  // Every copy was served by a server listed at some time from the call's
  // beginning on.
  void serverSide(const std::string& what, behaviour how, channelRec& rec, uint64_t id, core::Time began,
                  std::optional<core::Time> deadline, const ending& e, const core::Error& err);
  void open(const step& s, channelRec& rec, const core::Context& ctx);
  void streamOp(const step& s);
  // What an aimed stream does once opened: the one cancelled at its pick
  // and the one whose first write meets its channel's close send their
  // first message; the echo that fails gets both its messages,
  // and is read once its call ended; the one sent several windows' worth
  // gets them all, one after another, and its half-close (its reader reads
  // to the end). With the other focuses, in stress_focus.cc.
  void aimedStream(const step& s);
  // One receive on `os` and its judgement; its status.
  core::Error receive(openStream& os, bool halfClosedEcho);
  facts streamFacts(openStream& os, opKind kind, const ending& e);
  void ownTaskCall(channelRec& rec);
  void owner(const step& s, channelRec& rec);
  void serverChange(const step& s, channelRec& rec);
  void judge(const std::string& what, const facts& f, const core::Error& err, const std::string& more = {});
  // The facts of an operation of `kind` on `rec` under the context of
  // `slot`, begun with the channel's health at `start`.
  facts factsOf(opKind kind, behaviour how, channelRec& rec, const healthState::snapshot& start, int slot,
                std::optional<core::Time> deadline, const ending& e);

  stressRound& r_;
  const size_t index_;
  std::vector<rpc::Client> stubs_;
  std::string where_;
};

}  // namespace rillet::stresstest
