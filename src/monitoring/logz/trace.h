// The record behind an event log, its families and the error-age buckets;
// shared by the log operations, the page and the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/replaceable.h"
#include "monitoring/logz/logz.h"

namespace logz {

// Events a log holds at most; the oldest are folded into one marker.
inline constexpr size_t kMaxEvents = 100;

struct event {
  std::string What;
  int64_t WhenEpochNs = 0;
  bool IsErr = false;

  core::Time When() const;
  // "15:04:05.000000" when the day of the month equals `previous`'s, else
  // "2006/01/02 15:04:05.000000" (local time).
  std::string WhenString(core::Time previous) const;
};

class trace final : public Trace {
 public:
  std::string Family;
  std::string Title;
  core::Time Start{};
  std::vector<uintptr_t> stack;
  std::atomic<std::vector<uintptr_t>*> finishStack{nullptr};

  mutable std::mutex mu;
  std::vector<event> events;   // guarded by mu
  core::Time LastErrorTime{};  // guarded by mu; zero when none
  int64_t discarded = 0;       // guarded by mu

  std::atomic<int32_t> refs{0};

  void ErrorfArgs(const std::source_location& caller, std::string_view format,
                  std::span<const core::FormatArg> args) override;
  void Finish() override;
  void PrintfArgs(const std::source_location& caller, std::string_view format,
                  std::span<const core::FormatArg> args) override;

  // For the page.
  std::string When() const;
  std::string ElapsedTime() const;
  std::string Stack() const;
  std::vector<event> Events() const;

  // Whether the log had an error less than `maxAge` before `now`; a zero
  // maximum age matches every log.
  bool hasRecentError(core::Time now, core::Duration maxAge) const;

  void ref() { refs.fetch_add(1); }
  // Drops a reference; the last one releases the record.
  void unref();

 private:
  void add(const std::source_location& caller, bool isErr, std::string_view format,
           std::span<const core::FormatArg> args);
};

struct bucket {
  core::Duration MaxErrAge;  // 0: every log
  std::string_view String;
};
inline constexpr size_t kBucketCount = 7;
const bucket (&buckets())[kBucketCount];

struct family {
  std::mutex mu;
  std::vector<trace*> traces;  // live records, in the order added
};

// The family named `name`, or null when there is none.
family* findFamily(std::string_view name);
// All family names, sorted.
std::vector<std::string> familyNames();

// The time elapsed since an instant; the system clock by default.
core::Replaceable<core::Duration(core::Time)>& since();

// The stack text of `pcs`: one line "#   function\tfile:line" per named frame,
// the columns aligned with tabs.
std::string stackText(const std::vector<uintptr_t>& pcs);

// The calling thread's complete stack, without this call's own frame.
std::vector<uintptr_t> captureStack();

// Whether logz_debug_use_after_finish is on.
bool debugMode();

// The page's helpers: "%.6f" seconds, blanked before the point and over the
// leading fraction zeros when below one second; b − a.
std::string elapsed(core::Duration d);
core::Duration timeSub(core::Time a, core::Time b);

}  // namespace logz
