// Registration of the safe-HTML wrapper types.
#pragma once

namespace webutil::html::types {

void InitHtmlTypesSchema();

}  // namespace webutil::html::types
