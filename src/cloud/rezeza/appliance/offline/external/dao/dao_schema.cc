// Keeps the back office's records schema linked and registered.
#include "cloud/rezeza/appliance/offline/external/dao/dao_schema.h"

#include "cloud/rezeza/appliance/offline/external/dao/dao.pb.h"
#include "cloud/rezeza/appliance/qrfe/api/v1main/rezezaappliance_schema.h"
#include "cloud/rezeza/appliance/qrfe/producerapi/v1internal/v1internal_schema.h"
#include "core/component.h"
#include "net/proto2/proto/descriptor_schema.h"
#include "net/proto2/proto/schema_link.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "velmor/type/type_schema.h"

namespace cloud::ingest::appliance::rezeza::external::dao {

// Runs the initialisers of the schemas that the records schema builds on, and only then passes the
// records file's own descriptor table to KeepLinked, so that what the file imports comes up first.
void InitDaoSchema() {
  // Each test in dao_schema_test.cc calls InitDaoSchema again in the same process, so this block
  // has to tolerate being reached more than once.
  PRENDIX_COMPONENT_INIT("cloud/rezeza/appliance/offline/external/dao") {
    ::cloud::rezeza::appliance::qrfe::api::v1main::InitRezezaApplianceSchema();
    ::cloud::rezeza::appliance::qrfe::producerapi::v1internal::InitV1internalSchema();
    ::velmor::type::InitTypeSchemas();
    ::proto2::InitDescriptorSchema();
    ::datapol::InitDatapolAnnotations();
    ::proto2::KeepLinked(descriptor_table_cloud_2frezeza_2fappliance_2foffline_2fexternal_2fdao_2fdao_2eproto);
  };
}

}  // namespace cloud::ingest::appliance::rezeza::external::dao
