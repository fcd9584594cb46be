// For the dial tests: a channel to a fake server's address with one backend
// connection, dialled on request, all released at the end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/fake_server.h"

namespace rpc::dialtest {

struct dialer {
  explicit dialer(const rillet::fakeServer& server, std::string security = "",
                  std::shared_ptr<ConcurrencySafeBalancer> balancer = nullptr) {
    cc = rillet::newTestChannel(
        {.target = "backend.test:80", .protocol = server.network(), .balancer = std::move(balancer)});
    cc->security = std::move(security);
    cc->requestedFDD = std::chrono::milliseconds(2500);
    nc = rillet::attachBackend(*cc, server.address());
    nc->timeout = std::chrono::seconds(30);
  }
  ~dialer() {
    if (c != nullptr) c->close();
    netAddrConnProfile().Remove(nc.get());
    clientConnProfile().Remove(cc.get());
  }
  core::Error dial() {
    core::Error err;
    std::tie(c, err) = nc->dial();
    return err;
  }

  std::shared_ptr<ClientConn> cc;
  std::shared_ptr<netAddrConn> nc;
  std::shared_ptr<conn> c;
};

}  // namespace rpc::dialtest
