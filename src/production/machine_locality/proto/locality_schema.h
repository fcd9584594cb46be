// Registration of the machine locality schemas.
#pragma once

namespace production::machine_locality {

// Registers machine_locality_public.proto, then the data files' schema
// locality_data.proto that imports it, then the host-name usage report
// prodhostname.proto.
void InitLocalitySchemas();

}  // namespace production::machine_locality
