/*
 * Brings up b inside a's own init body, recording the thread's current mark before and after that
 * nested call.
 */
#include "core/component.h"
#include "core/component_test_internal.h"

namespace core::testing_components {
std::vector<std::string>& MarksSeen() {
  static std::vector<std::string> seen;
  return seen;
}

void InitA() {
  PRENDIX_COMPONENT_INIT("a") {
    MarksSeen().emplace_back(CurrentComponentInit());
    InitB();
    MarksSeen().emplace_back(CurrentComponentInit());
  };
}
}  // namespace core::testing_components
