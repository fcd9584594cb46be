#include "core/shared_value.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

// A value whose parts are written together: a torn, stale or freed copy
// fails whole().
struct Stamped {
  explicit Stamped(int id) : id(id), text(textOf(id)) {}
  static std::string textOf(int id) { return std::string(48, static_cast<char>('a' + id % 26)) + std::to_string(id); }
  bool whole() const { return text == textOf(id); }
  int id;
  std::string text;
};

// Readers load and copy while writers store: every load sees a whole value
// that was stored, each writer's values in the order it stored them, and a
// loaded value stays whole while the reader holds it across later stores.
TEST(SharedValueTest, ConcurrentLoadsSeeWholeStoredValues) {
  constexpr int kWriters = 2;
  constexpr int kReaders = 4;
  constexpr int kStores = 400;
  constexpr int kLoads = 1500;
  SharedValue<const Stamped> slot(std::make_shared<const Stamped>(-1));
  std::latch start(kWriters + kReaders);
  std::vector<int> bad(kReaders, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int n = 0; n < kStores; ++n) slot.store(std::make_shared<const Stamped>(w * kStores + n));
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::vector<int> latest(kWriters, -1);
      std::shared_ptr<const Stamped> held;
      start.arrive_and_wait();
      for (int n = 0; n < kLoads; ++n) {
        std::shared_ptr<const Stamped> loaded = slot.load();
        if (held != nullptr && !held->whole()) ++bad[r];
        if (loaded == nullptr) {
          ++bad[r];
          continue;
        }
        const Stamped copy = *loaded;
        if (!copy.whole() || copy.id < -1 || copy.id >= kWriters * kStores) {
          ++bad[r];
          continue;
        }
        if (copy.id >= 0) {
          int& last = latest[copy.id / kStores];
          if (copy.id < last) ++bad[r];
          last = copy.id;
        }
        held = std::move(loaded);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(bad[r], 0) << "reader " << r;
  const std::shared_ptr<const Stamped> last = slot.load();
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->id == kStores - 1 || last->id == 2 * kStores - 1) << last->id;
}

// Threads exchanging at once pass every value on exactly once: each stored
// value comes back from one exchange or is the one left in the slot.
TEST(SharedValueTest, ConcurrentExchangesPassOnEveryValueOnce) {
  constexpr int kThreads = 4;
  constexpr int kExchanges = 500;
  SharedValue<const int> slot(std::make_shared<const int>(-1));
  std::latch start(kThreads);
  std::vector<std::vector<int>> returned(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int n = 0; n < kExchanges; ++n) {
        std::shared_ptr<const int> previous = slot.exchange(std::make_shared<const int>(t * kExchanges + n));
        returned[t].push_back(previous == nullptr ? -2 : *previous);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int> seen(kThreads * kExchanges + 1, 0);  // index id + 1
  for (const std::vector<int>& ids : returned) {
    for (int id : ids) {
      ASSERT_GE(id, -1);
      ++seen[id + 1];
    }
  }
  ++seen[*slot.load() + 1];
  std::vector<int> notOnce;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != 1) notOnce.push_back(static_cast<int>(i) - 1);
  }
  EXPECT_TRUE(notOnce.empty()) << notOnce.size() << " values not passed on once, the first " << notOnce.front();
}

// Of threads storing first at once, one wins, and its value stays.
TEST(SharedValueTest, ConcurrentFirstStoresHaveOneWinner) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SharedValue<const int> slot;
    std::latch start(kThreads);
    std::vector<int> won(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        won[t] = slot.storeFirst(std::make_shared<const int>(t));
      });
    }
    for (std::thread& t : threads) t.join();
    int winners = 0;
    for (int w : won) winners += w;
    ASSERT_EQ(winners, 1) << "round " << round;
    const std::shared_ptr<const int> kept = slot.load();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(won[*kept], 1) << "round " << round;
  }
}

// A replaced value is released once the slot is free again: its destructor
// may load the slot (a value holding a sink that installs its successor).
TEST(SharedValueTest, ReplacedValueReleasedOutsideTheSlot) {
  struct LoadsOnRelease {
    LoadsOnRelease(SharedValue<const LoadsOnRelease>& slot, int id, int& seenAtRelease)
        : slot(slot), id(id), seenAtRelease(seenAtRelease) {}
    ~LoadsOnRelease() {
      const std::shared_ptr<const LoadsOnRelease> now = slot.load();
      seenAtRelease = now == nullptr ? 0 : now->id;
    }
    SharedValue<const LoadsOnRelease>& slot;
    const int id;
    int& seenAtRelease;
  };
  SharedValue<const LoadsOnRelease> slot;
  int first = -1;
  int second = -1;
  int third = -1;
  slot.store(std::make_shared<const LoadsOnRelease>(slot, 1, first));
  slot.store(std::make_shared<const LoadsOnRelease>(slot, 2, second));
  EXPECT_EQ(first, 2);
  (void)slot.exchange(std::make_shared<const LoadsOnRelease>(slot, 3, third));
  EXPECT_EQ(second, 3);
  slot.store(nullptr);
  EXPECT_EQ(third, 0);
}

}  // namespace
}  // namespace core
