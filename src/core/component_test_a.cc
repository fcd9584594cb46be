#include "core/component.h"
#include "core/component_test_internal.h"

namespace core::testing_components {
void InitA() {
  PRENDIX_COMPONENT_INIT("a") { InitB(); };
}
}  // namespace core::testing_components
