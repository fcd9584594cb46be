// The detection configuration: its marker counter and 5-second report window.
#include <chrono>

#include "net/proto2/prototextdetection/prototextdetection.h"
#include "net/proto2/prototextreporting/prototextreporting.h"

namespace prototextdetection {
namespace {

// Counts every silent marker but limits the stack-trace reports: after one at second 0, a marker
// at second 3 is only counted and one at second 5 is reported again.
constexpr auto kReportInterval = std::chrono::seconds(5);

}  // namespace

void Config::ReportSilentMarker(std::string_view top_type, std::string_view inner_type, std::string_view field) {
  {
    std::lock_guard lock(mu_);
    ++silentMarkerCounter_;
    const core::Time now = core::Now();
    if (now < nextSyslogReporting_) return;
    // Moved while the lock is held, so two threads cannot both claim the same window.
    nextSyslogReporting_ = now + kReportInterval;
  }
  prototextreporting::ReportStackTrace(SyslogPaths, top_type, inner_type, field);
}

int64_t Config::silentMarkerCounter() const {
  std::lock_guard lock(mu_);
  return silentMarkerCounter_;
}

Config& GlobalConfig() {
  static auto* config = new Config({"/dev/log", "/var/run/syslog", "/var/run/log"});
  return *config;
}

}  // namespace prototextdetection
