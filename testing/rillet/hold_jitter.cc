// The hold-point jitter: a round's choices from its seed, and the passes that
// draw their delays without a lock.
#include "testing/rillet/hold_jitter.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "net/rpc/holds.h"

namespace rillet {
namespace {

using std::chrono::microseconds;

// Below this a sleep lasts about as long anyway (the kernel's default timer
// slack is 50 us), so the shortest delays spin, yielding, on the clock.
constexpr microseconds kShortestSleep{60};

// The delay ranges a point may get: a few microseconds to a few
// milliseconds, enough to move a close into a window of a few instructions
// and to let another thread run through a whole write.
struct delayRange {
  microseconds min;
  microseconds max;
};
constexpr std::array<delayRange, 3> kRanges{{
    {microseconds{2}, microseconds{20}},
    {microseconds{20}, microseconds{300}},
    {microseconds{300}, microseconds{3000}},
}};
constexpr size_t kShort = 0, kMedium = 1, kLong = 2;

// The names are few (a few dozen points): the table of those seen stays
// sparse, so a lookup ends within a few slots.
constexpr size_t kSeenSlots = 256;

// Every hold point's choice of how often it delays: in eighths of the
// seeds, 2 never, 1 one pass in 8, 3 one in 2, 2 every pass.
constexpr std::array<uint32_t, 8> kOneIn{0, 0, 8, 2, 2, 2, 1, 1};
// And of how long, in quarters: half of the points delayed on some passes
// wait long (a window a few instructions wide is hit only when a close
// lands in it, which takes time); those delayed on every pass never do,
// as milliseconds on every pass of a busy point would stretch a round
// tenfold.
constexpr std::array<size_t, 4> kRangeOfSome{kShort, kMedium, kLong, kLong};
constexpr std::array<size_t, 4> kRangeOfEvery{kShort, kMedium, kShort, kMedium};

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Never 0: 0 marks a free slot of the table of names seen.
uint64_t hashName(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h | 1;
}

// One point's choice for a round.
struct choice {
  uint32_t oneIn = 0;  // 0: never delayed
  delayRange range{};
};

choice choose(uint64_t key, uint64_t nameHash) {
  const uint64_t c = mix(key ^ nameHash);
  choice out;
  out.oneIn = kOneIn[c & 7];
  out.range = kRanges[(out.oneIn == 1 ? kRangeOfEvery : kRangeOfSome)[(c >> 3) & 3]];
  return out;
}

std::string describeChoice(const choice& c) {
  if (c.oneIn == 0) return "no delay";
  std::ostringstream out;
  out << (c.oneIn == 1 ? std::string("every pass") : "1 in " + std::to_string(c.oneIn) + " passes") << ", "
      << c.range.min.count() << "-" << c.range.max.count() << " us";
  return out.str();
}

void realDelay(microseconds d) {
  if (d >= kShortestSleep) {
    std::this_thread::sleep_for(d);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

// This thread's draws: apart from every other thread's, and never shared.
uint64_t nextDraw() {
  thread_local const uint64_t salt = mix(std::hash<std::thread::id>()(std::this_thread::get_id()));
  thread_local uint64_t passes = 0;
  return mix(salt ^ mix(++passes));
}

}  // namespace

struct holdJitter::shared {
  explicit shared(delayFunc d) : delay(std::move(d)) {}

  // One pass of `point`: delayed or not, as the round chose.
  void pass(std::string_view point) {
    const uint64_t nameHash = hashName(point);
    if (!seen(nameHash)) note(point, nameHash);
    const uint64_t k = key.load(std::memory_order_relaxed);
    if (k == 0) return;
    const choice c = choose(k, nameHash);
    if (c.oneIn == 0) return;
    const uint64_t draw = mix(nextDraw() ^ k ^ nameHash);
    if (draw % c.oneIn != 0) return;
    const auto span = static_cast<uint64_t>((c.range.max - c.range.min).count()) + 1;
    delay(c.range.min + microseconds((draw >> 8) % span));
  }

  bool seen(uint64_t nameHash) const {
    for (size_t i = 0; i < kSeenSlots; ++i) {
      const uint64_t at = seenHashes[(nameHash + i) % kSeenSlots].load(std::memory_order_relaxed);
      if (at == nameHash) return true;
      if (at == 0) return false;
    }
    return false;
  }

  // A name's first pass; the table is written under `mu` only, so a slot
  // once taken keeps its name.
  void note(std::string_view point, uint64_t nameHash) {
    std::lock_guard lock(mu);
    names.emplace(std::string(point), nameHash);
    for (size_t i = 0; i < kSeenSlots; ++i) {
      std::atomic<uint64_t>& slot = seenHashes[(nameHash + i) % kSeenSlots];
      const uint64_t at = slot.load(std::memory_order_relaxed);
      if (at == nameHash) return;
      if (at == 0) {
        slot.store(nameHash, std::memory_order_relaxed);
        return;
      }
    }
  }

  const delayFunc delay;
  // The round's choices as one value, 0 while off: a pass reads it once and
  // keeps to that round, whatever a reseed meanwhile changes.
  std::atomic<uint64_t> key{0};
  std::array<std::atomic<uint64_t>, kSeenSlots> seenHashes{};
  mutable std::mutex mu;
  std::map<std::string, uint64_t> names;  // under mu: every name passed, with its hash
  uint64_t seed = 0;                      // under mu
  bool on = false;                        // under mu
};

holdJitter::holdJitter() : holdJitter(realDelay) {}

// The operation holds its own share of the state: a pass still running when
// the jitter goes keeps what it reads.
holdJitter::holdJitter(delayFunc delay)
    : state_(std::make_shared<shared>(std::move(delay))),
      installed_(rpc::holdPoint(), [s = state_](std::string_view point) { s->pass(point); }) {}

holdJitter::~holdJitter() = default;

void holdJitter::reseed(uint64_t seed) {
  std::lock_guard lock(state_->mu);
  state_->seed = seed;
  state_->on = true;
  state_->key.store(mix(seed) | 1, std::memory_order_relaxed);
}

void holdJitter::off() {
  std::lock_guard lock(state_->mu);
  state_->on = false;
  state_->key.store(0, std::memory_order_relaxed);
}

std::string holdJitter::describe() const {
  std::lock_guard lock(state_->mu);
  std::ostringstream out;
  if (!state_->on) {
    out << "hold-point jitter: off\n";
    return out.str();
  }
  out << "hold-point jitter of seed " << state_->seed << ":\n";
  const uint64_t k = mix(state_->seed) | 1;
  for (const auto& [name, nameHash] : state_->names) {
    out << "  " << name << ": " << describeChoice(choose(k, nameHash)) << "\n";
  }
  return out.str();
}

}  // namespace rillet
