// The loopback server's handler pool: jobs never wait for one another, and
// threads that finished a job take the next ones.
#include "testing/rillet/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <latch>
#include <memory>

namespace rillet {
namespace {

// Runs `n` jobs that block until the test lets them go, waits until all of
// them run at once, then lets them go.
void runBlockedJobs(handlerPool& pool, size_t n, std::atomic<int>& ran) {
  struct gates {
    explicit gates(size_t n) : running(static_cast<std::ptrdiff_t>(n)) {}
    std::latch running;
    std::latch go{1};
  };
  auto g = std::make_shared<gates>(n);  // outlives the jobs' last touch
  for (size_t i = 0; i < n; ++i) {
    pool.run([g, &ran] {
      g->running.count_down();
      g->go.wait();
      ran.fetch_add(1);
    });
  }
  g->running.wait();
  g->go.count_down();
}

TEST(HandlerPool, ConcurrentBlockedJobsEachGetAThreadAndIdleThreadsTakeTheNext) {
  handlerPool pool;
  std::atomic<int> ran{0};
  runBlockedJobs(pool, 4, ran);
  EXPECT_EQ(pool.threads(), 4u);
  pool.awaitIdle(4);
  EXPECT_EQ(ran.load(), 4);

  // Three at once fit the idle threads; the fifth and sixth need new ones.
  runBlockedJobs(pool, 3, ran);
  EXPECT_EQ(pool.threads(), 4u);
  pool.awaitIdle(4);
  runBlockedJobs(pool, 6, ran);
  EXPECT_EQ(pool.threads(), 6u);

  pool.close();
  EXPECT_EQ(ran.load(), 13);
  pool.run([&] { ran.fetch_add(1); });  // dropped after close
  EXPECT_EQ(ran.load(), 13);
}

}  // namespace
}  // namespace rillet
