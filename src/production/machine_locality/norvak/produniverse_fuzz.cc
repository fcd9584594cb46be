// Fuzz target of the production universe table reader: any table file gives
// a table or the table's data error, never a crash; every universe read is
// found under its own identifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/temp_dir.h"
#include "production/machine_locality/norvak/produniverse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const core::TempDir* dir = new core::TempDir("produniverse_fuzz");
  const std::string path = dir->path() + "/prod_universe_data.pb";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const produniverse::Table table = produniverse::ReadTable(path);
  if (table.dataError && !table.universesByID.empty()) std::abort();
  for (const auto& [id, universe] : table.universesByID) {
    if (universe == nullptr || universe->ID() != id || table.Find(id) != universe) std::abort();
    static_cast<void>(universe->Label());
    static_cast<void>(universe->Name());
    static_cast<void>(universe->ScopeID());
  }
  return 0;
}
