// The built-in "/rateaclz" page.
#include "net/rpc/aclreg/rateaclz.h"

#include <string_view>

namespace aclreg {
namespace {

// The built-in page; its preformatted line names where a real rate
// access-list component would live in this tree.
constexpr std::string_view kDisabledPage = R"(<html>
<head><title>/rateaclz</title></head>
<body>
RateACLs are not enabled; RateACL checks failing open.<br>
To enable, import the rateacl package:<br>
<pre>src/security/util/rateacl</pre>
</body>
</html>
)";

void renderDisabled(help::Response& response, const help::Request&) { response.body += kDisabledPage; }

}  // namespace

core::Replaceable<void(help::Response&, const help::Request&)>& RenderRateACLZ() {
  static auto* op = new core::Replaceable<void(help::Response&, const help::Request&)>(renderDisabled);
  return *op;
}

void RateACLZ(help::Response& response, const help::Request& request) { RenderRateACLZ()(response, request); }

}  // namespace aclreg
