// Keeps the generated classification vocabulary linked and registered.
#include "privacy/data_governance/attributes/classification_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "net/proto2/proto/descriptor_schema.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"

namespace privacy::data_governance::attributes::classification {

// Initializes the descriptor schema first and then hands the generated descriptor table to
// KeepLinked. Naming the table here makes this object file depend on the generated one, so the
// linker has a reason to retain it.
void InitClassificationSchema() {
  PRENDIX_COMPONENT_INIT("privacy/data_governance/attributes") {
    proto2::InitDescriptorSchema();
    proto2::KeepLinked(descriptor_table_privacy_2fdata_5fgovernance_2fattributes_2fproto_2fclassification_2eproto);
  };
}

}  // namespace privacy::data_governance::attributes::classification
