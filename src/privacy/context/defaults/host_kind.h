// The host classification the derived rules use: what the test configuration
// imposes, else what the machine's host name says.
#pragma once

#include <string>

#include "core/replaceable.h"
#include "core/result.h"

namespace production::machine_locality {
enum Host_Kind : int;
}

namespace privacycontextdefaults {

// Where the host name comes from (the machine's cached host name); tests
// replace it, since the real one keeps its answer for the process.
core::Replaceable<core::Result<std::string>()>& hostnameSource();

// The test configuration's host_kind while its test_mode is on; else the
// classification of the host name, or UNKNOWN (with a verbosity-1 INFO record)
// when the name cannot be had.
production::machine_locality::Host_Kind getHostKind();

// A corporate host outside a test run (TEST_TMPDIR unset or empty).
bool isCorpTool();

}  // namespace privacycontextdefaults
