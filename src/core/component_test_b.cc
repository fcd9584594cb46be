#include "core/component.h"
#include "core/component_test_internal.h"

namespace core::testing_components {
void InitB() {
  PRENDIX_COMPONENT_INIT("b") { InitC(); };
}
}  // namespace core::testing_components
