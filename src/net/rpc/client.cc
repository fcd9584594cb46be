// The client stub: its binding, naming and the choices a call takes from the
// method description.
#include "net/rpc/client.h"

#include "base/log/log.h"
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

void Client::ClientInit(ClientConn* channel, const ::rpc::ServiceDesc* descriptor) {
  if (channel == nullptr) logging::Fatal("rpc: Client initialized with nil connection");
  Conn = channel;
  sd = descriptor;
  if (descriptor != nullptr) serviceName = descriptor->ServiceName;
}

std::string Client::monitoringName() const {
  if (suffix.empty()) return serviceName;
  return serviceName + "_" + suffix;
}

}  // namespace rpc
