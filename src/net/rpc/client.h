// The client stub that generated service code embeds: it binds one channel
// and one service descriptor and is the single entry through which a unary
// call, or a call whose responses stream into a caller's queue (a legacy
// stream), is placed. A call hook on the stub replaces the whole call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/rpc/call.h"
#include "net/rpc/legacy_delivery.h"
#include "net/rpc/registry/service_desc.h"

namespace google::protobuf {
class Message;
}
namespace rpctypes {
class Stream;
}

namespace rpc {

class CallOption;
class ClientConn;

// The description of one call, passed by value.
struct ClientCallDesc {
  // Becomes the call's `svcd`.
  const ::rpc::ServiceDesc* ServiceDesc = nullptr;
  // Not read by the call entry: the service name comes from the stub.
  std::string ServiceName;
  // "/Service.Method" (or "/package.Service/Method").
  std::string MethodName;
  // Looked up by name in the service descriptor when absent.
  const ::rpc::MethodDesc* MethodDesc = nullptr;
  const google::protobuf::Message* Request = nullptr;
  google::protobuf::Message* Reply = nullptr;
  // A legacy stream: the queue each streamed response message goes to.
  std::shared_ptr<LegacyStreamQueue> Stream;
  std::vector<std::shared_ptr<CallOption>> CallOptions;
};

// What a call answers: the call object (none when no call was made) and the
// call's error. The call is returned also when it failed; its status holds
// the failure.
struct ClientCallResult {
  std::unique_ptr<Call> call;
  core::Error err;
};

// Off unless a component that may deliver streamed responses into its own
// queue turns it on during its initialisation; nothing in this program does.
extern std::atomic<bool> AllowInternalCallStream;

// The error of a legacy stream placed while AllowInternalCallStream is off.
core::Error errInternalCallStreamNotAllowed();

// The payload format a method description's `RequestFormat` text asks for:
// "ZSTD_COMPRESSED", "BRISKO_COMPRESSED", "BROTLI_COMPRESSED",
// "KRUFFLE_COMPRESSED" (exact case); Uncompressed for any other text.
int32_t requestFormatFromDescription(std::string_view text);

// The method name a call hook receives from a stub with the service name
// `service`: "/" service "." and the method part of `methodName`; unchanged
// for an empty service name.
std::string hookMethodName(std::string_view service, const std::string& methodName);

// The name of a call's execution-trace task: "Sent." and the method name
// without its leading slash (a one-character name keeps it).
std::string executionTaskName(std::string_view methodName);

class Client {
 public:
  using CallHook = std::function<ClientCallResult(const core::Context&, ClientCallDesc)>;
  using StreamHook = std::function<std::shared_ptr<rpctypes::Stream>(
      const core::Context&, std::string_view method, const StreamDesc& desc,
      const std::vector<std::shared_ptr<CallOption>>& options)>;

  // Binds `channel` and `descriptor` (which may be null; when given, its
  // service name becomes the stub's). The stub is a user of the channel
  // (ClientConn::New) until it goes or is bound again, so a stub made from
  // a channel whose own variable goes out of scope at once still works. A
  // null channel ends the process with a FATAL record.
  void ClientInit(std::shared_ptr<ClientConn> channel, const ::rpc::ServiceDesc* descriptor);
  // Plain stores: a stub is configured before it is shared.
  void SetServiceName(std::string name) { serviceName = std::move(name); }
  void SetServiceNameSuffix(std::string suffix_) { suffix = std::move(suffix_); }
  void SetCallHook(CallHook hook) { callHook = std::move(hook); }
  void SetStreamHook(StreamHook hook) { streamHook = std::move(hook); }

  // `serviceName`, or with "_" and the suffix when there is one.
  std::string monitoringName() const;

  // Opens a bidirectional stream of `method` ("/Service.Method") as `desc`
  // (which outlives the stream) describes it (client_stream.cc); with a
  // stream hook set, the hook's stream instead. A stream whose call cannot
  // start comes aborted with the failure. The stream ends once both sides
  // closed it, or on its abort.
  std::shared_ptr<rpctypes::Stream> NewStream(const core::Context& ctx, std::string_view method,
                                              const StreamDesc& desc,
                                              const std::vector<std::shared_ptr<CallOption>>& opts);

  // Places one call: through the call hook when the stub has one (the
  // method name rewritten for the stub's service name; no call object is
  // made), else as a new call object on the stub's channel, with its own
  // call context under `ctx` and the request format of the method
  // description, run by the call driver. A legacy stream (`desc.Stream`) is
  // refused while AllowInternalCallStream is off; its queue is closed on
  // every return once the call entry got past the hook. Answers the call
  // (none when refused) and its error. A null stub, or one without channel
  // and without hook, ends the process with a FATAL record.
  static ClientCallResult InternalCall(const Client* stub, const core::Context& ctx, ClientCallDesc desc);
  ClientCallResult InternalCall(const core::Context& ctx, ClientCallDesc desc) const {
    return InternalCall(this, ctx, std::move(desc));
  }

  std::shared_ptr<ClientConn> Conn;
  const ::rpc::ServiceDesc* sd = nullptr;
  std::string serviceName;
  std::string suffix;  // empty: none
  CallHook callHook;
  // Stored for the stub's stream entry; the call entry never reads it.
  StreamHook streamHook;
};

}  // namespace rpc
