// The locality facts of the machine this process runs on, each kept in a
// migration-aware cache so that it is learned once per machine, and the
// machine's production universe.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace ztmcache {
class Cache;
}
namespace produniverse {
class Interface;
struct Table;
}
namespace envsnap {
struct Snapshot;
}

namespace self {

// The eleven caches; nothing is computed before a Get.
struct Caches {
  std::unique_ptr<ztmcache::Cache> ClusterName;
  std::unique_ptr<ztmcache::Cache> BuildingType;
  std::unique_ptr<ztmcache::Cache> MetroName;
  std::unique_ptr<ztmcache::Cache> ContinentName;
  std::unique_ptr<ztmcache::Cache> CloudUniverseName;
  std::unique_ptr<ztmcache::Cache> CloudRegionName;
  std::unique_ptr<ztmcache::Cache> CloudZoneName;
  std::unique_ptr<ztmcache::Cache> ProdRegionName;
  std::unique_ptr<ztmcache::Cache> ProdZoneName;
  std::unique_ptr<ztmcache::Cache> CoveringClusters;  // a ztmcache.StringSlice
  std::unique_ptr<ztmcache::Cache> ProdUniverse;
  Caches();
  ~Caches();
};

// New caches over the task's migration count (a constant count, silently,
// when no migration checker can be made).
std::unique_ptr<Caches> NewCaches();
// The caches made at start-up.
Caches& ProcessCaches();

// The text of a text cache, or its error.
core::Result<std::string> getStringFromCache(ztmcache::Cache& cache);

// A universe, or none; with the error of reading the universe table.
struct UniverseAnswer {
  std::shared_ptr<const produniverse::Interface> universe;
  core::Error error;
};
// The machine's production universe: the override's when the override
// variable was set, else the one of the ProdUniverse cache. Failing to learn
// the machine's universe identifier is no universe and no error.
UniverseAnswer MyProdUniverse();
// The same over given caches, table and override.
UniverseAnswer myProdUniverse(Caches& caches, const produniverse::Table& table, const envsnap::Snapshot& over);

// Makes the process caches, the universe table and the override snapshot.
void InitSelf();

}  // namespace self
