// What a stress round's threads are doing (the board: for the round's end
// and the report of a hang), and what the round found.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace rillet::stresstest {

using steadyClock = std::chrono::steady_clock;

// Far above what any step takes, and below the counted tasks' own bound, so
// that the watchdog reports a hang with its seed.
inline constexpr std::chrono::seconds kBound{15};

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

}  // namespace rillet::stresstest
