// Wire forms, defaults and required fields of the frame headers, the channel
// options, the stream header and the auxiliary messages.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/common/security_level_insufficient_schema.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/loadbalancing-feedback.pb.h"
#include "net/rpc/proxy_header.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_schemas.h"
#include "net/rpc/stream.pb.h"

namespace {

using proto2::bridge::MessageSet;

// Pins the wire format of the RPC messages by comparing them with literal bytes. Bytes turns each
// int into one char, so tag bytes above 0x7F, zero bytes and character constants can share a list.
// The fixture runs both schema registrations before each test, and the tests share no message
// objects. Most cases parse a hand-written encoding and read the fields, or set fields and compare
// the serialised bytes; extensions go through a template helper that sends them through a
// MessageSet and back. A tag byte is the field number times 8 plus the wire type, so 0x10 is field
// 2 as a varint.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

class WireSchemasTest : public testing::Test {
 protected:
  // Runs again for every test, so in a single-process run both registrations are called repeatedly
  // and have to tolerate that.
  void SetUp() override {
    rpc::InitSecurityLevelInsufficientSchema();
    rpc::InitRpcSchemas();
  }
};

TEST_F(WireSchemasTest, EmptyEncodingsReadTheDefaults) {
  RPC_Request request;
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_EQ(request.type(), RPC_Request::REQUEST);
  EXPECT_EQ(request.criticality(), -1);
  // The getter gives -1 with nothing on the wire; the has-bit tells an absent field from one sent
  // as -1.
  EXPECT_FALSE(request.has_criticality());

  RPC_Response response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.type(), 0);
  EXPECT_TRUE(response.final_response());
  // Absent still reads as true, so a sender has to write an explicit false to mark a response as
  // not final.
  EXPECT_FALSE(response.has_final_response());

  rpc::StreamHeader stream;
  ASSERT_TRUE(stream.ParseFromString(""));
  EXPECT_EQ(stream.initial_client_tokens(), -1);
  EXPECT_EQ(stream.initial_server_tokens(), -1);
  EXPECT_EQ(stream.token_unit(), rpc::StreamHeader::UNSPECIFIED);

  rpc::LoadBalancingFeedback feedback;
  ASSERT_TRUE(feedback.ParseFromString(""));
  EXPECT_EQ(feedback.utilization_adjustment(), 1.0f);
  EXPECT_EQ(feedback.utilization(), 0.0f);

  RPC_StreamingOption streaming;
  ASSERT_TRUE(streaming.ParseFromString(""));
  EXPECT_TRUE(streaming.server_streaming_supported());
  RPC_ClientStreamingOption client_streaming;
  ASSERT_TRUE(client_streaming.ParseFromString(""));
  EXPECT_TRUE(client_streaming.send_response_extensions_on_abort());
  RPC_ClientLoadBalancingMetadata metadata;
  ASSERT_TRUE(metadata.ParseFromString(""));
  EXPECT_EQ(metadata.client_policy(), 1);
  EXPECT_FALSE(metadata.is_default_policy());
  RPC_EnhancedHCResponse health;
  // This message cannot be parsed from an empty string because nonce, field 1, is required. The
  // two bytes set nonce to 1 and leave insecure_allowed to its default.
  ASSERT_TRUE(health.ParseFromString(Bytes({0x08, 0x01})));
  EXPECT_TRUE(health.insecure_allowed());
}

