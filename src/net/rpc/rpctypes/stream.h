// A stream as its users see it, and what a server interceptor is handed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/error.h"
#include "net/base/netaddr/netaddr.h"
#include "net/rpc/rpctypes/peer.h"
#include "net/rpc/rpctypes/token_unit.h"

namespace core {
class Context;
}
namespace google::protobuf {
class Message;
}

namespace rpctypes {

// The remote party of a stream, when the stream knows it.
struct StreamPeer {
  Peer peer;
  netaddr::Addr addr;
  bool known = false;
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual void Abort(core::Error err) = 0;
  virtual void AddRecvQuota(int64_t amount) = 0;
  virtual core::Error CloseSend() = 0;
  // Whether the quota counts bytes.
  virtual bool IsQuotaBytes() = 0;
  virtual core::Error NonBlockingSendProto(const google::protobuf::Message& message) = 0;
  virtual StreamPeer Peer() = 0;
  virtual core::Error RecvProto(google::protobuf::Message* message) = 0;
  virtual core::Error SendProto(const google::protobuf::Message& message) = 0;
  // The send quota, and whether it is known.
  virtual std::pair<int64_t, bool> SendQuota() = 0;
  virtual void SetRecvQuotaUpdateThreshold(int64_t threshold) = 0;
  virtual rpctypes::TokenUnit TokenUnit() = 0;
};

// One call as a server interceptor sees it.
struct ServerInterceptData {
  std::string Service;
  std::string Method;
  std::string PackageName;
  google::protobuf::Message* Request = nullptr;
  // The message type of a stream's first message.
  const google::protobuf::Message* FirstStreamMessageType = nullptr;
  google::protobuf::Message* Response = nullptr;
  rpctypes::Stream* Stream = nullptr;
  std::function<core::Error(const core::Context&)> Handler;
  std::function<void(core::Error)> Respond;
};

// Runs one call; an interceptor usually ends by running the data's Handler.
using ServerInterceptor = std::function<core::Error(const core::Context&, ServerInterceptData&)>;
// Wraps one interceptor in another.
using ServerInterceptorWrapper = std::function<ServerInterceptor(ServerInterceptor)>;

}  // namespace rpctypes
