// Registration of the security-context schemas (security.context), one init
// per file, each after the files it imports.
#pragma once

namespace security::context {

void InitLoggablePeerSchema();
void InitContextSchema();
void InitMonitoringSchema();

}  // namespace security::context
