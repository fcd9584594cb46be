// The protocol tag of outgoing connections: a request context carries a tag
// holder; the first new socket dialled under it takes the tag into a socket
// option, so later sockets of the same tagging set none.
#pragma once

#include "core/context.h"

namespace hooks {

inline constexpr int kProtocolHttp = 31;
inline constexpr int kProtocolHttps = 32;
inline constexpr int kNoProtocolTag = -1;
// Socket option (socket level) that receives the tag.
inline constexpr int kProtocolTagSocketOption = 369147234;

// Tags `ctx` with `protocol` unless it carries a live tag already; the
// returned context shares the holder.
core::Context TagContextWithProtocolIDIfUnset(const core::Context& ctx, int protocol);

// Takes the tag of `ctx` (kNoProtocolTag when none) and clears it.
int TakeProtocolTag(const core::Context& ctx);

// Socket set-up of a new connection: takes the tag and, when there is one,
// sets it as the socket option; a failure of that call is ignored (a stock
// kernel has no such option).
void ApplyProtocolTag(const core::Context& ctx, int fd);

}  // namespace hooks
