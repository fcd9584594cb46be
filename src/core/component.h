// Ordered component initialisation. Each component has one init function that
// runs its body once: first the init functions of the components it uses, then
// its own static-initialisation work (declare flags, register schemas, hooks,
// code spaces; start background tasks). The entry runs the tool's init, which
// brings the whole graph up in dependency order whatever the link order.
//
//   void InitLog() {
//     PRENDIX_COMPONENT_INIT("log") {
//       InitFlags();            // components used first
//       DeclareLogFlags();      // then our own work
//     };
//   }
//
// No global constructor may depend on another file's globals; work that needs
// flag values is a start-up hook, never done here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/component_init.h"

namespace core {

// Names of the components initialised so far, in order (for tests and the
// start-up trace).
const std::vector<std::string>& InitializedComponents();

// The component whose init body is running on this thread (the innermost one
// while a component brings up those it uses); empty outside every init.
// Registries record it to say who registered an entry.
std::string_view CurrentComponentInit();

}  // namespace core
