// The flag of the accepted access-proxy roles.
#include "corp/access/ombrox/ombroxutil/ombroxutil.h"

#include "base/flag/flag.h"
#include "core/component.h"
#include "corp/access/ombrox/ombroxgroups/ombroxgroups.h"

namespace ombroxutil {
namespace {

// Points at the object that flag::StringList returns, not at a copy. It stays null until
// InitOmbroxUtil stores it.
std::vector<std::string>*& roles() {
  static std::vector<std::string>* value = nullptr;
  return value;
}

}  // namespace

const std::vector<std::string>& Roles() {
  static const std::vector<std::string> kNone;
  // Before the component is up, callers get an empty list, so no role is accepted.
  return roles() ? *roles() : kNone;
}

void InitOmbroxUtil() {
  PRENDIX_COMPONENT_INIT("corp/access/ombrox/ombroxutil") {
    flag::InitFlag();
    // The group lists come first because All() supplies the flag's default below.
    ombroxgroups::InitOmbroxGroups();
    roles() = &flag::StringList("ombrox_roles", ombroxgroups::All(),
                                "Comma separated list of roles to accept as Ombrox. Disable by setting to an empty "
                                "string.");
  };
}

}  // namespace ombroxutil
