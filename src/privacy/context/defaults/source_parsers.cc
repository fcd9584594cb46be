// Readers of the defaults' source texts.
#include "privacy/context/defaults/source_parsers.h"

#include <string>

#include "base/log/log.h"
#include "core/encoding.h"
#include "net/proto2/prototextdetection/first_error.h"
#include "net/proto2/prototextdetection/prototextdetection.h"
#include "pellar/common/data_protection_attributes.pb.h"
#include "privacy/context/proto/privacy_context_portability.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "tech/label/proto/label.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::data_governance::attributes::ProcessingDefaultsAnnotationsOverlay;

// The two encodings that parse but should not be used. The records name the
// flag even for the environment variable.
constexpr char kBPrefixMessage[] =
    "--ddt_default_configuration flag incorrectly generated with a 'b' prefix. Python/Skarrow b64encode returns *bytes*. Use decode('ascii') to convert to a string.";
constexpr char kRawBinaryMessage[] =
    "binary proto detected in --ddt_default_configuration; this is deprecated. Use the base64-encoded format.";

core::Result<std::string> decodeStandardBase64(std::string_view text) {
  return core::Base64DecodeAs(text, core::Base64Alphabet::kStandard, core::Base64Padding::kPadded);
}

// An error converts to true and the empty core::Error to false, so callers test for failure with
// `if (err)` and for success with `!`.
core::Error parseBinary(std::string_view bytes, google::protobuf::Message& message) {
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return core::New("proto: cannot parse invalid wire-format data");
  }
  return core::Error();
}

// Standard base64 of the binary form, into a fresh record.
bool parseBase64Binary(std::string_view text, pellar::DataProtectionAttributes& attrs) {
  const auto bytes = decodeStandardBase64(text);
  // Cleared even when the decoding failed. A failed binary parse can still leave some fields set,
  // so after a false result the caller must clear the record before using it for another format.
  attrs.Clear();
  return bytes.ok() && !parseBinary(*bytes, attrs);
}

}  // namespace

// The order of the attempts decides how an ambiguous text is read: the first format that parses
// wins, and the later ones are not consulted.
core::Result<pellar::DataProtectionAttributes> parseDataProtectionAttributes(std::string_view text,
                                                                           const std::source_location& caller) {
  pellar::DataProtectionAttributes attrs;
  if (parseBase64Binary(text, attrs)) return attrs;
  // The whole text has already been tried, so valid base64 that merely begins with "b" keeps its
  // first letter. A prefixed text fails that first try by its length: 8 characters of padded
  // base64 become 9, which is not a multiple of four.
  if (text.starts_with("b") && parseBase64Binary(text.substr(1), attrs)) {
    logging::ErrorDepthf(caller, "%s", kBPrefixMessage);
    return attrs;
  }
  attrs.Clear();
  prototextdetection::FirstError errors;
  if (prototextdetection::ParseText(
          text, &attrs, {.recursion_limit = kAttributesTextRecursionLimit, .errors = &errors})) {
    return attrs;
  }
  attrs.Clear();
  // The raw bytes come last because the binary format tolerates unknown fields, so a text meant in
  // another format could happen to parse this way.
  if (!parseBinary(text, attrs)) {
    logging::ErrorDepthf(caller, "%s", kRawBinaryMessage);
    return attrs;
  }
  return core::New("failed to parse DataProtectionAttributes");
}

// There are three outcomes: an error, a value holding an overlay, and a value holding an empty
// optional. A caller has to test the result first and then the optional inside it.
core::Result<std::optional<ProcessingDefaultsAnnotationsOverlay>> parseAnnotationsFromTechLabelEnv(
    std::string_view text) {
  const auto labelBytes = decodeStandardBase64(text);
  if (!labelBytes.ok()) return labelBytes.error();
  tech::label::Labels labels;
  if (core::Error err = parseBinary(*labelBytes, labels)) return err;
  for (const tech::label::Label& label : labels.label()) {
    // A label under the right key but without a text value is skipped, and a later one with the
    // same key can still supply the overlay.
    if (label.key() != kAnnotationsLabelKey || !label.has_str_value() || label.str_value().empty()) continue;
    const auto overlayBytes = decodeStandardBase64(label.str_value());
    // The first label with a text value settles the result: if it does not decode or parse, the
    // error is returned and no later label is tried.
    if (!overlayBytes.ok()) return overlayBytes.error();
    ProcessingDefaultsAnnotationsOverlay overlay;
    if (core::Error err = parseBinary(*overlayBytes, overlay)) return err;
    return std::optional<ProcessingDefaultsAnnotationsOverlay>(std::move(overlay));
  }
  return std::optional<ProcessingDefaultsAnnotationsOverlay>();
}

// Failures are both logged and returned, so a caller that logs the returned error as well writes
// it twice.
core::Result<privacy::context::PrivacyContextPortability> parsePrivacyContextPortability(std::string_view text) {
  const auto bytes = decodeStandardBase64(text);
  if (!bytes.ok()) {
    logging::Errorf("Can not decode environment variable: %s. Value: %s. Error: %s", kPortabilityVariable, text,
                    bytes.error().Message());
    return bytes.error();
  }
  privacy::context::PrivacyContextPortability portability;
  if (core::Error err = parseBinary(*bytes, portability)) {
    // The value logged here is the decoded bytes, whereas the record above shows the variable's
    // text as it was received.
    logging::Errorf("Can not unmarshal environment variable: %s. Value: %s. Error: %s", kPortabilityVariable, *bytes,
                    err.Message());
    return err;
  }
  return portability;
}

}  // namespace privacycontextdefaults
