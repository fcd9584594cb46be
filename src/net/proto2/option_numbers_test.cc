// The one list of option extension numbers agrees with the registered schemas.
#include "net/proto2/option_numbers.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "net/loadshedding/proto/request_qos_schema.h"
#include "net/proto2/contrib/fielduse/field_use_schema.h"
#include "net/proto2/contrib/validator/validator_schema.h"
#include "privacy/data_governance/attributes/proto/classification_schema.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "velmor/api/api_schema.h"
#include "velmor/longrunning/operations_schema.h"

namespace {

namespace n = proto2::option_numbers;

// Each row pairs an extension's full name with its constant, and the loop looks the name up among
// the registered descriptors and compares the numbers. A constant is compared only through its
// row, so a new one needs a row here and, if its schema is not yet registered below, an init call
// as well.
TEST(OptionNumbersTest, EveryListedNumberIsThatOfItsExtension) {
  // These calls come before any lookup because they keep the generated schemas linked and
  // registered. An extension whose schema is not in the binary would be looked up as null and stop
  // the test.
  validator::InitValidatorSchema();
  fielduse::InitFieldUseSchema();
  datapol::InitDatapolAnnotations();
  privacy::data_governance::attributes::classification::InitClassificationSchema();
  velmor::api::InitApiSchemas();
  velmor::longrunning::InitOperationsSchema();
  net::loadshedding::InitRequestQosSchema();
  // Ends with a dot, so appending "label" gives the full extension name.
  constexpr char kClass[] = "privacy.data_governance.attributes.classification.";
  const struct {
    // An owning string, since the classification rows build their names by concatenation.
    std::string name;
    // Numbers may repeat between rows, because an extension number has to be unique only within
    // the message it extends. The three validator rows share kValidator on message, field and
    // oneof options, and both location qualifiers are 69646961. That is why the lookup goes by
    // name and not by number.
    int number;
  } kCases[] = {
      {"validator.defs", n::kValidator},
      {"validator.rule", n::kValidator},
      {"validator.one_of", n::kValidator},
      {"fielduse.track_message_field_use", n::kTrackMessageFieldUse},
      {"fielduse.track_field_use", n::kTrackFieldUse},
      {"datapol.semantic_type", n::kSemanticType},
      {"datapol.qualifier", n::kQualifier},
      {"datapol.location_qualifier", n::kLocationQualifier},
      {"datapol.field_details", n::kFieldDetails},
      {"datapol.data_format", n::kDataFormat},
      {"datapol.retention", n::kRetention},
      {"datapol.msg_semantic_type", n::kMsgSemanticType},
      {"datapol.msg_qualifier", n::kMsgQualifier},
      {"datapol.msg_location_qualifier", n::kMsgLocationQualifier},
      {"datapol.msg_details", n::kMsgDetails},
      {"datapol.msg_retention", n::kMsgRetention},
      {"datapol.file_vetted_for_datapol_annotations", n::kFileVettedForDatapolAnnotations},
      {"datapol.file_vetting_status", n::kFileVettingStatus},
      {"datapol.enum_details", n::kEnumDetails},
      {"datapol.classification.options", n::kClassificationOptions},
      {std::string(kClass) + "label", n::kLabel},
      {std::string(kClass) + "description", n::kDescription},
      {std::string(kClass) + "parent", n::kParent},
      {std::string(kClass) + "expected_confidentiality", n::kExpectedConfidentiality},
      {std::string(kClass) + "disabled", n::kDisabled},
      {std::string(kClass) + "go_link", n::kGoLink},
      {std::string(kClass) + "deprecated_message", n::kDeprecatedMessage},
      {std::string(kClass) + "deprecated_as_an_error", n::kDeprecatedAsAnError},
      {std::string(kClass) + "field_label", n::kFieldLabel},
      {std::string(kClass) + "field_description", n::kFieldDescription},
      {std::string(kClass) + "field_expected_confidentiality", n::kFieldExpectedConfidentiality},
      {std::string(kClass) + "field_disabled", n::kFieldDisabled},
      {std::string(kClass) + "field_go_link", n::kFieldGoLink},
      {std::string(kClass) + "field_deprecated_message", n::kFieldDeprecatedMessage},
      {std::string(kClass) + "field_deprecated_as_an_error", n::kFieldDeprecatedAsAnError},
      {std::string(kClass) + "enum_description", n::kEnumDescription},
      {std::string(kClass) + "enum_go_link", n::kEnumGoLink},
      {std::string(kClass) + "message_description", n::kMessageDescription},
      {std::string(kClass) + "message_go_link", n::kMessageGoLink},
      {"velmor.api.http", n::kHttp},
      {"velmor.api.method_signature", n::kMethodSignature},
      {"velmor.api.field_behavior", n::kFieldBehavior},
      {"velmor.api.resource", n::kResource},
      {"velmor.api.resource_reference", n::kResourceReference},
      {"velmor.api.resource_definition", n::kResourceDefinition},
      {"velmor.api.field_visibility", n::kFieldVisibility},
      {"velmor.api.message_visibility", n::kMessageVisibility},
      {"velmor.api.method_visibility", n::kMethodVisibility},
      {"velmor.api.enum_visibility", n::kEnumVisibility},
      {"velmor.api.value_visibility", n::kValueVisibility},
      {"velmor.api.api_visibility", n::kServiceVisibility},
      {"velmor.api.field_auditing", n::kFieldAuditing},
      {"velmor.api.method_auditing", n::kMethodAuditing},
      {"velmor.api.method_policy", n::kMethodPolicy},
      {"velmor.api.field_policy", n::kFieldPolicy},
      {"velmor.api.authz", n::kAuthz},
      {"velmor.api.resource_container", n::kResourceContainer},
      {"velmor.api.field_versioning", n::kFieldVersioning},
      {"velmor.api.versioning_file_info", n::kVersioningFileInfo},
      {"velmor.api.default_host", n::kDefaultHost},
      {"velmor.api.oauth_scopes", n::kOauthScopes},
      {"velmor.longrunning.operation_info", n::kOperationInfo},
      {"net.loadshedding.mapped_criticality", n::kMappedCriticality},
  };
  // The pool of the descriptors compiled into this binary, where generated schemas register
  // themselves.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& c : kCases) {
    const google::protobuf::FieldDescriptor* ext = pool->FindExtensionByName(c.name);
    // Fatal, because the lines below dereference ext; rows after a missing name are not examined.
    // The two expectations that follow are not fatal, so one run can report several wrong numbers.
    ASSERT_NE(ext, nullptr) << c.name;
    EXPECT_EQ(ext->number(), c.number) << c.name;
    // For an extension, containing_type() is the message being extended, not the scope that
    // declares it. The file name shows that the option extends the library's own options messages
    // and not those of net/proto2/proto/descriptor.proto. It does not tell which options message:
    // an extension of field options and one of message options pass alike.
    EXPECT_EQ(ext->containing_type()->file()->name(), "google/protobuf/descriptor.proto") << c.name;
  }
}

}  // namespace
