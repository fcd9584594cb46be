// The default handler-wrapping hook.
#include "net/rpc/rpchatchmere/rpchatchmere.h"

#include <gtest/gtest.h>

#include "core/context.h"

namespace rpchatchmere {
namespace {

// Checks that the hook installed by the component's init passes a handler's call, data and result
// through, for a handler that succeeds and one that fails.
TEST(RpchatchmereTest, DefaultHookLeavesAHandlerUnchanged) {
  InitRpchatchmere();
  const core::Error refused = core::New("refused");
  struct Case {
    const char* name;
    core::Error result;
  };
  for (const Case& c : {Case{"ok", {}}, Case{"error", refused}}) {
    SCOPED_TRACE(c.name);
    // Counted afresh in each case, so a wrapper that swallowed or repeated the call would show.
    int calls = 0;
    std::string seen_method;
    ServerHandler handler = [&](const core::Context&, rpctypes::ServerInterceptData& data) {
      ++calls;
      seen_method = data.Method;
      return c.result;
    };
    ServerHandler wrapped = hook()(handler);
    rpctypes::ServerInterceptData data;
    data.Method = "Get";
    const core::Error got = wrapped(core::Context::Background(), data);
    EXPECT_EQ(static_cast<bool>(got), static_cast<bool>(c.result));
    // The error's identity is compared only when one is expected.
    if (c.result) {
      EXPECT_TRUE(core::Is(got, c.result));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_method, "Get");
  }
}

}  // namespace
}  // namespace rpchatchmere
