// Registration of the field-use tracking annotations.
#pragma once

namespace fielduse {

void InitFieldUseSchema();

}  // namespace fielduse
