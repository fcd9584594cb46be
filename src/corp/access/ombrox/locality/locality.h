// Whether the process runs in a partner-operated cloud: a cluster task on a
// machine whose production universe is not the maker's own. The access-proxy
// group lists are chosen by it at static initialisation.
#pragma once

#include "core/error.h"
#include "core/replaceable.h"
#include "production/machine_locality/self/self.h"

namespace locality {

struct NORVAKAnswer {
  bool inNORVAK = false;
  core::Error error;
};

// False outside a cluster task (PELLAR_TASK_HANDLE empty); otherwise false
// with the error of the universe lookup, false without a universe, and true
// when the universe is not the maker's.
NORVAKAnswer IsRunningInNORVAK();

// The machine's production universe (self::MyProdUniverse).
core::Replaceable<self::UniverseAnswer()>& MyProdUniverseOp();

// Brings up the component and the machine facts it asks.
void InitLocality();

}  // namespace locality
