// The exported-variables registry, shared by Publish and the /quorz page.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "monitoring/quorz/quorz.h"

namespace quorz {

struct KeyValue {
  std::string Key;
  std::shared_ptr<Var> Value;
};

// Entries are never removed. The page holds the read lock for a whole request,
// and takes flagMu inside it; nothing takes this lock while holding flagMu.
struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<Var>, std::less<>> vars;
  std::vector<KeyValue> orderedVars;  // in publication order
};

Registry& registry();

}  // namespace quorz
