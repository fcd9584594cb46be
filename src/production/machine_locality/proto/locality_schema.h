// Registration of the machine locality schemas.
#pragma once

namespace production::machine_locality {

// Registers machine_locality_public.proto.
void InitLocalitySchemas();

}  // namespace production::machine_locality
