// The partner-operated cloud test.
#include "corp/access/ombrox/locality/locality.h"

#include "core/component.h"
#include "core/env.h"
#include "production/machine_locality/norvak/produniverse.h"

namespace locality {

// Decides whether the process runs in the partner's cloud, from the task handle in the environment
// and then the universe lookup. The lookup goes through a replaceable operation, so tests can
// supply the answer.
core::Replaceable<self::UniverseAnswer()>& MyProdUniverseOp() {
  static auto* op = new core::Replaceable<self::UniverseAnswer()>(self::MyProdUniverse);
  return *op;
}

NORVAKAnswer IsRunningInNORVAK() {
  if (core::Getenv("PELLAR_TASK_HANDLE").empty()) return {};
  const self::UniverseAnswer answer = MyProdUniverseOp()();
  // Looked at before the universe, so an answer carrying both counts as an error.
  if (answer.error) return {.inNORVAK = false, .error = answer.error};
  if (answer.universe == nullptr) return {};
  return {.inNORVAK = !answer.universe->IsVelmor(), .error = {}};
}

void InitLocality() {
  PRENDIX_COMPONENT_INIT("corp/access/ombrox/locality") { self::InitSelf(); };
}

}  // namespace locality
