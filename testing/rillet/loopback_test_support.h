// For the loopback server's tests: the Echo service with behaviours a test
// sets, a server of it, the Formats service, and a status space no process
// registers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/temp_dir.h"
#include "net/rpc/call.h"
#include "net/rpc/client.h"
#include "net/rpc/rpc_init.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "rillettest/formats.pb.h"
#include "rillettest/formats.rillet.h"
#include "testing/rillet/loopback_server.h"
#include "util/status/space.h"
#include "util/status/status.h"

namespace rillet {

using rillettest::EchoRequest;
using rillettest::EchoResponse;

// A space this process never registers: a client reads it back by name only.
class privateSpace final : public status::Space {
 public:
  status::Code CanonicalCode(const status::Status&) const override { return status::kUnknown; }
  std::string CodeText(status::Code) const override { return ""; }
  std::string Name() const override { return "rillet.Private"; }
};
inline const privateSpace& unregisteredSpace() {
  static const auto* space = new privateSpace;
  return *space;
}

// Echo, with behaviours a test sets before the server gets requests.
class echoService final : public rillettest::EchoServer {
 public:
  using handler = std::function<core::Error(const core::Context&, const EchoRequest&, EchoResponse*)>;
  handler plain;
  handler legacy;

  core::Error Plain(const core::Context& ctx, const EchoRequest& req, EchoResponse* resp) override {
    if (plain) return plain(ctx, req, resp);
    resp->set_text(req.text());
    return {};
  }
  core::Error Tuned(const core::Context&, const EchoRequest& req, EchoResponse* resp) override {
    resp->set_text("tuned " + req.text());
    return {};
  }
  core::Error Legacy(const core::Context& ctx, const EchoRequest& req, EchoResponse* resp) override {
    if (legacy) return legacy(ctx, req, resp);
    resp->set_text(req.text());
    return {};
  }
};

// Formats, echoing each text; keeps the request format of the last call.
class formatsService final : public rillettest::FormatsServer {
 public:
  core::Error Brotli(const core::Context& ctx, const rillettest::FormatsText& req, rillettest::FormatsText* resp) override {
    return echo(ctx, req, resp);
  }
  core::Error Uncompressed(const core::Context& ctx, const rillettest::FormatsText& req,
                           rillettest::FormatsText* resp) override {
    return echo(ctx, req, resp);
  }
  core::Error Zstd(const core::Context& ctx, const rillettest::FormatsText& req, rillettest::FormatsText* resp) override {
    return echo(ctx, req, resp);
  }
  core::Error Unencodable(const core::Context&, const rillettest::FormatsText&, rillettest::FormatsRequired*) override {
    return {};
  }
  std::atomic<int32_t> requestFormat{-1};
  // Runs first in each echoing call, when a test sets it before the calls.
  std::function<void()> beforeEcho;

 private:
  core::Error echo(const core::Context& ctx, const rillettest::FormatsText& req, rillettest::FormatsText* resp) {
    if (beforeEcho) beforeEcho();
    rpc::Call* call = serverCallOf(ctx);
    requestFormat = call != nullptr ? call->requestFormat : -1;
    resp->set_text(req.text());
    return {};
  }
};

// A loopback server on `network` ("tcp", or "unix" with its socket in `dir`)
// serving `echo` under Echo's short and full names, the core and the service
// registered first; `options` as the server's.
inline std::unique_ptr<loopbackServer> echoServer(const std::string& network, const core::TempDir& dir,
                                                  echoService& echo, loopbackOptions options = {}) {
  rpc::InitRpc();
  rillettest::RegisterEchoServiceDesc();
  auto server = network == "unix" ? loopbackServer::unix(dir.File("s"), std::move(options))
                                  : loopbackServer::tcp(std::move(options));
  server->serve("Echo", &echo);
  server->serve("rillettest.Echo", &echo);
  return server;
}

// Echo.Plain through `stub` with the request text `text`; the reply in
// `resp`.
inline core::Error echoPlain(const rpc::Client& stub, const core::Context& ctx, const std::string& text,
                             rillettest::EchoResponse& resp, std::vector<std::shared_ptr<rpc::CallOption>> opts = {}) {
  rillettest::EchoRequest req;
  req.set_text(text);
  rpc::ClientCallDesc desc;
  desc.MethodName = "/Echo.Plain";
  desc.Request = &req;
  desc.Reply = &resp;
  desc.CallOptions = std::move(opts);
  return stub.InternalCall(ctx, std::move(desc)).err;
}

}  // namespace rillet
