// Registration of the stats tag schemas (tag propagation, tag set, tag
// metadata, the generated tag key IDs), the resource-usage schema and the view
// schemas.
#pragma once

namespace stats_numora {

// Registers the eight files, each after the files it imports (generated from
// this directory's CMakeLists.txt).
void InitTagSchemas();

}  // namespace stats_numora
