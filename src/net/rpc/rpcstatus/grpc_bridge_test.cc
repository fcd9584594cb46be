// The gRPC bridge with and without a serialised status among the details.
#include "net/rpc/rpcstatus/grpc_bridge.h"

#include <gtest/gtest.h>

#include <iterator>

#include "base/flag/flag.h"
#include "core/format.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/classify.h"
#include "util/status/code.h"
#include "util/status/status_proto.h"
#include "util/task/codes.pb.h"
#include "velmor/rpc/code.pb.h"

namespace rpcstatus {
namespace {

// Feeds hand-built gRPC results through FromGrpcStatus and checks the error text, the status found
// in the error and its canonical code. The cases cover the three sources of that status: a status
// detail inside the record, the record itself when no such detail is present, and the bare code
// and message when the details do not parse. Errors are also wrapped with %w, to show that the
// code is still found through the wrapper. One test changes a process-wide flag and has to put it
// back.
class GrpcBridgeTest : public ::testing::Test {
 protected:
  // Runs before each test, so the spaces and schemas are in place whichever test is run alone.
  void SetUp() override { InitRpcStatus(); }
};

// A gRPC result whose error details carry `details`.
grpc::Status Result(grpc::StatusCode code, const std::string& message,
                    const std::vector<google::protobuf::Message*>& details) {
  velmor::rpc::Status record;
  record.set_code(code);
  record.set_message(message);
  // PackFrom records the message's type with its bytes, which is what lets StatusOfRecord tell a
  // util.StatusProto from other details.
  for (const google::protobuf::Message* d : details) record.add_details()->PackFrom(*d);
  // The code and message go in twice, in the result and in the serialised record, with the same
  // values.
  return grpc::Status(code, message, record.SerializeAsString());
}

// The status component's canonical codes and the bridge's (gRPC's codes and
// the velmor.rpc.Code enumeration) are one list: same numbers, same names, and
// a failed call of each code classifies as that code.
TEST_F(GrpcBridgeTest, CanonicalCodeEnumerationsAgree) {
  struct Case {
    grpc::StatusCode grpc;
    status::Code code;
    const char* name;
  };
  const Case cases[] = {
      {grpc::StatusCode::OK, status::kOk, "OK"},
      {grpc::StatusCode::CANCELLED, status::kCancelled, "CANCELLED"},
      {grpc::StatusCode::UNKNOWN, status::kUnknown, "UNKNOWN"},
      {grpc::StatusCode::INVALID_ARGUMENT, status::kInvalidArgument, "INVALID_ARGUMENT"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, status::kDeadlineExceeded, "DEADLINE_EXCEEDED"},
      {grpc::StatusCode::NOT_FOUND, status::kNotFound, "NOT_FOUND"},
      {grpc::StatusCode::ALREADY_EXISTS, status::kAlreadyExists, "ALREADY_EXISTS"},
      {grpc::StatusCode::PERMISSION_DENIED, status::kPermissionDenied, "PERMISSION_DENIED"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, status::kResourceExhausted, "RESOURCE_EXHAUSTED"},
      {grpc::StatusCode::FAILED_PRECONDITION, status::kFailedPrecondition, "FAILED_PRECONDITION"},
      {grpc::StatusCode::ABORTED, status::kAborted, "ABORTED"},
      {grpc::StatusCode::OUT_OF_RANGE, status::kOutOfRange, "OUT_OF_RANGE"},
      {grpc::StatusCode::UNIMPLEMENTED, status::kUnimplemented, "UNIMPLEMENTED"},
      {grpc::StatusCode::INTERNAL, status::kInternal, "INTERNAL"},
      {grpc::StatusCode::UNAVAILABLE, status::kUnavailable, "UNAVAILABLE"},
      {grpc::StatusCode::DATA_LOSS, status::kDataLoss, "DATA_LOSS"},
      {grpc::StatusCode::UNAUTHENTICATED, status::kUnauthenticated, "UNAUTHENTICATED"},
  };
  // The descriptors give the names and numbers as the two schemas declare them, so a code added to
  // either one changes a count below.
  const google::protobuf::EnumDescriptor* util_codes = util::error::Code_descriptor();
  const google::protobuf::EnumDescriptor* rpc_codes = velmor::rpc::Code_descriptor();
  // Every code of the bridge is in the table; the status enumeration has one
  // more, the reserved value 20, which no call result carries.
  ASSERT_EQ(rpc_codes->value_count(), static_cast<int>(std::size(cases)));
  // The table has 17 cases, so this enumeration must have 18 values and the bridge's 17.
  ASSERT_EQ(util_codes->value_count(), static_cast<int>(std::size(cases)) + 1);
  EXPECT_TRUE(status::IsCanonicalCode(20));
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<status::Code>(c.grpc), c.code) << c.name;
    const google::protobuf::EnumValueDescriptor* in_util = util_codes->FindValueByNumber(static_cast<int>(c.code));
    const google::protobuf::EnumValueDescriptor* in_rpc = rpc_codes->FindValueByNumber(static_cast<int>(c.code));
    // These two stop the test at a missing number, since the name checks below go through the
    // pointers.
    ASSERT_NE(in_util, nullptr) << c.name;
    ASSERT_NE(in_rpc, nullptr) << c.name;
    EXPECT_EQ(in_util->name(), c.name);
    EXPECT_EQ(in_rpc->name(), c.name);
    EXPECT_EQ(status::CodeString(c.code), c.name);
    EXPECT_TRUE(status::IsCanonicalCode(c.code)) << c.name;
    const core::Error err = FromGrpcStatus(grpc::Status(c.grpc, "m"));
    // An OK result becomes a nil error, which has no text or code to compare.
    if (c.code == status::kOk) {
      EXPECT_TRUE(err.ok());
      continue;
    }
    EXPECT_EQ(err.Message(), core::Sprintf("rpc error: code = %s desc = m", c.name));
    EXPECT_EQ(status::ApproximateCanonicalCode(err), c.code) << c.name;
  }
}

