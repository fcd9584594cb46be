// The debug-log span: the Marblot companion of a trace span. When Marblot
// tracing is allowed, a traced call's request, response and call metadata are
// logged through a client adapter as debug-log entries, and the span's request
// metadata travels to the next process in the call's side channel. A span is
// not changed after New; entries are delivered synchronously on the caller's
// thread. The fixed error values are each one process-wide value, compared by
// identity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "frameworks/debug/marblot/core/proto/marblot_entry.pb.h"
#include "frameworks/debug/marblot/core/proto/tracing_state.pb.h"
#include "net/util/wexnetutil/wexnet.h"
#include "security/narv/l2/proto/securitylevel.pb.h"

namespace clientadapter {
class ClientAdapter;
}
namespace numora {
class Handle;
}
namespace proto2::bridge {
class MessageSet;
}
namespace status {
class Status;
}

namespace marblotspan {

// "client adapter is not set or not initialized"
const core::Error& ErrorClientAdapterNotInitialized();
// "Marblot span is not enabled"
const core::Error& ErrorMarblotSpanNotEnabled();
// "MarblotEntry is nil"
const core::Error& ErrorMarblotEntryIsNil();
// "LogRPCMetadataParams is nil"
const core::Error& ErrorLogRPCMetadataParamsIsNil();

// The package's clock: every reading of the current time here goes through it.
core::Replaceable<core::Time()>& ClockOp();

class Span;

struct Options {
  std::string Name{};  // the traced operation (the trace span's name)
  uint64_t TraceID = 0;
  uint64_t SpanID = 0;
  std::shared_ptr<const Span> Parent{};                      // the parent trace span's debug-log span
  const proto2::bridge::MessageSet* ReqExt = nullptr;        // side channel of an incoming call
  std::shared_ptr<const marblot::core::TraceOwner> TraceOwner{};  // overrides the inherited owner
  bool EnableForRoot = false;                                // enable a span that inherits nothing
};

struct LogRPCMetadataParams {
  std::optional<core::Time> Deadline{};  // none: the call has no deadline
  core::Time StartTime{};
  core::Duration ClientLatency{};
  core::Duration ClientElapsedTime{};
  security_narv_l2::SecurityLevel SecurityLevel = security_narv_l2::SECURITY_NONE;
  std::string MethodName{};  // service name, "." and method
  wexnetutil::WEXNET WEXNET{};
  const status::Status* Status = nullptr;
  const numora::Handle* Numora = nullptr;
  const proto2::bridge::MessageSet* ReqExt = nullptr;
  // Never logged: these carry credentials (see LogRPCMetadata).
  const proto2::bridge::MessageSet* EncryptedReqExt = nullptr;
  const proto2::bridge::MessageSet* RespExt = nullptr;
};

class Span {
 public:
  // No span and no error when Marblot tracing is not allowed or the name is
  // never logged; ErrorClientAdapterNotInitialized (or the adapter's own
  // error) without a ready adapter; the error of reading an incoming side
  // channel's request metadata.
  static core::Result<std::shared_ptr<Span>> New(const Options& options);

  const marblot::core::TracerMetadata& TracerMetadata() const { return *tracer_metadata_; }
  // May be null.
  const std::shared_ptr<const marblot::core::TraceOwner>& TraceOwner() const { return owner_; }
  marblot::core::TracingState TracingState() const { return state_; }

  // Writes the span's request metadata into `side_channel` (made when null) as
  // the Marblot request extension, unless one is there and the processor
  // behaviour keeps it. On an encoding error the side channel is unchanged.
  core::Error AddToSideChannel(std::unique_ptr<proto2::bridge::MessageSet>& side_channel) const;
  // Logs one request (response) message of the call `method`.
  core::Error LogRPCRequest(std::string_view method, const google::protobuf::Message& request) const;
  core::Error LogRPCResponse(std::string_view method, const google::protobuf::Message& response) const;
  // Logs the call's facts and its plain request and response extensions.
  core::Error LogRPCMetadata(const LogRPCMetadataParams* params) const;
  // Completes `entry` in place from the span and hands it to the adapter.
  core::Error LogMarblotEntry(marblot::core::MarblotEntry* entry) const;

 private:
  Span() = default;
  core::Error logStream(std::string_view method, const google::protobuf::Message& message, bool request) const;

  std::shared_ptr<const marblot::core::TracerMetadata> tracer_metadata_;
  std::shared_ptr<const marblot::core::TraceOwner> owner_;
  marblot::core::TracingState state_ = marblot::core::TRACING_STATE_UNSPECIFIED;
  std::shared_ptr<clientadapter::ClientAdapter> adapter_;
};

// Brings up the client-adapter registry, the request utilities, the
// always-ignored expression and the processor-behaviour schema, then declares
// the two flags and makes the error values.
void InitMarblotspan();

}  // namespace marblotspan
