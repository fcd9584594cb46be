// Registration of the request-context definitions (the enums of ptoken.PRequestContext).
#pragma once

namespace ptoken {

// Registers request_context_defs.proto after the enforcement modes it imports
// publicly and the log annotations.
void InitRequestContextDefsSchema();

}  // namespace ptoken
