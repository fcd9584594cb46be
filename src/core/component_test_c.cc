/*
 * The end of the chain: records one mark and calls no other init.
 */
#include "core/component.h"
#include "core/component_test_internal.h"

namespace core::testing_components {
void InitC() {
  PRENDIX_COMPONENT_INIT("c") { MarksSeen().emplace_back(CurrentComponentInit()); };
}
}  // namespace core::testing_components
