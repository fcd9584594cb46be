// Client adapters: how debug-log entries leave the process. A process-wide
// registry maps an adapter name to a factory; the debug-log span looks up
// "DefaultClient", then "EnvelopeClient". Nothing in this program registers
// one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marblot::core {
class MarblotEntry;
}

namespace clientadapter {

class ClientAdapter {
 public:
  virtual ~ClientAdapter() = default;
  // No error when the adapter is ready to log.
  virtual core::Error InitOk() = 0;
  // No error when the entry was accepted. May be called from several threads.
  virtual core::Error Log(const marblot::core::MarblotEntry& entry) = 0;
  // The logging system's name; the system of each span's tracer metadata.
  virtual std::string SystemName() = 0;
};

// Makes an adapter, or none.
using Factory = std::function<std::shared_ptr<ClientAdapter>()>;

// The factory registered under `name`, or an empty one.
Factory Get(std::string_view name);

// Registers `factory` under `name`, replacing an earlier one; an empty factory
// removes the name.
void Register(std::string name, Factory factory);

// Makes the empty registry.
void InitClientadapter();

}  // namespace clientadapter
