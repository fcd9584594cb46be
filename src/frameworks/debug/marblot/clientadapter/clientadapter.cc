// The process-wide registry of client adapter factories.
#include "frameworks/debug/marblot/clientadapter/clientadapter.h"

#include <map>
#include <mutex>

#include "core/component.h"

namespace clientadapter {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Factory, std::less<>> factories;  // guarded by mu
};

// Never destroyed: spans may look adapters up until the process ends.
Registry& registry() {
  static Registry* const kRegistry = new Registry;
  return *kRegistry;
}

}  // namespace

Factory Get(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.factories.find(name);
  return it == r.factories.end() ? Factory() : it->second;
}

void Register(std::string name, Factory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (factory) {
    r.factories.insert_or_assign(std::move(name), std::move(factory));
  } else {
    r.factories.erase(name);
  }
}

void InitClientadapter() {
  PRENDIX_COMPONENT_INIT("frameworks/debug/marblot/clientadapter") { registry(); };
}

}  // namespace clientadapter
