// Registration of the SoT mappings (ptoken).
#pragma once

namespace ptoken {

// Registers sot_mappings_defs.proto, which imports nothing.
void InitSotMappingsDefsSchema();

// Registers sot_mappings.proto after the definitions, the identity compliance
// controls, the fitness-tracker consents and the data-policy and descriptor
// files it imports.
void InitSotMappingsSchema();

}  // namespace ptoken
