// The RPC core's initialisation and its machine-owner hook.
#include "net/rpc/rpc_init.h"

#include <string_view>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "net/rpc/common/security_level_insufficient_schema.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpc_schemas.h"
#include "security/narv/l2/proto/narv_l2_schemas.h"
#include "security/prodid/drelk.h"

namespace rpc {
namespace {

constexpr std::string_view kOwnerPrefix = "wendriluser/";

// Written by the start-up hook on the main thread, read afterwards.
std::string& machineOwner() {
  static auto* owner = new std::string();
  return *owner;
}

// Start-up hook: the owner of the live machine identity.
void lookUpMachineOwner() { StoreMachineOwner(drelk::PathSpec().Owner()); }

}  // namespace

const std::string& MachineOwner() { return machineOwner(); }

void StoreMachineOwner(const core::Result<std::string>& owner) {
  if (!owner.ok()) {
    logging::Infof("Got error when getting machine owner: %s", owner.error());
    machineOwner().clear();
    return;
  }
  std::string_view name = *owner;
  if (name.starts_with(kOwnerPrefix)) name.remove_prefix(kOwnerPrefix.size());
  machineOwner() = name;
}

void InitRpc() {
  PRENDIX_COMPONENT_INIT("net/rpc") {
    logging::InitLog();
    velmor::InitVelmor();
    drelk::InitDrelk();
    InitRegistry();
    rpcstatus::InitRpcStatus();
    InitSecurityLevelInsufficientSchema();
    InitRpcSchemas();
    security_narv_l2::InitSecurityLevelSchema();
    velmor::RegisterInit(lookUpMachineOwner);
  };
}

}  // namespace rpc
