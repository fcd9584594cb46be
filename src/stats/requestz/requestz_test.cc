// Request traces on a fake clock: the reference word, event folding, the span
// index, recycling, buckets and sampling, active lists, the latency histogram
// and the start-up slice.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log/log_init.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "core/scoped_env.h"
#include "stats/histogram/proto/legacy_histogram.h"
#include "stats/requestz/internal.h"
#include "stats/requestz/test_payloads.h"

namespace requestz {
namespace {

using testing_payloads::Rec;
using testing_payloads::Text;

using std::chrono::milliseconds;
using std::chrono::seconds;

void Init() {
  logging::InitLog();
  InitRequestz();
}

// The local time zone is `tz` while this lives.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) : tz_(std::make_unique<core::ScopedEnv>("TZ", tz)) { tzset(); }
  ~ScopedZone() {
    tz_.reset();
    tzset();
  }

 private:
  std::unique_ptr<core::ScopedEnv> tz_;
};

struct Traces : testing::Test {
  void SetUp() override { Init(); }
  core::FakeClock clock;
  core::Replaceable<uint64_t()>::Scoped rnd = RandomOp().ScopedReplace([n = uint64_t{0}]() mutable {
    return ++n;
  });
};

TEST(TraceRef, ReferenceWord) {
  traceref::Count c;
  EXPECT_TRUE(c.FirstRef());
  EXPECT_EQ(c.TestOnlyRefs(), 2u);
  EXPECT_FALSE(c.FirstRef());  // a second first reference
  traceref::Key key;
  EXPECT_FALSE(c.Unref(key));
  EXPECT_TRUE(c.Unref(key));  // last: dead, generation 0
  EXPECT_EQ(key.gen, 0u);
  EXPECT_EQ(c.String(), "traceref.Count(1)");
  EXPECT_FALSE(c.Ref());  // dead
  c.Cycle(key);
  EXPECT_EQ(c.String(), "traceref.Count(65536)");
  EXPECT_TRUE(c.FirstRef());
  EXPECT_TRUE(c.Ref());
  EXPECT_FALSE(c.Unref(key));
  EXPECT_TRUE(c.Unref(key));
  EXPECT_EQ(key.gen, 1u);
  EXPECT_EQ(c.Word(), (1u << 16) | 1);
}

std::vector<std::string> Texts(Trace* t) {
  std::vector<std::string> out;
  for (const Event& e : t->Events()) out.push_back(e.What->String());
  return out;
}

TEST_F(Traces, EventsFoldTheMiddleIntoOneMarker) {
  Trace* t = New("fold", "m");
  std::vector<core::Time> when;
  for (int i = 1; i <= 12; ++i) {
    clock.Advance(seconds(1));
    when.push_back(clock.Get());
    t->Printf("e%d", i);
    if (i == 11) {
      EXPECT_EQ(Texts(t), (std::vector<std::string>{"e1", "e2", "e3", "e4", "(2 events discarded)", "e7", "e8",
                                                    "e9", "e10", "e11"}));
      EXPECT_EQ(t->Events()[4].When, when[5]);
    }
  }
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"e1", "e2", "e3", "e4", "(3 events discarded)", "e8", "e9", "e10",
                                                "e11", "e12"}));
  EXPECT_EQ(t->Events()[4].When, when[6]);
  t->Finish();
}

TEST_F(Traces, FoldHandsTheRecyclerTheOnlyReference) {
  // A pool may refill what the recycler gets: the record keeps no reference
  // to a payload it folds away.
  Trace* t = New("fold-recycle", "m");
  std::vector<std::string> recycled;
  std::vector<long> holders;
  t->SetRecycler([&](PayloadPtr p) {
    recycled.push_back(p->String());
    holders.push_back(p.use_count());
  });
  for (int i = 1; i <= 12; ++i) t->LazyLog(std::make_shared<Text>(core::Sprintf("e%d", i)), i % 2 == 0);
  EXPECT_EQ(recycled, (std::vector<std::string>{"e5", "e6", "e7"}));
  EXPECT_EQ(holders, (std::vector<long>{1, 1, 1}));
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"e1", "e2", "e3", "e4", "(3 events discarded)", "e8", "e9", "e10",
                                                "e11", "e12"}));
  t->Finish();
}

