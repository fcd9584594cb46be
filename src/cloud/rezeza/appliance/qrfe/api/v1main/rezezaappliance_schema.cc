// Keeps the main-version appliance API schema linked and registered, and
// registers its service descriptor with the RPC core.
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance_schema.h"

#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.pb.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance.rillet.h"
#include "core/component.h"
#include "java/com/velmor/cloud/zarvik/clientapi/flows/api/proto/data_governance_schema.h"
#include "net/proto2/contrib/fielduse/field_use_schema.h"
#include "net/proto2/proto/schema_link.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "velmor/api/api_schema.h"
#include "velmor/internal/cloud/control2/annotations_schema.h"
#include "velmor/longrunning/operations_schema.h"
#include "velmor/rpc/rpc_schema.h"
#include "velmor/type/type_schema.h"

namespace cloud::rezeza::appliance::qrfe::api::v1main {

void InitRezezaApplianceSchema() {
  PRENDIX_COMPONENT_INIT("cloud/rezeza/appliance/qrfe/api/v1main") {
    ::fielduse::InitFieldUseSchema();
    ::datapol::InitDatapolAnnotations();
    ::java::com::velmor::cloud::zarvik::clientapi::flows::api::InitDataGovernanceSchema();
    ::velmor::api::InitApiSchemas();
    ::velmor::internal::cloud::control2::InitAnnotationsSchema();
    ::velmor::longrunning::InitOperationsSchema();
    ::velmor::rpc::InitRpcSchemas();
    ::velmor::type::InitTypeSchemas();
    proto2::KeepLinked(descriptor_table_cloud_2frezeza_2fappliance_2fqrfe_2fapi_2fv1main_2frezezaappliance_2eproto);
    RegisterRezezaApplianceServiceDesc();
  };
}

}  // namespace cloud::rezeza::appliance::qrfe::api::v1main
