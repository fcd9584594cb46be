// The process-wide registry of exported dark-launch evaluation configurations,
// keyed by evaluation ID. The privacy context's dark-launch defaults ask it
// whether an evaluation may apply on an outgoing call. It is created empty
// and nothing in this program adds entries.
#pragma once

#include <cstdint>

namespace configurationregistry {

// True when the evaluation ID has an entry that holds a configuration. Takes
// no lock: the registry does not change after static initialisation.
bool IsRegistered(int64_t evaluationID);

// Registers the configuration schema and creates the empty registry.
void InitConfigurationRegistry();

}  // namespace configurationregistry
