// Trace records: the reference word, the pool, events, Finish and recycling,
// and the span index.
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "base/flag/flag.h"
#include "base/hooks/process_exit.h"
#include "base/log/stack.h"
#include "core/random.h"
#include "stats/requestz/internal.h"

namespace traceref {

// Runs the life of a trace record: New takes one from the pool with a first reference, add appends
// events, Finish files it under its family, and the last unref clears it for reuse. The reference
// word holds a generation in its upper 16 bits and, below, a dead bit and a count that moves in
// steps of two. The Unref that reaches zero sets the dead bit by compare-and-swap, so one caller
// alone gets the key for recycling, and a reference taken in between makes the swap fail. A
// record's mu guards its fields; the pool and the span shards have their own locks.
bool Count::Unref(Key& key) {
  uint32_t v = state_.fetch_sub(2) - 2;
  if ((v & 0xffff) != 0) return false;
  uint32_t gen = v >> 16;
  if (!state_.compare_exchange_strong(v, (gen << 16) | 1)) return false;
  key.gen = gen;
  return true;
}

std::string Count::String() const { return core::Sprintf("traceref.Count(%d)", state_.load()); }

}  // namespace traceref

namespace requestz {
namespace {

constexpr size_t kMaxStack = 4096;

bool* debugFlag = nullptr;

struct pool {
  std::mutex mu;
  std::vector<trace*> free;
  std::vector<trace*> dead;  // kept by the debug flag, never reused
};
pool& thePool() {
  static auto* p = new pool;
  return *p;
}

trace* poolGet() {
  pool& p = thePool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      trace* t = p.free.back();
      p.free.pop_back();
      return t;
    }
  }
  auto* t = new trace;
  t->events.reserve(MaxEventsPerTrace);
  return t;
}

struct spanShard {
  std::mutex mu;
  std::unordered_map<uint64_t, trace*> m;
};
// The low four bits of the span ID choose the shard, so 0x2b goes to shard 11. The array is never
// deleted, so it stays usable for code that runs at exit.
std::array<spanShard, 16>& knownTraces() {
  static auto* shards = new std::array<spanShard, 16>;
  return *shards;
}

// Removes the entry of spanID when it is this record's.
void forgetSpan(uint64_t spanID, const trace* t) {
  spanShard& s = knownTraces()[spanID & 15];
  std::lock_guard lock(s.mu);
  auto it = s.m.find(spanID);
  // SetDravelInfo overwrites the entry when two records share a span ID; the check keeps the older
  // record's release from dropping the newer one's entry.
  if (it != s.m.end() && it->second == t) s.m.erase(it);
}

std::string stackText() {
  std::string s = logging::CallerText(1);
  if (s.size() > kMaxStack) s.resize(kMaxStack);
  return s;
}

// The whole second at or before `t`.
std::time_t floorSeconds(core::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round toward zero, so half a second before the epoch can come out as 0; stepping
  // back gives -1, which fits the 500000 that micros returns.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  return secs;
}

