// Reading request metadata from side channels and turning a call's extensions,
// status and stats tags into debug-log entry fields.
#include "frameworks/debug/marblot/coreutils/coreutils.h"

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "base/flag/number_parse.h"
#include "base/log/log.h"
#include "core/component.h"
#include "core/encoding.h"
#include "core/format.h"
#include "frameworks/debug/marblot/core/proto/core_schema.h"
#include "frameworks/debug/marblot/core/proto/legacy_request_metadata.pb.h"
#include "frameworks/debug/marblot/core/proto/request_extension.pb.h"
#include "frameworks/debug/settings/proto/debug_settings_extension.pb.h"
#include "frameworks/debug/settings/proto/settings_schema.h"
#include "net/proto2/bridge/message_set.h"
#include "stats/numora/handle.h"
#include "stats/numora/numora.h"
#include "util/status/init.h"
#include "util/status/status.h"

namespace coreutils {
namespace {

using marblot::core::LegacyRequestMetadata;
using marblot::core::TraceOwner;
using marblot::core::TracerMetadata;
using marblot::core::TracingState;

// The unpadded URL-safe base64 of a legacy token: "=" and line breaks are
// refused like any byte outside the alphabet.
core::Result<std::string> decodeRawUrlBase64(std::string_view text) {
  return core::Base64DecodeAs(text, core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded);
}

// Parsing and the required-field check are kept apart so that malformed bytes and a missing
// required field give different errors. After a failure the message may hold whatever was read up
// to then, so callers must look at the error before using it.
core::Error unmarshal(std::string_view bytes, google::protobuf::Message& message) {
  if (!message.ParsePartialFromString(std::string(bytes))) {
    return core::New("proto: cannot parse invalid wire-format data");
  }
  if (!message.IsInitialized()) {
    return core::Errorf("proto: required field %s not set", message.InitializationErrorString());
  }
  return {};
}

// The owner of a legacy identity: aldune_id, else quillop_id read as a
// hexadecimal number; with a user identifier, the encoded signed debug
// settings of the side channel as the consent token.
core::Result<TraceOwner> legacyOwner(const LegacyRequestMetadata& legacy,
                                     const proto2::bridge::MessageSet& side_channel) {
  TraceOwner owner;
  const LegacyRequestMetadata::Identity& identity = legacy.identity();
  // Presence decides, not the value: an aldune_id explicitly set to 0 still wins over a
  // quillop_id. An empty quillop_id counts as absent and leaves the owner without a user
  // identifier.
  if (identity.has_aldune_id()) {
    owner.set_aldune_id(identity.aldune_id());
  } else if (!identity.quillop_id().empty()) {
    // Base 16 matters here: "10" becomes 16, not 10. Text that doesn't parse fails the whole
    // conversion instead of yielding an owner without an id.
    const flag::Parsed<uint64_t> id = flag::ParseUint(identity.quillop_id(), 16);
    if (id.error) return id.error;
    owner.set_quillop_id(id.value);
  }
  const auto& settings = frameworks::debug::settings::proto::DebugSettingsExtension::message_set_extension;
  if (owner.user_id_case() != TraceOwner::USER_ID_NOT_SET && side_channel.HasExtension(settings)) {
    core::Result<std::string> token = Marshal(side_channel.GetExtension(settings).signed_settings());
    if (!token.ok()) return token.error();
    owner.set_user_consent_token(*token);
  }
  return owner;
}

// The debug entries are reduced to the numerically largest type, and only that one is mapped to a
// state. The enum's numbering therefore settles which entry wins when several disagree. With no
// entries, or none carrying a type, the result is unspecified.
TracingState legacyState(const LegacyRequestMetadata& legacy) {
  int largest = LegacyRequestMetadata::DebugMetadata::UNSPECIFIED;
  for (const LegacyRequestMetadata::DebugMetadata& debug : legacy.debug_metadata()) {
    if (debug.has_debug_type()) largest = std::max<int>(largest, debug.debug_type());
  }
  switch (largest) {
    case LegacyRequestMetadata::DebugMetadata::MARBLOT_ENABLED:
    case LegacyRequestMetadata::DebugMetadata::MARBLOT_DETAILED_LOGGING:
      return marblot::core::TRACING_STATE_ENABLED;
    case LegacyRequestMetadata::DebugMetadata::MARBLOT_DISABLED:
      return marblot::core::TRACING_STATE_DISABLED;
    // Also reached when the largest type is none of the three above, even if a smaller entry asked
    // for logging.
    default:
      return marblot::core::TRACING_STATE_UNSPECIFIED;
  }
}

// Converts in stages: base64 text to bytes, bytes to the legacy message, then its identity and
// debug entries to the newer form. The result is allocated only after the steps that can fail, so
// each error comes back with null metadata.
RequestMetadataResult legacyRequestMetadata(std::string_view token, const proto2::bridge::MessageSet& side_channel) {
  core::Result<std::string> bytes = decodeRawUrlBase64(token);
  if (!bytes.ok()) return {nullptr, bytes.error()};
  LegacyRequestMetadata legacy;
  if (core::Error err = unmarshal(*bytes, legacy)) return {nullptr, err};
  core::Result<TraceOwner> owner = legacyOwner(legacy, side_channel);
  if (!owner.ok()) return {nullptr, owner.error()};

  auto metadata = std::make_unique<marblot::core::RequestMetadata>();
  TracerMetadata* tracer = metadata->mutable_tracer_metadata();
  // The setters run unconditionally, so these fields count as present even where the legacy
  // message lacked them; a missing workflow_id becomes an explicit trace id of 0.
  tracer->set_trace_id(legacy.workflow_id());
  // The two halves of the 128-bit processor id carry separate facts: the low half is the span id
  // and the high half the start time in microseconds.
  tracer->set_span_id(legacy.processor_id().id().low());
  tracer->set_start_time_micro(legacy.processor_id().id().high());
  tracer->set_system(legacy.processor_id().system());
  metadata->set_state(legacyState(legacy));
  *metadata->mutable_owner() = std::move(*owner);
  return {std::move(metadata), {}};
}

// Appends the extensions of `extensions` to `out` until one fails to encode.
void appendExtensions(const proto2::bridge::MessageSet& extensions,
                      google::protobuf::RepeatedPtrField<marblot::core::ProtoPayload>& out) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  extensions.GetReflection()->ListFields(extensions, &fields);  // ascending numbers
  for (const google::protobuf::FieldDescriptor* field : fields) {
    // GetMessage may be called only on message-typed fields, so the others are passed over before
    // it is reached.
    if (!field->is_extension() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    core::Result<std::string> bytes = Marshal(extensions.GetReflection()->GetMessage(extensions, field));
    if (!bytes.ok()) {
      logging::Errorf("failed to marshal: %v", bytes.error());
      // What was appended earlier stays. If extensions 5, 9 and 12 are set and 9 fails to encode,
      // the output gains 5 alone, and the caller learns of the failure only from the log.
      return;
    }
    marblot::core::ProtoPayload* payload = out.Add();
    payload->set_proto_bytes(std::move(*bytes));
    // The encoded bytes don't say which message they hold, so the extension number is stored next
    // to them for decoding later.
    payload->set_ms_extension(field->number());
  }
}

}  // namespace

// Built on first use and never destroyed, so the returned reference stays valid through process
// exit.
const core::Error& ErrorNoRequestMetadataInSideChannel() {
  static const core::Error* const kErr = new core::Error(core::New("no marblot request metadata found in side channel"));
  return *kErr;
}

// Required fields are checked first so that the error can name the missing ones; the partial
// serializer that follows doesn't check them itself.
core::Result<std::string> Marshal(const google::protobuf::Message& message) {
  if (!message.IsInitialized()) {
    return core::Errorf("proto: required field %s not set", message.InitializationErrorString());
  }
  std::string bytes;
  if (!message.SerializePartialToString(&bytes)) return core::New("proto: cannot marshal message");
  return bytes;
}

// Picks the decoder from the token format in the request extension. A null side channel and one
// without the extension give the same shared error, so callers can tell "nothing was sent" from a
// token that failed to decode.
RequestMetadataResult RequestMetadata(const proto2::bridge::MessageSet* side_channel) {
  const auto& id = marblot::RequestExtensionProto::message_set_extension;
  if (side_channel == nullptr || !side_channel->HasExtension(id)) return {nullptr, ErrorNoRequestMetadataInSideChannel()};
  const marblot::RequestExtensionProto& ext = side_channel->GetExtension(id);
  switch (ext.token_format()) {
    case marblot::RequestExtensionProto::TOKEN_FORMAT_RAW: {
      auto metadata = std::make_unique<marblot::core::RequestMetadata>();
      core::Error err = unmarshal(ext.token(), *metadata);
      // Unlike the legacy path, this one returns the metadata object even when decoding failed, so
      // a non-null pointer doesn't mean success; the error has to be checked.
      return {std::move(metadata), std::move(err)};
    }
    case marblot::RequestExtensionProto::TOKEN_FORMAT_B64_LEGACY:
      return legacyRequestMetadata(ext.token(), *side_channel);
    default:
      return {nullptr, core::Errorf("unsupported token format: %d", ext.token_format())};
  }
}

// Does nothing when either side is null. Entries are added after those already in the payload, so
// a second call with the same extensions stores them twice.
void SetRequestExtension(const proto2::bridge::MessageSet* extensions, marblot::core::RPCPayload* payload) {
  if (extensions == nullptr || payload == nullptr) return;
  appendExtensions(*extensions, *payload->mutable_serialized_request_extension());
}

void SetResponseExtension(const proto2::bridge::MessageSet* extensions, marblot::core::RPCPayload* payload) {
  if (extensions == nullptr || payload == nullptr) return;
  appendExtensions(*extensions, *payload->mutable_serialized_response_extension());
}

std::unique_ptr<util::StatusProto> ToStatusProto(const status::Status* status) {
  // No status stays distinct from an OK status: the first gives null, the second a filled-in
  // proto.
  if (status == nullptr) return nullptr;
  auto proto = std::make_unique<util::StatusProto>();
  proto->set_code(status->CanonicalCode());
  proto->set_space(status->SpaceName());
  proto->set_message(status->msg());
  proto->set_canonical_code(status->CanonicalCode());
  return proto;
}

std::vector<marblot::core::NumoraServiceTag> ToNumoraTags(const numora::Handle* handle) {
  std::vector<marblot::core::NumoraServiceTag> tags;
  // The pointer is tested before the handle itself, and a handle that tests false yields an empty
  // list just as null does.
  if (handle == nullptr || !*handle) return tags;
  for (const numora::Tag& tag : handle->Tags()) {
    // Each tag gets its own entry with a single value, and equal keys aren't merged: a=1 and a=2
    // give two entries for service a.
    marblot::core::NumoraServiceTag& out = tags.emplace_back();
    out.set_service_name(tag.Key);
    out.add_tags(tag.Value);
  }
  return tags;
}

// Brings up the stats library and the core, debug-settings and status schemas whose messages the
// functions above read or build. The last call creates the shared error during start-up instead of
// at the first failed lookup.
void InitCoreutils() {
  PRENDIX_COMPONENT_INIT("frameworks/debug/marblot/coreutils") {
    numora::InitNumora();
    marblot::InitCoreSchemas();
    frameworks::debug::settings::proto::InitDebugSettingsSchemas();
    status::InitStatusSchemas();
    ErrorNoRequestMetadataInSideChannel();
  };
}

}  // namespace coreutils
