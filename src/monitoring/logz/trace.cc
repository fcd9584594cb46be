// Event logs: creating, adding events, finishing and recycling records.
#include <execinfo.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <shared_mutex>

#include "base/flag/flag.h"
#include "base/log/stack.h"
#include "base/log/symbolizer.h"
#include "monitoring/logz/trace.h"

namespace logz {
namespace {

// Keeps event logs in memory, grouped by family name, and mirrors their events to the process log.
// New takes a record from the pool, fills it in and lists it under its family; add appends events;
// Finish delists the record and drops the creator's reference; the last unref clears it and hands
// it back to the pool. The family map, a family's list, the pool and a record's events each have
// their own lock, and no code here holds two of them at once. In debug mode, adding to or
// finishing an already finished record ends in a fatal log entry with the stacks involved.
std::atomic<const bool*> debugFlag{nullptr};

struct Families {
  // A shared mutex, because lookups far outnumber insertions once a family exists. Entries are not
  // erased here and the families sit behind unique_ptr, so a family reference stays valid after
  // the lock is dropped. The transparent std::less<> lets findFamily search by string_view without
  // building a string.
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<family>, std::less<>> byName;
};

Families& families() {
  static auto* f = new Families;
  return *f;
}

// Released records waiting for reuse, and every record ever made: records
// are never freed (a page or a late misuse may still reach one), and in
// debug mode a released record stays reachable here only.
struct Pool {
  std::mutex mu;
  std::vector<trace*> free;
  std::vector<trace*> all;
};

Pool& tracePool() {
  static auto* p = new Pool;
  return *p;
}

trace* getTrace() {
  Pool& p = tracePool();
  std::lock_guard lock(p.mu);
  // The most recently released record is reused first. A recycled record comes back already
  // cleared by unref, and its event vector keeps the capacity reserved below, so adding events
  // does not reallocate it.
  if (!p.free.empty()) {
    trace* t = p.free.back();
    p.free.pop_back();
    return t;
  }
  auto* t = new trace;
  t->events.reserve(kMaxEvents);
  p.all.push_back(t);
  return t;
}

void putTrace(trace* t) {
  Pool& p = tracePool();
  std::lock_guard lock(p.mu);
  p.free.push_back(t);
}

family& familyFor(const std::string& name) {
  Families& f = families();
  {
    std::shared_lock lock(f.mu);
    if (auto it = f.byName.find(name); it != f.byName.end()) return *it->second;
  }
  // Another thread may have created the family between the two locks, so the slot is tested again
  // under the exclusive lock; creating it unconditionally would replace a family that already
  // holds records.
  std::unique_lock lock(f.mu);
  auto& slot = f.byName[name];
  if (!slot) slot = std::make_unique<family>();
  return *slot;
}

std::string localText(core::Time t, const char* layout) {
  const auto sinceEpoch = t.time_since_epoch();
  // floor rounds towards the past, so the remainder printed as microseconds is never negative,
  // even for an instant before the epoch: -0.25 s becomes second -1 plus 750000 microseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const std::time_t whole = seconds.count();
  std::tm local{};
  localtime_r(&whole, &local);
  char text[64];
  std::strftime(text, sizeof text, layout, &local);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - seconds).count();
  return core::Sprintf("%s.%06d", text, static_cast<int64_t>(micros));
}

int dayOfMonth(core::Time t) {
  const std::time_t whole = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm local{};
  localtime_r(&whole, &local);
  return local.tm_mday;
}

int64_t epochNs(core::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

[[noreturn]] void useAfterFinish(std::string_view what, const std::vector<uintptr_t>& finished,
                                 const std::vector<uintptr_t>& used, const std::vector<uintptr_t>& created) {
  // `what` is the format string itself and must hold exactly three %s, filled in the order
  // finished, used, created.
  logging::Fatalf(what, stackText(finished), stackText(used), stackText(created));
}

// Column alignment of tab-separated cells: in each line of `text`, every
// cell but the last ends with a tab; a column is as wide as its widest cell
// plus one, rounded up to a multiple of 8, and cells are padded to it with tabs.
std::string alignColumns(std::string_view text) {
  std::vector<std::vector<std::string_view>> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // At a newline this skips one byte more than the line; the min covers a last line without a
    // newline, where `end` is already the size of the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    std::vector<std::string_view>& cells = lines.emplace_back();
    for (size_t tab; (tab = line.find('\t')) != std::string_view::npos; line.remove_prefix(tab + 1)) {
      cells.push_back(line.substr(0, tab));
    }
    cells.push_back(line);
  }
  std::vector<size_t> widths;
  for (const auto& cells : lines) {
    // The last cell of a line is left out, since nothing after it needs aligning. Widths are
    // counted in bytes and shared by all lines of the text.
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], cells[i].size() + 1);
    }
  }
  std::string out;
  for (const auto& cells : lines) {
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      if (i + 1 == cells.size()) break;
      const size_t width = (widths[i] + 7) / 8 * 8;
      // Number of tabs from the end of the cell to the column edge, with tab stops at 8. If the
      // widest cell has 8 bytes, its width is 9, rounded to 16: that cell gets (16-8+7)/8 = 1 tab
      // and a 3-byte cell gets (16-3+7)/8 = 2.
      out.append((width - cells[i].size() + 7) / 8, '\t');
    }
    out += '\n';
  }
  return out;
}

}  // namespace

