// The test points: inactive at start, then as a test sets them.
#include "net/rpc/testpoints/testpoints.h"

#include <gtest/gtest.h>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"

namespace testpoints {
namespace {

using std::chrono::seconds;

// Checks the process-wide points in their initial state, then the handshake behaviour on local
// points. Because the later tests do not set the shared points, this one passes in whatever order
// they run.
TEST(TestpointsTest, AllUnsetAtStart) {
  EXPECT_EQ(Client18468511().Timeout(), core::Duration::zero());
  EXPECT_EQ(Client18468511().Chan(), nullptr);
  EXPECT_TRUE(Client18468511().ClientTimeouts().empty());
  EXPECT_EQ(Bug8299259(), nullptr);
  EXPECT_FALSE(Bug30319439().load());
  LameDuck()(nullptr, "10.0.0.1:80", true);  // unset: does nothing
}

TEST(TestpointsTest, HandshakePointRecordsTimeoutsAndHandsItsQueueOutOnce) {
  testPoint18468511 point;
  point.SetTimeout(seconds(3));
  EXPECT_EQ(point.Timeout(), seconds(3));
  point.StoreTimeout(seconds(20));
  point.StoreTimeout(seconds(5));
  // Recording keeps call order and does not depend on the replacing timeout of 3 s set above.
  EXPECT_EQ(point.ClientTimeouts(), (std::vector<core::Duration>{seconds(20), seconds(5)}));
  auto queue = std::make_shared<SignalQueue>(1);
  point.SetChan(queue);
  EXPECT_EQ(point.Chan(), queue);
  // The first call emptied the slot, so a second handshake would find no queue to wait on.
  EXPECT_EQ(point.Chan(), nullptr);
}

TEST(TestpointsTest, HandshakeKeepsItsTimeoutUnlessThePointSetsOne) {
  logging::InitLog();
  // Registered by reference below and not removed, so it is allocated and never deleted. The
  // filter leaves out unrelated records.
  auto* infos = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view message) {
    return meta.severity == logging::Severity::kInfo && message.starts_with("client handshakeTimeout");
  });
  logging::RegisterTextSink(*infos);
  struct Case {
    const char* name;
    core::Duration point;  // the test point's timeout
    core::Duration want;
    std::vector<core::Duration> recorded;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"inactive", core::Duration::zero(), seconds(20), {}, {}},
      {"set", seconds(3), seconds(3), {seconds(20)}, {"client handshakeTimeout = 3s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new point for each case, so no recorded timeout carries over.
    testPoint18468511 point;
    point.SetTimeout(c.point);
    // With the point at 3 s, the call returns 3 s, records the handshake's own 20 s and logs the 3
    // s; with it at 0, the 20 s comes back and nothing is recorded or logged.
    EXPECT_EQ(HandshakeTimeout(point, seconds(20)), c.want);
    EXPECT_EQ(point.ClientTimeouts(), c.recorded);
    EXPECT_EQ(infos->Take(), c.logged);
  }
}

}  // namespace
}  // namespace testpoints
