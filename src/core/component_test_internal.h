// Three components in three files: a uses b, b uses c.
#pragma once
namespace core::testing_components {
void InitA();
void InitB();
void InitC();
}  // namespace core::testing_components
