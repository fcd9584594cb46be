// The RPC core's initialisation: the components it uses, its schemas and its
// start-up hooks. Generated service packages run it before they register
// their descriptors, so its hooks come before the registrations' logging
// hooks.
#pragma once

#include <string>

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

// Brings up the RPC core: the machine identity reader, the registry, the
// code spaces and the wire schemas (the insufficient-security notice first),
// then registers the machine-owner hook.
void InitRpc();

}  // namespace rpc
