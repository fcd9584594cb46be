// Trace families: the active sets, the stores of finished traces with their
// sample buckets, and the latency series.
#include <algorithm>
#include <map>
#include <shared_mutex>

#include "base/hooks/process_exit.h"
#include "stats/requestz/internal.h"

namespace requestz {
namespace {

// Keeps two process-wide tables keyed by family name: sharded sets of active traces, and families
// holding sample buckets and a latency series for finished ones. Each table has its own lock,
// which guards the map, while the sets and buckets inside lock themselves. Lookups hand out raw
// pointers that outlive the table lock, which works because nothing here erases an entry. Traces
// are reference counted, and lists returned to callers are built from traces whose Ref()
// succeeded.
struct activeTable {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<traceSet>, std::less<>> m;
};
struct completedTable {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<family>, std::less<>> m;
};
// The table is allocated once and never destroyed, so it stays usable while other static objects
// are torn down at exit.
activeTable& activeTraces() {
  static auto* t = new activeTable;
  return *t;
}
completedTable& completedTraces() {
  static auto* t = new completedTable;
  return *t;
}

const std::array<cond, kNumBuckets>& conditions() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The latency limits are lower bounds and overlap: a 150 ms trace matches the 0, 50 and 100 ms
  // conditions. The last entry selects by error alone.
  static const std::array<cond, kNumBuckets> kConds = {
      cond{false, milliseconds(0)},   cond{false, milliseconds(50)}, cond{false, milliseconds(100)},
      cond{false, milliseconds(200)}, cond{false, milliseconds(500)}, cond{false, seconds(1)},
      cond{false, seconds(10)},       cond{false, seconds(100)},     cond{true, {}}};
  return kConds;
}

int64_t nanosSinceEpoch(core::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

namespace internal {
void MakeFamilyTables() {
  activeTraces();
  completedTraces();
}
}  // namespace internal

bool& SampleTraces() {
  static bool sample = true;
  return sample;
}

// Takes the trace's own lock, so the caller must not already hold it.
bool cond::match(const trace& t) const {
  std::lock_guard lock(t.mu);
  return errors ? t.IsError : t.Elapsed >= min;
}

std::string cond::String() const {
  if (errors) return "errors";
  // The limit is held in nanoseconds, so 50 ms is 50,000,000 / 1e9 and prints as ≥0.05s.
  return core::Sprintf("≥%gs", static_cast<double>(min.count()) / 1e9);
}

void traceSet::add(trace* t) {
  // The low four bits of the ID choose the shard, so ID 37 goes to shard 5; remove() must use the
  // same rule to find the entry.
  shard& s = shards_[t->id & 15];
  std::lock_guard lock(s.mu);
  s.m[t->id] = t;
}

void traceSet::remove(trace* t) {
  shard& s = shards_[t->id & 15];
  std::lock_guard lock(s.mu);
  s.m.erase(t->id);
}

// Shards are locked one after another, so the sum may match no single moment while traces come and
// go.
int traceSet::approxLen() {
  int n = 0;
  for (shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += static_cast<int>(s.m.size());
  }
  return n;
}

traceList traceSet::firstN(int n) {
  std::vector<trace*> got;
  for (shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto& [id, t] : s.m) {
      // Ref() is tried under the shard lock, which remove() also needs, and a trace that refuses a
      // new reference is skipped.
      if (t->refs.Ref()) got.push_back(t);
    }
  }
  byIncreasingStartTime(got);
  if (n >= 0 && got.size() > static_cast<size_t>(n)) {
    // References were taken on all traces before sorting, so the surplus is handed to a temporary
    // list that owns them instead of just being cut off. A negative n keeps everything.
    traceList extra(std::vector<trace*>(got.begin() + n, got.end()));
    got.resize(static_cast<size_t>(n));
  }
  return traceList(std::move(got));
}

namespace {
template <typename Key>
void sortBy(std::vector<trace*>& v, Key key) {
  // Each key is read once under its trace's lock and sorted from this copy, so a trace changing
  // meanwhile cannot make the comparisons inconsistent.
  std::vector<std::pair<core::Time, trace*>> keyed;
  keyed.reserve(v.size());
  for (trace* t : v) {
    std::lock_guard lock(t->mu);
    keyed.emplace_back(key(*t), t);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < v.size(); ++i) v[i] = keyed[i].second;
}
}  // namespace

void byIncreasingStartTime(std::vector<trace*>& v) {
  sortBy(v, [](const trace& t) { return t.Start; });
}

void byDecreasingStopTime(std::vector<trace*>& v) {
  // Later end first: sort by the negated end.
  sortBy(v, [](const trace& t) {
    auto end = t.Start + std::chrono::duration_cast<core::Time::duration>(t.Elapsed);
    // Negating the end time turns the ascending sort around: ends 5 and 9 become -5 and -9, which
    // puts 9 first.
    return core::Time() - end.time_since_epoch();
  });
}

traceBucket::~traceBucket() {
  for (int i = 0; i < length_; ++i) buf_[static_cast<size_t>((start_ + i) % 10)]->unref();
}

void traceBucket::add(trace* t) {
  if (SampleTraces()) {
    int64_t end = 0;
    {
      std::lock_guard lock(t->mu);
      end = nanosSinceEpoch(t->Start) + t->Elapsed.count();
    }
    int64_t next = atomicNextSample_.load();
    // The bucket takes no trace that ended before the next sample time.
    if (next > end) return;
    int64_t r = static_cast<int64_t>((RandomOp()() >> 1) % 100'000'000);
    // The next sample is due 50 ms to just under 150 ms after this trace's end; the random part
    // varies the spacing.
    int64_t fresh = end + 50'000'000 + r;
    // When several threads read the same sample time, one exchange succeeds and the others drop
    // their trace.
    if (!atomicNextSample_.compare_exchange_strong(next, fresh)) return;
  }
  if (!t->refs.Ref()) return;
  trace* evicted = nullptr;
  {
    std::unique_lock lock(mu_);
    // In a full ring this slot is the oldest entry: with start 3 and length 10 it is slot 3, and
    // start then moves to 4.
    size_t slot = static_cast<size_t>((start_ + length_) % 10);
    if (length_ == 10) {
      evicted = buf_[slot];
      start_ = (start_ + 1) % 10;
    }
    buf_[slot] = t;
    if (length_ < 10) ++length_;
  }
  // The evicted trace is released after the lock is dropped, which keeps any cleanup out of the
  // critical section.
  if (evicted != nullptr) evicted->unref();
}

traceList traceBucket::copy() {
  std::vector<trace*> got;
  std::shared_lock lock(mu_);
  for (int i = 0; i < length_; ++i) {
    trace* t = buf_[static_cast<size_t>((start_ + i) % 10)];
    // The shared lock keeps add() from evicting the trace before the new reference is taken.
    if (t->refs.Ref()) got.push_back(t);
  }
  return traceList(std::move(got));
}

bool traceBucket::empty() {
  std::shared_lock lock(mu_);
  return length_ == 0;
}

std::unique_ptr<family> newFamily() {
  auto f = std::make_unique<family>();
  // Both bucket lists follow the order of conditions(), so the same index means the same condition
  // in each.
  for (const cond& c : conditions()) {
    f->Buckets.push_back(std::make_unique<traceBucket>(c));
    f->TracedBuckets.push_back(std::make_unique<traceBucket>(c));
  }
  f->Latency = timeseries::NewMinuteHourSeries([] { return histogram::New(); });
  return f;
}

family* getFamily(const std::string& name) {
  completedTable& t = completedTraces();
  std::shared_lock lock(t.mu);
  auto it = t.m.find(name);
  return it == t.m.end() ? nullptr : it->second.get();
}

core::Replaceable<void()>& allocFamilyProbe() {
  static auto* probe = new core::Replaceable<void()>([] {});
  return *probe;
}

void allocFamily(const std::string& name) {
  if (getFamily(name) != nullptr) return;
  // The probe runs between the first lookup and the insertion with no table lock held, so a
  // replacement may itself create the family.
  allocFamilyProbe()();
  std::unique_ptr<family> f = newFamily();
  completedTable& t = completedTraces();
  std::unique_lock lock(t.mu);
  // try_emplace keeps an existing family, so pointers already returned by getFamily stay valid
  // when two callers race.
  t.m.try_emplace(name, std::move(f));  // a store built in vain is dropped
}

std::shared_mutex& completedFamiliesMu() { return completedTraces().mu; }

// The caller must hold completedFamiliesMu(), and fn must not call getFamily or allocFamily, which
// lock the same mutex.
void forEachFamilyLocked(const std::function<void(const std::string&, family&)>& fn) {
  for (auto& [name, f] : completedTraces().m) fn(name, *f);
}

std::map<std::string, int> activeTraceCounts() {
  std::map<std::string, int> counts;
  activeTable& t = activeTraces();
  std::shared_lock lock(t.mu);
  for (auto& [name, set] : t.m) counts[name] = set->approxLen();
  return counts;
}

traceSet* activeSet(const std::string& name) {
  activeTable& t = activeTraces();
  {
    std::shared_lock lock(t.mu);
    auto it = t.m.find(name);
    if (it != t.m.end()) return it->second.get();
  }
  std::unique_lock lock(t.mu);
  // Another thread may have added the set between the two locks, so the slot is checked again
  // before one is created.
  auto& slot = t.m[name];
  if (!slot) slot = std::make_unique<traceSet>();
  return slot.get();
}

traceList getActiveTraces(const std::string& name, int n) {
  traceSet* set = nullptr;
  {
    activeTable& t = activeTraces();
    std::shared_lock lock(t.mu);
    auto it = t.m.find(name);
    // An unknown name gives an empty list and, unlike activeSet, creates no entry.
    if (it == t.m.end()) return traceList();
    set = it->second.get();
  }
  // Zero asks for the default of 20 traces, and a negative count is capped at 10000.
  if (n == 0) n = 20;
  if (n < 0) n = 10000;
  return set->firstN(n);
}

}  // namespace requestz