TEST_F(Traces, SetMaxEvents) {
  struct Case {
    int max;
    bool after_event;
    bool applies;
  };
  for (const Case& c : {Case{3, false, false}, Case{4, false, true}, Case{6, true, false}}) {
    SCOPED_TRACE(c.max);
    Trace* t = New("max", "m");
    size_t before = Rec(t)->capacity;  // a recycled record keeps its last capacity
    if (c.after_event) t->Printf("first");
    t->SetMaxEvents(c.max);
    EXPECT_EQ(Rec(t)->capacity, c.applies ? static_cast<size_t>(c.max) : before);
    t->Finish();
  }
  Trace* t = New("max", "m");
  t->SetMaxEvents(4);
  for (int i = 1; i <= 5; ++i) t->Printf("e%d", i);
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"e1", "(2 events discarded)", "e4", "e5"}));
  t->Finish();
}

TEST_F(Traces, ElapsedAndNewDay) {
  const ScopedZone zone("EST5");
  Trace* t = New("day", "m");
  clock.Advance(milliseconds(1500));
  t->LazyPrintf("x=%d", 7);
  clock.Advance(std::chrono::hours(30));
  t->Printf("later");
  clock.Advance(seconds(2));
  t->Printf("same day");
  std::vector<Event> ev = t->Events();
  EXPECT_EQ(ev[0].Elapsed, milliseconds(1500));
  EXPECT_FALSE(ev[0].NewDay);
  EXPECT_EQ(ev[0].What->String(), "x=7");
  EXPECT_FALSE(ev[0].Recyclable);
  EXPECT_TRUE(ev[1].NewDay);
  EXPECT_FALSE(ev[2].NewDay);
  // The fake clock starts at 2023-11-14 22:13:20 UTC; the zone is UTC-5.
  EXPECT_EQ(ev[0].String(), "           17:13:21.500000 1.500000 x=7");
  EXPECT_EQ(ev[1].String(), "2023/11/15 23:13:21.500000 108000.000000 later");
  EXPECT_EQ(ev[2].String(), "           23:13:23.500000 2.000000 same day");
  EXPECT_EQ(Rec(t)->ElapsedTime(), "108003.500000");  // active: time since start
  EXPECT_EQ(Rec(t)->When(), "2023/11/14 17:13:20.000000");  // the start, in the local zone
  t->Finish();
}

TEST_F(Traces, NewDayAtMidnightAndWithinOneSecond) {
  // The clock starts at 22:13:20 UTC; midnight is 6400 s later.
  const ScopedZone zone("UTC0");
  Trace* t = New("midnight", "m");
  clock.Advance(seconds(6399) + std::chrono::microseconds(999999));
  t->Printf("last microsecond");
  t->Printf("same instant");
  clock.Advance(std::chrono::microseconds(1));
  t->Printf("midnight");
  clock.Advance(milliseconds(500));
  t->Printf("same second");
  clock.Advance(std::chrono::hours(24) - milliseconds(500) - std::chrono::microseconds(1));
  t->Printf("next last microsecond");
  clock.Advance(std::chrono::microseconds(1));
  t->Printf("next midnight");
  std::vector<bool> newDay;
  for (const Event& e : t->Events()) newDay.push_back(e.NewDay);
  EXPECT_EQ(newDay, (std::vector<bool>{false, false, true, false, false, true}));
  t->Finish();
}

TEST_F(Traces, SpanIndex) {
  Trace* t = New("span", "m");
  t->SetDravelInfo(5, 0);
  EXPECT_EQ(Rec(t)->traceID, 5u);
  EXPECT_TRUE(lookupSpan(0).items().empty());
  t->SetDravelInfo(5, 17);
  t->SetDravelInfo(5, 33);
  EXPECT_TRUE(lookupSpan(17).items().empty());
  {
    traceList found = lookupSpan(33);
    ASSERT_EQ(found.items().size(), 1u);
    EXPECT_EQ(found.items()[0], Rec(t));
  }
  SampleTraces() = false;
  t->Finish();
  SampleTraces() = true;
  EXPECT_EQ(lookupSpan(33).items().size(), 1u);  // held by its buckets
}