TEST_F(GrpcBridgeTest, OkIsNoError) { EXPECT_TRUE(FromGrpcStatus(grpc::Status::OK).ok()); }

// The outer call says UNAVAILABLE while the details hold an unrelated message and then two
// statuses, so the result shows which of them is used.
TEST_F(GrpcBridgeTest, SerialisedStatusDetailDecides) {
  velmor::rpc::Status unrelated;
  unrelated.set_message("not a status");
  status::Status inner = status::New(status::kFailedPrecondition, "key version pending");
  util::StatusProto first = status::Proto(&inner);
  status::Status later = status::New(status::kInternal, "later");
  util::StatusProto second = status::Proto(&later);

  // The unrelated detail is skipped, `first` unpacks and ends the search, and `second` is not
  // reached.
  core::Error err = FromGrpcStatus(Result(grpc::StatusCode::UNAVAILABLE, "outer", {&unrelated, &first, &second}));
  ASSERT_TRUE(err);
  // The error's text still comes from the call itself, not from the detail.
  EXPECT_EQ(err.Message(), "rpc error: code = UNAVAILABLE desc = outer");
  auto [st, ok] = status::FromError(err);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(st->Equal(inner));
  // The inner status decides the canonical code too, even through a wrapping error:
  // FAILED_PRECONDITION, not the call's UNAVAILABLE.
  EXPECT_EQ(status::ApproximateCanonicalCode(core::Errorf("checking: %w", err)), status::kFailedPrecondition);
}

TEST_F(GrpcBridgeTest, WithoutStatusDetailKeepsTheWholeRecord) {
  velmor::rpc::Status unrelated;
  unrelated.set_message("detail");
  core::Error err = FromGrpcStatus(Result(grpc::StatusCode::ALREADY_EXISTS, "exists", {&unrelated}));
  auto [st, ok] = status::FromError(err);
  ASSERT_TRUE(ok);
  EXPECT_EQ(st->String(), "generic::already_exists: exists");
  // The record travels as an extension, so a detail of a type the bridge does not use can still be
  // read by the caller.
  auto kept = st->GetExtension(velmor::rpc::error_details_ext);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)->code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ((*kept)->message(), "exists");
  // Stops here if the detail was lost on the way.
  ASSERT_EQ((*kept)->details_size(), 1);
  EXPECT_EQ(status::ApproximateCanonicalCode(core::Errorf("creating key ring: %w", err)), status::kAlreadyExists);
}

TEST_F(GrpcBridgeTest, UnreadableDetailsAreDropped) {
  // The third argument does not parse as a velmor.rpc.Status, while the code and message are still
  // good.
  core::Error err = FromGrpcStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone", "\xff\xff"));
  auto [st, ok] = status::FromError(err);
  ASSERT_TRUE(ok);
  EXPECT_EQ(st->String(), "generic::not_found: gone");
  // The record is kept under the extension even so, rebuilt from the call's code and message with
  // no details.
  EXPECT_EQ((*st->GetExtension(velmor::rpc::error_details_ext))->details_size(), 0);
}

TEST_F(GrpcBridgeTest, StackTraceWhenAsked) {
  ASSERT_TRUE(flag::Set("util_status_save_stack_trace", "true").ok());
  // An empty record has no message, so the stack text, if saved, stands at the very start.
  status::Status st = StatusOfRecord(velmor::rpc::Status());
  // The flag is shared by the whole process, so it is switched off before the check and later
  // tests do not get stack traces in their messages.
  ASSERT_TRUE(flag::Set("util_status_save_stack_trace", "false").ok());
  // Searching backwards from position 0 can only match at 0, so this is a "starts with" test.
  EXPECT_EQ(st.msg().rfind("\n== STACK ==\n", 0), 0u);
}

}  // namespace
}  // namespace rpcstatus
