// Request metadata from raw and legacy tokens, extensions as payloads, status
// records and stats tags.
#include "frameworks/debug/marblot/coreutils/coreutils.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "base/log/captured_messages.h"
#include "base/log/log.h"
#include "core/encoding.h"
#include "frameworks/debug/marblot/core/proto/legacy_request_metadata.pb.h"
#include "frameworks/debug/marblot/core/proto/request_extension.pb.h"
#include "frameworks/debug/settings/proto/debug_settings_extension.pb.h"
#include "net/proto2/bridge/message_set.h"
#include "perftools/tracing/proto/rpc_trace_info.pb.h"
#include "stats/numora/handle.h"
#include "util/status/status.h"

namespace coreutils {
namespace {

using google::protobuf::util::MessageDifferencer;
using marblot::RequestExtensionProto;
using marblot::core::LegacyRequestMetadata;
using proto2::bridge::MessageSet;

// Most cases put a token into a side channel with SideChannel, hand it to RequestMetadata and
// check the record, or the exact error text, that comes back. Legacy records first go through
// LegacyToken, while raw ones are passed as plain serialized bytes. The later cases turn to
// extensions, statuses and stats tags, which need no token. The fixture runs InitCoreutils before
// each test body, as the error value and the schemas must be up before the first call.
class CoreutilsTest : public testing::Test {
 protected:
  void SetUp() override { InitCoreutils(); }
};

// The extension is present even with an empty token, so the result differs from a set without the
// extension. An absent `format` leaves token_format unset, which is another input than an explicit
// 0, though the tests expect the legacy reading for both.
MessageSet SideChannel(std::string token, std::optional<int> format) {
  MessageSet set;
  RequestExtensionProto* ext = set.MutableExtension(RequestExtensionProto::message_set_extension);
  ext->set_token(std::move(token));
  if (format) ext->set_token_format(*format);
  return set;
}

// Serializes the record, then applies URL-safe base64. Tokens built this way go with format 0 or
// no format; under format 1 the reader would take the base64 text itself for the record.
std::string LegacyToken(const LegacyRequestMetadata& legacy) {
  return core::Base64UrlEncode(legacy.SerializeAsString());
}

TEST_F(CoreutilsTest, RequestMetadataOfSideChannels) {
  EXPECT_TRUE(RequestMetadata(nullptr).error == ErrorNoRequestMetadataInSideChannel());
  const MessageSet empty;
  const RequestMetadataResult none = RequestMetadata(&empty);
  EXPECT_TRUE(none.error == ErrorNoRequestMetadataInSideChannel());
  EXPECT_EQ(none.metadata, nullptr);
  EXPECT_EQ(ErrorNoRequestMetadataInSideChannel().Message(), "no marblot request metadata found in side channel");

  // An unknown format is refused by its number, with no record.
  const MessageSet five = SideChannel("", 5);
  EXPECT_EQ(RequestMetadata(&five).error.Message(), "unsupported token format: 5");
  EXPECT_EQ(RequestMetadata(&five).metadata, nullptr);

  marblot::core::RequestMetadata sent;
  sent.mutable_tracer_metadata()->set_trace_id(7);
  sent.set_state(marblot::core::TRACING_STATE_ENABLED);
  sent.mutable_owner()->set_aldune_id(3);
  // Format 1 carries the serialized record itself, without base64, and all that was sent must come
  // back unchanged.
  const MessageSet raw = SideChannel(sent.SerializeAsString(), 1);
  const RequestMetadataResult got = RequestMetadata(&raw);
  ASSERT_TRUE(got.error.ok()) << got.error.Message();
  EXPECT_TRUE(MessageDifferencer::Equals(*got.metadata, sent));

  // In both bytes the top bit says that another varint byte follows, so the first tag never ends
  // and parsing fails. The raw path still hands back a record beside the error, so callers must
  // test the error and not the pointer.
  const MessageSet garbage = SideChannel("\xff\xff", 1);
  const RequestMetadataResult bad = RequestMetadata(&garbage);
  EXPECT_FALSE(bad.error.ok());
  EXPECT_NE(bad.metadata, nullptr);

  // No token_format: the legacy path (the empty token is an empty record).
  const MessageSet legacy = SideChannel("", std::nullopt);
  const RequestMetadataResult converted = RequestMetadata(&legacy);
  ASSERT_TRUE(converted.error.ok()) << converted.error.Message();
  const marblot::core::TracerMetadata& tracer = converted.metadata->tracer_metadata();
  // The conversion writes these four fields even when the legacy record has none of them, so a
  // reader sees zeros that are present. End time and name have no legacy source here and stay
  // unset.
  EXPECT_TRUE(tracer.has_trace_id() && tracer.has_span_id() && tracer.has_start_time_micro() && tracer.has_system());
  EXPECT_EQ(tracer.trace_id() + tracer.span_id() + tracer.start_time_micro(), 0u);
  EXPECT_EQ(tracer.system(), "");
  EXPECT_FALSE(tracer.has_end_time_micro() || tracer.has_name());
  EXPECT_TRUE(converted.metadata->has_state());
  EXPECT_EQ(converted.metadata->state(), marblot::core::TRACING_STATE_UNSPECIFIED);
  // The owner is present but empty, so has_owner() alone does not show that a user is known.
  EXPECT_TRUE(converted.metadata->has_owner());
  EXPECT_EQ(converted.metadata->owner().ByteSizeLong(), 0u);
}

TEST_F(CoreutilsTest, LegacyTokenEncoding) {
  LegacyRequestMetadata legacy;
  legacy.set_workflow_id(0xfbff);  // encodes with "_" of the URL-safe alphabet
  const std::string good = LegacyToken(legacy);
  ASSERT_EQ(good, "UP_3Aw");
  struct Case {
    std::string token;
    const char* error;  // "" when accepted
  };
  // The alphabet is URL-safe and unpadded, and the error gives the offset of the offending
  // character. `good` has six characters, so an added "=" sits at byte 6, and in "UA+/" the "+" is
  // at byte 2. "UAAAA" is one group of four plus a single character at byte 4, whose 6 bits cannot
  // fill a byte.
  const Case cases[] = {
      {good, ""},
      {good + "=", "illegal base64 data at input byte 6"},
      {"UA+/", "illegal base64 data at input byte 2"},
      {"UAAAA", "illegal base64 data at input byte 4"},
      {"U", "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    const MessageSet set = SideChannel(c.token, 0);
    const RequestMetadataResult got = RequestMetadata(&set);
    EXPECT_EQ(got.error.ok() ? "" : got.error.Message(), c.error) << c.token;
    // A refused legacy token gives no record at all, unlike a raw token that fails to parse.
    EXPECT_EQ(got.metadata == nullptr, *c.error != '\0') << c.token;
  }
  const MessageSet set = SideChannel(good, 0);
  EXPECT_EQ(RequestMetadata(&set).metadata->tracer_metadata().trace_id(), 0xfbffu);

  // The base64 is valid here and the failure comes one step later, when the decoded byte is parsed
  // as a record. The result is again an error without a record.
  const MessageSet unparsable = SideChannel(core::Base64UrlEncode("\xff"), 0);
  EXPECT_FALSE(RequestMetadata(&unparsable).error.ok());
  EXPECT_EQ(RequestMetadata(&unparsable).metadata, nullptr);
}

TEST_F(CoreutilsTest, LegacyTracerMetadataAndState) {
  using Debug = LegacyRequestMetadata::DebugMetadata;
  struct Case {
    std::vector<std::optional<Debug::DebugType>> debug;
    marblot::core::TracingState want;
  };
  // Entries without a debug type do not hide a later one: unset, detailed logging, unset gives
  // ENABLED. Detailed logging counts as enabled, but a disabling entry after it turns the result
  // to DISABLED.
  const Case cases[] = {
      {{Debug::MARBLOT_DETAILED_LOGGING, Debug::MARBLOT_DISABLED}, marblot::core::TRACING_STATE_DISABLED},
      {{Debug::MARBLOT_ENABLED}, marblot::core::TRACING_STATE_ENABLED},
      {{std::nullopt, Debug::MARBLOT_DETAILED_LOGGING, std::nullopt}, marblot::core::TRACING_STATE_ENABLED},
      {{std::nullopt}, marblot::core::TRACING_STATE_UNSPECIFIED},
      {{Debug::UNSPECIFIED}, marblot::core::TRACING_STATE_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    LegacyRequestMetadata legacy;
    for (const auto& type : c.debug) {
      Debug* debug = legacy.add_debug_metadata();
      if (type) debug->set_debug_type(*type);
    }
    legacy.set_workflow_id(11);
    legacy.mutable_processor_id()->set_system("sys");
    legacy.mutable_processor_id()->mutable_id()->set_high(22);
    legacy.mutable_processor_id()->mutable_id()->set_low(33);
    legacy.mutable_tracer_metadata()->set_trace_id(99);  // never read
    const MessageSet set = SideChannel(LegacyToken(legacy), 0);
    const RequestMetadataResult got = RequestMetadata(&set);
    ASSERT_TRUE(got.error.ok()) << got.error.Message();
    EXPECT_EQ(got.metadata->state(), c.want);
    const marblot::core::TracerMetadata& tracer = got.metadata->tracer_metadata();
    // The workflow id becomes the trace id, the processor id's low half the span id and its high
    // half the start time. The values 11, 33 and 22 differ so that a swap would show, and 99 in
    // the trace id would mean that the wrong field was read.
    EXPECT_EQ(tracer.trace_id(), 11u);
    EXPECT_EQ(tracer.span_id(), 33u);
    EXPECT_EQ(tracer.start_time_micro(), 22u);
    EXPECT_EQ(tracer.system(), "sys");
  }
}

TEST_F(CoreutilsTest, LegacyOwner) {
  struct Case {
    std::optional<int64_t> aldune;
    std::optional<std::string> quillop;
    const char* error;  // "" when accepted
    int64_t want_aldune;
    uint64_t want_quillop;
  };
  // The second id is text in base 16 without prefix or sign, in either case: "ff" gives 255,
  // sixteen f's give 2^64 - 1, and a 1 with sixteen zeros no longer fits 64 bits. When the first
  // id is set it wins, and the text is left out of the owner, as in the first row.
  const Case cases[] = {
      {7, "ff", "", 7, 0},
      {std::nullopt, "ff", "", 0, 255},
      {std::nullopt, "FF", "", 0, 255},
      {std::nullopt, "ffffffffffffffff", "", 0, 18446744073709551615u},
      {std::nullopt, "0xff", "strconv.ParseUint: parsing \"0xff\": invalid syntax", 0, 0},
      {std::nullopt, "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax", 0, 0},
      {std::nullopt, "+1", "strconv.ParseUint: parsing \"+1\": invalid syntax", 0, 0},
      {std::nullopt, "10000000000000000", "strconv.ParseUint: parsing \"10000000000000000\": value out of range", 0,
       0},
      {std::nullopt, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    LegacyRequestMetadata legacy;
    if (c.aldune) legacy.mutable_identity()->set_aldune_id(*c.aldune);
    if (c.quillop) legacy.mutable_identity()->set_quillop_id(*c.quillop);
    const MessageSet set = SideChannel(LegacyToken(legacy), 0);
    const RequestMetadataResult got = RequestMetadata(&set);
    const std::string label = c.quillop.value_or("-");
    EXPECT_EQ(got.error.ok() ? "" : got.error.Message(), c.error) << label;
    // A refused legacy token brings no record, so reading the owner here would dereference null.
    if (!got.error.ok()) continue;
    EXPECT_EQ(got.metadata->owner().aldune_id(), c.want_aldune) << label;
    EXPECT_EQ(got.metadata->owner().quillop_id(), c.want_quillop) << label;
  }
}

TEST_F(CoreutilsTest, LegacyConsentToken) {
  frameworks::debug::settings::proto::SignedDebugSettings signed_settings;
  signed_settings.set_signature("sig");
  struct Case {
    const char* name;
    bool user;
    bool extension;
    bool settings;
    bool want_token;
    std::string token;
  };
  // The consent token needs both a user in the legacy record and the settings extension in the
  // side channel. Its value is the serialized signed settings. With the extension but no settings
  // the field is still present, so presence alone does not prove that settings were sent.
  const Case cases[] = {
      {"user, settings", true, true, true, true, signed_settings.SerializeAsString()},
      {"user, extension without settings", true, true, false, true, ""},
      {"no user", false, true, true, false, ""},
      {"user, no extension", true, false, false, false, ""},
  };
  for (const Case& c : cases) {
    LegacyRequestMetadata legacy;
    if (c.user) legacy.mutable_identity()->set_aldune_id(1);
    MessageSet set = SideChannel(LegacyToken(legacy), 0);
    if (c.extension) {
      auto* ext = set.MutableExtension(frameworks::debug::settings::proto::DebugSettingsExtension::message_set_extension);
      if (c.settings) *ext->mutable_signed_settings() = signed_settings;
    }
    const RequestMetadataResult got = RequestMetadata(&set);
    ASSERT_TRUE(got.error.ok()) << c.name;
    EXPECT_EQ(got.metadata->owner().has_user_consent_token(), c.want_token) << c.name;
    EXPECT_EQ(got.metadata->owner().user_consent_token(), c.token) << c.name;
  }
}

TEST_F(CoreutilsTest, ExtensionsBecomePayloads) {
  // The sink is registered by reference and not unregistered in this test, so it lives on the heap
  // and is not deleted; a local would leave a dangling reference.
  auto* errors = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kError; });
  logging::RegisterTextSink(*errors);

  MessageSet two;
  // The extension with the higher type id, 6120541, is added first, yet 10071 must come out first:
  // the order follows the id and not the insertion.
  two.MutableExtension(perftools::tracing::RPCClientRequestInfo::message_set_extension)->set_size_bytes_wire(9);
  two.MutableExtension(util::StatusProto::message_set_extension)->set_code(2);
  // An item of an unregistered type id is no extension and is not walked.
  MessageSet withUnknown;
  // The length 6 is needed because the literal contains a zero byte, at which a plain C string
  // would end after four.
  ASSERT_TRUE(withUnknown.ParseFromString(two.SerializeAsString() + std::string("\x0b\x10\x4d\x1a\x00\x0c", 6)));
  marblot::core::RPCPayload payload;
  SetRequestExtension(&withUnknown, &payload);
  ASSERT_EQ(payload.serialized_request_extension_size(), 2);
  EXPECT_EQ(payload.serialized_request_extension(0).ms_extension(), 10071);
  EXPECT_EQ(payload.serialized_request_extension(0).proto_bytes(),
            two.GetExtension(util::StatusProto::message_set_extension).SerializeAsString());
  // Extension payloads are identified by their type id alone, so a reader cannot rely on a
  // descriptor name.
  EXPECT_FALSE(payload.serialized_request_extension(0).has_descriptor_name());
  EXPECT_EQ(payload.serialized_request_extension(1).ms_extension(), 6120541);
  SetResponseExtension(&two, &payload);
  EXPECT_EQ(payload.serialized_response_extension_size(), 2);
  EXPECT_TRUE(errors->Take().empty());

  // The first extension lacks a required field: logged, and the walk ends.
  MessageSet broken;
  broken.MutableExtension(perftools::tracing::RPCClientRequestInfo::message_set_extension)->set_flags(1);
  broken.MutableExtension(perftools::tracing::RPCClientResponseInfo::message_set_extension)->set_size_bytes_wire(1);
  marblot::core::RPCPayload untouched;
  SetRequestExtension(&broken, &untouched);
  // The second extension is complete, yet it is missing too, since the walk stops at the first
  // failure.
  EXPECT_EQ(untouched.serialized_request_extension_size(), 0);
  EXPECT_EQ(errors->Take(), std::vector<std::string>{"failed to marshal: proto: required field size_bytes_wire not set"});

  SetRequestExtension(nullptr, &untouched);
  SetRequestExtension(&two, nullptr);
  EXPECT_EQ(untouched.ByteSizeLong(), 0u);
}

// The canonical code is 5 whatever the status holds, so a test can tell it from the status's own
// code.
class OtherSpace final : public status::Space {
 public:
  status::Code CanonicalCode(const status::Status&) const override { return 5; }
  std::string CodeText(status::Code) const override { return ""; }
  std::string Name() const override { return "other"; }
};

TEST_F(CoreutilsTest, StatusRecordsAndTags) {
  static const OtherSpace kOther;
  const status::Status other(&kOther, 42, "lost");
  const std::unique_ptr<util::StatusProto> proto = ToStatusProto(&other);
  ASSERT_NE(proto, nullptr);
  // The status was made with code 42, but the record carries the canonical 5 in both code fields;
  // the space's own number is lost.
  EXPECT_EQ(proto->code(), 5);
  EXPECT_EQ(proto->space(), "other");
  EXPECT_EQ(proto->message(), "lost");
  EXPECT_EQ(proto->canonical_code(), 5);
  EXPECT_TRUE(proto->has_code() && proto->has_space() && proto->has_message() && proto->has_canonical_code());
  EXPECT_FALSE(proto->has_message_set());
  EXPECT_EQ(ToStatusProto(nullptr), nullptr);

  // The literals are split because a hex escape takes in every hex digit that follows: "\x02a"
  // would be the one character 0x2a, not 0x02 and then "a".
  const numora::Handle handle("", "", "", "", std::string("\x02" "a\x03" "1\x02" "b\x03" "2"), "", nullptr);
  const std::vector<marblot::core::NumoraServiceTag> tags = ToNumoraTags(&handle);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].service_name(), "a");
  EXPECT_EQ(std::vector<std::string>(tags[0].tags().begin(), tags[0].tags().end()), std::vector<std::string>{"1"});
  EXPECT_EQ(tags[1].service_name(), "b");
  EXPECT_EQ(std::vector<std::string>(tags[1].tags().begin(), tags[1].tags().end()), std::vector<std::string>{"2"});
  EXPECT_TRUE(ToNumoraTags(nullptr).empty());
  const numora::Handle absent;
  EXPECT_TRUE(ToNumoraTags(&absent).empty());
}

}  // namespace
}  // namespace coreutils
