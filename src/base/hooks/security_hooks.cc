// Policy slots read atomically, and their installation at the check points.
#include "base/hooks/security_hooks.h"

#include <memory>

#include "core/component.h"
#include "core/shared_value.h"

namespace securityhooks {
namespace {

// Forwards each question from the platform's check points to the policy currently held in one of
// two process-wide slots. The checks are installed once, while storing a new policy replaces the
// old one, so policies can change after installation. Registration and installation can come in
// either order.
core::SharedValue<const hooks::FileCheck>& FilePolicy() {
  static auto* slot = new core::SharedValue<const hooks::FileCheck>();
  return *slot;
}

core::SharedValue<const hooks::DialCheck>& DialPolicy() {
  static auto* slot = new core::SharedValue<const hooks::DialCheck>();
  return *slot;
}

}  // namespace

core::Error CheckFileOperation(int permission, std::string_view path, int64_t op,
                               const std::vector<std::string>& args) {
  auto policy = FilePolicy().load();
  // Allows in two cases: nothing was ever stored, or an empty function was, as after registering
  // nullptr; calling that one would throw.
  if (!policy || !*policy) return {};
  return (*policy)(permission, path, op, args);
}

core::Error CheckNetConnection(std::string_view network, std::string_view address) {
  auto policy = DialPolicy().load();
  if (!policy || !*policy) return {};
  return (*policy)(network, address);
}

void RegisterFilePolicy(hooks::FileCheck policy) {
  FilePolicy().store(std::make_shared<const hooks::FileCheck>(std::move(policy)));
}

void RegisterDialPolicy(hooks::DialCheck policy) {
  DialPolicy().store(std::make_shared<const hooks::DialCheck>(std::move(policy)));
}

void InitSecurityHooks() {
  PRENDIX_COMPONENT_INIT("base/hooks") {
    hooks::SetDialHook(CheckNetConnection);
    hooks::SetFileHook(CheckFileOperation);
  };
}

}  // namespace securityhooks