// A full parse fails without a required field (also one of an embedded
// message) and succeeds once it is there.
TEST_F(WireSchemasTest, RequiredFieldsDecideTheParse) {
  // Each row pairs an encoding that lacks a required field with one that has it.
  const struct {
    const char* name;
    // A factory lets one table hold unrelated message types behind the common base class.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    // These bytes have to be well formed, or the partial parse in the loop fails as well.
    std::string missing;
    std::string complete;
  } cases[] = {
      {"security header", [] { return std::make_unique<RPC_SecurityHeader>(); }, Bytes({0x10, 0x01}),
       Bytes({0x08, 0x07, 0x10, 0x01})},
      {"auth message without protocol", [] { return std::make_unique<RPC_AuthMessage>(); }, Bytes({0x08, 0x07}),
       Bytes({0x08, 0x07, 0x12, 0x01, 'x'})},
      {"auth message without session", [] { return std::make_unique<RPC_AuthMessage>(); },
       Bytes({0x12, 0x01, 'x'}), Bytes({0x12, 0x01, 'x', 0x08, 0x00})},
      {"enhanced health-check request", [] { return std::make_unique<RPC_EnhancedHCRequest>(); },
       Bytes({0x12, 0x01, 'p'}), Bytes({0x08, 0x05, 0x12, 0x01, 'p'})},
      {"enhanced health-check response", [] { return std::make_unique<RPC_EnhancedHCResponse>(); },
       Bytes({0x10, 0x00}), Bytes({0x08, 0x05, 0x10, 0x00})},
      {"insufficient security", [] { return std::make_unique<rpc::NeedsBetterSecurityLevel>(); }, "",
       Bytes({0x08, 0x03})},
      // 9 is no security level: the closed enum keeps it aside, so the field
      // is still missing.
      {"insufficient security, unknown level", [] { return std::make_unique<rpc::NeedsBetterSecurityLevel>(); },
       Bytes({0x08, 0x09}), Bytes({0x08, 0x09, 0x08, 0x04})},
      {"client option entry", [] { return std::make_unique<RPC_ClientChannelOptions>(); }, Bytes({0x0B, 0x0C}),
       Bytes({0x0B, 0x10, 0x01, 0x0C})},
      {"log entry without bytes", [] { return std::make_unique<RPC_LogEntry>(); }, Bytes({0x08, 0x02}),
       Bytes({0x08, 0x02, 0x10, 0x00})},
      {"request with a security header without session", [] { return std::make_unique<RPC_Request>(); },
       Bytes({0x4A, 0x00}), Bytes({0x4A, 0x02, 0x08, 0x01})},
  };
  for (const auto& c : cases) {
    auto message = c.make();
    // Each parse call clears the message first, so one object serves all three calls and nothing
    // carries over from the failed one.
    EXPECT_FALSE(message->ParseFromString(c.missing)) << c.name;
    // The same bytes pass a partial parse, which shows that the refusal above came from the
    // missing required field and not from malformed input.
    EXPECT_TRUE(message->ParsePartialFromString(c.missing)) << c.name;
    EXPECT_TRUE(message->ParseFromString(c.complete)) << c.name;
  }
}

// The option lists are groups numbered 1: start group, the entry, end group.
TEST_F(WireSchemasTest, OptionListsAreGroups) {
  RPC_ClientChannelOptions client;
  client.add_option()->set_type(RPC_ClientChannelOptions::ROLE);
  // 0x0B is field 1 as a start group (8 + 3) and 0x0C its end group (8 + 4). Between them 0x10
  // 0x01 is field 2, the type, with ROLE as 1.
  EXPECT_EQ(client.SerializeAsString(), Bytes({0x0B, 0x10, 0x01, 0x0C}));
  // The same entry written as a length-delimited field 1 is not an option.
  RPC_ClientChannelOptions delimited;
  // 0x0A is field 1 with wire type 2. The number matches but the wire type does not, so the parser
  // sets the entry aside as unknown data and still succeeds.
  ASSERT_TRUE(delimited.ParseFromString(Bytes({0x0A, 0x02, 0x10, 0x01})));
  EXPECT_EQ(delimited.option_size(), 0);

  RPC_ServerChannelOptions server;
  // An empty group is accepted here, whereas the client's entry has a required type and refuses
  // the same two bytes.
  ASSERT_TRUE(server.ParseFromString(Bytes({0x0B, 0x0C})));
  ASSERT_EQ(server.option_size(), 1);
  EXPECT_FALSE(server.option(0).has_type());
  EXPECT_EQ(server.option(0).type(), RPC_ServerChannelOptions::UNKNOWN);
  // The default is the value numbered 6, so code must not take an unset type to read as zero.
  EXPECT_EQ(server.option(0).type(), 6);
  // The server entry's fields are numbered one lower than the client's
  // after `type`: value_double is 4 there, 5 here.
  server.mutable_option(0)->set_value_double(0.5);
  client.mutable_option(0)->set_value_double(0.5);
  // The type is unset, so the value's tag directly follows the start-group byte: 0x21 is 4 * 8 +
  // 1, a 64-bit field 4.
  EXPECT_EQ(server.SerializeAsString().substr(1, 1), Bytes({0x21}));
  // The client entry carries its type first, so the tag sits at offset 3, after 0B 10 01: 0x29 is
  // 5 * 8 + 1.
  EXPECT_EQ(client.SerializeAsString().substr(3, 1), Bytes({0x29}));
}

