// Registration of the data-access scope condition (package security.context).
#pragma once

namespace security::context {

// Registers dataaccessscope_condition.proto after the scope enumeration.
void InitDataAccessScopeConditionSchema();

}  // namespace security::context
