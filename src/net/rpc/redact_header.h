// The clear header of a privacy-protected frame. Such a frame carries its
// full header encrypted with the payload, and in clear a reduced copy that
// the receiver parses first to route the frame by type and id: only the
// fields that route, order and account for a frame, nothing that describes
// the caller or the call's content.
#pragma once

#include <memory>

namespace google::protobuf {
class Message;
}

namespace rpc {

// A new header of the kind of `header` (RPC_Request or RPC_Response) with the
// kept fields that are present in it, its security header (a copy that
// serialises to the same bytes) and, when it has one, a reduced stream
// header. `header` is not changed. Any other message kind is a programming
// error: FATAL "rpc: unknown header type %T" with the message's type name.
std::unique_ptr<google::protobuf::Message> redactHeader(const google::protobuf::Message& header);

}  // namespace rpc
