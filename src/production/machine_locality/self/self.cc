// The computations of the machine's own facts and its production universe.
#include "production/machine_locality/self/self.h"

#include "core/component.h"
#include "core/format.h"
#include "pellar/pellarletlib/migrationinfo.h"
#include "production/machine_locality/hostname/classifyhostname.h"
#include "production/machine_locality/hostname/hostname.h"
#include "production/machine_locality/machinelocality.h"
#include "production/machine_locality/norvak/produniverse.h"
#include "production/machine_locality/prodhostname/prodhostname.h"
#include "production/ztmcache/ztmcache.h"
#include "util/status/status.h"

namespace self {
namespace {

namespace pml = production::machine_locality;
using machinelocality::LocalityKind;
using machinelocality::Value;

// Computes the facts about this machine and wraps each computation in a cache. A computation takes
// the host name from host(), then looks up a locality kind for it or parses the cluster out of it,
// and returns an empty value with the error when a step fails. NewCaches binds these functions to
// caches that share one migration checker, and getStringFromCache turns a cached result back into
// text. The process-wide caches exist only after InitSelf, which ProcessCaches therefore calls
// first.
core::Result<std::string> host() {
  core::Result<std::string> name = hostname::Hostname();
  if (!name.ok()) {
    return status::Errorf(status::kFailedPrecondition, "could not get hostname: %v", name.error());
  }
  return name;
}

core::Result<Value> lookup(const std::string& name, LocalityKind kind) {
  // Checked before Lookup so that a host with no such mapping gets an invalid-argument error
  // naming the kind and the host.
  if (!machinelocality::LocalityIsValidForHostName(name, kind)) {
    return status::Errorf(status::kInvalidArgument, "%s mapping does not exist for %q",
                          machinelocality::StringForKind(kind).value(), name);
  }
  return machinelocality::Lookup(name, kind);
}

// The looked-up value's text; empty when it holds another member.
ztmcache::Result localityText(LocalityKind kind) {
  core::Result<std::string> name = host();
  if (!name.ok()) return {ztmcache::String(), name.error()};
  core::Result<Value> v = lookup(*name, kind);
  if (!v.ok()) return {ztmcache::String(), v.error()};
  return {ztmcache::String(v->stringval()), core::Error()};
}

ztmcache::Result clusterName() {
  core::Result<std::string> name = host();
  if (!name.ok()) return {ztmcache::String(), name.error()};
  core::Result<prodhostname::ProdHostname> h = prodhostname::Parse(*name);
  if (!h.ok()) return {ztmcache::String(), h.error()};
  core::Result<std::string> domain = h->Domain();
  // A failing Domain() is not an error here: the corp test is skipped and Cluster() decides.
  if (domain.ok() && classifyhostname::ClassifyDomainName(*domain) == pml::Host::CORP) {
    return {ztmcache::String(), status::Errorf(status::kInvalidArgument, "hostname %q is in corp", *name)};
  }
  core::Result<std::string> cluster = h->Cluster();
  if (!cluster.ok()) return {ztmcache::String(), cluster.error()};
  return {*cluster, core::Error()};
}

ztmcache::Result cloudZoneName() {
  core::Result<std::string> name = host();
  if (!name.ok()) return {ztmcache::String(), name.error()};
  core::Result<Value> v = lookup(*name, pml::CLOUD_ZONE);
  if (!v.ok()) return {ztmcache::String(), v.error()};
  // A value without per-environment zones carries the zone as plain text, which then holds for the
  // host as it is.
  if (!v->has_cloud_zones()) return {ztmcache::String(v->stringval()), core::Error()};
  const auto& assignment = v->cloud_zones().assignment();
  // Looked up with find because indexing would need a default entry; a host with only a staging
  // zone must end in not-found, not in an empty zone name.
  const auto it = assignment.find(Value::PRODUCTION);
  if (it == assignment.end()) {
    return {ztmcache::String(),
            status::Errorf(status::kNotFound, "no production cloud zone found for %q", *name)};
  }
  return {ztmcache::String(it->second.primary()), core::Error()};
}

ztmcache::Result coveringClusters() {
  core::Result<std::string> name = host();
  // Failures carry an empty list, not an empty string, so the value has the same type whether or
  // not there is an error.
  if (!name.ok()) return {ztmcache::StringSlice(), name.error()};
  core::Result<Value> v = lookup(*name, pml::COVERAGE_DOMAIN);
  if (!v.ok()) return {ztmcache::StringSlice(), v.error()};
  const auto& clusters = v->coverage_domain().covered_by_clusters();
  return {ztmcache::StringSlice(clusters.begin(), clusters.end()), core::Error()};
}

Caches*& ProcessSlot() {
  static Caches* caches = nullptr;
  return caches;
}

}  // namespace

// Defined here, where ztmcache::Cache is complete; the header only declares it, and a unique_ptr
// needs the full type to delete it.
Caches::Caches() = default;
Caches::~Caches() = default;

std::unique_ptr<Caches> NewCaches() {
  std::shared_ptr<ztmcache::MigrationChecker> checker;
  core::Result<migrationinfo::Info> info = migrationinfo::New();
  checker = info.ok() ? ztmcache::FromMigrationInfo(std::move(*info)) : ztmcache::constantMigrationChecker();
  auto c = std::make_unique<Caches>();
  auto make = [&](ztmcache::Cache::Init init) { return std::make_unique<ztmcache::Cache>(checker, std::move(init)); };
  // The kind is captured by value because the computation runs at a later Get, after this function
  // has returned.
  auto text = [&](LocalityKind kind) { return make([kind] { return localityText(kind); }); };
  c->ClusterName = make(clusterName);
  c->BuildingType = text(pml::BUILDING_TYPE);
  c->MetroName = text(pml::METRO);
  c->ContinentName = text(pml::CONTINENT);
  c->CloudUniverseName = text(pml::CLOUD_UNIVERSE);
  c->CloudRegionName = text(pml::CLOUD_REGION);
  c->CloudZoneName = make(cloudZoneName);
  c->ProdRegionName = text(pml::PROD_REGION);
  c->ProdZoneName = text(pml::PROD_ZONE);
  c->CoveringClusters = make(coveringClusters);
  c->ProdUniverse = text(pml::PROD_UNIVERSE);
  return c;
}

Caches& ProcessCaches() {
  InitSelf();
  return *ProcessSlot();
}

core::Result<std::string> getStringFromCache(ztmcache::Cache& cache) {
  ztmcache::Result r = cache.Get();
  if (r.error) return r.error;
  if (const auto* text = std::get_if<ztmcache::String>(&r.value)) return *text;
  return core::Errorf("Expected ztmcache.String, got %T", ztmcache::TypedSlice{&std::get<ztmcache::StringSlice>(r.value)});
}

UniverseAnswer myProdUniverse(Caches& caches, const produniverse::Table& table, const envsnap::Snapshot& over) {
  // A set override wins even when its value is empty, and the ProdUniverse cache is then not
  // consulted at all.
  if (over.set) {
    if (table.dataError) return {nullptr, table.dataError};
    return {table.Find(over.value), core::Error()};
  }
  core::Result<std::string> id = getStringFromCache(*caches.ProdUniverse);
  // Tested before the table's error, so a machine with no known universe reports none without an
  // error even when the table could not be read.
  if (!id.ok()) return {nullptr, core::Error()};
  if (table.dataError) return {nullptr, table.dataError};
  return {table.Find(*id), core::Error()};
}

UniverseAnswer MyProdUniverse() {
  return myProdUniverse(ProcessCaches(), produniverse::ProcessTable(), envsnap::ProdUniverseOverride());
}

void InitSelf() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/self") {
    hostname::InitHostname();
    machinelocality::InitMachineLocality();
    produniverse::InitProdUniverse();
    envsnap::InitEnvsnap();
    // Stored last, after the components the computations rely on are initialised, and released
    // from its owner so that the caches are never destroyed.
    ProcessSlot() = NewCaches().release();
  };
}

}  // namespace self