std::tm localTime(core::Time t) {
  const std::time_t secs = floorSeconds(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

int micros(core::Time t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  return static_cast<int>(us < 0 ? us + 1000000 : us);
}

std::string dateTime(core::Time t) {
  std::tm tm = localTime(t);
  return core::Sprintf("%04d/%02d/%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros(t));
}

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

class textPayload final : public Payload {
 public:
  explicit textPayload(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

// A format and its arguments, formatted each time the text is asked for.
class lazySprintf final : public Payload {
 public:
  lazySprintf(std::string format, std::function<std::string(std::string_view)> fmt)
      : format_(std::move(format)), fmt_(std::move(fmt)) {}
  std::string String() const override { return fmt_(format_); }

 private:
  std::string format_;
  std::function<std::string(std::string_view)> fmt_;
};

}  // namespace

// False until DeclareTraceFlag has run, as the pointer is still null; setting it before then has
// no effect.
bool DebugUseAfterFinish() { return debugFlag != nullptr && *debugFlag; }
void SetDebugUseAfterFinish(bool on) {
  if (debugFlag != nullptr) *debugFlag = on;
}

namespace internal {
void DeclareTraceFlag() {
  debugFlag = &flag::Bool("requestz_debug_use_after_finish", false,
                          "FOR DEBUGGING ONLY. This will slow down the server.");
  knownTraces();
  thePool();
}
}  // namespace internal

core::Replaceable<uint64_t()>& RandomOp() {
  static auto* op = new core::Replaceable<uint64_t()>(core::Random);
  return *op;
}

std::string discarded::String() const { return core::Sprintf("(%d events discarded)", n.load()); }

std::string Event::WhenString() const {
  if (NewDay) return dateTime(When);
  std::tm tm = localTime(When);
  return core::Sprintf("%02d:%02d:%02d.%06d", tm.tm_hour, tm.tm_min, tm.tm_sec, micros(When));
}

std::string Event::String() const {
  // The width 26 is the length of the full form from dateTime (10 for the date, a space, 15 for
  // the time), so the short form of 15 characters lines up with it.
  return core::Sprintf("%26s %6.6f %s", WhenString(), seconds(Elapsed), What ? What->String() : std::string());
}

Trace* New(std::string_view family, std::string_view method) {
  trace* t = nullptr;
  for (;;) {
    t = poolGet();
    if (t->refs.FirstRef()) break;
    std::string msg = core::Sprintf("requestz: [BUG] tried to reference a dead trace %+v",
                                    core::Sprintf("{id:%d Family:%s Method:%s refs:%s}", t->id, t->Family,
                                                  t->Method, t->refs.String()));
    if (IsTest()) hooks::Panic(msg);
    std::fprintf(stderr, "%s\n", msg.c_str());
  }
  // Zero stands for a record without an ID, as reset leaves it, so a zero draw is thrown away.
  uint64_t id = 0;
  while (id == 0) id = RandomOp()();
  {
    std::lock_guard lock(t->mu);
    t->id = id;
    t->Family = std::string(family);
    t->Method = std::string(method);
    t->Start = core::Now();
  }
  // Comes after the fields are filled in, so that whoever finds the record in the active set sees
  // its ID, family and start.
  activeSet(t->Family)->add(t);
  // Finish panics when it finds no family, so the family is set up here.
  allocFamily(t->Family);
  return t;
}

std::vector<Event> trace::Events() {
  std::lock_guard lock(mu);
  return events;
}

void trace::Finish() {
  core::Time now = core::Now();
  std::string fam;
  uint64_t tid = 0;
  std::chrono::nanoseconds elapsed{};
  {
    std::lock_guard lock(mu);
    elapsed = now - Start;
    Elapsed = elapsed;
    if (DebugUseAfterFinish()) finishStack = stackText();
    fam = Family;
    tid = traceID;
  }
  activeSet(fam)->remove(this);
  family* f = getFamily(fam);
  if (f == nullptr) {
    std::string start = dateTime(Start);
    hooks::Panic(core::Sprintf("requestz: family %q not found (trace: 0x%x, start: %v, refs: %v)", fam, id, start,
                               refs.String()));
  }
  // Elapsed is already set, so the conditions judge the finished record. A trace that matches
  // several buckets is added to each of them.
  for (auto& b : f->Buckets) {
    if (b->condition().match(*this)) b->add(this);
  }
  if (tid != 0) {
    for (auto& b : f->TracedBuckets) {
      if (b->condition().match(*this)) b->add(this);
    }
  }
  histogram h;
  // Latency is measured in whole microseconds: 2500999 ns counts as 2500. The family's lock is
  // needed below because the series has none of its own.
  h.addMeasurement(elapsed.count() / 1000);
  {
    std::lock_guard lock(f->LatencyMu);
    f->Latency->AddWithTime(h, now);
  }
  // Gives up the reference that New took. The caller must not touch the trace after Finish, as the
  // record may already be back in the pool.
  unref();
}

void trace::LazyLog(PayloadPtr x, bool sensitive) { add(std::move(x), true, sensitive); }
void trace::addLazy(std::string format, std::function<std::string(std::string_view)> fmt) {
  // Payloads built here and in addText are marked as not recyclable, so the recycler never gets
  // them, unlike those passed to LazyLog.
  add(std::make_shared<lazySprintf>(std::move(format), std::move(fmt)), false, false);
}
void trace::addText(std::string text) { add(std::make_shared<textPayload>(std::move(text)), false, false); }

void trace::add(PayloadPtr what, bool recyclable, bool sensitive) {
  // Finish fills finishStack while the flag is on, so a non-empty one means that the trace has
  // ended. It is copied out so that the report is written without mu; the event is still added
  // afterwards.
  if (DebugUseAfterFinish()) {
    std::string finished;
    {
      std::lock_guard lock(mu);
      finished = finishStack;
    }
    if (!finished.empty()) {
      std::string msg = core::Sprintf("requestz: trace used after finish:\nFinished at:\n%s\nUsed at:\n%s", finished,
                                      stackText());
      std::fprintf(stderr, "%s\n", msg.c_str());
    }
  }
  Event e;
  e.When = core::Now();
  e.What = std::move(what);
  e.Recyclable = recyclable;
  e.Sensitive = sensitive;
  std::lock_guard lock(mu);
  if (events.empty()) {
    e.Elapsed = e.When - Start;
  } else {
    const Event& prev = events.back();
    e.Elapsed = e.When - prev.When;
    const int prevDay = dayOfMonth(prev.When);  // the kept second, as a rule
    e.NewDay = dayOfMonth(e.When) != prevDay;
  }
  if (events.size() < capacity) {
    events.push_back(std::move(e));
    return;
  }
  // Keep the oldest and the newest; fold the middle into one marker.
  const size_t d = (capacity - 1) / 2;
  Event& marker = events[d];
  if (marker.What == disc) {
    // Only writers holding mu change the count (readers only load it), so no
    // read-modify-write is needed.
    disc->n.store(disc->n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    disc->n.store(2);
    // The recycler runs with mu held here, whereas unref calls it after releasing the lock.
    if (recycler && marker.Recyclable) recycler(std::move(marker.What));
    marker.What = disc;
  }
  // The marker takes the time of the last event it stands for; its Elapsed stays that of the event
  // it replaced.
  marker.When = events[d + 1].When;
  if (recycler && events[d + 1].Recyclable) recycler(std::move(events[d + 1].What));
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(d + 1));
  events.push_back(std::move(e));
}

// Keeps the local day for one whole second, so a burst of events does not convert the time again
// for each. Zero can mean "nothing kept" because days run from 1 to 31. Needs mu held, as it
// changes the kept values.
int trace::dayOfMonth(core::Time t) {
  if (dayMday == 0 || t < dayFrom || t >= dayUntil) {
    const std::time_t secs = floorSeconds(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    dayFrom = std::chrono::system_clock::from_time_t(secs);
    dayUntil = dayFrom + std::chrono::seconds(1);
    dayMday = tm.tm_mday;
  }
  return dayMday;
}

void trace::SetDravelInfo(uint64_t tid, uint64_t sid) {
  uint64_t old = 0;
  {
    std::lock_guard lock(mu);
    old = spanID;
    traceID = tid;
    spanID = sid;
  }
  // An earlier entry of this record goes, so the index never outlives it.
  if (old != 0 && old != sid) forgetSpan(old, this);
  if (sid != 0) {
    spanShard& s = knownTraces()[sid & 15];
    std::lock_guard lock(s.mu);
    s.m[sid] = this;
  }
}

traceList lookupSpan(uint64_t spanID) {
  spanShard& s = knownTraces()[spanID & 15];
  std::lock_guard lock(s.mu);
  auto it = s.m.find(spanID);
  // The reference is taken under the shard lock. unref marks the count dead before it calls
  // forgetSpan, so a dying record may still be listed, and Ref then fails. As forgetSpan needs
  // this same lock, the record is not reset while it is examined here.
  if (it == s.m.end() || !it->second->refs.Ref()) return traceList();
  return traceList(std::vector<trace*>{it->second});
}

void trace::SetError() {
  std::lock_guard lock(mu);
  IsError = true;
}

void trace::SetLazyTitle(std::shared_ptr<const HTMLProducer> title) {
  std::lock_guard lock(mu);
  LazyTitle = std::move(title);
}

void trace::SetMaxEvents(int m) {
  std::lock_guard lock(mu);
  // The limit can change only while there are no events. Values up to 3 are ignored: at 4, the
  // smallest that can be set, add puts its marker in slot 1 and still has slot 2 to fold into it.
  if (!events.empty() || m <= 3 || static_cast<size_t>(m) == capacity) return;
  capacity = static_cast<size_t>(m);
  std::vector<Event> fresh;
  fresh.reserve(capacity);
  events.swap(fresh);
}

void trace::SetRecycler(Recycler f) {
  std::lock_guard lock(mu);
  recycler = std::move(f);
}

std::string trace::When() {
  std::lock_guard lock(mu);
  return dateTime(Start);
}

std::string trace::ElapsedTime() {
  std::lock_guard lock(mu);
  auto e = Elapsed;
  // Zero means that Finish has not stored a duration, so the time so far is shown.
  if (e.count() == 0) e = core::Now() - Start;
  return core::Sprintf("%.6f", seconds(e));
}

void trace::unref() {
  traceref::Key key;
  if (!refs.Unref(key)) return;
  uint64_t sid = 0;
  Recycler rec;
  std::vector<PayloadPtr> payloads;
  {
    std::lock_guard lock(mu);
    sid = spanID;
    // The recycler and the payloads are copied out so that the calls below run without mu.
    rec = recycler;
    if (rec) {
      for (const Event& e : events) {
        if (e.Recyclable) payloads.push_back(e.What);
      }
    }
  }
  // Must happen before the record is reused, or a lookup of this span could return an unrelated
  // trace.
  if (sid != 0) forgetSpan(sid, this);
  for (PayloadPtr& p : payloads) rec(std::move(p));
  pool& p = thePool();
  // With the flag on, the record keeps its finishStack and is not cleared, so that a late add can
  // still be reported.
  if (DebugUseAfterFinish()) {
    std::lock_guard lock(p.mu);
    p.dead.push_back(this);
    return;
  }
  // Cleared before it joins the free list, since another thread may take it from there at once.
  reset(key);
  std::lock_guard lock(p.mu);
  p.free.push_back(this);
}

void trace::reset(traceref::Key key) {
  {
    std::lock_guard lock(mu);
    id = 0;
    Family.clear();
    Method.clear();
    LazyTitle.reset();
    Start = core::Time();
    traceID = 0;
    spanID = 0;
    Elapsed = std::chrono::nanoseconds(0);
    IsError = false;
    events.clear();  // the capacity of the last use stays
    recycler = nullptr;
    // Copies returned by Events may still hold the old marker, so the next use gets a counter of
    // its own.
    disc = std::make_shared<discarded>();
    finishStack.clear();
    dayFrom = dayUntil = core::Time();
    dayMday = 0;
  }
  refs.Cycle(key);
}

size_t deadRecords() {
  pool& p = thePool();
  std::lock_guard lock(p.mu);
  return p.dead.size();
}

void traceList::free() {
  // The list owns one reference for each record in it, such as the one lookupSpan took. Emptying
  // it keeps a second call from dropping them again.
  for (trace* t : v_) t->unref();
  v_.clear();
}

}  // namespace requestz
