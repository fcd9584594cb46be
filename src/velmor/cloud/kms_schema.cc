// Registration of the key-management service schema.
#include "velmor/cloud/kms_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"

namespace velmor::cloud {

void InitKmsSchema() {
  PRENDIX_COMPONENT_INIT("velmor/cloud") {
    // Referencing the table keeps the generated file linked; the pool parses it
    // only when first asked.
    proto2::KeepLinked(descriptor_table_velmor_2fcloud_2fkms_2eproto);
  };
}

}  // namespace velmor::cloud
