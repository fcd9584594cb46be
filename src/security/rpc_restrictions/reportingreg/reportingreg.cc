// The reporter slot and the null reporter with its limiter.
#include "security/rpc_restrictions/reportingreg/reportingreg.h"

#include <chrono>

#include "base/log/log.h"
#include "core/component.h"
#include "security/rpc_restrictions/rpc_restrictions_schemas.h"
#include "util/rate/sometimes.h"

namespace reportingreg {
namespace {

// Shared by every call of the null reporter.
rate::Sometimes& sometimes() {
  // First and Every are zero, so the interval alone spaces the runs. The limiter is never deleted,
  // so late calls during process exit can still use it.
  static auto* const limiter = new rate::Sometimes({.First = 0, .Every = 0, .Interval = std::chrono::seconds(600)});
  return *limiter;
}

nullUsageReporter& theNullReporter() {
  // Never deleted, because the slot hands out a raw pointer to it.
  static auto* const reporter = new nullUsageReporter;
  return *reporter;
}

}  // namespace

void nullUsageReporter::ReportRestrictionUsage(const security_rpc_restrictions::PermissionUsageReport*,
                                               production::dependency::rpc::outboundacl::Protocol,
                                               std::shared_ptr<const rpctypes::Peer>, std::source_location caller) {
  sometimes().Do([&caller] {
    // The default argument is evaluated at the call site, so the record names the file and line of
    // whoever reported.
    logging::ErrorDepth(logging::Depth(caller),
                        "ReportRestrictionUsage called on an uninitialized reporter. This should never happen.");
  });
}

std::atomic<UsageReportingInterface*>& UsageReporter() {
  // Starting with the null reporter means that even a load before InitReportingreg gets a usable
  // pointer.
  static auto* const slot = new std::atomic<UsageReportingInterface*>(&theNullReporter());
  return *slot;
}

void InitReportingreg() {
  PRENDIX_COMPONENT_INIT("security/rpc_restrictions/reportingreg") {
    security_rpc_restrictions::InitRestrictionUsageReportingSchema();
    // These two calls build the statics at start-up instead of on the first report.
    sometimes();
    UsageReporter();
  };
}

}  // namespace reportingreg
