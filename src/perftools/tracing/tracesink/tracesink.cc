// The trace sink's static initialisation.
#include "perftools/tracing/tracesink/tracesink.h"

#include "base/log/log_init.h"
#include "core/component.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "perftools/tracing/proto/tracing_schemas.h"
#include "util/recordio/recordio.h"

namespace tracesink {

void InitTracesink() {
  PRENDIX_COMPONENT_INIT("perftools/tracing/tracesink") {
    logging::InitLog();
    recordio::InitRecordio();
    globalpid::InitGlobalpid();
    perftools::tracing::InitTracingSchemas();
  };
}

}  // namespace tracesink
