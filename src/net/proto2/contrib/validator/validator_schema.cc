// Keeps the generated validation annotations linked and registered.
#include "net/proto2/contrib/validator/validator_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "net/proto2/contrib/validator/annotations.pb.h"

namespace validator {

void InitValidatorSchema() {
  PRENDIX_COMPONENT_INIT("net/proto2/contrib/validator") {
    proto2::KeepLinked(descriptor_table_net_2fproto2_2fcontrib_2fvalidator_2fannotations_2eproto);
  };
}

}  // namespace validator
