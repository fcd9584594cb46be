// Registration of the key-management service schema.
#include "velmor/cloud/kms_schema.h"

#include "core/component.h"

namespace velmor::cloud {

void InitKmsSchema() {
  PRENDIX_COMPONENT_INIT("velmor/cloud") {
    // Referencing the table keeps the generated file linked; the pool parses it
    // only when first asked.
    static_cast<void>(&descriptor_table_velmor_2fcloud_2fkms_2eproto);
  };
}

}  // namespace velmor::cloud
