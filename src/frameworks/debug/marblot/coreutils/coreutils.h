// Conversions between the RPC system's values and the Marblot records, for the
// debug-log span: the request metadata read out of a call's side channel (raw
// or legacy token), a call's message-set extensions as entry payloads, its
// status as a status record and its stats tags as entry tags. Nothing here
// keeps state or takes a lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "frameworks/debug/marblot/core/proto/marblot_entry.pb.h"
#include "frameworks/debug/marblot/core/proto/request_metadata.pb.h"

namespace google::protobuf {
class Message;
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

namespace coreutils {

// "no marblot request metadata found in side channel"; one process-wide value.
const core::Error& ErrorNoRequestMetadataInSideChannel();

// The encoding of `message`; a record with a required field unset is refused
// with the missing fields named, before the library would encode it.
core::Result<std::string> Marshal(const google::protobuf::Message& message);

struct RequestMetadataResult {
  std::unique_ptr<marblot::core::RequestMetadata> metadata;  // may be set with an error (raw token)
  core::Error error;
};

// The request metadata of `side_channel` (may be null): ErrorNoRequestMetadataInSideChannel
// without the request extension; the record parsed from a raw token (with the
// parse error, if any); the record converted from a legacy token; "unsupported
// token format: %d" for any other format.
RequestMetadataResult RequestMetadata(const proto2::bridge::MessageSet* side_channel);

// Appends each extension of `extensions`, in ascending type id, to the
// payload's serialized_request_extension (serialized_response_extension) as a
// ProtoPayload; an extension that cannot be encoded is logged at ERROR and ends
// the walk. Nothing happens when either argument is null.
void SetRequestExtension(const proto2::bridge::MessageSet* extensions, marblot::core::RPCPayload* payload);
void SetResponseExtension(const proto2::bridge::MessageSet* extensions, marblot::core::RPCPayload* payload);

// The status as a record (its canonical code in both code fields, its space's
// name); null for a null status.
std::unique_ptr<util::StatusProto> ToStatusProto(const status::Status* status);

// One NumoraServiceTag per stats tag of the handle, in order; empty for a null
// or absent handle.
std::vector<marblot::core::NumoraServiceTag> ToNumoraTags(const numora::Handle* handle);

// Brings up the stats tags and the schemas read here, and makes the error
// value.
void InitCoreutils();

}  // namespace coreutils
