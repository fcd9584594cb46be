// The /flagz page: lists, shows and sets command-line flags.
#include <optional>

#include "base/help/handler_table.h"
#include "core/format.h"
#include "monitoring/quorz/flag_policy.h"
#include "net/rpc/aclreg/label_acl.h"

namespace quorz {
namespace {

// Where operators read how to keep flags from being changed at run time.
constexpr std::string_view kFlagHardeningNote = "https://prendix.example/docs/operations/flag-hardening";

}  // namespace

// Lists, shows or sets flags, depending on which parameters are present. The access check runs on
// every request, but its refusal only stops a change.
void FlagzHandler(help::Response& response, const help::Request& request) {
  const core::Error access = aclreg::LabelACL().CheckAccessHTTP(request, "admin");
  response.headers["Content-Type"] = "text/plain; charset=utf-8";
  const std::string name = request.FormValue("flag").value_or("");
  const std::optional<std::string> value = request.FormValue("value");
  // A missing and an empty name both give the listing, even when a value is present.
  if (name.empty()) {
    response.body += flagListing();
    return;
  }
  // Only a missing value means "show"; "value=" is a change to the empty string.
  if (!value) {
    const std::optional<std::string> current = flagValue(name);
    if (!current) return errorReply(response, core::Sprintf("Flag %s not found", name));
    response.body += *current + "\n";
    return;
  }
  if (access) return errorReply(response, "Setting flag value is disallowed due to LabelACL.");
  if (!CanChangeFlag(name, kFlagzPage)) {
    return errorReply(response, core::Sprintf("Setting flag value is disallowed. See %s.", kFlagHardeningNote));
  }
  // Any error from setFlag gets this reply, including a value the flag rejects.
  if (setFlag(name, *value)) return errorReply(response, "(Command-line flag does not exist.)");
  response.body += core::Sprintf("%s set to %s\n", name, *value);
}

}  // namespace quorz
