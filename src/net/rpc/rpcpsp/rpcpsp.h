// Client-side support of the PSP transport: a registration point for the
// code that can tell whether a socket has a PSP route. Nothing registers in
// this program, so no connection has PSP client data.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "core/error.h"
#include "core/result.h"

namespace rpcpsp {

class ClientSupport {
 public:
  virtual ~ClientSupport();
  // Whether the socket's route is a PSP one.
  virtual std::pair<bool, core::Error> HasPSPRoute(int fd) = 0;
};

struct ClientData {
  int64_t PSPVersion = 0;  // 0 until the peer's version is known
  std::shared_ptr<rpcpsp::ClientSupport> ClientSupport;

  // HasPSPRoute of the support: false and the error on failure.
  std::pair<bool, core::Error> CheckPSPRoute(int fd) const;
};

using initFunc = std::function<core::Result<std::shared_ptr<ClientSupport>>()>;

// What makes a ClientSupport; empty unless registered. Set only during static
// initialisation, read without a lock afterwards.
initFunc& clientSupportInitFunc();

// The registered support, or "psp client support not registered".
core::Result<std::shared_ptr<ClientSupport>> NewClientSupport();
// Client data over NewClientSupport; absent when it fails.
std::unique_ptr<ClientData> NewClientData();

void InitRpcpsp();

}  // namespace rpcpsp
