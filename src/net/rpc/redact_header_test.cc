// The clear header of a privacy-protected frame: kept and dropped fields of
// both header kinds and of their stream headers.
#include "net/rpc/redact_header.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/stream.pb.h"

namespace rpc {
namespace {

// Checks the clear header by comparing text dumps: the two field tests fill a header with kept and
// dropped fields, pass it through redacted() and compare the result with a hand-built header of
// what should survive. fullStreamHeader() and keptStreamHeader() are a pair, input and expected
// output, so their values must stay in step. redacted() wraps redactHeader() and hands back the
// concrete type, or null after a failed expectation when the kind is wrong, so callers assert on
// the pointer before using it. The remaining tests cover absent fields and an unsupported message
// kind.
template <typename T>
std::unique_ptr<T> redacted(const T& header) {
  std::unique_ptr<google::protobuf::Message> out = redactHeader(header);
  auto* typed = dynamic_cast<T*>(out.get());
  EXPECT_NE(typed, nullptr) << out->GetTypeName();
  if (typed == nullptr) return nullptr;
  // Ownership moves only after the cast has succeeded; on the null path above, `out` still owns
  // the message and frees it.
  out.release();
  return std::unique_ptr<T>(typed);
}

// Mixes kept fields with ones the reduced copy must drop: tokens, status, both automatic token
// flags and the privacy context.
StreamHeader fullStreamHeader() {
  StreamHeader s;
  s.set_sequence(5);
  s.set_tokens(100);
  s.set_end_of_data(true);
  // Set to false on purpose: the copy goes by presence, not by value, so an explicit false must
  // arrive as a present field.
  s.set_end_of_stream(false);
  s.set_pure_control_message(true);
  s.mutable_status()->set_code(3);
  s.set_initial_client_tokens(10);
  s.set_initial_server_tokens(20);
  s.set_automatic_client_tokens(true);
  s.set_automatic_server_tokens(true);
  s.set_message_based_tokens(true);
  s.set_token_unit(StreamHeader::BYTE);
  s.mutable_privacy_context();
  return s;
}

// What the reduced copy of fullStreamHeader() holds: a request's keeps its
// token accounting, a response's does not.
StreamHeader keptStreamHeader(bool request) {
  StreamHeader s;
  s.set_sequence(5);
  s.set_end_of_data(true);
  s.set_end_of_stream(false);
  s.set_pure_control_message(true);
  s.set_initial_client_tokens(10);
  s.set_initial_server_tokens(20);
  if (request) {
    s.set_message_based_tokens(true);
    s.set_token_unit(StreamHeader::BYTE);
  }
  return s;
}

// Used for both the input and the expected header, so the security header has to come through
// whole.
RPC_SecurityHeader securityHeader() {
  RPC_SecurityHeader sec;
  sec.set_session_id(0x1122334455667788);
  sec.set_protection_type(2);
  sec.set_requested_protection_type(2);
  return sec;
}

TEST(RedactHeaderTest, ResponseKeepsRoutingFieldsOnly) {
  InitRpc();
  RPC_Response in;
  in.set_type(2);
  in.set_status(3);
  in.set_id(77);
  // The free text of an error is dropped, while its code, space and canonical code are kept.
  in.set_error_detail("secret detail");
  in.set_app_code(9);
  in.set_server_elapsed(1.5);
  in.set_server_id(42);
  in.set_server_start(2.5);
  in.set_payload_format(4);
  // Present but false, so the text comparison fails if the copy tests the value instead of
  // has_final_response().
  in.set_final_response(false);
  in.set_seqno(3);
  in.set_checksum(1);
  in.set_protocol_version(2);
  in.mutable_enhanced_hc()->set_nonce(1);
  in.set_error_code(7);
  in.set_error_space("generic");
  in.mutable_error_payload();
  in.set_canonical_code(5);
  in.set_header_checksum(4);
  in.mutable_response_extensions();
  *in.mutable_stream_header() = fullStreamHeader();
  in.set_original_payload_size(1000);
  in.mutable_privacy_context();
  *in.mutable_sec_header() = securityHeader();
  // Taken before the call and compared at the end, to show that redaction leaves its input
  // unchanged.
  const std::string before = in.SerializeAsString();

  std::unique_ptr<RPC_Response> out = redacted(in);
  ASSERT_NE(out, nullptr);
  RPC_Response want;
  want.set_type(2);
  want.set_status(3);
  want.set_id(77);
  want.set_app_code(9);
  want.set_server_elapsed(1.5);
  want.set_server_id(42);
  want.set_server_start(2.5);
  want.set_payload_format(4);
  want.set_final_response(false);
  want.set_error_code(7);
  want.set_error_space("generic");
  want.set_canonical_code(5);
  want.set_original_payload_size(1000);
  *want.mutable_sec_header() = securityHeader();
  *want.mutable_stream_header() = keptStreamHeader(false);
  // The dump lists present fields, so this one comparison catches a kept field that was lost as
  // well as a dropped field that leaked through.
  EXPECT_EQ(out->DebugString(), want.DebugString());
  EXPECT_FALSE(out->has_error_detail());
  EXPECT_FALSE(out->stream_header().has_message_based_tokens());
  EXPECT_FALSE(out->stream_header().has_token_unit());
  EXPECT_EQ(out->sec_header().SerializeAsString(), in.sec_header().SerializeAsString());
  EXPECT_EQ(in.SerializeAsString(), before);
}

TEST(RedactHeaderTest, RequestKeepsRoutingFieldsOnly) {
  InitRpc();
  RPC_Request in;
  in.set_type(1);
  in.set_id(78);
  in.set_method("Svc.Method");
  in.set_deadline(3.25);
  in.set_suppress_dups(true);
  in.set_trace_mask(6);
  in.set_global_id(99);
  in.mutable_traced_info();
  in.mutable_numora_context();
  in.set_desired_format(3);
  *in.mutable_sec_header() = securityHeader();
  in.set_streaming(true);
  in.set_checksum(1);
  in.set_header_checksum(2);
  // A response keeps its payload format but a request does not, so copying the response's field
  // list to the request would fail here.
  in.set_payload_format(4);
  in.set_protocol_version(2);
  in.mutable_enhanced_hc()->set_nonce(1);
  in.set_scheduling_hash(8);
  in.set_disable_response_checksum(true);
  in.set_allow_early_reject(true);
  in.mutable_request_extensions();
  in.set_encrypted_extensions("enc");
  *in.mutable_stream_header() = fullStreamHeader();
  in.set_payload_display_when_private(true);
  in.set_original_payload_size(1000);
  in.set_max_response_payload_size(5000);
  in.mutable_envelope_forwarder_header()->set_failfast(true);
  in.set_package_name("pkg");
  in.mutable_privacy_context();
  in.set_criticality(2);
  in.set_attempt_number(3);
  const std::string before = in.SerializeAsString();

  std::unique_ptr<RPC_Request> out = redacted(in);
  ASSERT_NE(out, nullptr);
  RPC_Request want;
  want.set_type(1);
  want.set_id(78);
  want.set_method("Svc.Method");
  want.set_deadline(3.25);
  want.set_suppress_dups(true);
  want.set_trace_mask(6);
  want.set_global_id(99);
  want.set_desired_format(3);
  *want.mutable_sec_header() = securityHeader();
  want.set_streaming(true);
  want.set_original_payload_size(1000);
  want.set_criticality(2);
  *want.mutable_stream_header() = keptStreamHeader(true);
  EXPECT_EQ(out->DebugString(), want.DebugString());
  EXPECT_FALSE(out->has_payload_format());
  EXPECT_EQ(out->sec_header().SerializeAsString(), in.sec_header().SerializeAsString());
  EXPECT_EQ(in.SerializeAsString(), before);
}

// Presence must carry over exactly: an unset field may not turn into a set default, and a set but
// empty sub-message may not vanish.
TEST(RedactHeaderTest, AbsentStaysAbsent) {
  InitRpc();
  RPC_Request none;  // no stream header, no method
  none.set_id(1);
  std::unique_ptr<RPC_Request> a = redacted(none);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->has_stream_header());
  EXPECT_FALSE(a->has_method());
  EXPECT_FALSE(a->has_sec_header());
  EXPECT_FALSE(a->has_criticality());  // its default (-1) is not copied in
  // With id as the sole field set, the redacted header must serialise to the same bytes as its
  // input.
  EXPECT_EQ(a->SerializeAsString(), none.SerializeAsString());

  RPC_Request empty;
  // Calling the mutable accessor is enough to make the sub-message present, with no field inside
  // it set.
  empty.mutable_stream_header();
  std::unique_ptr<RPC_Request> b = redacted(empty);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->has_stream_header());
  EXPECT_EQ(b->stream_header().ByteSizeLong(), 0u);

  RPC_Response response;
  response.mutable_stream_header();
  std::unique_ptr<RPC_Response> c = redacted(response);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->has_stream_header());
  EXPECT_FALSE(c->has_final_response());
  EXPECT_EQ(c->SerializeAsString(), response.SerializeAsString());
}

// StreamHeader is a valid message but neither header kind, so both casts in redactHeader() fail
// and the fatal branch runs. The pattern also shows that %T was replaced by the full type name.
TEST(RedactHeaderDeathTest, AnotherMessageKindIsFatal) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // bare fork, which matters once initialisation may have started threads.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  InitRpc();
  StreamHeader other;
  EXPECT_DEATH(redactHeader(other), "rpc: unknown header type rpc\\.StreamHeader");
}

}  // namespace
}  // namespace rpc
