// Three components in three files: a uses b, b uses c. Each notes the
// component the init mark names before and after bringing up the one it uses.
#pragma once
#include <string>
#include <vector>
namespace core::testing_components {
void InitA();
void InitB();
void InitC();
std::vector<std::string>& MarksSeen();
}  // namespace core::testing_components
