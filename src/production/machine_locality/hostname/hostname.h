// This machine's host name, learned once and learned again only after the
// cluster manager migrated the task.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace ztmcache {
class Cache;
}

namespace hostname {

// The cached host name: the identity file's name (even empty), else the
// operating system's; NOT_FOUND "unable to get SystemHostname" without either.
core::Result<std::string> Hostname();

// A new host-name cache over the task's migration count, or over a constant
// count when no migration checker can be made (reported through the early log
// inside a cluster task). Nothing is computed yet.
std::unique_ptr<ztmcache::Cache> NewCache();

// Makes the process's host-name cache.
void InitHostname();

}  // namespace hostname
