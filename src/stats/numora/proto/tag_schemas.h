// Registration of the stats tag schemas (tag propagation, tag set, tag
// metadata, the generated tag key IDs) and of the resource-usage schema.
#pragma once

namespace stats_numora {

// Registers the five files, each after the files it imports.
void InitTagSchemas();

}  // namespace stats_numora
