// Assigning the descriptors of the option message types before the schema
// file that uses them is built (see option_types.h).
#include "cloud/rezeza/appliance/qrfe/api/v1alpha1/option_types.h"

#include <google/protobuf/descriptor.pb.h>

#include "java/com/velmor/cloud/zarvik/clientapi/flows/api/proto/data_governance.pb.h"
#include "storage/datapol/annotations/proto/datapol_classification.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "velmor/api/auditing.pb.h"
#include "velmor/api/http.pb.h"
#include "velmor/api/policy.pb.h"
#include "velmor/api/resource.pb.h"
#include "velmor/api/versioning.pb.h"
#include "velmor/api/visibility.pb.h"
#include "velmor/internal/cloud/control2/annotations.pb.h"
#include "velmor/longrunning/operations.pb.h"

namespace cloud::rezeza::appliance::qrfe::api::v1alpha1 {

void PrepareOptionTypes() {
  // Reflection reaches the pool through the library's own descriptor schema;
  // the data-policy classification options annotate the semantic types.
  google::protobuf::FileDescriptorProto::descriptor();
  ::datapol::classification::Options::descriptor();
  ::datapol::Qualifier::descriptor();
  ::velmor::api::HttpRule::descriptor();
  ::velmor::api::FieldAuditing::descriptor();
  ::velmor::api::ResourceDescriptor::descriptor();
  ::velmor::api::VisibilityRule::descriptor();
  ::velmor::api::MethodPolicy::descriptor();
  ::velmor::api::VersioningFileInfo::descriptor();
  ::velmor::longrunning::OperationInfo::descriptor();
  ::velmor::internal::cloud::control2::HandlerConfig::descriptor();
  ::java::com::velmor::cloud::zarvik::clientapi::flows::api::FlowsDataClassification::descriptor();
}

}  // namespace cloud::rezeza::appliance::qrfe::api::v1alpha1