// Finishes a trace that every bucket of a fresh family declines: an earlier
// trace ending at the same instant holds the sampling slots.
std::vector<PayloadPtr> FinishDeclined(const std::string& fam, trace** record, uint32_t* liveGen = nullptr) {
  Trace* first = New(fam, "m");
  first->Finish();
  std::vector<PayloadPtr> recycled;
  Trace* t = New(fam, "m");
  *record = Rec(t);
  t->SetRecycler([&](const PayloadPtr& p) { recycled.push_back(p); });
  t->LazyLog(std::make_shared<Text>("a"), false);
  t->Printf("not recyclable");
  t->LazyLog(std::make_shared<Text>("b"), true);
  if (liveGen != nullptr) *liveGen = Rec(t)->refs.Word() >> 16;
  t->Finish();
  return recycled;
}

TEST_F(Traces, DeclinedTraceDiesAndIsRecycled) {
  trace* rec = nullptr;
  uint32_t gen = 0;  // of its use here, whatever earlier tests left in the pool
  std::vector<PayloadPtr> got = FinishDeclined("declined", &rec, &gen);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->String(), "a");
  EXPECT_EQ(got[1]->String(), "b");
  Trace* again = New("declined", "m");
  EXPECT_EQ(Rec(again), rec);  // reused, empty, next generation
  EXPECT_TRUE(again->Events().empty());
  EXPECT_EQ(rec->refs.Word() >> 16, gen + 1);
  again->Finish();
}

// A recycled record carries nothing of its last request: a page showing the
// next one would otherwise mark it failed, link it to the old span, show the
// old title or hand payloads to the old recycler.
TEST_F(Traces, RecycledRecordKeepsNothingOfItsLastUse) {
  struct Title final : HTMLProducer {
    std::string HTML() const override { return "<i>old</i>"; }
  };
  const auto use = [](Trace* t, uint64_t span) {
    t->SetLazyTitle(std::make_shared<Title>());
    t->SetDravelInfo(7, span);
    t->SetError();
    for (int i = 1; i <= 11; ++i) t->LazyLog(std::make_shared<Text>(core::Sprintf("e%d", i)), false);
  };
  // The first holds every sampling slot of its family for the next 50 ms,
  // so the second, finished 5 ms later, dies at once.
  Trace* first = New("reused", "m");
  use(first, 0x98);
  first->Finish();
  Trace* old = New("reused", "old");
  trace* rec = Rec(old);
  int recycled = 0;
  old->SetRecycler([&recycled](const PayloadPtr&) { ++recycled; });
  use(old, 0x99);
  const uint64_t oldId = rec->id;
  const uint32_t gen = rec->refs.Word() >> 16;
  clock.Advance(milliseconds(5));
  old->Finish();
  ASSERT_EQ(rec->refs.Word() >> 16, gen + 1) << "not recycled: " << rec->refs.String();
  recycled = 0;

  Trace* again = New("reused", "new");
  ASSERT_EQ(Rec(again), rec);
  EXPECT_NE(rec->id, oldId);
  EXPECT_EQ(rec->Method, "new");
  EXPECT_FALSE(rec->IsError);
  EXPECT_EQ(rec->traceID, 0u);
  EXPECT_EQ(rec->spanID, 0u);
  EXPECT_EQ(rec->LazyTitle, nullptr);
  EXPECT_EQ(rec->HTMLTitle(), "new");
  EXPECT_EQ(rec->Elapsed.count(), 0);
  EXPECT_EQ(rec->ElapsedTime(), "0.000000");  // active again: the time since its own start
  EXPECT_TRUE(lookupSpan(0x99).items().empty());
  for (int i = 1; i <= 11; ++i) again->LazyLog(std::make_shared<Text>(core::Sprintf("n%d", i)), false);
  EXPECT_EQ(recycled, 0);
  EXPECT_EQ(Texts(again)[4], "(2 events discarded)");
  again->Finish();
  EXPECT_EQ(recycled, 0);
}

