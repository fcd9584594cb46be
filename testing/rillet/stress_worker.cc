// A stress round's script thread at work: each step's call, stream
// operation, owner's act or change of servers, and the judgement of what
// it returned.
#include "testing/rillet/stress_worker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/context_done.h"
#include "core/error.h"
#include "core/signal.h"
#include "core/timer.h"
#include "net/rpc/call.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/legacy_delivery.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/stream.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/stress_board.h"
#include "testing/rillet/stress_channel.h"
#include "testing/rillet/stress_judge.h"
#include "testing/rillet/stress_round.h"
#include "testing/rillet/stress_script.h"

namespace rillet::stresstest {
namespace {

// At most this many characters of a text in a finding.
constexpr size_t kShownText = 64;

std::string shown(std::string_view text) {
  return text.size() <= kShownText ? std::string(text)
                                   : std::string(text.substr(0, kShownText)) + "... (" +
                                         std::to_string(text.size()) + " bytes)";
}

// An operation's end (ending) as of now.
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

// The short-lived stream's method deadline (seconds).
constexpr double kShortLivedDeadline = 0.03;
// The method deadline (seconds) of the stream sent several windows' worth:
// it ends a send left waiting within the round, far later than a sound
// stream takes on a loaded machine.
constexpr double kWindowsDeadline = 2.0;

// A copy of Echo's stream with `tokens` initial tokens each way (none:
// the stream's own) and a method deadline of `deadline` seconds.
const rpc::StreamDesc* talkCopy(std::optional<int64_t> tokens, double deadline) {
  const rpc::StreamDesc& talk = rillettest::EchoServiceDesc.Streams[0];
  auto* d = new rpc::StreamDesc;
  d->StreamName = talk.StreamName;
  d->PackageName = talk.PackageName;
  d->ClientMessageType = talk.ClientMessageType;
  d->ServerMessageType = talk.ServerMessageType;
  d->ClientInitialTokens = tokens.value_or(talk.ClientInitialTokens);
  d->ServerInitialTokens = tokens.value_or(talk.ServerInitialTokens);
  d->ClientMaxTokens = talk.ClientMaxTokens;
  d->ServerMaxTokens = talk.ServerMaxTokens;
  d->TokenUnit = talk.TokenUnit;
  d->SecurityLevel = talk.SecurityLevel;
  d->Deadline = deadline;
  d->OptionalFields = talk.OptionalFields;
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

}  // namespace

void worker::run(const std::vector<step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (r_.stepsUntil_.has_value() && steadyClock::now() >= *r_.stepsUntil_) break;
    where_ = "t" + std::to_string(index_) + "." + std::to_string(i) + " " + steps[i].describe();
    runStep(steps[i]);
  }
  // The stubs go here, last users perhaps.
  busy going(r_.b_, index_, where_ + " (the thread's stubs go)");
  stubs_.clear();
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
  r_.unaryReturned(id, healthState::cutAround(start, rec.health->now()), where_ + ": " + what);
  facts f = factsOf(opKind::unary, s.how, rec, start, s.ctx, deadline, e);
  f.resendable = lastFinished.seen && !lastFinished.failFast && lastFinished.wireInBytes == 0;
  f.backendUp = rec.health->anyUp();
  serverSide(what, s.how, rec, id, began, deadline, e, err);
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
  serverSide("the legacy call", s.how, rec, id, began, deadline, e, err);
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

void worker::leftBehind(const std::string& what, channelRec& rec, const core::Context& ctx, bool ownCtx) {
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

void worker::serverSide(const std::string& what, behaviour how, channelRec& rec, uint64_t id, core::Time began,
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
  std::optional<givenUp> gaveUp;
  const bool stalled = how == behaviour::stall && !rec.gate.Closed();
  if ((how == behaviour::never || stalled) &&
      (rpcstatus::IsCode(err, rpcstatus::DeadlineExceeded) || rpcstatus::IsCode(err, rpcstatus::Canceled))) {
    gaveUp = givenUp{.rec = r_.recs_[rec.index],
                     .events = rec.health->now().events,
                     .closing = rec.closing(),
                     .stalled = stalled};
  }
  r_.callReturned(id, e.returned, where_ + ": " + what + " (" + (err ? "\"" + err.Message() + "\"" : "ok") + ")",
                  std::move(gaveUp));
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

facts worker::streamFacts(openStream& os, opKind kind, const ending& e) {
  facts f = factsOf(kind, os.how, *os.rec, os.opened, os.ctxSlot, os.deadline, e);
  const int halfClose = os.halfClose.load();
  f.halfClosed = halfClose != openStream::open;
  f.closedBeforeAnySend = halfClose == openStream::closedBeforeAnySend;
  f.flowControlled = os.flow;
  f.ctxDeadline = os.ctx.Deadline();
  f.callDeadline = os.callDeadline;
  return f;
}

void worker::pump(const std::shared_ptr<openStream>& os) {
  where_ = os->what + "'s reader";
  for (;;) {
    std::lock_guard held(os->recvMu);
    if (receive(*os, false)) break;
  }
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
      r_.awaitGivenUpEnded(rec, "a step closed its channel");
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
      r_.awaitGivenUpEnded(rec, "a step closed its channel");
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
  r_.awaitGivenUpEnded(rec, "a step changed its channel's servers");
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

void worker::judge(const std::string& what, const facts& f, const core::Error& err, const std::string& more) {
  static constexpr std::array<std::string_view, 5> kinds = {"unary", "legacy", "send", "recv", "close-send"};
  r_.found_->seen(std::string(kinds[static_cast<size_t>(f.kind)]) + " " + std::string(nameOf(f.how)) + ": " +
                  (err ? err.Message() : "ok"));
  std::string why = unexplained(f, err);
  if (why.empty()) why = more;
  if (why.empty()) return;
  r_.found_->add(where_ + ": " + what + (err ? " answered \"" + err.Message() + "\": " : " returned ok: ") + why);
}

facts worker::factsOf(opKind kind, behaviour how, channelRec& rec, const healthState::snapshot& start, int slot,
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
    case op::release: {
      busy releasing(r_.b_, index_, where_);
      r_.awaitGivenUpEnded(rec, "a step opened its channel's gate");
      rec.gate.Close();
      break;
    }
    case op::ownTaskCall:
      ownTaskCall(rec);
      break;
  }
}

}  // namespace rillet::stresstest
