// Registration of the stats tag schemas: tag propagation, tag set, tag
// metadata and the generated tag key IDs.
#pragma once

namespace stats_numora {

// Registers the four files, each after the files it imports.
void InitTagSchemas();

}  // namespace stats_numora
