// The reporter slot after start-up and the null reporter's rate limit on the
// replaced clock.
#include "security/rpc_restrictions/reportingreg/reportingreg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log/captured_messages.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "production/dependency/rpc/outboundacl/proto/protocols.pb.h"
#include "security/rpc_restrictions/restriction_usage_reporting.pb.h"

namespace reportingreg {
namespace {

using production::dependency::rpc::outboundacl::PROTOCOL_RILLET;
using std::chrono::seconds;

// Written by the location sink below (kept for the whole process, as the sink is).
std::vector<std::string> placed;

constexpr char kComplaint[] = "ReportRestrictionUsage called on an uninitialized reporter. This should never happen.";

// One test holds the whole sequence: the limiter is the component's own and
// its first run happens once per process.
TEST(ReportingregTest, NullReporterComplainsOncePerTenMinutes) {
  core::FakeClock clock;
  InitReportingreg();
  logging::CapturedMessages* errors = &logging::CaptureRecordsOf(logging::Severity::kError);
  // Where each ERROR record says it was written, as "file:line".
  auto* places = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view) {
    if (meta.severity != logging::Severity::kError) return false;
    placed.push_back(core::Sprintf("%s:%d", meta.file, meta.line));
    return true;
  });
  logging::RegisterTextSink(*places);

  UsageReportingInterface* reporter = UsageReporter().load();
  ASSERT_NE(reporter, nullptr);
  EXPECT_NE(dynamic_cast<nullUsageReporter*>(reporter), nullptr) << "the null reporter after start-up";

  security_rpc_restrictions::PermissionUsageReport report;
  report.set_service("S");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) reporter->ReportRestrictionUsage(&report, PROTOCOL_RILLET, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors->Take(), std::vector<std::string>{kComplaint}) << "many reports at once write one record";

  const struct {
    int advance_seconds;
    bool logged;
  } kSteps[] = {{1, false}, {598, false}, {1, true}, {1, false}, {598, false}, {1, true}};
  placed.clear();
  for (const auto& step : kSteps) {
    clock.Advance(seconds(step.advance_seconds));
    const int line = __LINE__ + 1;
    reporter->ReportRestrictionUsage(nullptr, PROTOCOL_RILLET, nullptr);
    EXPECT_EQ(errors->Take().size(), step.logged ? 1u : 0u) << "after " << step.advance_seconds << " s";
    // The record names the reporter's caller, not the reporter.
    if (step.logged) {
      ASSERT_EQ(placed.size(), 1u);
      EXPECT_TRUE(placed[0].ends_with(core::Sprintf("reportingreg_test.cc:%d", line))) << placed[0];
    }
    placed.clear();
  }
}

}  // namespace
}  // namespace reportingreg
