// Keeps the producer appliance API schema linked and registered, and registers
// its service descriptor with the RPC core.
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal_schema.h"

#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance_schema.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance_schema.h"
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal.pb.h"
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal.rillet.h"
#include "core/component.h"
#include "net/proto2/contrib/fielduse/field_use_schema.h"
#include "net/proto2/proto/schema_link.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "velmor/api/api_schema.h"
#include "velmor/internal/cloud/control2/annotations_schema.h"
#include "velmor/longrunning/operations_schema.h"
#include "velmor/type/type_schema.h"

namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal {

void InitV1internalSchema() {
  PRENDIX_COMPONENT_INIT("cloud/rezeza/appliance/qrfe/producerapi/v1internal") {
    api::v1alpha1::InitRezezaApplianceSchema();
    api::v1main::InitRezezaApplianceSchema();
    ::fielduse::InitFieldUseSchema();
    ::datapol::InitDatapolAnnotations();
    ::velmor::api::InitApiSchemas();
    ::velmor::internal::cloud::control2::InitAnnotationsSchema();
    ::velmor::longrunning::InitOperationsSchema();
    ::velmor::type::InitTypeSchemas();
    proto2::KeepLinked(
        descriptor_table_cloud_2frezeza_2fappliance_2fqrfe_2fproducerapi_2fv1internal_2fv1internal_2eproto);
    RegisterRezezaApplianceServiceDesc();
  };
}

}  // namespace cloud::rezeza::appliance::qrfe::producerapi::v1internal
