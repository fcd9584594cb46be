// Keeps the client-flow data-governance options linked and registered.
#include "java/com/velmor/cloud/zarvik/clientapi/flows/api/proto/data_governance_schema.h"

#include "core/component.h"
#include "java/com/velmor/cloud/zarvik/clientapi/flows/api/proto/data_governance.pb.h"
#include "net/proto2/proto/schema_link.h"
#include "privacy/data_governance/attributes/classification_schema.h"

namespace java::com::velmor::cloud::zarvik::clientapi::flows::api {

// Initializes the classification schema before touching its own table, so a caller needs just this
// one call.
void InitDataGovernanceSchema() {
  PRENDIX_COMPONENT_INIT("java/com/velmor/cloud/zarvik/clientapi/flows/api/proto") {
    ::privacy::data_governance::attributes::classification::InitClassificationSchema();
    // Referring to the generated table makes the linker keep the object that defines it, which it
    // could otherwise drop from a static library as unused.
    proto2::KeepLinked(
        descriptor_table_java_2fcom_2fvelmor_2fcloud_2fzarvik_2fclientapi_2fflows_2fapi_2fproto_2fdata_5fgovernance_2eproto);
  };
}

}  // namespace java::com::velmor::cloud::zarvik::clientapi::flows::api
