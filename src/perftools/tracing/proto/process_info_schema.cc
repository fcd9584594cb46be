// Keeps the process-information schema linked and registered.
#include "perftools/tracing/proto/process_info_schema.h"

#include "core/component.h"
#include "devtools/api/buildinfo/buildinfo_schema.h"
#include "net/proto2/bridge/message_set.h"
#include "net/proto2/proto/schema_link.h"
#include "pellar/common/app_class_schema.h"
#include "perftools/tracing/proto/process_info.pb.h"

namespace perftools::tracing {

// Initialises the three imported schemas first, then refers to the generated descriptor table of
// process_info.proto. That reference gives the linker a reason to keep the generated code, whose
// registration makes the schema available in the descriptor pool.
void InitProcessInfoSchema() {
  PRENDIX_COMPONENT_INIT("perftools/tracing/proto") {
    devtools::api::buildinfo::InitBuildinfoSchema();
    proto2::bridge::InitMessageSet();
    pellar::InitAppClassSchema();
    proto2::KeepLinked(descriptor_table_perftools_2ftracing_2fproto_2fprocess_5finfo_2eproto);
  };
}

}  // namespace perftools::tracing
