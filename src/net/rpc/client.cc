// The client stub: its binding, naming and the choices a call takes from the
// method description.
#include "net/rpc/client.h"

#include "base/log/log.h"
#include "core/format.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/exec_trace.h"
#include "net/rpc/rpctypes/token_unit.h"

namespace rpc {

std::atomic<bool> AllowInternalCallStream{false};

core::Error errInternalCallStreamNotAllowed() {
  static const core::Error err = core::New(
      "rpc: desc.Stream is not allowed for this caller. A package is allowed by turning "
      "rpc::AllowInternalCallStream on in its initialisation.");
  return err;
}

int32_t requestFormatFromDescription(std::string_view text) {
  if (text == "ZSTD_COMPRESSED") return rpctypes::ZstdCompressed;
  if (text == "BRISKO_COMPRESSED") return rpctypes::BriskoCompressed;
  if (text == "BROTLI_COMPRESSED") return rpctypes::BrotliCompressed;
  if (text == "KRUFFLE_COMPRESSED") return rpctypes::KruffleCompressed;
  return rpctypes::Uncompressed;
}

std::string hookMethodName(std::string_view service, const std::string& methodName) {
  if (service.empty()) return methodName;
  return "/" + std::string(service) + "." + ParseMethod(methodName).second;
}

std::string executionTaskName(std::string_view methodName) {
  if (methodName.size() >= 2 && methodName.front() == '/') methodName.remove_prefix(1);
  return "Sent." + std::string(methodName);
}

void Client::ClientInit(std::shared_ptr<ClientConn> channel, const ::rpc::ServiceDesc* descriptor) {
  if (channel == nullptr) logging::Fatal("rpc: Client initialized with nil connection");
  // The channel's own pointer (a holder's) becomes a user reference too,
  // but not on the channel's own tasks, which never keep it open.
  std::shared_ptr<ClientConn> user = channel->onOwnTask() ? nullptr : channel->user();
  Conn = user != nullptr ? std::move(user) : std::move(channel);
  sd = descriptor;
  if (descriptor != nullptr) serviceName = descriptor->ServiceName;
}

std::string Client::monitoringName() const {
  if (suffix.empty()) return serviceName;
  return serviceName + "_" + suffix;
}

ClientCallResult Client::InternalCall(const Client* stub, const core::Context& ctx, ClientCallDesc desc) {
  if (stub == nullptr) logging::Fatal("rpc: Call.InternalCall with uninitialized Client");
  if (stub->callHook) {
    if (!stub->serviceName.empty()) desc.MethodName = hookMethodName(stub->serviceName, desc.MethodName);
    return stub->callHook(ctx, std::move(desc));
  }
  if (stub->Conn == nullptr) logging::Fatal("rpc: Call.InternalCall with uninitialized Client");

  int32_t format = rpctypes::Uncompressed;
  if (Flags().rpc_use_compression_format_from_description && desc.MethodDesc != nullptr) {
    format = requestFormatFromDescription(desc.MethodDesc->RequestFormat);
  }
  // ForClient gives the call its own call context under `ctx`.
  auto call = std::unique_ptr<Call>(new Call(Call::ForClient(stub->Conn, ctx)));
  call->service = stub->serviceName;
  call->monitoringName = stub->monitoringName();
  call->svcd = desc.ServiceDesc;
  call->requestFormat = format;

  // The caller's queue is closed on every return from here on, after the
  // driver (and with it the delivery into the queue) ended.
  struct closeOnReturn {
    std::shared_ptr<LegacyStreamQueue> q;
    ~closeOnReturn() {
      if (q != nullptr) q->Close();
    }
  } closer{desc.Stream};
  if (desc.Stream != nullptr && !AllowInternalCallStream.load()) return {nullptr, errInternalCallStreamNotAllowed()};

  core::Error err = call->invokeStream(std::move(desc));
  execTraceLog()(ctx, "status", core::Sprintf("%v", err));
  return {std::move(call), std::move(err)};
}

}  // namespace rpc
