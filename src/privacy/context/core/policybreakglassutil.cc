// Validated break-glass justifications.
#include "privacy/context/core/policybreakglassutil.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "core/format.h"
#include "privacy/context/core/policybreakglassutil_internal.h"
#include "privacy/context/proto/approved_attribute_schema.h"
#include "privacy/context/proto/policy_breakglass_schema.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/authenticator_schema.h"
#include "security/credentials/proto/justification.pb.h"
#include "security/data_access/reasons/reasons.h"

namespace policybreakglassutil {
namespace {

using google::protobuf::FieldDescriptor;

// Names of string fields whose content must stay out of the justification. A string field not
// listed here has its text copied after the prefix, so a new free-text reason needs an entry.
constexpr std::array<std::string_view, 3> kUnstructuredReasons = {"manual_reason", "external_reason", "break_glass"};

// With several prefixes the first one declared is used. With none, the field's own name stands in,
// as in "payment_fraud_review_id/77".
std::string prefixOf(const FieldDescriptor* field) {
  std::vector<std::string> prefixes = getPrefixes(field);
  return prefixes.empty() ? field->name() : prefixes.front();
}

// An unsupported kind is logged at `caller`.
core::Result<std::string> formatField(const google::protobuf::Message& reason, const FieldDescriptor* field,
                                      const std::source_location& caller) {
  const auto* reflection = reason.GetReflection();
  const std::string prefix = prefixOf(field);
  // Repeated fields skip the switch whatever their element type, because the singular getters
  // below cannot read them. They end in the unsupported-type error.
  if (!field->is_repeated()) {
    switch (field->type()) {
      case FieldDescriptor::TYPE_INT32: return core::Sprintf("%s/%d", prefix, reflection->GetInt32(reason, field));
      case FieldDescriptor::TYPE_INT64: return core::Sprintf("%s/%d", prefix, reflection->GetInt64(reason, field));
      case FieldDescriptor::TYPE_STRING:
        // Tested before the string is fetched, so a manual reason "looking into a crash" yields
        // just "manual_reason".
        if (isUnstructedBreakglassReason(field->name())) return prefix;
        return prefix + "/" + reflection->GetString(reason, field);
      default: break;
    }
  }
  const std::string text = core::Sprintf("FormatDataAccessReason doesn't support type %v (for DataAccessReason.%v)",
                                         field->type_name(), field->name());
  // The message is passed as an argument to "%s", so a percent sign inside it cannot be taken for
  // a format directive. The same text is then returned, and log and error agree.
  logging::ErrorDepthf(caller, "%s", text);
  return core::New(text);
}

// Reflection does not allow HasField on a repeated field, so for those, having at least one
// element counts as set.
bool isSet(const google::protobuf::Message& reason, const FieldDescriptor* field) {
  const auto* reflection = reason.GetReflection();
  return field->is_repeated() ? reflection->FieldSize(reason, field) > 0 : reflection->HasField(reason, field);
}

}  // namespace

// Keeps the order in which the option values were declared, which prefixOf relies on when it takes
// the first.
std::vector<std::string> getPrefixes(const FieldDescriptor* field) {
  const google::protobuf::FieldOptions& options = field->options();
  const int count = options.ExtensionSize(security::credentials::reason_slash_prefixes);
  std::vector<std::string> prefixes;
  prefixes.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    prefixes.push_back(options.GetExtension(security::credentials::reason_slash_prefixes, i));
  }
  return prefixes;
}

// Compares whole names, case included; a name that merely contains one of the entries does not
// match.
bool isUnstructedBreakglassReason(std::string_view fieldName) {
  for (std::string_view name : kUnstructuredReasons) {
    if (name == fieldName) return true;
  }
  return false;
}

core::Result<std::string> formatDataAccessReason(const google::protobuf::Message& reason,
                                                 const std::source_location& caller) {
  const auto* descriptor = reason.GetDescriptor();
  std::string justification;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Unset fields are passed over before their type is looked at, so an unsupported kind is an
    // error only in a record that sets it.
    if (!isSet(reason, field)) continue;
    core::Result<std::string> formatted = formatField(reason, field, caller);
    if (!formatted.ok()) return formatted.error();
    // Assigns and does not append: the text comes from the set field declared last. A record with
    // nothing set gives an empty string and no error.
    justification = std::move(*formatted);
  }
  return justification;
}

core::Result<std::vector<BreakGlassReason>> CreateValidatedJustifications(
    const google::protobuf::RepeatedPtrField<security::credentials::DataAccessReason>& reasons,
    const std::source_location& caller) {
  // Sized up front so that entry i always belongs to reason i. Entries start with IsValid false
  // and are filled in as the loop goes.
  std::vector<BreakGlassReason> justifications(static_cast<size_t>(reasons.size()));
  for (int i = 0; i < reasons.size(); ++i) {
    // Validation comes before formatting for each reason. The first failure of either kind ends
    // the call, and the entries already filled in are dropped with the vector.
    if (core::Error err = reasons::DetectFormatViolation(&reasons.Get(i))) return err;
    core::Result<std::string> formatted = formatDataAccessReason(reasons.Get(i), caller);
    if (!formatted.ok()) return formatted.error();
    justifications[static_cast<size_t>(i)] = {std::move(*formatted), true};
  }
  return justifications;
}

void InitPolicyBreakglassUtil() {
  PRENDIX_COMPONENT_INIT("privacy/context/core") {
    logging::InitLog();
    // The slash prefixes are options on this schema's fields, and getPrefixes reads them from the
    // descriptors.
    security::credentials::InitAuthenticatorSchema();
    privacy::context::InitPolicyBreakglassSchema();
    privacy::context::InitApprovedAttributeSchema();
  };
}

}  // namespace policybreakglassutil
