// A call record with every field set survives a copy whole.
#include "net/rpc/rpctypes/call_info.h"

#include <gtest/gtest.h>

namespace rpctypes {
namespace {

// Fills a CallInfo with values that differ from the defaults, copies it and checks the copy member
// by member, then looks at two defaults of an untouched record. Nothing here notices a member by
// itself: one added to CallInfo needs both an assignment in the first block and an expectation in
// the second.
TEST(CallInfoTest, EveryFieldCopies) {
  CallInfo info;
  info.Start = core::Time(std::chrono::seconds(10));
  info.Elapsed = std::chrono::milliseconds(5);
  info.ServerStart = core::Time(std::chrono::seconds(11));
  info.ServerElapsed = std::chrono::milliseconds(3);
  info.ElapsedOnSend = std::chrono::microseconds(7);
  info.ElapsedOnRecv = std::chrono::microseconds(8);
  info.ElapsedOnCloseSend = std::chrono::microseconds(9);
  info.RequestLen = 100;
  info.RespLen = 200;
  info.QOS = netqos::Class(0x40);
  info.WireInBytes = 300;
  info.WireOutBytes = 400;
  // The parse result is dereferenced unchecked, so the literal has to be a valid address. The
  // check on the copy goes through String(), which shows the host and port but not the "tcp"
  // network.
  info.RemoteAddr = netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("10.0.0.1"), 443);
  info.RemotePeer.User = "robot";
  info.RemotePeer.Task = 4;
  info.RequestID = 1;
  info.ParentRequestID = 2;
  info.TraceID = 3;
  info.TracingEnabled = true;
  info.Streaming = true;
  info.Protocol = "ssl";
  info.SecurityLevel = security_narv_l2::INTEGRITY_AND_PRIVACY;
  info.LegacyStreamType = legacyutil::Legacy;
  info.Criticality = net::loadshedding::RequestQoS_Criticality_SHEDDABLE;
  info.IsRequestAttempt = true;

  const CallInfo copy = info;
  EXPECT_EQ(copy.Start, info.Start);
  EXPECT_EQ(copy.Elapsed, info.Elapsed);
  EXPECT_EQ(copy.ServerStart, info.ServerStart);
  EXPECT_EQ(copy.ServerElapsed, info.ServerElapsed);
  EXPECT_EQ(copy.ElapsedOnSend, info.ElapsedOnSend);
  EXPECT_EQ(copy.ElapsedOnRecv, info.ElapsedOnRecv);
  EXPECT_EQ(copy.ElapsedOnCloseSend, info.ElapsedOnCloseSend);
  EXPECT_EQ(copy.RequestLen, 100);
  EXPECT_EQ(copy.RespLen, 200);
  EXPECT_EQ(copy.QOS.byte(), 0x40);
  EXPECT_EQ(copy.WireInBytes, 300);
  EXPECT_EQ(copy.WireOutBytes, 400);
  EXPECT_EQ(copy.RemoteAddr.String(), "10.0.0.1:443");
  EXPECT_EQ(copy.RemotePeer.User, "robot");
  EXPECT_EQ(copy.RemotePeer.Task, 4);
  EXPECT_EQ(copy.RequestID, 1u);
  EXPECT_EQ(copy.ParentRequestID, 2u);
  EXPECT_EQ(copy.TraceID, 3u);
  EXPECT_TRUE(copy.TracingEnabled);
  EXPECT_TRUE(copy.Streaming);
  EXPECT_EQ(copy.Protocol, "ssl");
  EXPECT_EQ(copy.SecurityLevel, security_narv_l2::INTEGRITY_AND_PRIVACY);
  EXPECT_EQ(copy.LegacyStreamType, legacyutil::Legacy);
  // ASSERT ends the test here if the optional is empty, because dereferencing it on the next line
  // would then be undefined behaviour.
  ASSERT_TRUE(copy.Criticality.has_value());
  EXPECT_EQ(*copy.Criticality, net::loadshedding::RequestQoS_Criticality_SHEDDABLE);
  EXPECT_TRUE(copy.IsRequestAttempt);

  // Criticality is an optional so that "not given" stays distinct from each value of the enum.
  const CallInfo empty;
  EXPECT_FALSE(empty.Criticality.has_value());
  EXPECT_TRUE(empty.RemoteAddr.empty());
}

}  // namespace
}  // namespace rpctypes
