// The host-name computation and its migration-aware cache.
#include "production/machine_locality/hostname/hostname.h"

#include "core/component.h"
#include "core/env.h"
#include "pellar/pellarletlib/migrationinfo.h"
#include "production/machine_locality/hostname/hostnameinit.h"
#include "production/machine_locality/logging/early_log.h"
#include "production/ztmcache/ztmcache.h"
#include "util/status/status.h"

namespace hostname {
namespace {

// Serves the host name from a cache that computes it again when the task's migration count
// changes. NewCache joins a migration checker to compute, which asks the identity file and then
// the operating system. InitHostname puts one such cache into a process-wide slot, and Hostname
// calls it first so that the slot is filled before it is read.
ztmcache::Cache*& ProcessCache() {
  static ztmcache::Cache* cache = nullptr;
  return cache;
}

ztmcache::Result compute() {
  core::Result<std::string> identity = hostnameinit::DRELKHostname();
  // A record that decodes but has no fqdn counts as success with an empty name, so the system name
  // is not tried.
  if (identity.ok()) return {ztmcache::String(*identity), core::Error()};
  std::string system = hostnameinit::SystemHostname();
  if (!system.empty()) return {ztmcache::String(std::move(system)), core::Error()};
  return {ztmcache::String(), status::Error(status::kNotFound, "unable to get SystemHostname")};
}

}  // namespace

std::unique_ptr<ztmcache::Cache> NewCache() {
  std::shared_ptr<ztmcache::MigrationChecker> checker;
  core::Result<migrationinfo::Info> info = migrationinfo::New();
  if (info.ok()) {
    checker = ztmcache::FromMigrationInfo(std::move(*info));
  } else {
    if (!core::Getenv("PELLAR_TASK_HANDLE").empty()) {
      machine_locality::logging::Errorf("Failed creating ZTM checker: %v", info.error());
    }
    // With a constant count the first computed name is kept for the life of the cache.
    checker = ztmcache::constantMigrationChecker();
  }
  return std::make_unique<ztmcache::Cache>(std::move(checker), compute);
}

core::Result<std::string> Hostname() {
  InitHostname();  // the cache exists from static initialisation on
  ztmcache::Result r = ProcessCache()->Get();
  if (r.error) return r.error;
  if (const auto* name = std::get_if<ztmcache::String>(&r.value)) return *name;
  return core::Errorf("expected ztmcache.String, got %T", ztmcache::TypedSlice{&std::get<ztmcache::StringSlice>(r.value)});
}

void InitHostname() {
  PRENDIX_COMPONENT_INIT("production/machine_locality/hostname") {
    // The early log comes first, since NewCache may write to it.
    machine_locality::logging::InitEarlyLog();
    hostnameinit::InitHostnameInit();
    ProcessCache() = NewCache().release();
  };
}

}  // namespace hostname
