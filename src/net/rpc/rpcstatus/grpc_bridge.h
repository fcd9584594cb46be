// The bridge from gRPC call results to status values: the error of a failed
// gRPC call offers a status (through status::StatusCarrier), so
// ApproximateCanonicalCode and FromError see its code like any other.
#pragma once

#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "core/error.h"
#include "net/rpc/rpcstatus/error_details_ext.pb.h"
#include "util/status/status.h"

namespace rpcstatus {

// The error form of a failed gRPC call.
class GrpcStatusError final : public core::ErrorRep, public status::StatusCarrier {
 public:
  explicit GrpcStatusError(velmor::rpc::Status record) : record_(std::move(record)) {}
  // "rpc error: code = NOT_FOUND desc = <message>".
  std::string Message() const override;
  std::optional<status::Status> CarriedStatus() const override;
  const velmor::rpc::Status& record() const { return record_; }

 private:
  velmor::rpc::Status record_;
};

// The error of a gRPC call result; nil for an OK result. Details travel in the
// result's error details as a serialised velmor.rpc.Status; details that do
// not parse are dropped.
core::Error FromGrpcStatus(const grpc::Status& result);

// The status value of a gRPC status record: the first detail that unpacks as
// a util.StatusProto, through FromProto; otherwise a canonical status with the
// record's code and message (and the stack when util_status_save_stack_trace
// is on) carrying a copy of the whole record under error_details_ext.
status::Status StatusOfRecord(const velmor::rpc::Status& record);

}  // namespace rpcstatus
