// The process-wide lists that observers of calls attach to. For now the size
// hooks: each says how many payload bytes it wants to see for a record type,
// and the frame writer keeps the largest such copy of a frame's payload
// (maxPayloadSize). Also the switch that keeps the payloads of encrypted
// calls visible to the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace rpc {

struct MethodDesc;
struct StreamDesc;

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
