// Contexts made by an object.
#include "core/context_object.h"

#include "core/context_internal.h"

namespace core {

Context ContextFromObject(std::shared_ptr<const ContextObject> object) {
  auto node = std::make_shared<internal::ContextNode>();
  node->object = std::move(object);
  return ContextAccess::Make(std::move(node));
}

}  // namespace core
