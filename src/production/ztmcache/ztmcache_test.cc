// When the cache computes: first use, count changes, kept errors; with a fake
// checker and with a real count file changed in place.
#include "production/ztmcache/ztmcache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/temp_dir.h"
#include "pellar/pellarletlib/migrationinfo.h"

namespace ztmcache {
namespace {

// Drives the cache with a count the test sets by hand, and in the last test with a count read from
// a real file. The computation answers its own run number, so the value returned by Get shows
// which run it came from and whether a call computed again.
class FakeChecker final : public MigrationChecker {
 public:
  uint32_t NumberOfMigrations() const override { return count.load(); }
  std::atomic<uint32_t> count{0};
};

// A computation that counts its runs and answers the run number.
struct Counting {
  int runs = 0;
  core::Error error;
  Cache::Init Fn() {
    // Captures the object itself, so it must outlive the cache, and a later change to error takes
    // effect at the next run.
    return [this] {
      ++runs;
      return Result{String(std::to_string(runs)), error};
    };
  }
};

TEST(ZtmcacheTest, RecomputesOnlyAfterTheCountChanges) {
  auto checker = std::make_shared<FakeChecker>();
  checker->count = 3;
  Counting c;
  Cache cache(checker, c.Fn());
  EXPECT_EQ(c.runs, 0);  // nothing computed at creation
  EXPECT_EQ(std::get<String>(cache.Get().value), "1");
  EXPECT_EQ(std::get<String>(cache.Get().value), "1");
  checker->count = 4;
  EXPECT_EQ(std::get<String>(cache.Get().value), "2");
  EXPECT_EQ(std::get<String>(cache.Get().value), "2");
  checker->count = 2;  // going down is a change too
  EXPECT_EQ(std::get<String>(cache.Get().value), "3");
  EXPECT_EQ(c.runs, 3);
}

TEST(ZtmcacheTest, FirstComputationKeepsTheCountOfCreation) {
  auto checker = std::make_shared<FakeChecker>();
  checker->count = 3;
  Counting c;
  Cache cache(checker, c.Fn());
  // The count moves before the first Get. That call computes without asking the checker and leaves
  // 3 recorded, so the second call sees 4 differ from 3 and computes again, though nothing changed
  // between the two.
  checker->count = 4;
  EXPECT_EQ(std::get<String>(cache.Get().value), "1");
  EXPECT_EQ(std::get<String>(cache.Get().value), "2");  // 4 is recorded only now
  EXPECT_EQ(std::get<String>(cache.Get().value), "2");
}

TEST(ZtmcacheTest, AnErrorIsKeptUntilTheCountChanges) {
  auto checker = std::make_shared<FakeChecker>();
  Counting c;
  c.error = core::New("no host");
  Cache cache(checker, c.Fn());
  for (int i = 0; i < 3; ++i) {
    const Result r = cache.Get();
    EXPECT_EQ(r.error.Message(), "no host");
    EXPECT_EQ(std::get<String>(r.value), "1");
  }
  // Clearing the error is not enough by itself; the kept one goes away only because the count then
  // moves from 0 to 1.
  c.error = core::Error();
  checker->count = 1;
  const Result r = cache.Get();
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(std::get<String>(r.value), "2");
}

TEST(ZtmcacheTest, ConstantCheckerKeepsTheFirstResultAndSlicesAreValues) {
  int runs = 0;
  Cache cache(constantMigrationChecker(), [&] {
    ++runs;
    return Result{StringSlice{"a", "b"}, core::Error()};
  });
  EXPECT_EQ(std::get<StringSlice>(cache.Get().value), (StringSlice{"a", "b"}));
  EXPECT_EQ(std::get<StringSlice>(cache.Get().value), (StringSlice{"a", "b"}));
  // The count stays 0, equal to the one recorded at creation, so the second Get returns the kept
  // slice.
  EXPECT_EQ(runs, 1);
  const StringSlice slice{"a", "b"};
  EXPECT_EQ(core::Sprintf("%T %v", TypedSlice{&slice}, TypedSlice{&slice}), "ztmcache.StringSlice [a b]");
}

TEST(ZtmcacheTest, FollowsARealCountFile) {
  const core::TempDir temp("ztmcache_test");
  const std::string& dir = temp.path();
  const int fd = ::open((dir + "/count").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Overwrites the same four bytes at offset 0 through the open descriptor, so the file is changed
  // in place and not replaced.
  auto write = [fd](uint32_t n) { ASSERT_EQ(::pwrite(fd, &n, sizeof n, 0), 4); };
  write(3);
  core::Result<migrationinfo::Info> info = migrationinfo::New({migrationinfo::WithPath(dir)});
  ASSERT_TRUE(info.ok()) << info.error().Message();
  Counting c;
  Cache cache(FromMigrationInfo(*info), c.Fn());
  cache.Get();
  cache.Get();
  EXPECT_EQ(c.runs, 1);
  write(4);
  cache.Get();
  cache.Get();
  EXPECT_EQ(c.runs, 2);
  ::close(fd);
}

}  // namespace
}  // namespace ztmcache