const bucket (&buckets())[kBucketCount] {
  using namespace std::chrono_literals;
  // Ages are upper bounds for hasRecentError, so the buckets overlap: an error 5 s old counts in
  // every one of them. Zero selects all logs, and the last bound, 86,400,000 s, is 1000 days.
  static constexpr bucket list[kBucketCount] = {
      {core::Duration(0), "total"},
      {10s, "errs<10s"},
      {1min, "errs<1m"},
      {10min, "errs<10m"},
      {1h, "errs<1h"},
      {10h, "errs<10h"},
      {86'400'000s, "errors"},
  };
  return list;
}

family* findFamily(std::string_view name) {
  Families& f = families();
  std::shared_lock lock(f.mu);
  auto it = f.byName.find(name);
  return it == f.byName.end() ? nullptr : it->second.get();
}

std::vector<std::string> familyNames() {
  Families& f = families();
  std::shared_lock lock(f.mu);
  std::vector<std::string> names;
  for (const auto& [name, fam] : f.byName) names.push_back(name);
  return names;  // the map keeps them sorted
}

core::Replaceable<core::Duration(core::Time)>& since() {
  static auto* op = new core::Replaceable<core::Duration(core::Time)>(
      [](core::Time t) { return std::chrono::duration_cast<core::Duration>(core::Now() - t); });
  return *op;
}

bool debugMode() {
  // Null until declareDebugFlag has run, which counts as off. The acquire load pairs with the
  // release store there, so a thread that sees the pointer also sees the flag behind it.
  const bool* value = debugFlag.load(std::memory_order_acquire);
  return value != nullptr && *value;
}

void declareDebugFlag() {
  debugFlag.store(&flag::Bool("logz_debug_use_after_finish", false,
                              "FOR DEBUGGING ONLY. This will slow down the server."),
                  std::memory_order_release);
}

// Must stay out of line: __builtin_return_address(0) has to give the address in the calling
// function, which is then searched for among the captured frames.
__attribute__((noinline)) std::vector<uintptr_t> captureStack() {
  std::vector<void*> frames(32);
  for (;;) {
    const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    // A completely filled buffer may mean a truncated stack, so the capture is repeated with twice
    // the room; a stack of exactly 32 frames is therefore captured again with 64.
    if (static_cast<size_t>(n) < frames.size()) {
      frames.resize(static_cast<size_t>(n));
      break;
    }
    frames.resize(frames.size() * 2);
  }
  // Start at the frame of the caller: the one returning to where this call
  // was made (the capture's own frames differ with instrumentation).
  void* const caller = __builtin_return_address(0);
  // Should the caller's address not turn up, first stays 0 and the whole capture is kept rather
  // than lost.
  size_t first = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  std::vector<uintptr_t> pcs;
  for (size_t i = first; i < frames.size(); ++i) pcs.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return pcs;
}

std::string stackText(const std::vector<uintptr_t>& pcs) {
  std::string lines;
  for (uintptr_t pc : pcs) {
    // A return address points after the call; the call itself is one byte back.
    const uintptr_t at = pc == 0 ? pc : pc - 1;
    const std::string function = logging::FunctionName(at);
    if (function.empty() || function.starts_with("runtime.")) continue;
    // Line numbers need debugging information, which the program does not
    // carry: the frame names its object file and line 0.
    const logging::Symbol symbol = logging::Symbolize(at);
    lines += core::Sprintf("#   %s\t%s:%d\n", function, symbol.object, 0);
  }
  return alignColumns(lines);
}

std::string elapsed(core::Duration d) {
  std::string text = core::Sprintf("%.6f", std::chrono::duration<double>(d).count());
  // Below one second the digits before the point and the leading zeros after it become blanks,
  // keeping the columns in place: 0.000123 s turns from "0.000123" into " .   123".
  if (d < std::chrono::seconds(1)) {
    const size_t dot = text.find('.');
    if (dot != std::string::npos) {
      for (size_t i = 0; i < dot; ++i) text[i] = ' ';
      for (size_t i = dot + 1; i < text.size() && text[i] == '0'; ++i) text[i] = ' ';
    }
  }
  return text;
}

// The earlier instant comes first: the result is b - a, not a - b.
core::Duration timeSub(core::Time a, core::Time b) { return std::chrono::duration_cast<core::Duration>(b - a); }

core::Time event::When() const {
  return core::Time(std::chrono::duration_cast<core::Time::duration>(std::chrono::nanoseconds(WhenEpochNs)));
}

std::string event::WhenString(core::Time previous) const {
  const core::Time when = When();
  if (dayOfMonth(when) == dayOfMonth(previous)) return localText(when, "%H:%M:%S");
  return localText(when, "%Y/%m/%d %H:%M:%S");
}

