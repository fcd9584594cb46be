// The bandwidth-delay-product estimator of a client wire connection. While
// responses arrive the reader counts their bytes; at most one BDP ping is
// outstanding; when its acknowledgement arrives, the bytes received during
// the round trip over the round-trip time give a bandwidth sample. The
// estimate grows quickly (up to doubling per ping) while samples show more
// bandwidth, shrinks after sustained lower-bandwidth or application-limited
// samples, and never goes below 64 KiB. Streams size their receive window
// from it (conn::getTargetFlowControlWindow).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/clock.h"

namespace rpc {

inline constexpr uint64_t minBdpEstimate = 65536;
inline constexpr uint64_t bdpLimit = 20 * 1024 * 1024;
inline constexpr std::chrono::seconds applimitedSamplesTimeout{60};
inline constexpr size_t minLowBandwidthSamples = 3;
inline constexpr std::chrono::seconds lowBandwidthSamplesTimeout{5};
inline constexpr uint32_t minInterPingDelayInMs = 10;
inline constexpr uint32_t maxInterPingDelayInMs = 10000;
inline constexpr uint32_t initialInterPingDelayInMs = 100;
// A sample that saw less than this share of the estimate was limited by the
// application, not by the path.
inline constexpr double applimitedFraction = 0.67;
// A reduction after lower-bandwidth samples keeps at least this share.
inline constexpr double lowestReductionRate = 0.5;
// "No time": no ping outstanding (pingStartTime) or one is (nextPingTime).
inline constexpr core::Time bdpFarFuture{std::chrono::sys_days{std::chrono::year{2100} / 1 / 1}};

struct bandwidthSample {
  uint64_t accumulated = 0;  // bytes
  double bandwidth = 0;      // bytes per second
  core::Time sampleTime{};
};

// Every non-atomic field belongs to the connection's reader task, except
// once, under the connection's lock, before the estimator is published.
// `bdpEstimate` and `maxBdpEstimate` are read by streams and raised by
// channels from their own tasks.
class bdpEstimator {
 public:
  // An idle estimator created at `now` with the ceiling max(ceiling, 64 KiB).
  bdpEstimator(core::Time now, uint64_t ceiling);
  ~bdpEstimator();
  bdpEstimator(const bdpEstimator&) = delete;
  bdpEstimator& operator=(const bdpEstimator&) = delete;

  // Counts `n` bytes received.
  void addIncomingBytes(uint64_t n) { accumulator += n; }
  // Whether `now` is after the earliest time of the next ping.
  bool canSendNextPing(core::Time now) const { return now > nextPingTime; }
  // A ping goes out at `now`: the round trip's byte count starts at 0.
  void startBdpEstimatePingAt(core::Time now);
  // The outstanding ping was acknowledged at `now`: takes the sample, adapts
  // the estimate and the ping interval, and sets the next ping's time.
  void completeBdpEstimatePingAt(core::Time now);
  // Multiplies the estimate by `rate`, never below 64 KiB (the bandwidth
  // estimate scaled by the rate actually applied).
  void reduceBdpEstimateToFraction(double rate);
  // Raises the ceiling to `ceiling`; never lowers it.
  void updateMaxBdpEstimate(uint64_t ceiling);
  // The override when set, else twice the estimate, at most 20 MiB.
  uint64_t getTargetWindow() const;

  // Inspection hooks.
  uint64_t TestOnlyGetAccumulatedBytes() const { return accumulator; }
  // From now on acknowledgements only offer true on `q`. Set before the
  // reader runs.
  void TestOnlyInterceptBdpPingAck(std::shared_ptr<core::BoundedQueue<bool>> q) {
    testOnlyInterceptedBdpPingAck = std::move(q);
  }
  // A non-zero value replaces the target window.
  void TestOnlySetBdpEstimate(uint64_t window) { testOnlyOverrideBdpEstimate.store(window); }

  // The estimator, in declaration order.
  core::Time pingStartTime = bdpFarFuture;
  core::Time nextPingTime{};
  core::Time applimitedSampleTime{};
  uint64_t accumulator = 0;  // bytes since the outstanding ping started
  std::vector<bandwidthSample> bwSamples;  // recent lower-bandwidth samples
  double bwEstimate = 0;                   // bytes per second
  uint32_t interPingDelayInMs = initialInterPingDelayInMs;
  std::atomic<uint64_t> bdpEstimate{minBdpEstimate};
  std::atomic<uint64_t> maxBdpEstimate{minBdpEstimate};
  std::shared_ptr<core::BoundedQueue<bool>> testOnlyInterceptedBdpPingAck;
  std::atomic<uint64_t> testOnlyOverrideBdpEstimate{0};
  // The task writing the last ping, so the reader never waits for a write;
  // joined before the next one starts and when the estimator goes.
  std::jthread pingTask;

 private:
  // The sample of a round trip that saw `acc` bytes at `bw` bytes per second
  // against the estimate `bdp`; true when the estimate grew and may grow on.
  bool takeSample(core::Time now, uint64_t acc, double bw, uint64_t bdp);
  void adaptPingDelay(bool grow);
};

}  // namespace rpc
