// PRENDIX_COMPONENT_INIT, the once-only body of a component's init function
// (see core/component.h). It includes no header, so the generated schema
// inits, a few hundred small units, pay nothing for it.
#pragma once

namespace core {

void NoteComponentInitialized(const char* name);

namespace internal {
// Marks `name` as the component whose init body runs on this thread and
// answers the one it replaces (an outer component's, or null).
const char* EnterComponentInit(const char* name);
void LeaveComponentInit(const char* outer);

struct ComponentInitRunner {
  const char* name;
  template <typename F>
  bool operator+(F&& body) const {
    const char* outer = EnterComponentInit(name);
    body();
    LeaveComponentInit(outer);
    NoteComponentInitialized(name);
    return true;
  }
};
}  // namespace internal

}  // namespace core

#define PRENDIX_COMPONENT_INIT(name)                                          \
  static const bool prendix_component_initialized_ [[maybe_unused]] =        \
      ::core::internal::ComponentInitRunner{name} + [&]()
