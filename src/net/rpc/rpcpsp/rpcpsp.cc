// PSP client support lookups.
#include "net/rpc/rpcpsp/rpcpsp.h"

#include "core/component.h"

namespace rpcpsp {

// Looks up PSP support through one process-wide factory slot: NewClientData calls
// NewClientSupport, which calls the slot, and turns a failure into null.
ClientSupport::~ClientSupport() = default;

std::pair<bool, core::Error> ClientData::CheckPSPRoute(int fd) const {
  auto [has, err] = ClientSupport->HasPSPRoute(fd);
  // On an error the route answer is dropped, whatever it was.
  if (err) return {false, err};
  return {has, {}};
}

initFunc& clientSupportInitFunc() {
  static auto* fn = new initFunc();
  return *fn;
}

core::Result<std::shared_ptr<ClientSupport>> NewClientSupport() {
  // Tested first, since calling an empty std::function throws.
  if (!clientSupportInitFunc()) return core::New("psp client support not registered");
  return clientSupportInitFunc()();
}

std::unique_ptr<ClientData> NewClientData() {
  core::Result<std::shared_ptr<ClientSupport>> support = NewClientSupport();
  if (!support.ok()) return nullptr;
  auto data = std::make_unique<ClientData>();
  data->ClientSupport = std::move(*support);
  return data;
}

void InitRpcpsp() {
  PRENDIX_COMPONENT_INIT("net/rpc/rpcpsp") { clientSupportInitFunc(); };
}

}  // namespace rpcpsp
