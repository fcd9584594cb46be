// Our path: the RPC core's client (a channel to the one backend, each call
// placed through the service's client stub) and the loopback server made of
// the core's server side, with the schema's generated service glue.
#include <memory>
#include <string>
#include <utility>

#include "bench/rpcroundtrip/echo_path.h"
#include "core/context.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/rpc_init.h"
#include "rpcroundtrip/roundtrip.rillet.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/loopback_server.h"

namespace rpcroundtrip {
namespace {

// Runs unary echo calls between a client and a server in the same process. StartRilletPath does
// the registration first, then starts the server and hands it to rilletPath, whose constructor
// serves the handler, builds a channel to the server's address and binds the stub to it. Each Echo
// goes out through that stub and is answered with the handler's copy of the request.
class echoServer final : public RoundTripServer {
 public:
  core::Error Echo(const core::Context&, const Payload& request, Payload* reply) override {
    *reply = request;
    return {};
  }
};

class rilletPath final : public echoPath {
 public:
  explicit rilletPath(std::unique_ptr<rillet::loopbackServer> server) : server_(std::move(server)) {
    // One handler is served under the bare and the package-qualified name; Echo below calls it by
    // the bare one.
    server_->serve("RoundTrip", &echo_);
    server_->serve("rpcroundtrip.RoundTrip", &echo_);
    rillet::channelOptions channel;
    channel.target = server_->address();
    channel.addrs = {server_->address()};
    built_ = rillet::buildChannel(std::move(channel));
    stub_.ClientInit(built_.cc, &RoundTripServiceDesc);
  }
  ~rilletPath() override {
    (void)built_.cc->Close();
    // The server ends after the channel is closed and while echo_, whose address it was given,
    // still exists.
    server_.reset();
  }

  std::string Name() const override { return "rillet"; }

  core::Error Echo(const Payload& request, Payload* reply) override {
    rpc::ClientCallDesc desc;
    desc.MethodName = "/RoundTrip.Echo";
    desc.Request = &request;
    desc.Reply = reply;
    return rpc::Client::InternalCall(&stub_, core::Context::Background(), std::move(desc)).err;
  }

 private:
  // Declared before server_, so it is destroyed after it.
  echoServer echo_;
  std::unique_ptr<rillet::loopbackServer> server_;
  rillet::builtChannel built_;
  rpc::Client stub_;
};

}  // namespace

core::Result<std::unique_ptr<echoPath>> StartRilletPath() {
  rpc::InitRpc();
  RegisterRoundTripServiceDesc();
  std::unique_ptr<rillet::loopbackServer> server = rillet::loopbackServer::tcp();
  // Caught here because the rilletPath constructor dereferences the server at once.
  if (server == nullptr) return core::New("loopback server did not start on 127.0.0.1");
  std::unique_ptr<echoPath> path = std::make_unique<rilletPath>(std::move(server));
  return path;
}

}  // namespace rpcroundtrip
