// Texts of the handler stubs' type-conversion failures.
#include "net/rpc/registry/handler_failure.h"

#include <typeinfo>

#include "base/hooks/process_exit.h"
#include "core/format.h"

namespace rpc {

// Composes the text of a failed type conversion and ends in hooks::Panic, which must not return
// because both functions are declared [[noreturn]].
void RequestTypeFailure(const google::protobuf::Message* held, const google::protobuf::Descriptor* expected) {
  const std::string held_name = held == nullptr ? "nil" : "*" + held->GetDescriptor()->full_name();
  hooks::Panic(core::Sprintf("interface conversion: google.protobuf.Message is %s, not *%s", held_name,
                             expected->full_name()));
}

void ServerTypeFailure(const ServiceImplementation* held, std::string_view interface_name) {
  // The null case has to end here, before typeid(*held) dereferences the pointer to name the
  // server's dynamic type.
  if (held == nullptr) {
    hooks::Panic(core::Sprintf("interface conversion: interface is nil, not %s", interface_name));
  }
  hooks::Panic(core::Sprintf("interface conversion: %s is not %s", TypeName(typeid(*held)), interface_name));
}

}  // namespace rpc
