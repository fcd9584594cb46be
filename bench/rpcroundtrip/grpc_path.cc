// The baseline path: gRPC's synchronous server and blocking stub, one channel
// (one connection) shared by all callers.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "bench/rpcroundtrip/echo_path.h"
#include "core/format.h"
#include "rpcroundtrip/roundtrip.grpc.pb.h"

namespace rpcroundtrip {
namespace {

// Runs an echo server and its client in one process. StartGrpcPath starts the server, connects a
// stub to the port it was given and hands all three parts to a grpcPath, whose Echo makes one
// blocking call and turns a failed status into a core::Error.
class echoService final : public RoundTrip::Service {
 public:
  grpc::Status Echo(grpc::ServerContext*, const Payload* request, Payload* reply) override {
    *reply = *request;
    return grpc::Status::OK;
  }
};

class grpcPath final : public echoPath {
 public:
  grpcPath(std::unique_ptr<echoService> service, std::unique_ptr<grpc::Server> server,
           std::unique_ptr<RoundTrip::Stub> stub)
      : service_(std::move(service)), server_(std::move(server)), stub_(std::move(stub)) {}
  // Stops the server while the service and stub still exist, as members are destroyed only after
  // this body.
  ~grpcPath() override { server_->Shutdown(); }

  std::string Name() const override { return "grpc"; }

  core::Error Echo(const Payload& request, Payload* reply) override {
    // A ClientContext serves a single call, so each Echo makes its own, which also keeps
    // concurrent callers apart.
    grpc::ClientContext context;
    const grpc::Status status = stub_->Echo(&context, request, reply);
    if (!status.ok()) return core::Errorf("gRPC echo: code %d: %s", int(status.error_code()), status.error_message());
    return {};
  }

 private:
  // Members are destroyed in reverse order, so the service outlives the server, which holds only a
  // raw pointer to it.
  std::unique_ptr<echoService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<RoundTrip::Stub> stub_;
};

}  // namespace

core::Result<std::unique_ptr<echoPath>> StartGrpcPath() {
  auto service = std::make_unique<echoService>();
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the kernel choose; BuildAndStart then writes the chosen port to port, which stays
  // 0 if binding fails.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return core::New("gRPC server did not start on 127.0.0.1");
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(core::Sprintf("127.0.0.1:%d", port), grpc::InsecureChannelCredentials());
  std::unique_ptr<echoPath> path =
      std::make_unique<grpcPath>(std::move(service), std::move(server), RoundTrip::NewStub(channel));
  return path;
}

}  // namespace rpcroundtrip
