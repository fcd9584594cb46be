// The pass-through label access list and the process-wide slot.
#include "net/rpc/aclreg/label_acl.h"

#include <atomic>

#include "base/log/log.h"

namespace aclreg {
namespace {

// Where a real label access-list component would live in this tree; the
// program does not have one.
constexpr std::string_view kLabelACLComponent = "src/security/util/labelacl";

std::atomic<LabelACLInterface*>& slot() {
  static auto* builtin = new nullLabelACL;
  static std::atomic<LabelACLInterface*> acl{builtin};
  return acl;
}

}  // namespace

void nullLabelACL::warnOnce() {
  std::call_once(warned_, [] {
    logging::Warning("warning: program does not import ", kLabelACLComponent, "; LabelACL checks failing open");
  });
}

core::Error nullLabelACL::CheckAccess(std::string_view, std::string_view) {
  warnOnce();
  return {};
}

core::Error nullLabelACL::CheckAccessHTTP(const help::Request&, std::string_view) {
  warnOnce();
  return {};
}

LabelACLInterface& LabelACL() { return *slot().load(); }

LabelACLInterface& SetLabelACL(LabelACLInterface& acl) { return *slot().exchange(&acl); }

}  // namespace aclreg
