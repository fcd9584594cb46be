// The debug log that rides on traced calls: the side channel and the request
// record a client adds when its call starts, the response and the call's
// metadata it logs when the call finishes, and the one limiter that keeps
// their failures to a message every five minutes. A failure never fails the
// call.
#pragma once

#include <memory>

#include "base/log/log.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/replaceable.h"
#include "frameworks/debug/marblot/marblotspan/marblotspan.h"

namespace proto2::bridge {
class MessageSet;
}
namespace rate {
class Sometimes;
}

namespace rpc {

class Call;

// How often a failure of the debug log is reported at most.
inline constexpr core::Duration kDebugLogErrorEvery = std::chrono::seconds(300);

// The limiter of the four failure messages (of this file's operations and of
// fillTraceInfo), shared by all of them.
rate::Sometimes& debugLogErrors();
// Writes the ERROR record of `format` with `err`, when the limiter allows it.
void logDebugLogError(logging::FormatAt format, const core::Error& err);

// The debug-log span of a call whose span has Marblot tracing on; null
// otherwise.
std::shared_ptr<const marblotspan::Span> debugLogSpanOf(const Call& call);

// Writes the span's request metadata into the side channel (Span::
// AddToSideChannel), replaceable so that tests can make it fail.
core::Replaceable<core::Error(const marblotspan::Span& span,
                              std::unique_ptr<proto2::bridge::MessageSet>& sideChannel)>&
AddToSideChannelOp();

// The debug-log record of a finished client call's facts: its context's
// deadline, times, security level, "service.method", the name-service path of
// its peer, status, stats handle and extensions.
marblotspan::LogRPCMetadataParams createMarblotLogRPCMetadataParams(Call& call);

// When a client call finishes, after its finish hooks: for a debug-logged
// call, logs its response under "service.method" and its metadata, each
// failure through the limiter; nothing for other calls.
void logMarblotOnRecv(Call& call);

namespace internal {
// A fresh limiter, so that a test starts with one that allows a message.
void resetDebugLogErrorsForTest();
}  // namespace internal

}  // namespace rpc
