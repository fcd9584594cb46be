// The parts of request traces that the page and the tests reach: the
// reference word, the record, active sets, buckets, family stores, the
// latency histogram and the page's data.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "stats/requestz/requestz.h"
#include "stats/timeseries/timeseries.h"

namespace stats {
class LegacyHistogramState;
}
namespace help {
struct Request;
}

namespace traceref {

// The generation handed from the last Unref to Cycle.
struct Key {
  uint32_t gen = 0;
};

// Bits 16-31 generation, 1-15 references (doubled), 0 dead flag.
class Count {
 public:
  bool FirstRef() { return ((state_.fetch_add(2) + 2) & 0xffff) == 2; }
  bool Ref() { return ((state_.fetch_add(2) + 2) & 1) == 0; }
  // True with the generation when this dropped the last reference.
  bool Unref(Key& key);
  void Cycle(Key key) { state_.store((key.gen + 1) << 16); }
  std::string String() const;
  uint32_t TestOnlyRefs() const { return state_.load() & 0xffff; }
  uint32_t Word() const { return state_.load(); }

 private:
  std::atomic<uint32_t> state_{0};
};

}  // namespace traceref

namespace requestz {

// The trace's own count of discarded events; its text is
// "(%d events discarded)".
class discarded final : public Payload {
 public:
  std::string String() const override;
  std::atomic<int64_t> n{0};
};

class trace final : public Trace {
 public:
  std::vector<Event> Events() override;
  void Finish() override;
  void LazyLog(PayloadPtr x, bool sensitive) override;
  void SetDravelInfo(uint64_t traceID, uint64_t spanID) override;
  void SetError() override;
  void SetLazyTitle(std::shared_ptr<const HTMLProducer> title) override;
  void SetMaxEvents(int m) override;
  void SetRecycler(Recycler f) override;

  std::string When();
  std::string ElapsedTime();
  // The title cell of the page (safe HTML): the escaped method and lazy title,
  // or, for a finished traced trace, a link to the trace viewer.
  std::string HTMLTitle();
  // Drops one reference; the last one recycles the record.
  void unref();

  mutable std::mutex mu;
  uint64_t id = 0;
  std::string Family;
  std::string Method;
  std::shared_ptr<const HTMLProducer> LazyTitle;
  core::Time Start;
  uint64_t traceID = 0;
  uint64_t spanID = 0;
  bool IsError = false;
  std::chrono::nanoseconds Elapsed{};
  std::vector<Event> events;  // capacity: `capacity`
  size_t capacity = MaxEventsPerTrace;
  traceref::Count refs;
  Recycler recycler;
  std::shared_ptr<discarded> disc = std::make_shared<discarded>();
  std::string finishStack;

 private:
  void addLazy(std::string format, std::function<std::string(std::string_view)> fmt) override;
  void addText(std::string text) override;
  void add(PayloadPtr what, bool recyclable, bool sensitive);
  // The local day of the month of `t`. The last second converted and its day
  // are kept, so events of one second convert the time once; the check is two
  // comparisons. Under mu.
  int dayOfMonth(core::Time t);
  void reset(traceref::Key key);

  core::Time dayFrom;   // guarded by mu: the kept second, [dayFrom, dayUntil)
  core::Time dayUntil;  // guarded by mu
  int dayMday = 0;      // guarded by mu; 0 while no second is kept
};

// The debug flag's variable.
bool DebugUseAfterFinish();
void SetDebugUseAfterFinish(bool on);
// Records kept dead by the debug flag (reachable for the leak checker).
size_t deadRecords();

// Records each holding one reference.
class traceList {
 public:
  traceList() = default;
  explicit traceList(std::vector<trace*> v) : v_(std::move(v)) {}
  traceList(traceList&& o) noexcept : v_(std::move(o.v_)) {}
  traceList& operator=(traceList&& o) noexcept {
    if (this != &o) {
      free();
      v_.swap(o.v_);
    }
    return *this;
  }
  ~traceList() { free(); }
  void free();
  std::vector<trace*>& items() { return v_; }

 private:
  std::vector<trace*> v_;
};
// The record entered in the span index under `spanID`, with a reference.
traceList lookupSpan(uint64_t spanID);
void byIncreasingStartTime(std::vector<trace*>& v);
void byDecreasingStopTime(std::vector<trace*>& v);

class traceSet {
 public:
  void add(trace* t);
  void remove(trace* t);
  int approxLen();
  traceList firstN(int n);

 private:
  struct alignas(64) shard {
    std::mutex mu;
    std::map<uint64_t, trace*> m;
  };
  std::array<shard, 16> shards_;
};

// A bucket condition: Elapsed at least `min`, or the error mark.
struct cond {
  bool errors = false;
  std::chrono::nanoseconds min{};
  bool match(const trace& t) const;
  std::string String() const;
};

class traceBucket {
 public:
  explicit traceBucket(cond c) : cond_(c) {}
  ~traceBucket();
  const cond& condition() const { return cond_; }
  void add(trace* t);
  traceList copy();
  bool empty();