// Repeated scalars are written one tag per element; the packed form reads the
// same.
TEST_F(WireSchemasTest, RepeatedScalarsAreUnpackedAndReadPacked) {
  RPC_EnhancedHCResponse response;
  // The required nonce is set so that the message is complete when it is serialised.
  response.set_nonce(1);
  response.add_secure_allowed(true);
  response.add_secure_allowed(false);
  EXPECT_EQ(response.SerializeAsString(), Bytes({0x08, 0x01, 0x18, 0x01, 0x18, 0x00}));
  RPC_EnhancedHCResponse packed;
  // 0x1A is field 3 as length-delimited data: two payload bytes, 01 and 00, become two elements in
  // order.
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x08, 0x01, 0x1A, 0x02, 0x01, 0x00})));
  ASSERT_EQ(packed.secure_allowed_size(), 2);
  EXPECT_TRUE(packed.secure_allowed(0));
  EXPECT_FALSE(packed.secure_allowed(1));

  RPC_EnhancedHCRequest::SecurityProtocolAndVersions versions;
  versions.add_version(1);
  versions.add_version(2);
  EXPECT_EQ(versions.SerializeAsString(), Bytes({0x10, 0x01, 0x10, 0x02}));
  RPC_EnhancedHCRequest::SecurityProtocolAndVersions packed_versions;
  // 0x12 is field 2 with wire type 2, then a length of 2 and both varints under that single tag.
  ASSERT_TRUE(packed_versions.ParseFromString(Bytes({0x12, 0x02, 0x01, 0x02})));
  ASSERT_EQ(packed_versions.version_size(), 2);
  EXPECT_EQ(packed_versions.version(0), 1);
  EXPECT_EQ(packed_versions.version(1), 2);
}

TEST_F(WireSchemasTest, UnknownEnumValuesAndPlainIntegerTypes) {
  // token_unit (11) is a closed enum: 9 goes to the unknown fields and is
  // written back unchanged.
  rpc::StreamHeader stream;
  ASSERT_TRUE(stream.ParseFromString(Bytes({0x58, 0x09})));
  EXPECT_FALSE(stream.has_token_unit());
  EXPECT_EQ(stream.token_unit(), rpc::StreamHeader::UNSPECIFIED);
  // The accessors cannot tell an unrecognised value from an absent one, so reflection is used to
  // see that the value was kept.
  EXPECT_EQ(stream.GetReflection()->GetUnknownFields(stream).field_count(), 1);
  EXPECT_EQ(stream.SerializeAsString(), Bytes({0x58, 0x09}));

  // The failure type is a plain integer.
  rpc::ConnectionFailureStatus failure;
  // 0x4D is 77. With no enum to check against, the number reaches the accessor instead of the
  // unknown fields.
  ASSERT_TRUE(failure.ParseFromString(Bytes({0x08, 0x4D})));
  EXPECT_EQ(failure.type(), 77);
  failure.mutable_backoff()->set_seconds(2);
  failure.mutable_backoff()->set_nanos(700000000);
  rpc::ConnectionFailureStatus back;
  ASSERT_TRUE(back.ParseFromString(failure.SerializeAsString()));
  EXPECT_EQ(back.backoff().seconds(), 2);
  EXPECT_EQ(back.backoff().nanos(), 700000000);

  // So is the type of both headers and the request's protection fields.
  RPC_Response response;
  ASSERT_TRUE(response.ParseFromString(Bytes({0x08, 0x63})));
  EXPECT_EQ(response.type(), 99);
  RPC_SecurityHeader security;
  // Field 1 is the required session and has to be there for the parse to succeed; fields 2 and 4
  // carry the two protection numbers, 5 and 7.
  ASSERT_TRUE(security.ParseFromString(Bytes({0x08, 0x01, 0x10, 0x05, 0x20, 0x07})));
  EXPECT_EQ(security.protection_type(), 5);
  EXPECT_EQ(security.requested_protection_type(), 7);
}

