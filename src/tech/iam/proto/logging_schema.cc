// Keeps the logging options of IAM schemas linked and registered.
#include "tech/iam/proto/logging_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "tech/iam/proto/logging.pb.h"

namespace tech::iam {

void InitLoggingSchema() {
  PRENDIX_COMPONENT_INIT("tech/iam/proto") {
    ::datapol::InitDatapolAnnotations();
    proto2::KeepLinked(descriptor_table_tech_2fiam_2fproto_2flogging_2eproto);
  };
}

}  // namespace tech::iam
