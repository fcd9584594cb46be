// What the manager's files share: the "RPC" space found at set-up.
#pragma once

#include "util/status/space.h"

namespace rpcinjectz2::manager {

// The space named "RPC", found by setUpManager.
const status::Space& rpcSpace();

}  // namespace rpcinjectz2::manager
