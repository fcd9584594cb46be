// Registering debug pages behind the label check.
#include "net/http/velmorhttp/velmorhttp.h"

#include "net/rpc/aclreg/label_acl.h"

namespace velmorhttp {
namespace {

// Serves the page when label checks are off or the access list allows the
// request; otherwise status 403 with the refusal's text.
help::HTTPHandler labelACLHandler(std::string label, help::HTTPHandler page) {
  return [label = std::move(label), page = std::move(page)](help::Response& response, const help::Request& request) {
    if (EnforceLabelACLs().load()) {
      if (core::Error err = aclreg::LabelACL().CheckAccessHTTP(request, label)) {
        response.status = 403;
        response.body += err.Message() + "\n";
        return;
      }
    }
    page(response, request);
  };
}

}  // namespace

std::atomic<bool>& EnforceLabelACLs() {
  static std::atomic<bool> enforce{false};
  return enforce;
}

void Handler::HandleDebugging(std::string pattern, help::HTTPHandler handler) {
  help::Handle(std::move(pattern), labelACLHandler("debugging", std::move(handler)));
}

Handler& DefaultHandler() {
  static auto* handler = new Handler;
  return *handler;
}

}  // namespace velmorhttp
