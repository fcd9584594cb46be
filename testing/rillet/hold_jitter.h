// Random short delays at the RPC core's hold points, for stress rounds: a
// window of a few microseconds between a close and a use opens often enough
// for a round to land in it. A round's seed fixes which points are delayed,
// how often and how long, so a replayed seed replays those choices (the
// threads' interleaving stays the scheduler's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/replaceable.h"

namespace rillet {

// While it lives, every pass of an `rpc::holdPoint()` is delayed as the
// current round's choice for its name says; a name needs no list to get one
// (its choice comes from the seed and a hash of the name). Passes come from
// any thread at any time, also while the round is reseeded or the jitter
// destroyed: they share no lock, and those that get no delay cost a hash of
// the name and a few atomic loads.
class holdJitter {
 public:
  // Spends one delay. The real one sleeps (spins, for the shortest);
  // a test counts instead.
  using delayFunc = std::function<void(std::chrono::microseconds)>;

  // Installs the jitter, with no delays until the first `reseed`.
  holdJitter();
  explicit holdJitter(delayFunc delay);
  ~holdJitter();
  holdJitter(const holdJitter&) = delete;
  holdJitter& operator=(const holdJitter&) = delete;

  // The round's choices: per point, how often a pass is delayed (never,
  // 1 in 8, 1 in 2, every pass) and the range of its delay.
  void reseed(uint64_t seed);
  // No delays until the next `reseed`.
  void off();
  // The round's seed and the choice of every point passed so far, one line
  // each, for a failing round's report.
  std::string describe() const;

 private:
  struct shared;  // what passes reach, kept alive by the installed operation
  std::shared_ptr<shared> state_;
  core::Replaceable<void(std::string_view)>::Scoped installed_;
};

}  // namespace rillet
