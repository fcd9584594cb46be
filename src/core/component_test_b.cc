/*
 * Records the mark on both sides of the nested InitC, which shows b's name restored.
 */
#include "core/component.h"
#include "core/component_test_internal.h"

namespace core::testing_components {
void InitB() {
  PRENDIX_COMPONENT_INIT("b") {
    MarksSeen().emplace_back(CurrentComponentInit());
    InitC();
    MarksSeen().emplace_back(CurrentComponentInit());
  };
}
}  // namespace core::testing_components
