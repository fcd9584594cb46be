// The registry's one process-wide instance and its lookup.
#include "privacy/context/core/configurationregistry.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/component.h"
#include "privacy/context/core/attributes_dl/exported_evaluation_config.pb.h"
#include "privacy/context/core/attributes_dl/exported_evaluation_config_schema.h"

namespace configurationregistry {
namespace {

struct registry {
  // Guards writers of `configurations`; this program has none, so readers go
  // without it.
  std::mutex mu;
  std::map<int64_t, std::unique_ptr<const privacy::context::ExportedEvaluationConfig>> configurations;
};

registry& r() {
  static registry* const instance = new registry;
  return *instance;
}

}  // namespace

bool IsRegistered(int64_t evaluationID) {
  const auto& configurations = r().configurations;
  const auto it = configurations.find(evaluationID);
  return it != configurations.end() && it->second != nullptr;
}

void InitConfigurationRegistry() {
  PRENDIX_COMPONENT_INIT("privacy/context/core/configurationregistry") {
    privacy::context::InitExportedEvaluationConfigSchema();
    r();
  };
}

}  // namespace configurationregistry
