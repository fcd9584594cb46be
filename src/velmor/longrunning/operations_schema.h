// Registration of the long-running operation schema (velmor.longrunning).
#pragma once

namespace velmor::longrunning {

void InitOperationsSchema();

}  // namespace velmor::longrunning
