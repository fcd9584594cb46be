// The gRPC bridge with and without a serialised status among the details.
#include "net/rpc/rpcstatus/grpc_bridge.h"

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "core/format.h"
#include "util/status/classify.h"
#include "util/status/status_proto.h"

namespace rpcstatus {
namespace {

class GrpcBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { InitRpcStatus(); }
};

// A gRPC result whose error details carry `details`.
grpc::Status Result(grpc::StatusCode code, const std::string& message,
                    const std::vector<google::protobuf::Message*>& details) {
  velmor::rpc::Status record;
  record.set_code(code);
  record.set_message(message);
  for (const google::protobuf::Message* d : details) record.add_details()->PackFrom(*d);
  return grpc::Status(code, message, record.SerializeAsString());
}

TEST_F(GrpcBridgeTest, OkIsNoError) { EXPECT_TRUE(FromGrpcStatus(grpc::Status::OK).ok()); }

TEST_F(GrpcBridgeTest, SerialisedStatusDetailDecides) {
  velmor::rpc::Status unrelated;
  unrelated.set_message("not a status");
  status::Status inner = status::New(status::kFailedPrecondition, "key version pending");
  util::StatusProto first = status::Proto(&inner);
  status::Status later = status::New(status::kInternal, "later");
  util::StatusProto second = status::Proto(&later);

  core::Error err = FromGrpcStatus(Result(grpc::StatusCode::UNAVAILABLE, "outer", {&unrelated, &first, &second}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rpc error: code = UNAVAILABLE desc = outer");
  auto [st, ok] = status::FromError(err);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(st->Equal(inner));
  EXPECT_EQ(status::ApproximateCanonicalCode(core::Errorf("checking: %w", err)), status::kFailedPrecondition);
}

TEST_F(GrpcBridgeTest, WithoutStatusDetailKeepsTheWholeRecord) {
  velmor::rpc::Status unrelated;
  unrelated.set_message("detail");
  core::Error err = FromGrpcStatus(Result(grpc::StatusCode::ALREADY_EXISTS, "exists", {&unrelated}));
  auto [st, ok] = status::FromError(err);
  ASSERT_TRUE(ok);
  EXPECT_EQ(st->String(), "generic::already_exists: exists");
  auto kept = st->GetExtension(velmor::rpc::error_details_ext);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)->code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ((*kept)->message(), "exists");
  ASSERT_EQ((*kept)->details_size(), 1);
  EXPECT_EQ(status::ApproximateCanonicalCode(core::Errorf("creating key ring: %w", err)), status::kAlreadyExists);
}

TEST_F(GrpcBridgeTest, UnreadableDetailsAreDropped) {
  core::Error err = FromGrpcStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone", "\xff\xff"));
  auto [st, ok] = status::FromError(err);
  ASSERT_TRUE(ok);
  EXPECT_EQ(st->String(), "generic::not_found: gone");
  EXPECT_EQ((*st->GetExtension(velmor::rpc::error_details_ext))->details_size(), 0);
}

TEST_F(GrpcBridgeTest, StackTraceWhenAsked) {
  ASSERT_TRUE(flag::Set("util_status_save_stack_trace", "true").ok());
  status::Status st = StatusOfRecord(velmor::rpc::Status());
  ASSERT_TRUE(flag::Set("util_status_save_stack_trace", "false").ok());
  EXPECT_EQ(st.msg().rfind("\n== STACK ==\n", 0), 0u);
}

}  // namespace
}  // namespace rpcstatus
