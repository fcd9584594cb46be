// The built-in "/rateaclz" page.
#include "net/rpc/aclreg/rateaclz.h"

#include <gtest/gtest.h>

namespace aclreg {
namespace {

// Checks the page's handler twice: with the built-in renderer, whose output must ignore the
// request, and with a replacement that uses it.
TEST(RateACLZTest, FixedPageWhateverTheRequest) {
  const std::string want =
      "<html>\n<head><title>/rateaclz</title></head>\n<body>\n"
      "RateACLs are not enabled; RateACL checks failing open.<br>\n"
      "To enable, import the rateacl package:<br>\n"
      "<pre>src/security/util/rateacl</pre>\n</body>\n</html>\n";
  // Differs from the default request in query, method and address, so a page that echoed any of
  // these would not match.
  help::Request with_query{.query = "name=x&verbose=1", .form = "", .method = "POST"};
  with_query.remote_addr = "[::1]:80";
  for (const help::Request& request : {help::Request{}, with_query}) {
    help::Response response;
    RateACLZ(response, request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, want);
  }
}

TEST(RateACLZTest, PageHandlerUsesTheRendererInForce) {
  // The handler looks up the renderer on each call, so a replacement takes effect at once.
  auto guard = RenderRateACLZ().ScopedReplace(
      [](help::Response& response, const help::Request& request) { response.body = "custom " + request.query; });
  help::Response response;
  RateACLZ(response, help::Request{.query = "q", .form = ""});
  EXPECT_EQ(response.body, "custom q");
}

}  // namespace
}  // namespace aclreg
