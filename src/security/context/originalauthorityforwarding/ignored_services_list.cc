// The built-in ignored-services list of original-authority forwarding: the
// in-house infrastructure services (balancing, byte streams, statistics,
// error reports, health checks, front-end streams, HTTP bridges, locking,
// logging, monitoring, quota, status, span serving and the like) for which no
// record is forwarded, most of them both bare and qualified with their schema
// package. The serialized IgnoredServices record is made from this list by
// the compiler.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "security/context/originalauthorityforwarding/forwarding_config.h"

namespace originalauthorityforwarding {
namespace {

// Turns one compile-time table of service names into two forms: a vector of names, and a byte
// record of tagged, length-prefixed strings in table order. serializedSize() measures the record
// first, because its result is the length of the array that serialize() fills. The assertions stop
// the build when the table changes and the expected figures do not. At run time the accessors only
// hand out data that lasts until the process ends.
constexpr std::string_view kIgnoredServiceNames[] = {
    "HealthProbe", "ops.health.HealthProbe",
    "ServerStatus", "ops.status.ServerStatus",
    "StatusPage", "ops.status.StatusPage",
    "MonitorExport", "ops.monitor.MonitorExport",
    "MetricsScrape", "ops.monitor.MetricsScrape",
    "StatsExport", "ops.stats.StatsExport",
    "StatsQuery", "ops.stats.StatsQuery",
    "ErrorReports", "ops.errors.ErrorReports",
    "CrashReports", "ops.errors.CrashReports",
    "HttpBridge", "ops.http.HttpBridge",
    "HttpRelay", "ops.http.HttpRelay",
    "ByteStreamBridge", "ops.bytestream.ByteStreamBridge",
    "ByteStreamGet", "ops.bytestream.ByteStreamGet",
    "ByteStreamPut", "ops.bytestream.ByteStreamPut",
    "FrontendStream", "ops.frontend.FrontendStream",
    "FrontendAdmin", "ops.frontend.FrontendAdmin",
    "WebChannel", "ops.webchannel.WebChannel",
    "LoadBalancer", "ops.balance.LoadBalancer",
    "BackendWeight", "ops.balance.BackendWeight",
    "LoadReport", "ops.balance.LoadReport",
    "LockService", "ops.lock.LockService",
    "LockSession", "ops.lock.LockSession",
    "LeaseKeeper", "ops.lock.LeaseKeeper",
    "LogIngest", "ops.logs.LogIngest",
    "LogTail", "ops.logs.LogTail",
    "QuotaServer", "ops.quota.QuotaServer",
    "QuotaReport", "ops.quota.QuotaReport",
    "SpanServer", "ops.trace.SpanServer",
    "SpanCollector", "ops.trace.SpanCollector",
    "ProfileSink", "ops.profile.ProfileSink",
    "FlagReader", "ops.config.FlagReader",
    "ConfigWatch", "ops.config.ConfigWatch",
    "NameResolver", "ops.naming.NameResolver",
    "EndpointWatch", "ops.naming.EndpointWatch",
    "TaskControl", "ops.tasks.TaskControl",
    "DebugConsole", "ops.debug.DebugConsole",
    "ClockSync", "ops.time.ClockSync",
    "ChannelProbe", "ops.health.ChannelProbe",
    "AlertRelay", "ops.monitor.AlertRelay",
    "PortTable", "ops.naming.PortTable",
    "VarsExport", "ops.stats.VarsExport",
    "EventLog", "ops.logs.EventLog",
    "Heartbeat", "ops.health.Heartbeat",
    "TraceSink", "ops.trace.TraceSink",
    "ops.health.ReadyProbe",
    "LoadShedder",
    "ops.logs.AuditLogSink",
    "ops.status.StatusFeed",
    "RateLimits",
    "ops.quota.QuotaAdmin",
};

// Each name is field 1 (tag 0x0A) with a one-byte length.
constexpr char kNamesTag = 0x0A;
// A protobuf length is a varint with seven value bits per byte, so 128 would already need a second
// byte.
constexpr size_t kMaxOneByteLength = 127;

constexpr size_t serializedSize() {
  size_t size = 0;
  // The 2 is the tag byte plus the length byte, so "HealthProbe" with its 11 characters takes 13
  // bytes.
  for (std::string_view name : kIgnoredServiceNames) size += 2 + name.size();
  return size;
}

constexpr bool namesFitOneByteLengths() {
  for (std::string_view name : kIgnoredServiceNames) {
    if (name.size() > kMaxOneByteLength) return false;
  }
  return true;
}

static_assert(std::size(kIgnoredServiceNames) == 94, "the built-in list holds 94 names");
static_assert(namesFitOneByteLengths(), "every length is written in one byte");
// 94 names cost 188 bytes of tags and lengths, and their characters add 1,561. A new 10-character
// name would raise the count to 95 and this figure to 1,761.
static_assert(serializedSize() == 1749, "the built-in record is 1,749 bytes");

constexpr std::array<char, serializedSize()> serialize() {
  std::array<char, serializedSize()> out{};
  size_t at = 0;
  for (std::string_view name : kIgnoredServiceNames) {
    out[at++] = kNamesTag;
    // The cast keeps the value because namesFitOneByteLengths() has held each length to 127 at
    // most.
    out[at++] = static_cast<char>(name.size());
    for (char c : name) out[at++] = c;
  }
  return out;
}

// Being constexpr, this runs serialize() during compilation, where a write past the end of the
// array would be a build error.
constexpr std::array<char, serializedSize()> kIgnoredServicesSerialized = serialize();

}  // namespace

const std::vector<std::string_view>& ignoredServiceNames() {
  // Built on the first call and never deleted, so the returned reference stays valid even while
  // other static objects are destroyed at exit.
  static const auto* const names =
      new std::vector<std::string_view>(std::begin(kIgnoredServiceNames), std::end(kIgnoredServiceNames));
  return *names;
}

std::string_view ignoredServicesSerialized() {
  // The size is passed explicitly because the record has no terminating NUL; callers must not
  // treat data() as a C string.
  return std::string_view(kIgnoredServicesSerialized.data(), kIgnoredServicesSerialized.size());
}

}  // namespace originalauthorityforwarding
