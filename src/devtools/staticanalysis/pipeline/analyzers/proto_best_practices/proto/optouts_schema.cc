// Keeps the opt-outs of the schema best-practice checks linked and registered.
#include "devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts_schema.h"

#include "core/component.h"
#include "devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts.pb.h"
#include "net/proto2/proto/schema_link.h"

namespace proto_best_practices {

void InitOptoutsSchema() {
  PRENDIX_COMPONENT_INIT("devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto") {
    proto2::KeepLinked(descriptor_table_devtools_2fstaticanalysis_2fpipeline_2fanalyzers_2fproto_5fbest_5fpractices_2fproto_2foptouts_2eproto);
  };
}

}  // namespace proto_best_practices