TEST_F(Traces, DebugFlagReportsUseAfterFinishAndNeverReuses) {
  SetDebugUseAfterFinish(true);
  size_t dead = deadRecords();
  trace* rec = nullptr;
  FinishDeclined("debug", &rec);
  EXPECT_EQ(deadRecords(), dead + 1);
  testing::internal::CaptureStderr();
  Trace* stale = rec;
  stale->Printf("late");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("requestz: trace used after finish:\nFinished at:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nUsed at:\n"), std::string::npos);
  EXPECT_EQ(Texts(stale).back(), "late");
  SetDebugUseAfterFinish(false);
  Trace* fresh = New("debug", "m");
  EXPECT_NE(Rec(fresh), rec);
  fresh->Finish();
}

std::vector<bool> Held(std::vector<std::unique_ptr<traceBucket>>& buckets) {
  std::vector<bool> out;
  for (auto& b : buckets) out.push_back(!b->empty());
  return out;
}

TEST_F(Traces, BucketsByCondition) {
  struct Case {
    const char* fam;
    milliseconds took;
    uint64_t trace_id;
    std::vector<bool> plain, traced;
  };
  const std::vector<bool> none(9, false);
  const std::vector<bool> fast = {true, false, false, false, false, false, false, false, true};
  const std::vector<bool> slow = {true, true, true, true, false, false, false, false, true};
  for (const Case& c : {Case{"b3", milliseconds(3), 0, fast, none}, Case{"b3t", milliseconds(3), 9, fast, fast},
                        Case{"b250", milliseconds(250), 0, slow, none}}) {
    SCOPED_TRACE(c.fam);
    Trace* t = New(c.fam, "m");
    t->SetDravelInfo(c.trace_id, 0);
    t->SetError();
    clock.Advance(c.took);
    t->Finish();
    family* f = getFamily(c.fam);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Held(f->Buckets), c.plain);
    EXPECT_EQ(Held(f->TracedBuckets), c.traced);
  }
  std::vector<std::string> texts;
  std::unique_ptr<family> fresh = newFamily();
  for (auto& b : fresh->Buckets) texts.push_back(b->condition().String());
  EXPECT_EQ(texts, (std::vector<std::string>{"≥0s", "≥0.05s", "≥0.1s", "≥0.2s", "≥0.5s", "≥1s", "≥10s", "≥100s",
                                             "errors"}));
}

TEST_F(Traces, SamplingAndEviction) {
  for (bool sample : {true, false}) {
    SampleTraces() = sample;
    std::string fam = sample ? "sampled" : "unsampled";
    New(fam, "m")->Finish();
    clock.Advance(milliseconds(10));
    New(fam, "m")->Finish();
    traceList held = getFamily(fam)->Buckets[0]->copy();
    EXPECT_EQ(held.items().size(), sample ? 1u : 2u);
  }
  std::vector<uint64_t> ids;
  for (int i = 0; i < 11; ++i) {
    Trace* t = New("evict", "m");
    ids.push_back(Rec(t)->id);
    t->Finish();
  }
  SampleTraces() = true;
  traceList held = getFamily("evict")->Buckets[0]->copy();
  ASSERT_EQ(held.items().size(), 10u);
  EXPECT_EQ(held.items().front()->id, ids[1]);
  EXPECT_EQ(held.items().back()->id, ids[10]);
}

