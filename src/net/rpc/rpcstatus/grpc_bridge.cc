// Conversion of gRPC status records into status values.
#include "net/rpc/rpcstatus/grpc_bridge.h"

#include "core/format.h"
#include "util/status/status_proto.h"

namespace rpcstatus {

// Wraps a failed gRPC result as an error that keeps the whole record, from which a status value is
// worked out each time one is asked for.
std::string GrpcStatusError::Message() const {
  return core::Sprintf("rpc error: code = %s desc = %s", status::CodeString(record_.code()), record_.message());
}

std::optional<status::Status> GrpcStatusError::CarriedStatus() const { return StatusOfRecord(record_); }

core::Error FromGrpcStatus(const grpc::Status& result) {
  if (result.ok()) return core::Error();
  velmor::rpc::Status record;
  // A failed parse can leave some fields filled in, so the record is emptied before use.
  if (!record.ParseFromString(result.error_details())) record.Clear();
  // The call's own code and message replace those parsed from the details.
  record.set_code(result.error_code());
  record.set_message(result.error_message());
  return core::Error(std::make_shared<GrpcStatusError>(std::move(record)));
}

status::Status StatusOfRecord(const velmor::rpc::Status& record) {
  for (const google::protobuf::Any& detail : record.details()) {
    util::StatusProto wire;
    // Details of other types, or that fail to unpack, are passed over.
    if (detail.Is<util::StatusProto>() && detail.UnpackTo(&wire)) return status::FromProto(&wire);
  }
  status::Status st = status::New(record.code(), record.message());
  st.SetExtension(velmor::rpc::error_details_ext, record);
  return st;
}

}  // namespace rpcstatus
