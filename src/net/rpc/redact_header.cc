// Building the clear header of a privacy-protected frame.
#include "net/rpc/redact_header.h"

#include <string>

#include "base/log/log.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"

namespace rpc {
namespace {

// Copies the named field of `in` into `out` when `in` has it.
#define PRENDIX_KEEP(in, out, field) \
  if ((in).has_##field()) (out).set_##field((in).field())

// The stream header fields both kinds keep. A request's also keeps its token
// accounting (message_based_tokens, token_unit); a response's does not.
std::unique_ptr<StreamHeader> reducedStreamHeader(const StreamHeader& in, bool request) {
  auto out = std::make_unique<StreamHeader>();
  PRENDIX_KEEP(in, *out, sequence);
  PRENDIX_KEEP(in, *out, end_of_data);
  PRENDIX_KEEP(in, *out, end_of_stream);
  PRENDIX_KEEP(in, *out, pure_control_message);
  PRENDIX_KEEP(in, *out, initial_client_tokens);
  PRENDIX_KEEP(in, *out, initial_server_tokens);
  if (request) {
    PRENDIX_KEEP(in, *out, message_based_tokens);
    PRENDIX_KEEP(in, *out, token_unit);
  }
  return out;
}

std::unique_ptr<RPC_Response> redactResponse(const RPC_Response& in) {
  auto out = std::make_unique<RPC_Response>();
  PRENDIX_KEEP(in, *out, type);
  PRENDIX_KEEP(in, *out, status);
  PRENDIX_KEEP(in, *out, id);
  PRENDIX_KEEP(in, *out, app_code);
  PRENDIX_KEEP(in, *out, server_elapsed);
  PRENDIX_KEEP(in, *out, server_id);
  PRENDIX_KEEP(in, *out, server_start);
  PRENDIX_KEEP(in, *out, payload_format);
  PRENDIX_KEEP(in, *out, final_response);
  PRENDIX_KEEP(in, *out, error_space);
  PRENDIX_KEEP(in, *out, error_code);
  PRENDIX_KEEP(in, *out, canonical_code);
  PRENDIX_KEEP(in, *out, original_payload_size);
  // The schema library owns sub-messages, so the security header is a copy;
  // it serialises to the same bytes as the full header's.
  if (in.has_sec_header()) *out->mutable_sec_header() = in.sec_header();
  if (in.has_stream_header()) out->set_allocated_stream_header(reducedStreamHeader(in.stream_header(), false).release());
  return out;
}

std::unique_ptr<RPC_Request> redactRequest(const RPC_Request& in) {
  auto out = std::make_unique<RPC_Request>();
  PRENDIX_KEEP(in, *out, type);
  PRENDIX_KEEP(in, *out, id);
  PRENDIX_KEEP(in, *out, method);
  PRENDIX_KEEP(in, *out, deadline);
  PRENDIX_KEEP(in, *out, suppress_dups);
  PRENDIX_KEEP(in, *out, trace_mask);
  PRENDIX_KEEP(in, *out, global_id);
  PRENDIX_KEEP(in, *out, desired_format);
  PRENDIX_KEEP(in, *out, streaming);
  PRENDIX_KEEP(in, *out, original_payload_size);
  PRENDIX_KEEP(in, *out, criticality);
  if (in.has_sec_header()) *out->mutable_sec_header() = in.sec_header();
  if (in.has_stream_header()) out->set_allocated_stream_header(reducedStreamHeader(in.stream_header(), true).release());
  return out;
}

#undef PRENDIX_KEEP

}  // namespace

std::unique_ptr<google::protobuf::Message> redactHeader(const google::protobuf::Message& header) {
  if (const auto* response = dynamic_cast<const RPC_Response*>(&header)) return redactResponse(*response);
  if (const auto* request = dynamic_cast<const RPC_Request*>(&header)) return redactRequest(*request);
  // The formatter's %T names a static type; the type here is the message's.
  std::string text = "rpc: unknown header type %T";
  text.replace(text.find("%T"), 2, header.GetDescriptor()->full_name());
  logging::Fatal(text);
}

}  // namespace rpc
