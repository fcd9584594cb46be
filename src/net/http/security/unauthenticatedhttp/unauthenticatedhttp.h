// Configuration of the unauthenticated-HTTP check of the RPC server: five
// flags, whether the process runs as a cluster task, and the in-house /64
// range. The server code that applies the check is not part of this program.
#pragma once

#include <string>
#include <vector>

#include "net/util/velmorip/velmorip.h"

namespace unauthenticatedhttp {

struct Flags {
  std::vector<std::string>* allowlist = nullptr;
  std::vector<std::string>* healthcheckPrefixes = nullptr;
  bool* enforceAllowlist = nullptr;
  bool* alwaysBlockLocalConnections = nullptr;
  bool* alwaysVerify = nullptr;
};
// The flags' variables (null before the component is up).
const Flags& flags();

// True when PELLAR_TASK_HANDLE was not empty at static initialisation.
bool isClusterTask();

// The in-house /64 range, as text and parsed.
std::string_view kInHouseRangeText();
const velmorip::Network& inHouseRange();

// Brings up the component: the flags, the cluster-task state and the range
// (a range that does not parse ends the process).
void InitUnauthenticatedHTTP();

}  // namespace unauthenticatedhttp
