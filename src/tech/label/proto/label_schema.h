// Registration of key/value labels (tech.label).
#pragma once

namespace tech::label {

// Registers label.proto after the schema it imports.
void InitLabelSchema();

}  // namespace tech::label
