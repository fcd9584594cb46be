// The refreshing cache and the slow clock, driven by TestOnlyTick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "production/parvelo/fastcache.h"
#include "production/parvelo/slowclock.h"

namespace {

using Pairs = parvelo::Indexable<int, int>;
using IntCache = fastcache::Cache<int, int>;

// Answers with the pair count of the content it was built from.
class CountQueryable final : public parvelo::Queryable<int, int> {
 public:
  explicit CountQueryable(int n) : n_(n) {}
  core::Result<Pairs> Query(const core::Context&, const int& key) const override { return Pairs{{key, n_}}; }

 private:
  int n_;
};

// Loads whatever the test put in `next` (an error when `fail` is set).
class FakeLoader final : public parvelo::Loader<int, int> {
 public:
  core::Error Close() override { return core::New("closed"); }
  core::Result<Pairs> Load(const core::Context&) override {
    if (fail) return core::New("load failed");
    return next;
  }
  bool fail = false;
  Pairs next;
};

class FakeIndexer final : public parvelo::Indexer<int, int> {
 public:
  core::Result<std::shared_ptr<const parvelo::Queryable<int, int>>> Index(const core::Context&,
                                                                         const Pairs& content) override {
    if (fail) return core::New("index failed");
    if (none) return std::shared_ptr<const parvelo::Queryable<int, int>>();
    return std::shared_ptr<const parvelo::Queryable<int, int>>(
        std::make_shared<CountQueryable>(static_cast<int>(content.size())));
  }
  bool fail = false;
  bool none = false;  // no structure and no error
};

std::string Answer(const IntCache& cache) {
  auto r = cache.Query(core::Context::Background(), 7);
  if (!r.ok()) return r.error().Message();
  return std::to_string((*r)[0].Value);
}

void Tick() { slowclock::Default().TestOnlyTick(core::Time(std::chrono::seconds(1))); }

TEST(FastCache, MissingArguments) {
  auto loader = std::make_shared<FakeLoader>();
  auto indexer = std::make_shared<FakeIndexer>();
  const auto ctx = core::Context::Background();
  EXPECT_EQ(IntCache::New(ctx, nullptr, indexer).err.Message(),
            "New(): Argument `loader` must be non-nil");
  EXPECT_EQ(IntCache::New(ctx, loader, nullptr).err.Message(),
            "New(): Argument `indexer` must be non-nil");
  EXPECT_EQ(IntCache::New(ctx, loader, nullptr).cache, nullptr);
}

TEST(FastCache, FailedLoadsKeepTheLastGoodStructure) {
  auto loader = std::make_shared<FakeLoader>();
  auto indexer = std::make_shared<FakeIndexer>();
  loader->fail = true;
  auto created = IntCache::New(core::Context::Background(), loader, indexer);
  ASSERT_NE(created.cache, nullptr);
  EXPECT_EQ(created.err.Message(), "failed to do initial cache load");
  const auto& cache = *created.cache;
  EXPECT_EQ(Answer(cache), "no cached queryable");

  // Each row: what the next tick loads, and the answer after it.
  const struct {
    bool load_fails;
    Pairs content;
    bool index_fails;
    const char* want;
    bool index_gives_none = false;
  } kTicks[] = {
      {true, {}, false, "no cached queryable"},
      {false, {}, false, "no cached queryable"},        // no pairs: a failed load
      {false, {{1, 1}, {2, 2}}, false, "2"},            // first good load
      {false, {}, false, "2"},                          // no pairs keep the old one
      {false, {{1, 1}, {2, 2}, {3, 3}}, true, "2"},     // indexer fails on a reload
      {true, {{1, 1}}, false, "2"},                     // loader fails on a reload
      {false, {{1, 1}, {2, 2}, {3, 3}}, false, "3"},
      {false, {{1, 1}}, false, "3", true},              // indexer gives no structure
  };
  for (const auto& t : kTicks) {
    loader->fail = t.load_fails;
    loader->next = t.content;
    indexer->fail = t.index_fails;
    indexer->none = t.index_gives_none;
    Tick();
    EXPECT_EQ(Answer(cache), t.want);
  }
  EXPECT_EQ(created.cache->Close().Message(), "closed");
  created.cache->subscription().Cancel();
}

TEST(FastCache, DroppedCacheIsNotReloaded) {
  auto loader = std::make_shared<FakeLoader>();
  loader->next = {{1, 1}};
  auto created = IntCache::New(core::Context::Background(), loader, std::make_shared<FakeIndexer>());
  EXPECT_FALSE(created.err);
  created.cache.reset();
  loader->fail = true;
  Tick();  // the callback finds no cache and does nothing
}

TEST(SlowClock, TickCancelAndStop) {
  auto clock = slowclock::New(std::chrono::seconds(900));
  int a = 0, b = 0;
  core::Time seen, now_during_tick;
  const slowclock::Subscription sa = clock->Subscribe([&](core::Time t) {
    ++a;
    seen = t;
    now_during_tick = clock->Now();
  });
  const slowclock::Subscription sb = clock->Subscribe([&](core::Time) { ++b; });
  EXPECT_EQ(sb.id(), sa.id() + 1);
  const core::Time t(std::chrono::seconds(1234));
  clock->TestOnlyTick(t);
  EXPECT_EQ(clock->Now(), t);
  EXPECT_EQ(seen, t);
  EXPECT_EQ(now_during_tick, t) << "the time is set before the subscribers run";
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  sa.Cancel();
  sa.Cancel();  // harmless
  clock->TestOnlyTick(t + std::chrono::seconds(900));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  clock->Stop();
}

// The identifier counter is process-wide: the first one is checked in a fresh
// process.
TEST(SlowClockDeathTest, FirstIdentifierInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto clock = slowclock::New(std::chrono::seconds(900));
        const uint64_t id = clock->Subscribe([](core::Time) {}).id();
        clock->Stop();
        std::_Exit(id == 343787995583u ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