 private:
  cond cond_;
  std::shared_mutex mu_;
  std::array<trace*, 10> buf_{};
  int start_ = 0;
  int length_ = 0;
  std::atomic<int64_t> atomicNextSample_{0};
};

inline constexpr int kNumBuckets = 9;

struct family {
  std::vector<std::unique_ptr<traceBucket>> Buckets;
  std::vector<std::unique_ptr<traceBucket>> TracedBuckets;
  std::mutex LatencyMu;
  std::unique_ptr<timeseries::MinuteHourSeries> Latency;
};

family* getFamily(const std::string& name);
// The completed-families table's lock, and its stores in name order (the
// caller holds the lock at least for reading).
std::shared_mutex& completedFamiliesMu();
void forEachFamilyLocked(const std::function<void(const std::string&, family&)>& fn);
// The approximate number of active traces of each family.
std::map<std::string, int> activeTraceCounts();
void allocFamily(const std::string& name);
// Runs in allocFamily between the check that the family is absent and its
// store; tests hold a thread there. Does nothing by default.
core::Replaceable<void()>& allocFamilyProbe();
std::unique_ptr<family> newFamily();
traceList getActiveTraces(const std::string& family, int n);
// The family's active set, made when absent.
traceSet* activeSet(const std::string& family);

struct bucketData {
  int64_t Lower = 0, Upper = 0, N = 0;
  double Pct = 0, CumulativePct = 0;
  std::string GraphStyle;
};
struct data {
  std::vector<std::optional<bucketData>> Buckets;
  int64_t Count = 0, Median = 0, Min = 0, Max = 0;
  double Mean = 0, StandardDeviation = 0;
};

inline constexpr int kHistogramBuckets = 38;

// Latency histogram of microsecond values; single-valued until a second
// bucket is needed.
class histogram final : public timeseries::Observable {
 public:
  void Add(const timeseries::Observable& other) override;
  void Clear() override;
  void CopyFrom(const timeseries::Observable& other) override;
  void Multiply(double ratio) override;
  static std::unique_ptr<histogram> New() { return std::make_unique<histogram>(); }
  void addMeasurement(int64_t v);
  int64_t percentileBoundary(double p) const;
  int64_t median() const { return percentileBoundary(0.5); }
  std::string String() const;
  data newData();
  std::string html();  // safe HTML
  stats::LegacyHistogramState LegacyHistogramState();

  int64_t total() const;
  double mean() const;
  double standardDeviation() const;
  bool bucketed() const { return valueCount < 0; }
  static int64_t boundary(int i);
  static int bucketOf(int64_t v);

  int64_t sum = 0;
  double sumOfSquares = 0;
  int64_t min = 0, max = 0;
  std::vector<int64_t> buckets;
  int value = 0;
  int64_t valueCount = 0;

 private:
  void allocateBuckets();
};

// Test switches of the start-up state.
void setRedactSensitiveData(bool on);
void setDisplayZone(Zone z);

// The scheme and host of the trace viewer that finished traced traces link to.
inline constexpr std::string_view kTraceViewerRoot = "https://trace-viewer.example";

// A value handed to args::Link: a key, or a key's text, integer or boolean.
using linkArg = std::variant<std::string, int64_t, bool>;

// The page's parameters.
struct args {
  std::string Family;
  int64_t Bucket = 0;
  bool Expanded = false;
  bool Dravel = false;
  bool Active = false;
  int64_t Num = 0;
  uint64_t SpanID = 0;

  // True when a span identifier, or a family and a bucket of at least -1,
  // were given.
  bool parse(const help::Request& req);
  // "/requestz?" and the parameters that a link carries, in key order.
  std::string url() const;
  // The link of a copy with the given key and value pairs applied.
  core::Result<std::string> Link(std::span<const linkArg> kv) const;
};

struct renderBucket {
  bool Empty = true;
  cond Cond;
};
struct renderFamily {
  std::string Name;
  std::vector<renderBucket> Buckets;
};

struct requestzData {
  std::vector<renderFamily> Families;
  std::map<std::string, int> ActiveTraceCount;
  traceList Traces;
  args Args;
  bool ShowSensitive = true;
  std::string RedactReason;
  std::string Histogram;  // safe HTML
  std::string HistogramWindow;
  int Total = 0;

  // Drops the references of the listed traces.
  void release() { Traces.free(); }
};

// The data of one page; without a request only the family table's.
requestzData newData(const help::Request* req);
// Executes the page template, or its sub-template `sub`, for `d` into out,
// under the completed-families read lock.
core::Error render(std::string& out, requestzData& d, std::string_view sub);
// The bucket (or traced bucket) `index` of a known family, else null.
traceBucket* lookupBucket(const std::string& family, int64_t index, bool traced);
// A duration for the right-aligned event column.
std::string elapsed(std::chrono::nanoseconds d);

}  // namespace requestz
