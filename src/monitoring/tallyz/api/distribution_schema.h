// Registration of the metrics library's distribution schema, and the
// library's process-wide set of port numbers.
#pragma once

#include <mutex>
#include <set>

namespace tallyz {

// The port numbers the metrics library has accumulated; empty in this program.
struct PortSet {
  std::mutex mu;
  std::set<int> ports;
};
PortSet& accumulated();

// Registers "monitoring/tallyz/api/distribution.proto" after its imports and
// makes the empty port set.
void InitDistributionSchema();

// Keeps distribution.proto linked (generated from this directory's
// CMakeLists.txt; InitDistributionSchema runs it).
void InitDistributionSchemaFiles();

}  // namespace tallyz
