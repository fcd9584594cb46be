// The status component's static-initialisation work, run once.
#include "net/proto2/proto/schema_link.h"
#include "util/status/init.h"

#include "base/flag/flag.h"
#include "core/component.h"
#include "net/proto2/bridge/message_set.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "util/status/space.h"
#include "util/status/stack_trace.h"
#include "util/task/codes.pb.h"
#include "util/task/status.pb.h"

namespace status {

void InitStatus() {
  PRENDIX_COMPONENT_INIT("util/status") {
    flag::InitFlag();
    proto2::bridge::InitMessageSet();
    datapol::InitDatapolAnnotations();
    // Referencing the tables keeps both schema files linked; the pool parses
    // them only when first asked.
    proto2::KeepLinked(descriptor_table_util_2ftask_2fcodes_2eproto);
    proto2::KeepLinked(descriptor_table_util_2ftask_2fstatus_2eproto);
    RegisterSpace(CanonicalSpace());
    DeclareStackTraceFlag();
  };
}

}  // namespace status
