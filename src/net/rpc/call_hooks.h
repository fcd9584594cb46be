// The process-wide lists that observers of calls attach to: the call hooks,
// run at fixed events of every call with the call's lock held, and the size
// hooks, each saying how many payload bytes it wants to see for a record
// type (the frame writer keeps the largest such copy of a frame's payload,
// maxPayloadSize). Also the switches of instrumentation and of the payloads
// of encrypted calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/replaceable.h"

namespace rpctrace {
struct Payload;
}

namespace rpc {

class Call;
struct MethodDesc;
struct StreamDesc;

enum hookEvent : int32_t {
  hookClientRequestStart = 0,    // a client call starts, its span started
  hookClientRequestPayload = 1,  // the client sends the request frame
  hookClientStreamReply = 2,     // a non-final stream message arrives
  hookClientResponse = 3,        // the final response arrives
  hookClientFinished = 4,        // the client call finishes, its span started
  hookServerRequest = 5,         // a request arrives at a server
  hookServerStreamReply = 6,     // a server sends a non-final stream response
  hookServerResponse = 7,        // a server sends the final response
};

// A call hook: runs with the call's lock held and must not take it again.
// The call's accessors that work under that lock (`Tracef`, `LazyLog`, the
// view's `Info` and `ModifyRespExt`) use it on the hook's thread instead of
// taking it (Call::lockUnlessRunningHooks), so a hook may read and annotate
// its own call.
using Hook = std::function<void(hookEvent event, Call& call, rpctrace::Payload& pay)>;
struct namedHook {
  std::string_view name;
  Hook run;
};

// The call hooks in their fixed order, appended to only during the core's
// initialisation and read without a lock afterwards.
std::vector<namedHook>& hooks();
// Runs the call hooks for one event: those of `hooks()`, unless a test
// replaced the run (rpctest::ScopedHooks). A replaced run is freed only once
// no task still runs it, so a background task of an earlier test never reads
// a list the test has let go.
core::Replaceable<void(hookEvent event, Call& call, rpctrace::Payload& pay)>& hookRunner();

// The summary hooks get when the caller has none: all zero.
const rpctrace::Payload& emptyPayload();

// When false the instrumentation hooks (monitors, statistics, tracing,
// request traces) do nothing and the debug pages render without it. Set only
// by an embedding program, before its first call.
extern bool EnableInstrumentation;

// How many payload bytes to keep, and whether shortening applies at all
// (false: the whole payload).
struct PayloadSize {
  int64_t bytes = 0;
  bool truncate = false;
  friend bool operator==(const PayloadSize&, const PayloadSize&) = default;
};

// A size hook: (method descriptor or none, stream descriptor or none, binary
// log record type) to the payload size it wants.
using SizeHook = std::function<PayloadSize(const MethodDesc* md, const StreamDesc* sd, int32_t type)>;

// The size hooks, appended to only during the core's initialisation and read
// without a lock afterwards.
std::vector<SizeHook>& sizeHooks();

// The agreement of `hooks`: (0, false) as soon as one wants the whole
// payload, else the largest byte count with shortening on; (0, true) for no
// hooks.
PayloadSize maxPayloadSizeOf(const std::vector<SizeHook>& hooks, const MethodDesc* md, const StreamDesc* sd,
                             int32_t type);
// The agreement of sizeHooks(): how many payload bytes the frame writer keeps
// for the hooks.
PayloadSize maxPayloadSize(const MethodDesc* md, const StreamDesc* sd, int32_t type);

// When true, the payload bytes of encrypted calls stay visible to the hooks
// and to the frame writer's copy for them. Off unless an embedding program or
// --TEST_ONLY_log_private_payloads sets it; written before calls run.
bool& LogPrivatePayloads();

}  // namespace rpc
