// The record of initialised components.
#include "core/component.h"

#include <mutex>
#include <utility>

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
// Inits run on the thread that calls the tool's init; the mark is per thread
// so that a component brought up elsewhere cannot be named by mistake.
thread_local const char* currentInit = nullptr;
}  // namespace

const std::vector<std::string>& InitializedComponents() { return InitList(); }

std::string_view CurrentComponentInit() { return currentInit == nullptr ? std::string_view() : currentInit; }

namespace internal {
const char* EnterComponentInit(const char* name) { return std::exchange(currentInit, name); }
void LeaveComponentInit(const char* outer) { currentInit = outer; }
}  // namespace internal

void NoteComponentInitialized(const char* name) {
  std::lock_guard lock(InitMu());
  InitList().emplace_back(name);
}

}  // namespace core
