// The RPC, APP and ZERO_APP code spaces and their registration.
#include <string>

#include "core/component.h"
#include "net/rpc/rpcstatus/code_table.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/init.h"

namespace rpcstatus {

status::Code RpcSpaceImpl::CanonicalCode(const status::Status& st) const {
  if (st.space() != this) return status::kUnknown;
  return CodeCanonical(st.code());
}

std::string RpcSpaceImpl::CodeText(status::Code code) const { return std::string(rpcstatus::CodeText(code)); }

// ServerDeadlineExceededDoNotUse is not a timeout.
bool RpcSpaceImpl::Timeout(const status::Status& st) const {
  return st.space() == this && st.code() == DeadlineExceeded;
}

// A status with code 0 is no error, so it counts as temporary.
bool RpcSpaceImpl::Temporary(const status::Status& st) const {
  return st.space() == this && !IsPersistentError(st.Err());
}

// Never destroyed: statuses are still classified during exit.
const RpcSpaceImpl& RPCSpace() {
  static const auto* space = new RpcSpaceImpl();
  return *space;
}

const AppSpaceImpl& AppSpace() {
  static const auto* space = new AppSpaceImpl("APP");
  return *space;
}

const AppSpaceImpl& ZeroAppSpace() {
  static const auto* space = new AppSpaceImpl("ZERO_APP");
  return *space;
}

void InitRpcStatus() {
  PRENDIX_COMPONENT_INIT("net/rpc/rpcstatus") {
    status::InitStatus();
    InitRpcStatusSchemas();
    status::RegisterSpace(RPCSpace());
    status::RegisterSpace(AppSpace());
    status::RegisterSpace(ZeroAppSpace());
  };
}

}  // namespace rpcstatus