// Two threads both find the family absent before either stores; they are
// held there and let through one at a time: the first store stays, the
// second thread's is dropped.
TEST_F(Traces, ConcurrentFirstStoreOfAFamilyStays) {
  std::mutex mu;
  std::condition_variable cv;
  int pastCheck = 0, released = 0, stored = 0;  // guarded by mu
  core::Replaceable<void()>::Scoped hold = allocFamilyProbe().ScopedReplace([&] {
    std::unique_lock lock(mu);
    const int turn = ++pastCheck;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= turn; });
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      allocFamily("race");
      std::lock_guard lock(mu);
      ++stored;
      cv.notify_all();
    });
  }
  auto release = [&](int n) {
    std::unique_lock lock(mu);
    released = n;
    cv.notify_all();
    cv.wait(lock, [&] { return stored == n; });
  };
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pastCheck == 2; });
  }
  release(1);
  family* first = getFamily("race");
  EXPECT_NE(first, nullptr);
  release(2);
  for (auto& th : threads) th.join();
  EXPECT_EQ(getFamily("race"), first);
  allocFamily("race");  // present: returns before the probe
  EXPECT_EQ(getFamily("race"), first);
}

TEST_F(Traces, ActiveTracesEarliestFirst) {
  std::vector<Trace*> traces;
  for (int i = 0; i < 25; ++i) {
    clock.Advance(seconds(1));
    traces.push_back(New("active", "m"));
  }
  struct Case {
    int n;
    size_t want;
  };
  for (const Case& c : {Case{0, 20}, Case{-1, 25}, Case{3, 3}}) {
    traceList list = getActiveTraces("active", c.n);
    ASSERT_EQ(list.items().size(), c.want);
    EXPECT_EQ(list.items()[0], Rec(traces[0]));
    EXPECT_EQ(list.items().back(), Rec(traces[c.want - 1]));
  }
  EXPECT_EQ(activeSet("active")->approxLen(), 25);
  EXPECT_TRUE(getActiveTraces("no such family", 0).items().empty());
  for (Trace* t : traces) t->Finish();
  EXPECT_EQ(activeSet("active")->approxLen(), 0);
}

TEST(Histogram, Forms) {
  histogram h;
  h.addMeasurement(5);
  h.addMeasurement(6);
  EXPECT_FALSE(h.bucketed());
  EXPECT_EQ(h.value, 2);
  h.addMeasurement(9);
  ASSERT_EQ(h.buckets.size(), 38u);
  EXPECT_EQ(h.buckets[2], 2);
  EXPECT_EQ(h.buckets[3], 1);
  EXPECT_EQ(h.total(), 3);

  histogram one;
  one.addMeasurement(1234);
  EXPECT_EQ(one.median(), 1234);
  EXPECT_EQ(histogram().median(), 0);

  histogram sum;
  sum.Add(one);
  sum.Add(h);
  EXPECT_EQ(sum.total(), 4);
  EXPECT_EQ(sum.min, 5);
  EXPECT_EQ(sum.max, 1234);
  histogram copy;
  copy.CopyFrom(sum);
  copy.CopyFrom(one);  // a single-valued source leaves no stale counts
  EXPECT_EQ(copy.total(), 1);
  copy.Multiply(3);
  EXPECT_EQ(copy.total(), 3);
  EXPECT_EQ(copy.sum, 3702);
  EXPECT_EQ(one.String(), "1234, 1522756.000000, 10, 1, []");
}

// The rank of a percentile is the count times the fraction, rounded half up;
// its value is the end of the bucket that reaches the rank exactly (half way
// to the next value's bucket across empty ones), else the point inside the
// bucket that holds it. The median is what the page shows.
TEST(Histogram, PercentileBoundaries) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    double p;
    int64_t want;
  };
  Init();
  const Case cases[] = {
      {"odd count: the middle value's bucket end", {3, 5, 9}, 0.5, 8},
      {"a quarter of three: the second value's bucket", {3, 5, 9}, 0.25, 4},
      {"half way across empty buckets", {3, 20, 200}, 0.5, 80},
      {"inside a bucket", {8, 9, 10, 11, 40}, 0.5, 14},
      {"even count: the lower half's end", {3, 5}, 0.5, 4},
      {"the 90th of ten", {4, 4, 4, 4, 4, 4, 4, 4, 4, 100}, 0.9, 36},
      {"the 99th of ten: the last bucket's end", {4, 4, 4, 4, 4, 4, 4, 4, 4, 100}, 0.99, 128},
      {"all of them", {3, 9}, 1.0, 16},
  };
  for (const Case& c : cases) {
    histogram h;
    for (int64_t v : c.values) h.addMeasurement(v);
    EXPECT_EQ(h.percentileBoundary(c.p), c.want) << c.name;
    if (c.p == 0.5) {
      EXPECT_NE(h.html().find(core::Sprintf("Median: %d<", c.want)), std::string::npos) << c.name;
    }
  }
}