Trace* New(std::string familyName, std::string title) {
  trace* t = getTrace();
  t->Family = std::move(familyName);
  t->Title = std::move(title);
  t->Start = core::Now();
  t->stack = captureStack();
  // This one reference belongs to the creator and is dropped by Finish. The fields are all set
  // before the record enters the family list, since from then on other threads can reach it
  // through f.mu.
  t->refs.store(1);
  family& f = familyFor(t->Family);
  std::lock_guard lock(f.mu);
  f.traces.push_back(t);
  return t;
}

void trace::ErrorfArgs(const std::source_location& caller, std::string_view format,
                       std::span<const core::FormatArg> args) {
  add(caller, true, format, args);
}

void trace::PrintfArgs(const std::source_location& caller, std::string_view format,
                       std::span<const core::FormatArg> args) {
  add(caller, false, format, args);
}

void trace::add(const std::source_location& caller, bool isErr, std::string_view format,
                std::span<const core::FormatArg> args) {
  if (debugMode()) {
    if (const std::vector<uintptr_t>* finished = finishStack.load()) {
      useAfterFinish("logz: trace used after finish:\nFinished at:\n%s\nUsed at:\n%s\nCreated at:\n%s", *finished,
                     captureStack(), stack);
    }
  }
  // The time is taken and the text formatted before locking, so a slow format does not hold up
  // readers of the events.
  const core::Time now = core::Now();
  std::string what = core::FormatArgs(format, args);
  {
    std::lock_guard lock(mu);
    if (events.size() < kMaxEvents) {
      events.push_back({what, epochNs(now), isErr});
    } else {
      // The first overflow removes two real events to make room for the marker and the new event;
      // each later one removes only the oldest event, as slot 0 is already the marker. With 100
      // held, the 101st event gives "(2 events discarded)", events 3 to 100, then the new one; the
      // 102nd raises the count to 3.
      discarded = discarded == 0 ? 2 : discarded + 1;
      // The marker replaces the two oldest entries and keeps the second one's time.
      events[0] = {core::Sprintf("(%d events discarded)", discarded), events[1].WhenEpochNs, false};
      std::move(events.begin() + 2, events.end(), events.begin() + 1);
      events.back() = {what, epochNs(now), isErr};
    }
    // Kept apart from the events, so hasRecentError still finds an error whose entry has been
    // folded into the marker.
    if (isErr) LastErrorTime = now;
  }
  // Logging happens after the lock is released and is attributed to the caller's source position.
  // Errors are logged unconditionally, other events only at verbosity 2 or above for that
  // position.
  const logging::Depth where(caller);
  if (isErr) {
    logging::ErrorDepthf(where, "%s(%s): %s", Family, Title, what);
  } else if (logging::VDepth(where, 2)) {
    logging::InfoDepthf(where, "%s(%s): %s", Family, Title, what);
  }
}

void trace::Finish() {
  if (debugMode()) {
    auto* current = new std::vector<uintptr_t>(captureStack());
    // The atomic exchange both records this stack and detects an earlier one, so of two racing
    // Finish calls one is sure to see the other's. add reads the stored stack to report later use.
    if (std::vector<uintptr_t>* first = finishStack.exchange(current)) {
      useAfterFinish(
          "logz: trace used after finish (finish called twice):\nFinished at:\n%s\nUsed at:\n%s\nCreated at:\n%s",
          *first, *current, stack);
    }
  }
  // Delisting must come before unref, which may clear Family and recycle the record. A reader that
  // took its own reference while holding the family's lock keeps the contents intact until it
  // calls unref.
  family* f = findFamily(Family);
  if (f != nullptr) {
    std::lock_guard lock(f->mu);
    auto it = std::find(f->traces.begin(), f->traces.end(), this);
    if (it != f->traces.end()) f->traces.erase(it);
  }
  unref();
}

void trace::unref() {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference.
  if (refs.fetch_sub(1) != 1) return;
  // In debug mode records are never reused, so that late misuse stays detectable.
  if (debugMode()) return;
  Family.clear();
  Title.clear();
  Start = core::Time{};
  {
    std::lock_guard lock(mu);
    events.clear();
    LastErrorTime = core::Time{};
    discarded = 0;
  }
  refs.store(0);
  // Must be the last step: once in the pool, the record can be handed to another thread by New.
  // The creation stack is not cleared here because New overwrites it.
  putTrace(this);
}

std::string trace::When() const { return localText(Start, "%Y/%m/%d %H:%M:%S"); }

std::string trace::ElapsedTime() const {
  return core::Sprintf("%.6f", std::chrono::duration<double>(since()(Start)).count());
}

std::string trace::Stack() const { return stackText(stack); }

std::vector<event> trace::Events() const {
  // Returns a copy, so the caller can go through the events without holding the lock while add
  // continues.
  std::lock_guard lock(mu);
  return events;
}

bool trace::hasRecentError(core::Time now, core::Duration maxAge) const {
  if (maxAge == core::Duration(0)) return true;
  std::lock_guard lock(mu);
  if (LastErrorTime == core::Time{}) return false;
  // The bound is exclusive: for the 10 s bucket an error 9.9 s old matches and one exactly 10 s
  // old does not.
  return now - LastErrorTime < maxAge;
}

}  // namespace logz
