// The hold-point jitter: a seed fixes every point's choice, named or not;
// the delays follow the choice; off stops them; passes from many threads
// meet reseeds and the jitter's end. Delays are counted, never slept.
#include "testing/rillet/hold_jitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/rpc/holds.h"

namespace rillet {
namespace {

using std::chrono::microseconds;

// Core points and names no list holds: every one gets a choice.
const std::vector<std::string> kPoints = {
    "writer list takes a frame",
    "writer list makes a ticket",
    "writer task starts",
    "writer list's close joins its task",
    "backend connection fails its calls",
    "stream's sending task writes",
    "loopback streams close their sessions",
    "channel waits for its picks",
    "a point named nowhere else",
    "another unlisted point",
    "point 11",
    "point 12",
    "point 13",
    "point 14",
    "point 15",
    "point 16",
};

// One point's line of `describe`, read back.
struct readChoice {
  int oneIn = 0;  // 0: no delay
  long minUs = 0;
  long maxUs = 0;
};

std::optional<readChoice> parseChoice(const std::string& text) {
  readChoice c;
  if (text == "no delay") return c;
  if (std::sscanf(text.c_str(), "every pass, %ld-%ld us", &c.minUs, &c.maxUs) == 2) {
    c.oneIn = 1;
    return c;
  }
  if (std::sscanf(text.c_str(), "1 in %d passes, %ld-%ld us", &c.oneIn, &c.minUs, &c.maxUs) == 3) return c;
  return std::nullopt;
}

// The choices `describe` lists, by point name.
std::map<std::string, std::string> choicesOf(const std::string& described) {
  std::map<std::string, std::string> out;
  std::istringstream in(described);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("  ", 0) != 0) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    out[line.substr(2, colon - 2)] = line.substr(colon + 2);
  }
  return out;
}

void passAll() {
  for (const std::string& p : kPoints) rpc::holdPoint()(p);
}

// The delays a jitter asks of the test's thread. A task another test left
// may still pass a point of the core: its delays are not counted.
struct counted {
  std::shared_ptr<std::atomic<int64_t>> delays = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::vector<microseconds>> lengths = std::make_shared<std::vector<microseconds>>();

  holdJitter::delayFunc recording() const {
    return [d = delays, l = lengths, me = std::this_thread::get_id()](microseconds us) {
      if (std::this_thread::get_id() != me) return;
      d->fetch_add(1);
      l->push_back(us);
    };
  }
};

std::string describedAfterPasses(holdJitter& jitter, uint64_t seed) {
  jitter.reseed(seed);
  passAll();
  return jitter.describe();
}

TEST(HoldJitterTest, SeedFixesEveryPointsChoice) {
  counted c;
  std::string first;
  {
    holdJitter jitter(c.recording());
    first = describedAfterPasses(jitter, 42);
    EXPECT_NE(first.find("seed 42"), std::string::npos) << first;
    // Another round and back: the seed alone decides.
    EXPECT_NE(choicesOf(describedAfterPasses(jitter, 43)), choicesOf(first));
    EXPECT_EQ(describedAfterPasses(jitter, 42), first);
  }
  // A jitter installed anew chooses as the first did.
  holdJitter again(c.recording());
  EXPECT_EQ(describedAfterPasses(again, 42), first);

  // Every point is listed with a choice it can be read back from, and the
  // seeds between them use every rate.
  std::map<int, int> rates;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const std::map<std::string, std::string> choices = choicesOf(describedAfterPasses(again, seed));
    ASSERT_EQ(choices.size(), kPoints.size());
    for (const auto& [name, text] : choices) {
      const std::optional<readChoice> read = parseChoice(text);
      ASSERT_TRUE(read.has_value()) << name << ": " << text;
      ++rates[read->oneIn];
      if (read->oneIn == 0) continue;
      EXPECT_GE(read->minUs, 1) << name;
      EXPECT_LE(read->minUs, read->maxUs) << name;
      EXPECT_LE(read->maxUs, 5000) << name;
    }
  }
  for (const int oneIn : {0, 1, 2, 8}) EXPECT_GT(rates[oneIn], 0) << "no point chose 1 in " << oneIn;
}

// Each point delays as often as its choice says, for a length in its range;
// after off no point delays until the next reseed.
TEST(HoldJitterTest, DelaysFollowTheChoiceAndStopWhenOff) {
  constexpr int kPasses = 3200;
  counted c;
  holdJitter jitter(c.recording());
  const std::map<std::string, std::string> choices = choicesOf(describedAfterPasses(jitter, 7));
  ASSERT_EQ(choices.size(), kPoints.size());
  int64_t delayedPoints = 0;
  for (const auto& [name, text] : choices) {
    SCOPED_TRACE(name + ": " + text);
    const readChoice want = parseChoice(text).value();
    c.lengths->clear();
    for (int i = 0; i < kPasses; ++i) rpc::holdPoint()(name);
    const auto got = static_cast<int64_t>(c.lengths->size());
    for (const microseconds us : *c.lengths) {
      EXPECT_GE(us.count(), want.minUs);
      EXPECT_LE(us.count(), want.maxUs);
    }
    switch (want.oneIn) {
      case 0:
        EXPECT_EQ(got, 0);
        break;
      case 1:
        EXPECT_EQ(got, kPasses);
        break;
      default:
        // Half and twice the expected count: ten standard deviations or more.
        EXPECT_GT(got, kPasses / want.oneIn / 2);
        EXPECT_LT(got, kPasses / want.oneIn * 2);
    }
    if (got > 0) ++delayedPoints;
  }
  ASSERT_GT(delayedPoints, 0);

  jitter.off();
  c.delays->store(0);
  for (int i = 0; i < kPasses / 8; ++i) passAll();
  EXPECT_EQ(c.delays->load(), 0);
  EXPECT_EQ(choicesOf(jitter.describe()).size(), 0u) << jitter.describe();

  jitter.reseed(7);
  for (int i = 0; i < kPasses / 8; ++i) passAll();
  EXPECT_GT(c.delays->load(), 0);
}

// Passes from four threads meet reseeds, off, reports and the jitter's end
// and a new one's start; a pass that loaded a jitter before its end still
// finds what it reads, the delay it spends included.
TEST(HoldJitterTest, PassesMeetReseedsAndTheEndConcurrent) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 120;
  constexpr int kRoundsPerJitter = 6;
  const auto delays = std::make_shared<std::atomic<int64_t>>(0);
  // Yields before it counts: a pass is still inside its jitter's delay
  // when the jitter goes.
  const holdJitter::delayFunc yielding = [delays](microseconds) {
    std::this_thread::yield();
    delays->fetch_add(1);
  };
  std::atomic<bool> stop{false};
  std::atomic<int64_t> passes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stop, &passes] {
      while (!stop.load()) {
        passAll();
        passes.fetch_add(1);
      }
    });
  }
  std::unique_ptr<holdJitter> jitter;
  for (int round = 0; round < kRounds; ++round) {
    if (jitter == nullptr) jitter = std::make_unique<holdJitter>(yielding);
    jitter->reseed(1000 + round);
    if (round % 5 == 4) jitter->off();
    EXPECT_FALSE(jitter->describe().empty());
    // Each round lasts a few passes of the threads.
    const int64_t seen = passes.load();
    while (passes.load() < seen + kThreads) std::this_thread::yield();
    if (round % kRoundsPerJitter == kRoundsPerJitter - 1) jitter.reset();
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(delays->load(), 0);
}

}  // namespace
}  // namespace rillet
