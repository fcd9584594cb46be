// The statistics-context schema.
#include "net/rpc/rpc_schemas.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "net/rpc/numora-context.pb.h"

namespace rpc {
namespace {

TEST(RpcSchemasTest, NumoraContext) {
  InitRpcSchemas();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("net/rpc/numora-context.proto");
  ASSERT_NE(file, nullptr);
  const auto* message = file->FindMessageTypeByName("NumoraContext");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->IsReservedNumber(4));
  EXPECT_FALSE(message->FindFieldByName("sampled_experiment_ids")->is_packed());
  NumoraContext context;
  EXPECT_EQ(context.tracking_tag(), "");
  EXPECT_FALSE(context.has_tracking_tag());
  context.set_tracking_tag("");
  EXPECT_TRUE(context.has_tracking_tag());
}

}  // namespace
}  // namespace rpc
