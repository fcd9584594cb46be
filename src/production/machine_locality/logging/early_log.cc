// The buffer of early messages and its start-up flush.
#include "production/machine_locality/logging/early_log.h"

#include <time.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/clock.h"
#include "core/component.h"

namespace machine_locality::logging {
namespace {

// The mutex is allocated once and never freed, so code that logs while static objects are being
// destroyed can still lock it. The buffer below is held the same way.
std::mutex& preInitLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Guarded by preInitLock.
std::vector<std::string>& preInitLogs() {
  static auto* logs = new std::vector<std::string>;
  return *logs;
}

// "0102 03:04:05.000006": month and day, then the local time of day with
// microseconds.
std::string LocalStamp(core::Time now) {
  const auto since = now.time_since_epoch();
  // Rounding down, not toward zero, keeps the microseconds in 0 to 999999 even before the epoch:
  // -0.25 s becomes second -1 plus 750000 microseconds.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  const time_t t = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&t, &tm);
  return core::Sprintf("%02d%02d %02d:%02d:%02d.%06d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, micros);
}

}  // namespace

core::Replaceable<bool()>& InitializedOp() {
  static auto* op = new core::Replaceable<bool()>([] { return velmor::Initialized(); });
  return *op;
}

namespace internal {

void Keep(Level level, const std::source_location& where, const std::string& message) {
  const char* name = level == Level::kInfo ? "Info" : "Error";
  const char* file = where.file_name();
  const bool known = file != nullptr && *file != '\0';
  std::lock_guard lock(preInitLock());
  preInitLogs().push_back(core::Sprintf("%s %c%s %s:%d] %s", name, name[0], LocalStamp(core::Now()),
                                        known ? file : "???", known ? static_cast<int>(where.line()) : 1,
                                        message));
}

}  // namespace internal

void flushLogBuffer() {
  std::lock_guard lock(preInitLock());
  // This must be the process log's Infof: the one in this namespace may call Keep, which would
  // lock the mutex already held here.
  for (const std::string& line : preInitLogs()) ::logging::Infof("(pre velmor init logging) %s", line);
  preInitLogs().clear();
}

void InitEarlyLog() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/logging") {
    velmor::InitVelmor();
    ::logging::InitLog();
    // The hook is registered last, once the log it writes to has been set up.
    velmor::RegisterInit(flushLogBuffer);
  };
}

}  // namespace machine_locality::logging
