// Contexts made by an object: a type that keeps its own deadline, done
// signal, error and values (the call context of an RPC) and takes part in the
// normal context operations.
#pragma once

#include <any>
#include <memory>
#include <optional>

#include "core/context.h"
#include "core/signal.h"

namespace core {

class ContextObject {
 public:
  virtual ~ContextObject() = default;

  // The object's deadline, if it has one.
  virtual std::optional<Time> Deadline() const = 0;
  // Closed when the object's context ends; the same signal on every call.
  virtual Signal Done() const = 0;
  // Nil while the context is live; why it ended once Done is closed.
  virtual Error Err() const = 0;
  // The value under `key`, or nullptr. The object does its own fallback (to
  // a parent context it holds); the value stays valid as long as the object.
  virtual const std::any* Value(const ContextKeyBase& key) const = 0;
};

// A context whose deadline, end, error and values are the object's. Contexts
// derived from it see its values and end when it ends.
Context ContextFromObject(std::shared_ptr<const ContextObject> object);

}  // namespace core