// Stores the value under its extension id, serialises the set and parses it into a fresh one. A
// failed ASSERT leaves this helper but not the calling test, so the name in the message tells
// which extension failed.
template <typename T, typename Id>
void ExpectReadBackFromMessageSet(const Id& id, const T& value, const char* name) {
  MessageSet set;
  *set.MutableExtension(id) = value;
  MessageSet back;
  ASSERT_TRUE(back.ParseFromString(set.SerializeAsString())) << name;
  // An item whose id the parser did not recognise would survive as unknown data and the parse
  // would still succeed, so presence is checked separately.
  ASSERT_TRUE(back.HasExtension(id)) << name;
  // Generated messages have no equality operator, so the serialised forms are compared.
  EXPECT_EQ(back.GetExtension(id).SerializeAsString(), value.SerializeAsString()) << name;
}

TEST_F(WireSchemasTest, MessageSetsReadTheExtensionsBackTyped) {
  rpc::ProxyHeader proxy;
  proxy.set_proxy_dest("dest:1");
  proxy.set_cl(42);
  ExpectReadBackFromMessageSet(rpc::ProxyHeader::message_set_extension, proxy, "proxy header");

  rpc::LoadBalancingFeedback feedback;
  feedback.set_qps(2.5f);
  ExpectReadBackFromMessageSet(rpc::LoadBalancingFeedback::message_set_extension, feedback, "feedback");

  rpc::NeedsBetterSecurityLevel level;
  level.set_needed_security_level(rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);
  ExpectReadBackFromMessageSet(rpc::NeedsBetterSecurityLevel::message_set_extension, level, "security level");

  RPC_LogEntry entry;
  entry.set_type(RPC_LogEntry::SERVER_RESPONSE);
  // The bytes field is required, so the entry would not parse back without it.
  entry.set_bytes(12);
  entry.mutable_response()->set_id(7);
  ExpectReadBackFromMessageSet(RPC_LogEntry::message_set_extension, entry, "log entry");

  // The item's type id is the extension number: 158188938 is 8a 8b b7 4b.
  MessageSet set;
  // Asking for the mutable extension is enough to make it present, with an empty body.
  set.MutableExtension(rpc::ProxyHeader::message_set_extension);
  // The item is a group in field 1: 0x10 introduces the type id, 0x1A 0x00 is field 3 with an
  // empty message, and 0x0C closes the group.
  EXPECT_EQ(set.SerializeAsString(), Bytes({0x0B, 0x10, 0x8A, 0x8B, 0xB7, 0x4B, 0x1A, 0x00, 0x0C}));
}

// The overlay reads the signature at field 34 of a serialised header.
TEST_F(WireSchemasTest, IntegrityOverlayReadsFieldThirtyFour) {
  RPC_Request request;
  request.set_method("/S.M");
  E2EIntegrity_Signature_Wrapper wrapper;
  // The test compares this number with what the overlay reads back, not with the real header
  // length.
  wrapper.set_original_header_size(6);
  // Field 34, length-delimited: tag 274 as a varint is 92 02.
  const std::string signed_header =
      request.SerializeAsString() + Bytes({0x92, 0x02, static_cast<int>(wrapper.ByteSizeLong())}) +
      wrapper.SerializeAsString();
  RPC_E2EIntegrity_Overlay overlay;
  ASSERT_TRUE(overlay.ParseFromString(signed_header));
  ASSERT_TRUE(overlay.has_signature());
  EXPECT_EQ(overlay.signature().original_header_size(), 6);

  // The header itself keeps the reserved field as unknown data.
  RPC_Request parsed;
  ASSERT_TRUE(parsed.ParseFromString(signed_header));
  EXPECT_EQ(parsed.method(), "/S.M");
  // Unknown fields are written after the known ones. The signature was appended at the end, so the
  // output matches byte for byte.
  EXPECT_EQ(parsed.SerializeAsString(), signed_header);
}

}  // namespace
