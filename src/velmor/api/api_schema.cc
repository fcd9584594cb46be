// Keeps the generated API annotation files linked and registered.
#include "velmor/api/api_schema.h"

#include "core/component.h"
#include "net/proto2/proto/schema_link.h"
#include "velmor/api/annotations.pb.h"
#include "velmor/api/auditing.pb.h"
#include "velmor/api/field_behavior.pb.h"
#include "velmor/api/http.pb.h"
#include "velmor/api/policy.pb.h"
#include "velmor/api/resource.pb.h"
#include "velmor/api/versioning.pb.h"
#include "velmor/api/visibility.pb.h"

namespace velmor::api {

// Each call refers to the descriptor table of one generated file. That reference makes the linker
// keep the file's object, whose static initialisers add the schema to the generated pool.
void InitApiSchemas() {
  PRENDIX_COMPONENT_INIT("velmor/api") {
    // http before annotations, which imports it.
    proto2::KeepLinked(descriptor_table_velmor_2fapi_2fhttp_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2fapi_2fannotations_2eproto);
    // In these symbols _2f stands for a slash, _5f for an underscore and _2e for a dot, so this
    // one is velmor/api/field_behavior.proto. A renamed proto file changes its symbol.
    proto2::KeepLinked(descriptor_table_velmor_2fapi_2ffield_5fbehavior_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2fapi_2fresource_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2fapi_2fvisibility_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2fapi_2fauditing_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2fapi_2fpolicy_2eproto);
    proto2::KeepLinked(descriptor_table_velmor_2fapi_2fversioning_2eproto);
  };
}

}  // namespace velmor::api
