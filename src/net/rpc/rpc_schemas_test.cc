// Registration of the RPC core's wire schemas and of the statistics context.
#include "net/rpc/rpc_schemas.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "net/rpc/common/security_level_insufficient_schema.h"
#include "net/rpc/numora-context.pb.h"
#include "net/rpc/rpc_init.h"

namespace rpc {
namespace {

using google::protobuf::DescriptorPool;

// Checks details of the schema that matter to wire compatibility and that a regenerated class
// could change without any compile error.
TEST(RpcSchemasTest, NumoraContext) {
  InitRpcSchemas();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("net/rpc/numora-context.proto");
  ASSERT_NE(file, nullptr);
  const auto* message = file->FindMessageTypeByName("NumoraContext");
  ASSERT_NE(message, nullptr);
  // A reserved number can't be given to a new field, so old data that still has field 4 is not
  // misread.
  EXPECT_TRUE(message->IsReservedNumber(4));
  // Unpacked is the proto2 default for repeated numbers: each element is written with its own tag.
  EXPECT_FALSE(message->FindFieldByName("sampled_experiment_ids")->is_packed());
  NumoraContext context;
  EXPECT_EQ(context.tracking_tag(), "");
  EXPECT_FALSE(context.has_tracking_tag());
  // Presence is tracked apart from the value: the tag reads as "" both before and after this call,
  // but only afterwards does it count as set.
  context.set_tracking_tag("");
  EXPECT_TRUE(context.has_tracking_tag());
}

// The schema inits alone register every file with its imports: the pool
// builds each file from what the inits kept linked, asked by name only (no
// generated class of these files is named here).
TEST(RpcSchemasTest, SchemaInitsRegisterEveryFileWithItsImports) {
  InitSecurityLevelInsufficientSchema();
  InitRpcSchemas();
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* name : {"net/rpc/numora-context.proto", "net/rpc/stream.proto", "net/rpc/goaway.proto",
                           "net/rpc/proxy_header.proto", "net/rpc/loadbalancing-feedback.proto", "net/rpc/rpc.proto",
                           "net/rpc/common/security-level-insufficient.proto"}) {
    // The lookup returns null for a file that was not linked in, so a schema dropped from the
    // inits shows up here under its name.
    const auto* file = pool->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2) << name;
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE) << name;
    // Only rpc.proto has no package, which is why its messages are looked up as "RPC_Request"
    // below while the others carry the "rpc." prefix.
    EXPECT_EQ(file->package(), std::string(name) == "net/rpc/rpc.proto" ? "" : "rpc") << name;
  }
  const auto* rpc = pool->FindFileByName("net/rpc/rpc.proto");
  ASSERT_NE(rpc, nullptr);
  // Pins the number of direct imports, so adding or removing one in rpc.proto has to be matched
  // here.
  EXPECT_EQ(rpc->dependency_count(), 8);
  for (int i = 0; i < rpc->dependency_count(); ++i) {
    EXPECT_NE(pool->FindFileByName(rpc->dependency(i)->name()), nullptr) << rpc->dependency(i)->name();
  }
}

// Runs the full InitRpc instead of the schema inits alone, to show that normal start-up is enough
// to make these types known.
TEST(RpcSchemasTest, StartUpKnowsTheMessagesAndTheFourMessageSetExtensions) {
  InitRpc();
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* name : {"RPC_Request", "RPC_Response", "RPC_LogEntry", "RPC_ClientChannelOptions",
                           "RPC_ServerChannelOptions", "rpc.StreamHeader", "rpc.ConnectionFailureStatus",
                           "rpc.ProxyHeader", "rpc.LoadBalancingFeedback", "rpc.NeedsBetterSecurityLevel",
                           "rpc.NumoraContext"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  // Extensions are looked up by the message they extend together with their number, so this
  // descriptor is needed before the table can be checked.
  const auto* message_set = pool->FindMessageTypeByName("proto2.bridge.MessageSet");
  ASSERT_NE(message_set, nullptr);
  // The numbers identify the extensions in serialised message sets, so a changed number would
  // leave existing data unrecognised.
  const struct {
    int number;
    const char* extension;
    const char* type;
  } extensions[] = {
      {158188938, "rpc.ProxyHeader.message_set_extension", "rpc.ProxyHeader"},
      {41997751, "rpc.LoadBalancingFeedback.message_set_extension", "rpc.LoadBalancingFeedback"},
      {34012622, "rpc.NeedsBetterSecurityLevel.message_set_extension", "rpc.NeedsBetterSecurityLevel"},
      {70673443, "RPC_LogEntry.message_set_extension", "RPC_LogEntry"},
  };
  for (const auto& e : extensions) {
    const auto* field = pool->FindExtensionByNumber(message_set, e.number);
    ASSERT_NE(field, nullptr) << e.number;
    // Finding the number is not enough: the name and the message type show that it belongs to the
    // intended extension.
    EXPECT_EQ(field->full_name(), e.extension);
    EXPECT_EQ(field->message_type()->full_name(), e.type);
  }
}

}  // namespace
}  // namespace rpc
