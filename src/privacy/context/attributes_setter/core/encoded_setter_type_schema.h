// Registration of the setter types of the typed setter hashes (package
// privacy.context).
#pragma once

namespace privacy::context {

void InitEncodedSetterTypeSchema();

}  // namespace privacy::context
