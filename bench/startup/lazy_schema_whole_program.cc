// The lazy-schema lookups' start-up where the test links the whole program.
#include "bench/startup/lazy_schema_lookups.h"
#include "offline/customer_onboard/prendix/setup/run.h"

namespace startup_test {

void InitForLookups() { prendix::InitProgram(); }

}  // namespace startup_test
