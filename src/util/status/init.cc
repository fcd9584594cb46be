// The status component's static-initialisation work, run once.
#include "util/status/init.h"

#include "base/flag/flag.h"
#include "core/component.h"
#include "util/status/space.h"
#include "util/status/stack_trace.h"

namespace status {

void InitStatus() {
  PRENDIX_COMPONENT_INIT("util/status") {
    flag::InitFlag();
    InitStatusSchemas();
    RegisterSpace(CanonicalSpace());
    DeclareStackTraceFlag();
  };
}

}  // namespace status
