// The client side's slot for the reporter of RPC restriction usage: when a
// server lets a call through that a permission with report_usage would have
// refused, it says so in its channel options, and the RPC core hands that
// report to the reporter in UsageReporter on a task of its own. The slot holds
// the null reporter from start-up on, which only complains, at most once in
// ten minutes, that no real reporter was installed.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>

namespace production::dependency::rpc::outboundacl {
enum Protocol : int;
}
namespace rpctypes {
class Peer;
}
namespace security_rpc_restrictions {
class PermissionUsageReport;
}

namespace reportingreg {

class UsageReportingInterface {
 public:
  virtual ~UsageReportingInterface() = default;
  // `report` may be null; `protocol` is the transport the report came on;
  // `peer` is the authenticated remote party, or null when the connection has
  // no security layer; `caller` is where the report was handed over, for the
  // records a reporter writes.
  virtual void ReportRestrictionUsage(const security_rpc_restrictions::PermissionUsageReport* report,
                                      production::dependency::rpc::outboundacl::Protocol protocol,
                                      std::shared_ptr<const rpctypes::Peer> peer,
                                      std::source_location caller = std::source_location::current()) = 0;
};

// The default reporter: ignores its arguments and writes the ERROR record
// "ReportRestrictionUsage called on an uninitialized reporter. This should
// never happen." on the first report and then at most once every 600 s,
// attributed to the caller.
class nullUsageReporter final : public UsageReportingInterface {
 public:
  void ReportRestrictionUsage(const security_rpc_restrictions::PermissionUsageReport* report,
                              production::dependency::rpc::outboundacl::Protocol protocol,
                              std::shared_ptr<const rpctypes::Peer> peer,
                              std::source_location caller = std::source_location::current()) override;
};

// The process-wide reporter, read without a lock. A replacement must be in
// place before the first channel is set up; nothing in this program makes one.
std::atomic<UsageReportingInterface*>& UsageReporter();

// Registers the report's schema and fills the slot with the null reporter.
void InitReportingreg();

}  // namespace reportingreg
