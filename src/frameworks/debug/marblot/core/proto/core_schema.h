// Registration of the Marblot debug-log core schemas (packages marblot and
// marblot.core).
#pragma once

namespace marblot {

// Registers the core schema files, each after the files it imports.
void InitCoreSchemas();

}  // namespace marblot
