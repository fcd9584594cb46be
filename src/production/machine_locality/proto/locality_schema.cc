// Keeps the machine locality schemas linked and registered.
#include "production/machine_locality/proto/locality_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "production/machine_locality/proto/locality_data.pb.h"
#include "production/machine_locality/proto/machine_locality_public.pb.h"

namespace production::machine_locality {

void InitLocalitySchemas() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/proto") {
    proto2::KeepLinked(descriptor_table_production_2fmachine_5flocality_2fproto_2fmachine_5flocality_5fpublic_2eproto);
    proto2::KeepLinked(descriptor_table_production_2fmachine_5flocality_2fproto_2flocality_5fdata_2eproto);
  };
}

}  // namespace production::machine_locality
