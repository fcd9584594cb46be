/*
 * Decides, check by check, when a quiet connection is sent a health-check frame and when it counts
 * as dead. Start, the timer's ticks and runForTest go through state::run, which reads the
 * connection's last read and write times, sends if due, and returns the delay to the next check or
 * a time-out status with a zero delay. The tick re-arms the timer with that delay or, on a
 * time-out, stores the status and runs the owner's action. One mutex guards the state they share,
 * and once it is closed run does nothing.
 */
#include "net/rpc/health_checker.h"

#include <algorithm>

#include "base/log/log.h"
#include "core/format.h"
#include "core/peer_seconds.h"
#include "core/time_text.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"

namespace rpc {
namespace {

constexpr int32_t kHealthCheck = 1;          // RPC_Request.HEALTH_CHECK
constexpr int32_t kHealthCheckRequest = 5;   // RPC_Request.HEALTH_CHECK_REQUEST
constexpr core::Duration kMinRecheck = std::chrono::seconds(1);
constexpr int32_t kJitterNanos = 100'000'000;
constexpr int64_t kWakeResolutionNanos = 10'000'000;

status::Status timedOut(core::Duration fdd, core::Time lastRead) {
  return rpcstatus::New(rpcstatus::Unreachable, core::Sprintf("RPC connection timed out: FDD %s, last read %s",
                                                              core::FormatDuration(fdd), core::TimeText(lastRead)));
}

// `t` rounded to the nearest multiple of 10 ms, halfway up.
core::Time roundToWake(core::Time t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t rest = ns % kWakeResolutionNanos;
  // The remainder of a time before the epoch is negative. For -3 ms, rest becomes 7 ms, the floor
  // is -10 ms and the result is 0.
  if (rest < 0) rest += kWakeResolutionNanos;
  int64_t rounded = ns - rest;
  if (rest * 2 >= kWakeResolutionNanos) rounded += kWakeResolutionNanos;
  return core::Time(std::chrono::nanoseconds(rounded));
}

}  // namespace

void healthChecker::state::applyDefaults() {
  if (version == 0) version = 4;
  if (failureDelay == core::Duration::zero()) failureDelay = defaultFailureDetectionDelay;
}

std::pair<core::Duration, std::optional<status::Status>> healthChecker::state::run(core::Time now) {
  if (closed || conn == nullptr) return {core::Duration::zero(), std::nullopt};
  const healthState seen = conn->healthCheckState();
  const core::Time lastRead = seen.LastRead;
  // The connection reports whole seconds: after a send at 10.05 s it may say 10 s, and the
  // checker's own record keeps the next send at 20.05 s.
  const core::Time lastWrite = std::max(seen.LastWrite, lastV4Request);
  const core::Time readDeadline = lastRead + failureDelay;
  core::Time next;
  if (version == 5) {
    if (readDeadline > now) {
      // A read has moved the deadline past now, so an outstanding request counts as answered and a
      // later silence sends a new one.
      lastV5Request = core::Time{};
      next = readDeadline;
    } else {
      if (lastV5Request == core::Time{}) {
        if (const logging::Verbose v = logging::V(2)) v.Infof("%v: health check v5 sending check", conn->String());
        conn->sendHealthCheck(kHealthCheckRequest);
        lastV5Request = now;
      }
      // Counted from the send, not from the read deadline: a request sent at 20.06 s may be
      // answered until 30.06 s.
      const core::Time answerDeadline = lastV5Request + healthCheckResponseDelay;
      if (!(answerDeadline > now)) {
        if (const logging::Verbose v = logging::V(2)) v.Infof("%v: health check v5 timeout", conn->String());
        return {core::Duration::zero(), timedOut(failureDelay, lastRead)};
      }
      next = answerDeadline;
    }
  } else {
    if (!(readDeadline > now)) {
      if (const logging::Verbose v = logging::V(2)) {
        v.Infof("%v: health check V4 timeout: FDD %v delay %v", conn->String(), failureDelay, now - lastRead);
      }
      return {core::Duration::zero(), timedOut(failureDelay, lastRead)};
    }
    next = readDeadline;
    const core::Duration half = failureDelay / 2;
    if (const core::Time sendAt = lastWrite + half; sendAt > now) {
      next = std::min(sendAt, next);
    } else {
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v: health check V4 sending status", conn->String());
      conn->sendHealthCheck(kHealthCheck);
      lastV4Request = now;
      next = std::min(now + half, next);
    }
  }
  // With now at 19.5 s and a deadline at 20 s, d is 1 s; a jitter of 43 ms gives 20.543 s, rounded
  // to 20.54 s, so 1.04 s is returned.
  const core::Duration d = std::max(next - now, kMinRecheck);
  const core::Duration jitter = std::chrono::nanoseconds(rand.Uniform(kJitterNanos));
  return {roundToWake(now + d + jitter) - now, std::nullopt};
}

void healthChecker::Start(healthCheckable* c, std::function<void()> onUnreachable) {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  s_->applyDefaults();
  s_->conn = c;
  s_->onUnreachable = std::move(onUnreachable);
  const core::Time now = core::Now();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  s_->rand.Reset(static_cast<int32_t>(nanos & 0x7fffffff));
  // A time-out found here is not acted on: its zero delay leaves it to the timer's first tick,
  // which runs the action outside the lock.
  const core::Duration d = s_->run(now).first;
  // The timer holds the state weakly, and a check reaches `c` only under the
  // state's lock while not closed: Close, which the connection runs before
  // it goes, is the revocation.
  s_->timer = std::make_unique<core::Timer>(d, [weak = std::weak_ptr<state>(s_)] {
    if (const std::shared_ptr<state> s = weak.lock()) tick(s);
  });
}

void healthChecker::tick(const std::shared_ptr<state>& s) {
  std::function<void()> action;
  {
    std::lock_guard lock(s->mu);
    auto [d, st] = s->run(core::Now());
    // A zero delay leaves the timer unarmed, which ends the checks.
    if (d != core::Duration::zero() && s->timer != nullptr) s->timer->Reset(d);
    if (st) {
      s->status = std::move(st);
      action = s->onUnreachable;
    }
  }
  if (action) action();
}

void healthChecker::Close() {
  std::lock_guard lock(s_->mu);
  s_->closed = true;
  if (s_->timer != nullptr) s_->timer->Stop();
}

void healthChecker::SetFailureDelay(const RPC_FailureDetectionDelayOption* opt) {
  std::lock_guard lock(s_->mu);
  if (opt == nullptr || s_->closed) return;
  s_->applyDefaults();
  // An absent or non-positive delay keeps the current one. 1.5 s is cut to 1 s here and raised to
  // 2 s below.
  if (opt->fdd() > 0) {
    s_->failureDelay = std::chrono::duration_cast<std::chrono::seconds>(core::DurationFromSeconds(opt->fdd()));
  }
  s_->failureDelay = std::max(s_->failureDelay, minFailureDetectionDelay);
  s_->version = opt->health_check_version() == 5 ? 5 : 4;
  // After a time-out no check is pending, so new settings do not start the checks again.
  if (s_->timer != nullptr && s_->timer->Stop()) s_->timer->Reset(core::Duration::zero());
}

RPC_FailureDetectionDelayOption healthChecker::FailureDelay() {
  std::lock_guard lock(s_->mu);
  s_->applyDefaults();
  RPC_FailureDetectionDelayOption opt;
  opt.set_fdd(std::chrono::duration<double>(s_->failureDelay).count());
  opt.set_health_check_version(s_->version);
  return opt;
}

std::optional<status::Status> healthChecker::Status() {
  std::lock_guard lock(s_->mu);
  return s_->status;
}

std::pair<core::Duration, std::optional<status::Status>> healthChecker::runForTest(core::Time now) {
  std::lock_guard lock(s_->mu);
  return s_->run(now);
}

}  // namespace rpc
