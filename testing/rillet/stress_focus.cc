// The focuses of a stress round, each aimed at one narrow path: the
// drainFocus's thread, the aimed streams' steps once opened, and their
// traps.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "net/rpc/call.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/rpctypes/stream.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/hold_traps.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/stress_board.h"
#include "testing/rillet/stress_channel.h"
#include "testing/rillet/stress_judge.h"
#include "testing/rillet/stress_round.h"
#include "testing/rillet/stress_script.h"
#include "testing/rillet/stress_worker.h"

namespace rillet::stresstest {
namespace {

// How long the aimed streams wait for their call's end: a read, the
// parked first message's release; and how long their traps wait.
constexpr std::chrono::milliseconds kLateReadWait{500};
constexpr std::chrono::milliseconds kPickCancelWait{20};
constexpr int kAimedTrapWaitUs = 40000;
// Tries of the drainFocus at most: a try fails where the round's cuts,
// moves and address changes took its stream or its server away first.
constexpr int kDrainFocusTries = 3;
// The drainFocus's streams end by then, whatever else ends them, and each
// of its address changes is waited for up to kDrainFocusSettle.
constexpr std::chrono::seconds kDrainFocusLife{10};
constexpr std::chrono::milliseconds kDrainFocusSettle{200};

}  // namespace

// An aimed stream once opened (stress_worker.h says what each does).
void worker::aimedStream(const step& s) {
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
  // is made again. `drained` gets the two streams, first and second, and
  // their address.
  std::array<std::shared_ptr<rpctypes::Stream>, 2> drained;
  std::string drainedAddr;
  auto attempt = [&] {
    const std::string addr = open();
    int slot = slotOf(*rec, addr);
    if (addr.empty() || slot < 0) {
      found_->seen(addr.empty() ? "the focus: its first stream failed" : "the focus: its first server went");
      return false;
    }
    drained[0] = streams.back();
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
    drained[1] = streams.back();
    drainedAddr = addr;
    retire(*rec, slot, addr);
    awaitApplied(*rec, settle);
    return true;
  };
  std::this_thread::sleep_for(std::chrono::microseconds(f.delayUs));
  // As a script thread, it starts nothing after the run's time.
  auto late = [this] { return stepsUntil_.has_value() && steadyClock::now() >= *stepsUntil_; };
  for (int i = 0; i < kDrainFocusTries && !rec->closing() && !late(); ++i) {
    if (!attempt()) continue;
    for (size_t k = 0; k <= f.ends.size(); ++k) {
      if (static_cast<int>(k) == f.closeAfter) rec->act(ownerMode::close, "focus, while connections of an address drain");
      if (k < f.ends.size()) endDrainingStream(*rec, *drained[f.ends[k]], drainedAddr, f.ends[k]);
    }
    break;
  }
  own.second();
  streams.clear();
  stub = rpc::Client();
}

// Ends a stream of the drainFocus: half-closed and read to its end, which
// leaves its connection, draining on `addr`, without a call; on an open
// channel, waits (up to kDrainFocusSettle) until that connection closed
// and the channel no longer lists it among those that drain.
void stressRound::endDrainingStream(channelRec& rec, rpctypes::Stream& s, const std::string& addr, int which) {
  auto drainingOf = [&addr](rpc::ClientConn& ch) {
    std::lock_guard held(ch.mu);
    if (ch.draining == nullptr) return -1;
    return static_cast<int>(std::count_if(ch.draining->begin(), ch.draining->end(),
                                          [&addr](const auto& entry) { return entry.second->addr == addr; }));
  };
  const std::shared_ptr<rpc::ClientConn> ch = rec.channel.lock();
  const int before = ch != nullptr ? drainingOf(*ch) : -1;
  (void)s.CloseSend();
  EchoResponse got;
  core::Error ended;
  do {
    ended = s.RecvProto(&got);
  } while (!ended);
  found_->seen(std::string("the focus: its ") + (which == 0 ? "first" : "second") + " stream ended: " +
               ended.Message());
  if (ch == nullptr || before <= 0) return;
  const steadyClock::time_point until = steadyClock::now() + kDrainFocusSettle;
  while (drainingOf(*ch) >= before && steadyClock::now() < until) std::this_thread::sleep_for(100us);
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

}  // namespace rillet::stresstest
