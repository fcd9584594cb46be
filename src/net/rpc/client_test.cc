// The client stub: its binding and naming, the request format a method
// description asks for, the method name a call hook receives, and a call
// made elsewhere taking a stub's context.
#include "net/rpc/client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log/log_init.h"
#include "core/context.h"
#include "net/rpc/call_context.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "net/rpc/test_channel.h"
#include "rillettest/echo.rillet.h"

namespace rpc {
namespace {

// The text has to match exactly: lower case, a trailing space or an empty text is not an error but
// falls back to Uncompressed.
TEST(ClientTest, RequestFormatOfTheDescriptionText) {
  const struct {
    const char* text;
    int32_t format;
  } kCases[] = {
      {"ZSTD_COMPRESSED", rpctypes::ZstdCompressed},
      {"BRISKO_COMPRESSED", rpctypes::BriskoCompressed},
      {"BROTLI_COMPRESSED", rpctypes::BrotliCompressed},
      {"KRUFFLE_COMPRESSED", rpctypes::KruffleCompressed},
      {"zstd_compressed", rpctypes::Uncompressed},
      {"ZSTD_COMPRESSED ", rpctypes::Uncompressed},
      {"UNCOMPRESSED", rpctypes::Uncompressed},
      {"", rpctypes::Uncompressed},
  };
  for (const auto& c : kCases) EXPECT_EQ(requestFormatFromDescription(c.text), c.format) << "'" << c.text << "'";
}

// The stub's service name replaces the one in the path, and a dot joins it to the method, so
// "Search" with "/pkg.Other/Method" gives "/Search.Method". An empty service name leaves the path
// as it was.
TEST(ClientTest, MethodNameTheCallHookReceives) {
  const struct {
    const char* service;
    const char* method;
    const char* want;
  } kCases[] = {
      {"Search", "/Other.Method", "/Search.Method"},
      {"", "/Other.Method", "/Other.Method"},
      {"Search", "/pkg.Other/Method", "/Search.Method"},
      // ParseMethod cannot split these: nothing follows the dot.
      {"Search", "Method", "/Search."},
      {"Search", "/M", "/Search."},
  };
  for (const auto& c : kCases) EXPECT_EQ(hookMethodName(c.service, c.method), c.want) << c.service << c.method;
}

// One leading slash is dropped before "Sent." goes in front, but only when something follows it:
// "//" loses one slash, while a lone "/" keeps its own, so both give "Sent./".
TEST(ClientTest, ExecutionTaskName) {
  const struct {
    const char* method;
    const char* want;
  } kCases[] = {
      {"/S.M", "Sent.S.M"},
      {"/", "Sent./"},
      {"//", "Sent./"},
      {"S.M", "Sent.S.M"},
      {"", "Sent."},
  };
  for (const auto& c : kCases) EXPECT_EQ(executionTaskName(c.method), c.want) << c.method;
}

TEST(ClientTest, InitAndMonitoringName) {
  Client stub;
  stub.SetServiceName("Search");
  EXPECT_EQ(stub.monitoringName(), "Search");
  stub.SetServiceNameSuffix("canary");
  EXPECT_EQ(stub.monitoringName(), "Search_canary");

  // A descriptor names the service; without one the name stays.
  stub.ClientInit(*kTestChannelOwner, nullptr);
  EXPECT_EQ(stub.Conn.get(), kTestChannel);
  EXPECT_EQ(stub.serviceName, "Search");
  // The descriptor's name replaces the one set by hand, but the suffix set earlier survives, hence
  // "Echo_canary" below.
  stub.ClientInit(*kTestChannelOwner, &rillettest::EchoServiceDesc);
  EXPECT_EQ(stub.sd, &rillettest::EchoServiceDesc);
  EXPECT_EQ(stub.monitoringName(), "Echo_canary");
}

// A null channel ends the process instead of returning an error. EXPECT_DEATH looks for the
// message in what the dying child writes to stderr.
TEST(ClientDeathTest, InitWithoutChannel) {
  logging::InitLog();
  Client stub;
  EXPECT_DEATH(stub.ClientInit(nullptr, &rillettest::EchoServiceDesc), "rpc: Client initialized with nil connection");
}

TEST(ClientTest, CallMadeElsewhereTakesTheStubsContext) {
  logging::InitLog();
  InitRpc();
  static const core::ContextKey<std::string> kKey("test value");
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  call.methodName = "M";
  // This shared pointer keeps the old context alive after the call lets go of it. The comparison
  // below therefore can't be fooled by a reused address, and the old context can still be finished
  // at the end.
  const std::shared_ptr<callContext> before = call.ctx;
  const core::Context parent = core::WithValue(core::Context::Background(), kKey, std::string("from the caller"));

  call.ClientInit(Client(), parent);

  ASSERT_NE(call.ctx, before);
  EXPECT_EQ(call.ctx->call, call.self);
  ASSERT_TRUE(call.ctx->parent.has_value());
  ASSERT_NE(kKey.Get(*call.ctx->parent), nullptr);
  EXPECT_EQ(*kKey.Get(*call.ctx->parent), "from the caller");
  // The same value must also be found through the call's own context, which has to pass the lookup
  // on to its parent.
  ASSERT_NE(kKey.Get(Call::Context(&call)), nullptr);
  EXPECT_EQ(*kKey.Get(Call::Context(&call)), "from the caller");
  // A new done signal: finishing the old context leaves the new one running.
  before->finish(nullptr);
  EXPECT_FALSE(call.ctx->Done().Closed());
  EXPECT_EQ(call.methodName, "M");
}

}  // namespace
}  // namespace rpc
