// The RPC core's initialisation: the components it uses, its schemas and its
// start-up hooks. Generated service packages run it before they register
// their descriptors, so its hooks come before the registrations' logging
// hooks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace rpc {

// The user name of the machine's owner, as the start-up hook found it; empty
// before the hook has run and when the lookup failed.
const std::string& MachineOwner();

// The machine-owner hook's work on the owner lookup's result: stores the
// owner without a leading "wendriluser/", or writes the INFO record "Got
// error when getting machine owner: %s" and stores the empty text. Never
// fails.
void StoreMachineOwner(const core::Result<std::string>& owner);

// The names of the core's start-up steps, in the order they run: the static
// steps, then the further steps that put its start-up hooks in place.
std::vector<std::string_view> StaticInitSteps();
std::vector<std::string_view> FurtherInitSteps();

// Brings up the RPC core: its companions (rpcdefaults, rpcnet, the Tandrel
// rollout schema), the components it uses (the machine identity reader, the
// registry, the code spaces, the wire schemas with the insufficient-security
// notice first), then its steps in their order.
void InitRpc();

}  // namespace rpc