// A window's histogram on the page is merged from the buckets of its time
// series. Merged parts show what the same values measured into one histogram
// show (count, mean, deviation, extremes, median and bucket rows), and the
// deviation is the population's.
TEST(Histogram, MergedPartsShowTheSummaryOfTheirValues) {
  Init();
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> parts;
    const char* mean;  // as the page prints them
    const char* deviation;
  };
  const Case cases[] = {
      {"one part", {{2, 4, 4, 4, 5, 5, 7, 9}}, "5", "2"},
      {"bucketed parts", {{2, 4}, {4, 4, 5}, {5, 7, 9}}, "5", "2"},
      {"single-valued parts of one bucket", {{5, 5}, {5}}, "5", "0"},
      {"single-valued parts of two buckets", {{100}, {100}, {300}, {300}}, "200", "100"},
      {"empty parts between", {{}, {10, 30}, {}}, "20", "10"},
  };
  for (const Case& c : cases) {
    histogram whole, merged;
    for (const std::vector<int64_t>& part : c.parts) {
      histogram h;
      for (int64_t v : part) {
        h.addMeasurement(v);
        whole.addMeasurement(v);
      }
      merged.Add(h);
    }
    const std::string page = merged.html();
    EXPECT_EQ(page, whole.html()) << c.name;
    EXPECT_NE(page.find(core::Sprintf("Mean: %s<", c.mean)), std::string::npos) << c.name << "\n" << page;
    EXPECT_NE(page.find(core::Sprintf("StdDev: %s<", c.deviation)), std::string::npos) << c.name << "\n" << page;
  }
}

TEST(Histogram, DisplayAndLegacyForms) {
  Init();
  histogram big;
  big.addMeasurement(int64_t{1} << 40);
  big.addMeasurement(3);
  data d = big.newData();
  ASSERT_TRUE(d.Buckets[37].has_value());
  EXPECT_EQ(d.Buckets[37]->Upper, 9223372036854775807);
  EXPECT_EQ(d.Buckets[1]->Pct, 50);
  // The cumulative share counts the bucket itself and every one below it.
  EXPECT_EQ(d.Buckets[1]->CumulativePct, 50);
  EXPECT_EQ(d.Buckets[37]->CumulativePct, 100);
  EXPECT_NE(big.html().find("9223372036854775807)"), std::string::npos);

  histogram empty;
  data e = empty.newData();
  EXPECT_EQ(e.Count, 0);
  for (const auto& b : e.Buckets) EXPECT_FALSE(b.has_value());
  std::string html = histogram().html();
  EXPECT_NE(html.find("Count: 0"), std::string::npos) << html;
  EXPECT_EQ(html.find("<tr><td>["), std::string::npos);

  stats::LegacyHistogramState legacy = big.LegacyHistogramState();
  ASSERT_EQ(legacy.boundaries_size(), 38);
  EXPECT_EQ(legacy.boundaries(0), 0);
  EXPECT_EQ(legacy.boundaries(1), 2);
  EXPECT_EQ(legacy.boundaries(2), 4);
  EXPECT_EQ(legacy.boundaries(37), int64_t{1} << 37);
  EXPECT_EQ(legacy.total(), 2);
}

