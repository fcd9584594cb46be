// The tracing hook: describes a sampled call to the tracing system by
// annotating the call's trace record at its request, stream messages and
// end. The facts passed are kept in the call (traceLifetime, traceAuth,
// traceNetwork, traceStream) so that later events update them.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "net/rpc/call_hooks.h"

namespace rpctrace {
struct Auth;
struct FlagsData;
struct Lifetime;
struct Network;
struct StreamState;
}  // namespace rpctrace
namespace status {
class Status;
}

namespace rpc {

// Nothing while instrumentation is off or the call's span is sampled by none
// of RPC tracing, skeletal tracing and speculative collection; else makes the
// call's trace record when it has none and annotates it (annotateTrace).
void dravelHook(hookEvent event, Call& call, rpctrace::Payload& pay);

// The operations the hook makes on a call's trace record; tests record them.
class traceRecordOps {
 public:
  virtual ~traceRecordOps() = default;
  virtual void SetLifetime(const rpctrace::Lifetime& lifetime) = 0;
  virtual void SetAuth(const rpctrace::Auth& auth) = 0;
  virtual void SetNetwork(const rpctrace::Network& network) = 0;
  virtual void SetStreamState(const rpctrace::StreamState& state) = 0;
  virtual void DravelCompressionFormat(const core::Context& ctx, int32_t format, bool isRequest) = 0;
  virtual void DravelRequestPayload(const core::Context& ctx, const rpctrace::Payload& pay,
                                    const rpctrace::FlagsData& flags) = 0;
  virtual void DravelResponsePayload(const core::Context& ctx, const rpctrace::Payload& pay,
                                     const ::status::Status* st, const rpctrace::FlagsData& flags) = 0;
};

// The annotations of `event`, made through `ops` with the call's own context:
// lifetime, security and network, then the request's payload at events 1
// and 5; the stream state and the message at events 2 and 6; the lifetime,
// final stream state and response at events 4 and 7; nothing at 0 and 3.
void annotateTrace(hookEvent event, Call& call, const rpctrace::Payload& pay, traceRecordOps& ops);

}  // namespace rpc
