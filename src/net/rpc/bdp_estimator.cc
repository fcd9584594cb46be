// The bandwidth-delay-product estimator and the connection's operations that
// enable it, read its window and send its pings.
#include "net/rpc/bdp_estimator.h"

#include <algorithm>
#include <mutex>

#include "base/log/log.h"
#include "core/random.h"
#include "net/rpc/conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstats/connstatus.h"

namespace rpc {

bdpEstimator::bdpEstimator(core::Time now, uint64_t ceiling)
    : nextPingTime(now), applimitedSampleTime(now), maxBdpEstimate(std::max(ceiling, minBdpEstimate)) {}

bdpEstimator::~bdpEstimator() = default;

void bdpEstimator::startBdpEstimatePingAt(core::Time now) {
  pingStartTime = now;
  nextPingTime = bdpFarFuture;
  accumulator = 0;
}

void bdpEstimator::completeBdpEstimatePingAt(core::Time now) {
  if (testOnlyInterceptedBdpPingAck != nullptr) {
    testOnlyInterceptedBdpPingAck->TryOffer(true);
    return;
  }
  // Only the answer to the ping outstanding counts: one a peer sends
  // unasked would skew the estimate.
  if (pingStartTime == bdpFarFuture) return;
  const double rtt = std::chrono::duration<double>(now - pingStartTime).count();
  // A round trip of no time (a clock step, a coarse clock) gives no
  // bandwidth: the sample is dropped and the ping ends.
  if (rtt > 0) {
    const uint64_t acc = accumulator;
    const double bw = static_cast<double>(acc) / rtt;
    const bool grow = takeSample(now, acc, bw, bdpEstimate.load());
    adaptPingDelay(grow);
  }
  pingStartTime = bdpFarFuture;
  nextPingTime = now + std::chrono::milliseconds(interPingDelayInMs);
}

bool bdpEstimator::takeSample(core::Time now, uint64_t acc, double bw, uint64_t bdp) {
  if (static_cast<double>(bdp) * applimitedFraction > static_cast<double>(acc)) {
    // Application-limited: the path may carry more than was asked of it.
    if (now - applimitedSampleTime > applimitedSamplesTimeout) {
      reduceBdpEstimateToFraction(applimitedFraction);
      applimitedSampleTime = now;
    }
    return false;
  }
  if (acc > bdp && bw > bwEstimate) {
    // The ceiling gates growth; one step may end above it by the doubling.
    const bool belowCeiling = maxBdpEstimate.load() > bdp;
    if (belowCeiling) {
      const uint64_t target = std::min(2 * bdp, bdpLimit);
      if (acc > target) {
        bwEstimate = bwEstimate + (bw - bwEstimate) * static_cast<double>(target - bdp) / static_cast<double>(acc - bdp);
        bdpEstimate.store(target);
      } else {
        bwEstimate = bw;
        bdpEstimate.store(acc);
      }
    }
    bwSamples.clear();
    applimitedSampleTime = now;
    return belowCeiling;
  }
  if (bdp > minBdpEstimate) {
    if (bw >= bwEstimate) {
      bwSamples.clear();
    } else {
      bwSamples.push_back({.accumulated = acc, .bandwidth = bw, .sampleTime = now});
      if (bwSamples.size() >= minLowBandwidthSamples &&
          now - bwSamples.front().sampleTime > lowBandwidthSamplesTimeout) {
        double largest = 0;
        for (const bandwidthSample& s : bwSamples) largest = std::max(largest, s.bandwidth);
        reduceBdpEstimateToFraction(std::max(lowestReductionRate, largest / bwEstimate));
        bwSamples.clear();
      }
    }
  }
  applimitedSampleTime = now;
  return false;
}

// Halves the pause while the estimate grows; otherwise backs off by 100 to
// 199 ms a ping until it reaches 10 s.
void bdpEstimator::adaptPingDelay(bool grow) {
  if (grow) {
    if (interPingDelayInMs > minInterPingDelayInMs) interPingDelayInMs /= 2;
  } else if (interPingDelayInMs < maxInterPingDelayInMs) {
    interPingDelayInMs += 100 + static_cast<uint32_t>(core::RandomBelow(100));
  }
}

void bdpEstimator::reduceBdpEstimateToFraction(double rate) {
  const uint64_t bdp = bdpEstimate.load();
  uint64_t reduced = static_cast<uint64_t>(static_cast<double>(bdp) * rate);
  if (reduced < minBdpEstimate) {
    reduced = minBdpEstimate;
    rate = static_cast<double>(minBdpEstimate) / static_cast<double>(bdp);
  }
  bdpEstimate.store(reduced);
  bwEstimate *= rate;
}

void bdpEstimator::updateMaxBdpEstimate(uint64_t ceiling) {
  uint64_t current = maxBdpEstimate.load();
  while (current < ceiling && !maxBdpEstimate.compare_exchange_weak(current, ceiling)) {
  }
}

uint64_t bdpEstimator::getTargetWindow() const {
  if (const uint64_t window = testOnlyOverrideBdpEstimate.load(); window != 0) return window;
  return std::min(2 * bdpEstimate.load(), bdpLimit);
}

void conn::enableBdpEstimator(uint64_t ceiling) {
  if (bdpEstimatorEnabled.load()) {
    bdpEstimator->updateMaxBdpEstimate(ceiling);
    return;
  }
  std::lock_guard lock(mu);
  if (bdpEstimator != nullptr) {
    bdpEstimator->updateMaxBdpEstimate(ceiling);
    return;
  }
  bdpEstimator = std::make_unique<rpc::bdpEstimator>(core::Now(), ceiling);
  // Last: whoever sees the flag sees the whole estimator.
  bdpEstimatorEnabled.store(true);
}

uint64_t conn::getTargetFlowControlWindow() {
  if (!bdpEstimatorEnabled.load()) logging::Fatal("getTargetFlowControlWindow called before enableBdpEstimator.");
  return bdpEstimator->getTargetWindow();
}

void conn::maybeSendBdpPingMessage() {
  if (!bdpEstimatorEnabled.load()) return;
  const core::Time now = core::Now();
  if (!bdpEstimator->canSendNextPing(now)) return;
  bdpEstimator->startBdpEstimatePingAt(now);
  // Assigning joins the previous ping's task, long done: its ping was
  // acknowledged before this one could start.
  bdpEstimator->pingTask = std::jthread([this] { sendBdpPingMessage(false); });
}

void conn::sendBdpPingMessage(bool ack) {
  rpcstats::Add(side.server ? rpcstats::ServerBdpPings : rpcstats::ClientBdpPings, 1);
  writeHeaderOnly(ack ? RPC_Request::BDP_PING_ACK : RPC_Request::BDP_PING);
}

}  // namespace rpc