// Every figure of the distribution as the page shows it: the summary cells,
// then one row per non-empty bucket with its bounds, count, share, running
// share and a bar scaled so that the fullest bucket is 350 pixels wide.
TEST(Histogram, PageShowsEveryFigure) {
  Init();
  histogram h;
  for (int64_t v : {3, 100, 3, 5}) h.addMeasurement(v);
  const std::string page = h.html();
  // Mean 111/4, deviation sqrt(10043/4 - 27.75^2) = 41.7; the median rank 2
  // ends bucket [2,4) and the next value's bucket starts at 4.
  EXPECT_TRUE(page.starts_with("<table><tr>"
                               "<td style=\"padding:0.25em\">Count: 4</td>"
                               "<td style=\"padding:0.25em\">Mean: 28</td>"
                               "<td style=\"padding:0.25em\">StdDev: 42</td>"
                               "<td style=\"padding:0.25em\">Min: 3</td>"
                               "<td style=\"padding:0.25em\">Median: 4</td>"
                               "<td style=\"padding:0.25em\">Max: 100</td>"
                               "</tr></table>\n<hr>\n<table>\n"))
      << page;
  const std::string bar = "<div style=\"background-color:blue;height:1em\"></div></td></tr>\n";
  EXPECT_TRUE(page.ends_with(
      "<table>\n"
      "<tr><td>[</td><td>2,</td><td>4)</td><td>2</td><td>50.000%</td><td>50.000%</td><td width=\"350\">" + bar +
      "<tr><td>[</td><td>4,</td><td>8)</td><td>1</td><td>25.000%</td><td>75.000%</td><td width=\"175\">" + bar +
      "<tr><td>[</td><td>64,</td><td>128)</td><td>1</td><td>25.000%</td><td>100.000%</td><td width=\"175\">" + bar +
      "</table>\n"))
      << page;
}

TEST(Startup, ShortHostAndZone) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"a.b.c", "a"}, Case{"host", "host"}, Case{".local", ".local"}}) {
    EXPECT_EQ(ShortHost(c.in), c.want);
  }
  auto guard = LoadLocalZoneOp().ScopedReplace([]() -> core::Result<Zone> { return core::New("no zone data"); });
  testing::internal::CaptureStderr();
  Zone z = LoadDisplayZone();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "requestz: Failed loading 'Local' timezone, falling back on fixed zone: no zone data\n");
  EXPECT_EQ(z.name, "UTC-8");
  EXPECT_EQ(z.offset_seconds, -28800);
}

TEST(StartupDeathTest, UnreadableHostName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto guard =
            HostnameOp().ScopedReplace([]() -> core::Result<std::string> { return core::New("no host name"); });
        Init();
      },
      testing::ExitedWithCode(2), "no host name");
}

constexpr uint64_t kStressSpanIds = 1'000'000;

TEST(Stress, TracesAndReaders) {
  Init();
  SampleTraces() = false;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([w] {
      for (int i = 0; i < 300; ++i) {
        Trace* t = New(w % 2 ? "stress-a" : "stress-b", "m");
        // Span ids far above the small ones the page tests look up: these
        // traces stay in the process's buckets after this test.
        t->SetDravelInfo(w == 0 ? 1 : 0, kStressSpanIds + static_cast<uint64_t>(i + 1));
        t->LazyLog(std::make_shared<Text>("x"), false);
        for (int k = 0; k < 12; ++k) t->Printf("%d", k);
        if (i % 3 == 0) t->SetError();
        t->Finish();
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&stop] {
      while (!stop.load()) {
        for (const char* fam : {"stress-a", "stress-b"}) {
          family* f = getFamily(fam);
          if (f != nullptr) {
            traceList held = f->Buckets[8]->copy();
            for (trace* t : held.items()) {
              uint32_t gen = t->refs.Word() >> 16;
              EXPECT_FALSE(t->Events().empty());
              EXPECT_EQ(t->refs.Word() >> 16, gen);  // not recycled while held
            }
          }
          traceList active = getActiveTraces(fam, -1);
          for (trace* t : active.items()) (void)t->When();
        }
      }
    });
  }
  for (int w = 0; w < 3; ++w) threads[static_cast<size_t>(w)].join();
  stop = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  SampleTraces() = true;
}

}  // namespace
}  // namespace requestz
