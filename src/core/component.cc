// The record of initialised components.
#include "core/component.h"

#include <mutex>

namespace core {
namespace {
std::mutex& InitMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& InitList() {
  static std::vector<std::string> list;
  return list;
}
}  // namespace

const std::vector<std::string>& InitializedComponents() { return InitList(); }

void NoteComponentInitialized(const char* name) {
  std::lock_guard lock(InitMu());
  InitList().emplace_back(name);
}

}  // namespace core
