// The search data attributes schema: registration, open enums and implicit
// presence on the wire, and the option texts read through the descriptors.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/schema/schema_names.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/search.pb.h"
#include "privacy/data_governance/attributes/proto/search_schema.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

namespace cls = classification;
namespace wt = security::wire_testing;
using attributes_testing::CollectTypes;
using attributes_testing::kPackage;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

// Walks the type tree under the file's single top-level message and checks each type against the
// pool, then pins the presence rules, the declaration order and the synthetic oneofs that later
// changes to the schema could disturb.
TEST(SearchSchemaTest, RegisteredWithItsMessagesAndEnums) {
  // Registration comes first because the file and its types are then looked up by name in the
  // generated pool.
  InitSearchSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("privacy/data_governance/attributes/proto/search.proto");
  ASSERT_NE(file, nullptr);
  // An ASSERT, since the next two lines index the dependencies. Their positions are fixed too, so
  // swapping the imports fails the test.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "privacy/data_governance/attributes/proto/classification.proto");
  EXPECT_EQ(file->dependency(1)->name(), "privacy/data_governance/attributes/proto/privacy_documentation.proto");
  // Everything else in the schema is nested inside this one message, which is why a single walk
  // from message_type(0) reaches all types.
  ASSERT_EQ(file->message_type_count(), 1);
  std::vector<const Descriptor*> messages;
  std::vector<const EnumDescriptor*> enums;
  // Fills both lists, with the root message itself counted among the seven. The order of the
  // messages matters below, where the control policy is picked out as messages[5].
  CollectTypes(file->message_type(0), messages, enums);
  EXPECT_EQ(messages.size(), 7u);
  ASSERT_EQ(enums.size(), 18u);
  for (const auto* type : messages) {
    SCOPED_TRACE(type->full_name());
    // A pool holds one descriptor per type, so comparing pointers is enough to show that the name
    // resolves to this very type.
    EXPECT_EQ(pool->FindMessageTypeByName(type->full_name()), type);
    // No message sets numbers or names aside. Adding an extension range or reserving the number of
    // a deleted field requires a change to these three expectations.
    EXPECT_EQ(type->extension_range_count(), 0);
    EXPECT_EQ(type->reserved_range_count(), 0);
    EXPECT_EQ(type->reserved_name_count(), 0);
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      SCOPED_TRACE(field->name());
      if (field->is_repeated() && field->type() == FieldDescriptor::TYPE_ENUM) {
        // Packed is the default for repeated enums in a proto3 schema. The encoding test relies on
        // it when it expects several statuses in one length-delimited record.
        EXPECT_TRUE(field->is_packed());
      }
      // Only the control policy's two optional fields have presence beside
      // the message fields.
      const bool explicit_presence = field->message_type() != nullptr || type == messages[5];
      // Repeated fields are left out because they have no presence, not even repeated message
      // fields, for which explicit_presence comes out true.
      if (!field->is_repeated()) {
        EXPECT_EQ(field->has_presence(), explicit_presence);
      }
    }
  }
  for (const auto* type : enums) {
    SCOPED_TRACE(type->full_name());
    EXPECT_EQ(pool->FindEnumTypeByName(type->full_name()), type);
    // An open enum has to declare zero first. That value is also what a getter returns for a field
    // that was not on the wire.
    EXPECT_EQ(type->value(0)->number(), 0);
  }
  // Checks the most deeply nested enum by its full name. kPackage ends with the dot, so the type
  // path is appended directly.
  EXPECT_NE(pool->FindEnumTypeByName(std::string(kPackage) +
                                     "Search.Storage.DarkLaunchInfraMutationPolicy.MutationPermissibility"),
            nullptr);
  // Pins the index used for the presence check in the loop above. If a message is added or moved
  // so that the walk order changes, this line shows that messages[5] now means another type.
  EXPECT_EQ(messages[5]->full_name(), std::string(kPackage) + "Search.Storage.PrivacyModeControlPolicy");
  // Field 9 is declared before field 8, so the list is not sorted. It records the order in the
  // schema, not the order on the wire.
  EXPECT_EQ(wt::DeclaredNumbers(Search::DataSpecs::descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9, 8, 10}));
  const auto* policy = Search::Storage::PrivacyModeControlPolicy::descriptor();
  // An optional field in proto3 is represented by a oneof of its own, named after the field with a
  // leading underscore. oneof_decl_count() includes these, so two optional fields give two oneofs
  // although the schema has no real one.
  ASSERT_EQ(policy->oneof_decl_count(), 2);
  EXPECT_EQ(policy->oneof_decl(0)->name(), "_action");
  EXPECT_EQ(policy->oneof_decl(1)->name(), "_documentation");
  EXPECT_TRUE(policy->oneof_decl(0)->is_synthetic());
  EXPECT_TRUE(policy->oneof_decl(1)->is_synthetic());
}

// Builds small messages and compares their bytes, then goes the other way and parses bytes,
// including forms that the serializer itself would not produce.
TEST(SearchSchemaTest, Encodings) {
  Search empty;
  Search with_data;
  // Asking for the mutable submessage is what makes it present. Nothing is set in it, yet the
  // parent then writes its tag and a zero length, 0A 00, where the untouched message writes
  // nothing.
  with_data.mutable_data();
  Search::DataSpecs statuses;
  // The two values have numbers 1 and 4. They share one record: 3A is field 7 with wire type 2 (7
  // * 8 + 2), 02 is the payload length, and 01 04 are the values in the order added.
  statuses.add_murrel_request_accept_status(Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_AWAITING);
  statuses.add_murrel_request_accept_status(Search::DataSpecs::MURREL_REQUEST_ACCEPTANCE_CANCELLED);
  Search::Storage::PrivacyModeControlPolicy unspecified_action;
  // The action is an optional field, so even its zero value is written once set. The no_action
  // message below differs only in that the setter was not called, and its encoding is empty.
  unspecified_action.set_action(Search::Storage::PrivacyModeControlPolicy::POLICY_ACTION_UNSPECIFIED);
  Search::Storage::PrivacyModeControlPolicy no_action;
  Search::Storage::PrivacyModeControlPolicy empty_documentation;
  // A documentation record without content still counts as present: 12 is field 2 with wire type
  // 2, and the length is 0.
  empty_documentation.mutable_documentation();
  wt::ExpectEncodings({
      {"empty search", empty, ""},
      {"empty data", with_data, "0A 00"},
      {"statuses packed", statuses, "3A 02 01 04"},
      {"action unspecified", unspecified_action, "08 00"},
      {"no action", no_action, ""},
      {"empty documentation", empty_documentation, "12 00"},
  });
  Search search;
  ASSERT_TRUE(wt::ParsePartial("0A 00", search));
  EXPECT_TRUE(search.has_data());
  EXPECT_FALSE(search.has_storage());

  Search::Storage::PrivacyModeControlPolicy policy;
  // An explicit zero on the wire counts as given. A field with implicit presence could not tell 08
  // 00 from no field at all.
  ASSERT_TRUE(wt::ParsePartial("08 00", policy));
  EXPECT_TRUE(policy.has_action());
  EXPECT_FALSE(policy.has_documentation());
  // The same object is parsed into again, and the action from the previous input is gone
  // afterwards. The helper therefore replaces the contents rather than merging into them.
  ASSERT_TRUE(wt::ParsePartial("12 00", policy));
  EXPECT_FALSE(policy.has_action());
  EXPECT_EQ(policy.action(), Search::Storage::PrivacyModeControlPolicy::POLICY_ACTION_UNSPECIFIED);
  EXPECT_TRUE(policy.has_documentation());

  // Expanded and packed entries mix, in wire order; an undeclared number
  // stays in the list.
  Search::DataSpecs specs;
  // 38 is field 7 as a single varint and 3A is field 7 as a packed run. The input reads as 1, then
  // a two-byte run with 2 and 3, then 4. A parser has to accept both forms whichever one the
  // schema declares.
  ASSERT_TRUE(wt::ParsePartial("38 01 3A 02 02 03 38 04", specs));
  EXPECT_EQ(std::vector<int>(specs.murrel_request_accept_status().begin(), specs.murrel_request_accept_status().end()),
            (std::vector<int>{1, 2, 3, 4}));
  // The mixture is not preserved on output: all four values come back as one packed run of length
  // 4.
  EXPECT_EQ(wt::Encode(specs), "3A 04 01 02 03 04");
  // No status with number 9 is declared. The previous four entries are cleared by this parse, so
  // the list holds one entry.
  ASSERT_TRUE(wt::ParsePartial("38 09", specs));
  ASSERT_EQ(specs.murrel_request_accept_status_size(), 1);
  EXPECT_EQ(specs.murrel_request_accept_status(0), 9);
  // A number without a declared name is rendered in decimal, so callers get text instead of a
  // failure.
  EXPECT_EQ(core::schema::EnumValueName(specs.murrel_request_accept_status(0)), "9");
  // With an open enum the undeclared number is an ordinary entry and nothing goes to the unknown
  // fields. A closed enum would have moved it there.
  EXPECT_EQ(specs.GetReflection()->GetUnknownFields(specs).field_count(), 0);
  EXPECT_EQ(wt::Encode(specs), "3A 01 09");
}

// Drives each field through reflection, first to a value that is written and then back to zero, so
// that the absence of output can be put down to the zero itself.
TEST(SearchSchemaTest, ZeroValuesAreNotWritten) {
  // Each row must name a singular bool or enum field. The loop has a setter for these two kinds
  // only, and reflection aborts when the setter does not fit the field's type or label.
  const struct {
    const Descriptor* type;
    const char* field;
  } kCases[] = {
      {Search::DataSpecs::descriptor(), "murrel_speculative_writes_status"},
      {Search::DataSpecs::descriptor(), "has_final_intent_health_fitness"},
      {Search::Storage::descriptor(), "search_critical_dataset_mitigation"},
      {Search::Storage::descriptor(), "xpa_storage_allowed_for_product_features"},
      {Search::Storage::descriptor(), "is_used_for_llm_context"},
      {Search::DataSpecs::DataCategory::descriptor(), "ai_model_prompts"},
      {Search::DataSpecs::PolicyMetadata::descriptor(), "vcc_filter_set"},
      {Search::Storage::DarkLaunchInfraMutationPolicy::descriptor(), "mutation_permissibility"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* field = c.type->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // New() on the prototype returns a heap object that the caller owns, hence the unique_ptr. The
    // prototype itself belongs to the factory and must not be deleted. The generated factory fits
    // because the descriptors come from generated classes.
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
    const auto* reflection = m->GetReflection();
    if (field->type() == FieldDescriptor::TYPE_BOOL) {
      reflection->SetBool(m.get(), field, true);
      // Shows that the field does reach the wire when it is not zero. Without this step, a field
      // that was never written would pass the check at the end.
      EXPECT_NE(wt::Encode(*m), "");
      reflection->SetBool(m.get(), field, false);
    } else {
      // Enum values are set by number, so the loop needs no generated enum type. The number 1
      // serves for each enum row simply as a value other than zero.
      reflection->SetEnumValue(m.get(), field, 1);
      EXPECT_NE(wt::Encode(*m), "");
      reflection->SetEnumValue(m.get(), field, 0);
    }
    EXPECT_EQ(wt::Encode(*m), "");
    // For a field with implicit presence, HasField() means "differs from zero", so setting it back
    // to zero makes it absent again even though a setter was called.
    EXPECT_FALSE(reflection->HasField(*m, field));
  }
}

// Takes the message name without its package, for example "Search.DataSpecs". An unknown message
// and an unknown field both give nullptr, so a caller has to check the result before using it.
const FieldDescriptor* Field(const char* message, const char* name) {
  const auto* type = DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(kPackage) + message);
  return type == nullptr ? nullptr : type->FindFieldByName(name);
}

// Compares the option texts on the fields with a table, and derives the confidentiality and link
// expectations from the message that contains each field instead of repeating them in every row.
TEST(SearchSchemaTest, FieldLabels) {
  const struct {
    const char* message;
    const char* field;
    const char* label;
    const char* description;  // nullptr: our own text, only required non-empty
  } kCases[] = {
      {"Search.DataSpecs", "murrel_request_accept_status", "Murrel Request Accept Status", nullptr},
      {"Search.DataSpecs", "murrel_speculative_writes_status", "Murrel Speculative Writes Status", nullptr},
      {"Search.DataSpecs", "has_final_intent_health_fitness", "Classifies H&F policy data", nullptr},
      {"Search.DataSpecs", "policy_metadata", "Search Policy Metadata", "Search related policy metadata for this data."},
      {"Search.DataSpecs.DataCategory", "user_query", "UserQuery", nullptr},
      {"Search.DataSpecs.DataCategory", "user_clicks", "UserClicks", nullptr},
      {"Search.DataSpecs.DataCategory", "user_impressions", "UserImpressions", nullptr},
      {"Search.DataSpecs.DataCategory", "user_third_party_interactions", "UserThirdPartyInteractions", nullptr},
      {"Search.DataSpecs.DataCategory", "user_interests", "UserInterests", nullptr},
      {"Search.DataSpecs.DataCategory", "user_generated_content", "UserGeneratedContent", nullptr},
      {"Search.DataSpecs.DataCategory", "user_velmor_deskora_content", "UserVelmorDeskoraContent", nullptr},
      {"Search.DataSpecs.DataCategory", "user_contacts", "UserContacts", nullptr},
      {"Search.DataSpecs.DataCategory", "user_interacted_url", "UserInteractedUrl", nullptr},
      {"Search.DataSpecs.DataCategory", "quality_abuse_signals", "QualityAbuseSignals", nullptr},
      {"Search.DataSpecs.DataCategory", "semantic_nlu_signals", "SemanticNluSignals", nullptr},
      {"Search.DataSpecs.DataCategory", "contractual_content", "ContractualContent", nullptr},
      {"Search.DataSpecs.DataCategory", "structured_world_facts", "StructuredWorldFacts", nullptr},
      {"Search.DataSpecs.DataCategory", "eom_data", "EomData",
       "Search data originating from signed out users in Essential Only Mode (EOM)"},
      {"Search.DataSpecs.DataCategory", "ai_model_prompts", "AiModelPrompts",
       "Data containing AI model prompts and/or responses"},
      {"Search.DataSpecs.PolicyMetadata", "smpc_compliance", "SmpcCompliance", nullptr},
      {"Search.DataSpecs.PolicyMetadata", "smpc_dire_compliance", "SmpcDireCompliance", nullptr},
      {"Search.DataSpecs.PolicyMetadata", "vcc_filter_set", "VCCFilterSet", nullptr},
      {"Search.DataSpecs.PolicyMetadata", "search_query_allowlist_compliance", "SearchQueryAllowlistCompliance",
       nullptr},
      {"Search.DataSpecs.PolicyMetadata", "search_query_anonymization_compliance",
       "SearchQueryAnonymizationCompliance", nullptr},
      {"Search.DataSpecs.PolicyMetadata", "search_kg_restricted_training_compliance",
       "SearchKGRestrictedTrainingCompliance", nullptr},
      {"Search.Storage", "use_control_methods", "Use Control Methods", nullptr},
      {"Search.Storage", "search_critical_dataset_mitigation", "Search Critical Dataset Mitigation", nullptr},
      {"Search.Storage", "privacy_mode_control_policies", "Privacy Mode Control Policies", nullptr},
      {"Search.Storage", "xpa_storage_allowed_for_product_features",
       "Cross-PA Storage Allowed for Providing Product Features", nullptr},
      {"Search.Storage", "allowed_for_contextualization", "Allowed For Contextualization", nullptr},
      {"Search.Storage", "is_used_for_llm_context", "Is Used For LLM Context", nullptr},
      {"Search.Storage", "dark_launch_infra_mutation_policy", "Dark Launch Infrastructure", nullptr},
      {"Search.Storage.PrivacyModeControlPolicy", "action", "Privacy Mode Control Policy Action",
       "Marks the specific action for the given control policy.."},
      {"Search.Storage.PrivacyModeControlPolicy", "documentation", "Privacy Mode Control Policy Documentation",
       nullptr},
      {"Search.Storage.DarkLaunchInfraMutationPolicy", "mutation_permissibility", "Storage Mutation Permissibility",
       nullptr},
  };
  // Counts the rows whose field belongs to one of the two need-to-know messages. The total is
  // checked after the loop.
  int need_to_know = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* field = Field(c.message, c.field);
    // Stops the test on a mistyped or renamed field, since its options are read right after.
    ASSERT_NE(field, nullptr);
    const auto& opts = field->options();
    EXPECT_EQ(opts.GetExtension(cls::field_label), c.label);
    // A nullptr description cannot be passed to the string comparison, so it selects the weaker
    // check that some text exists.
    if (c.description != nullptr) {
      EXPECT_EQ(opts.GetExtension(cls::field_description), c.description);
    } else {
      EXPECT_FALSE(opts.GetExtension(cls::field_description).empty());
    }
    // Descriptors are unique within the pool, so comparing the containing type by pointer is
    // enough to recognize the two messages.
    const bool category_or_policy =
        field->containing_type() == Search::DataSpecs::DataCategory::descriptor() ||
        field->containing_type() == Search::DataSpecs::PolicyMetadata::descriptor();
    EXPECT_EQ(opts.GetExtension(cls::field_expected_confidentiality),
              category_or_policy ? "CONFIDENTIALITY_NEED_TO_KNOW" : "");
    // HasExtension() tests whether the option was set at all, so the link must be there for fields
    // of these two messages and must be absent for the others in the table.
    EXPECT_EQ(opts.HasExtension(cls::field_go_link), category_or_policy);
    // The bool adds 0 or 1.
    need_to_know += category_or_policy;
  }
  // Fifteen rows from DataCategory and six from PolicyMetadata. Adding or removing a row for
  // either message means changing this number, which guards against a row being dropped from the
  // table unnoticed.
  EXPECT_EQ(need_to_know, 21);
  // The fields without options.
  for (const auto* field : {Field("Search", "data"), Field("Search", "storage"), Field("Search.DataSpecs", "data_sources"),
                            Field("Search.DataSpecs", "data_category")}) {
    ASSERT_NE(field, nullptr);
    // A serialized size of zero means that no option is set, custom extensions included, so this
    // one check covers labels, descriptions and everything else.
    EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->name();
  }
}

// Works in three passes: a table of values with their exact texts, a walk over all enums for rules
// that hold across the schema, and a closing check of the data source values that the table leaves
// out.
TEST(SearchSchemaTest, ValueLabelsAndDescriptions) {
  const struct {
    const char* enum_name;
    const char* value;
    // Ties each name to its number. Renumbering a value would change the meaning of stored data
    // while leaving its name and label intact, and this column catches that.
    int number;
    const char* label;
    const char* description;  // "": none; nullptr: our own text, only required non-empty
  } kCases[] = {
      {"Search.DataSpecs.SearchDataSource", "DATA_SOURCE_OTHER", 1, "Data Source Other", ""},
      {"Search.DataSpecs.ProductSource", "PRODUCT_SOURCE_OTHER", 1, "Product Source Other", ""},
      {"Search.DataSpecs.ProductSource", "WEB_SEARCH", 2, "Web Search", ""},
      {"Search.DataSpecs.ProductSource", "IMAGE_SEARCH", 3, "Image Search", ""},
      {"Search.DataSpecs.ProductSource", "SHOPPING_SEARCH", 4, "Shopping Search", ""},
      {"Search.DataSpecs.ProductSource", "MAPS_SEARCH", 5, "Maps Search", ""},
      {"Search.DataSpecs.ProductSource", "MURREL_SEARCH", 6, "Murrel Search", ""},
      {"Search.DataSpecs.UsagePurpose", "USAGE_PURPOSE_OTHER", 1, "Usage Purpose Other", ""},
      {"Search.DataSpecs.UsagePurpose", "PRODUCTION_INPUT", 2, "Production Input", "Input to a live production system."},
      {"Search.DataSpecs.UsagePurpose", "EXPERIMENT_ANALYSIS", 3, "Experiment Analysis",
       "Ad-hoc analysis on the data for new discoveries and optimization."},
      {"Search.DataSpecs.UsagePurpose", "DEBUGGING", 4, "Debugging",
       "Investigating quality, performance problems and bugs."},
      {"Search.DataSpecs.UsagePurpose", "MANUAL_TESTING", 5, "Manual Testing",
       "Code validation by engineers to check whether expected outputs are generated."},
      {"Search.DataSpecs.UsagePurpose", "AUTOMATED_TESTING", 6, "Automated Testing",
       "Code validation with automated tools."},
      {"Search.DataSpecs.UsagePurpose", "COMPLIANCE", 7, "Compliance", "Legal compliance such as tax, finance, SOX."},
      {"Search.DataSpecs.UsagePurpose", "QUALITY_METRICS_MONITORING", 8, "Quality Metrics Monitoring",
       "Monitoring quality metrics."},
      {"Search.DataSpecs.UsagePurpose", "JOB_PERFORMANCE_IMPROVEMENT", 9, "Job Performance Improvement",
       "Improving job performance."},
      {"Search.DataSpecs.UsagePurpose", "JOB_TEMPORARY_STORAGE", 10, "Job Temporary Storage",
       "Temporary data that is generated as an intermediate output."},
      {"Search.DataSpecs.UsagePurpose", "STRATEGIC_ANALYSIS", 11, "Strategic Analysis",
       "Analysis on the data for business intelligence and reporting purposes."},
      {"Search.DataSpecs.TransformationCategory", "TRANSFORMATION_CATEGORY_OTHER", 1, "Transformation Category Other",
       "None of the other categories are a match"},
      {"Search.DataSpecs.TransformationCategory", "RAW", 2, "Raw",
       "Transformation on the records with user identifiers (e.g. AlduneId) that preserves the identifiers."},
      {"Search.DataSpecs.TransformationCategory", "SAMPLED", 3, "Sampled",
       "Involves selecting random subset of the records that contain user identifiers."},
      {"Search.DataSpecs.TransformationCategory", "PSEUDONYMIZED", 4, "Pseudonymized",
       "Involves substitution of authenticated identifiers with pseudonymous identifiers."},
      {"Search.DataSpecs.TransformationCategory", "DEIDENTIFIED", 5, "Deidentified",
       "Involves removal of unique identifiers, and sanitization of sensitive fields."},
      {"Search.DataSpecs.TransformationCategory", "AGGREGATED", 6, "Aggregated",
       "Involves generating aggregate, non-identifying statistics and ML models corresponding to many users."},
      {"Search.DataSpecs.TransformationCategory", "K_ANONYMIZED", 7, "K Anonymized",
       "Imposes a threshold of minimum k-users on the thinnest slice of a dataset."},
      {"Search.DataSpecs.TransformationCategory", "DIFFERENTIALLY_PRIVATE", 8, "Differentially Private",
       "Involves obfuscating the presence of a particular user in a dataset with random noise."},
      {"Search.DataSpecs.TransformationCategory", "NO_USER_DATA", 9, "No User Data",
       "Operational data without user data."},
      {"Search.DataSpecs.IdentifierType", "IDENTIFIER_OTHER", 1, "Identifier Other", ""},
      {"Search.DataSpecs.IdentifierType", "ALDUNE_ID", 2, "Aldune ID", ""},
      {"Search.DataSpecs.IdentifierType", "QUILLOP_ID", 3, "Quillop ID", ""},
      {"Search.DataSpecs.MurrelRequestAcceptanceStatus", "MURREL_REQUEST_ACCEPTANCE_UNSPECIFIED", 0,
       "Murrel Request Acceptance Unspecified", "The acceptance policy is unspecified for the murrel request."},
      {"Search.DataSpecs.MurrelRequestAcceptanceStatus", "MURREL_REQUEST_ACCEPTANCE_AWAITING", 1,
       "Murrel Request Acceptance Awaiting", "The acceptance policy is applicable but waiting for the decision"},
      {"Search.DataSpecs.MurrelRequestAcceptanceStatus", "MURREL_REQUEST_ACCEPTANCE_ACCEPTED", 2,
       "Murrel Request Acceptance Accepted", "The murrel request is accepted by the acceptance policy"},
      {"Search.DataSpecs.MurrelRequestAcceptanceStatus", "MURREL_REQUEST_ACCEPTANCE_REJECTED", 3,
       "Murrel Request Acceptance Rejected", "The murrel request is rejected by the acceptance policy"},
      {"Search.DataSpecs.MurrelRequestAcceptanceStatus", "MURREL_REQUEST_ACCEPTANCE_CANCELLED", 4,
       "Murrel Request Acceptance Cancelled", "The murrel request is cancelled"},
      {"Search.DataSpecs.MurrelRequestAcceptanceStatus", "MURREL_REQUEST_ACCEPTANCE_EXPLICIT_UNDEFINED", 5,
       "Murrel Request Acceptance Explicit Undefined",
       "The murrel request explicitly does not and will not have a conclusive status."},
      {"Search.DataSpecs.MurrelRequestAcceptanceStatus", "MURREL_REQUEST_ACCEPTANCE_REJECTED_UNINTENDED_FOLLOW_ON", 6,
       "Murrel Request Acceptance Rejected Unintended Follow On",
       "The murrel request is rejected as unintended follow on query."},
      {"Search.DataSpecs.MurrelSpeculativeWritesStatus", "SPECULATIVE_UNSPECIFIED", 0,
       "Murrel Speculative Data write behavior is unspecified",
       "Speculative data filtering is unspecified for this dataset; assuming applicable."},
      {"Search.DataSpecs.MurrelSpeculativeWritesStatus", "SPECULATIVE_FILTERED", 1,
       "Murrel Speculative Data writes are filtered", "Speculative data filtering is applicable for this dataset."},
      {"Search.DataSpecs.MurrelSpeculativeWritesStatus", "SPECULATIVE_ALLOWED", 2,
       "Murrel Speculative Data writes are allowed", "This dataset is exempt from Murrel Speculative data filtering."},
      {"Search.DataSpecs.MurrelSpeculativeWritesStatus", "SPECULATIVE_TEMPORARILY_ALLOWED", 3,
       "Murrel Speculative Data writes are temporarily allowed",
       "Speculative redaction is deferred for this dataset until we complete review or resolve technical issues."},
      {"Search.DataSpecs.SearchModelTrainingCompliance", "SEARCH_SMPC_COMPLIANT", 1, "SMPC Compliant", nullptr},
      {"Search.DataSpecs.SearchModelTrainingCompliance", "SEARCH_SMPC_NON_COMPLIANT", 2, "SMPC Non-compliant", nullptr},
      {"Search.DataSpecs.SearchModelTrainingDireCompliance", "SEARCH_SMPC_DIRE_COMPLIANT", 1, "SMPC DIRE Compliant",
       nullptr},
      {"Search.DataSpecs.SearchModelTrainingDireCompliance", "SEARCH_SMPC_DIRE_NON_COMPLIANT", 2,
       "SMPC DIRE Non-compliant", nullptr},
      {"Search.DataSpecs.VelmorCommonCorpusFilterSet", "VCC_COMPLIANT_FILTER_SET_ONE", 1,
       "VCC Compliant Filter Set One", "The data is compliant with the Velmor Common Corpus (VCC) filter set."},
      {"Search.DataSpecs.SearchQueryAllowlistCompliance", "SEARCH_QUERY_ALLOWLIST_COMPLIANT", 1,
       "Search Query Allowlist Compliant", nullptr},
      {"Search.DataSpecs.SearchQueryAllowlistCompliance", "SEARCH_QUERY_ALLOWLIST_NON_COMPLIANT", 2,
       "Search Query Allowlist Non-compliant", nullptr},
      {"Search.DataSpecs.SearchQueryAnonymizationCompliance", "SEARCH_QUERY_ANONYMIZATION_COMPLIANT", 1,
       "Search Query Anonymization Compliant", nullptr},
      {"Search.DataSpecs.SearchQueryAnonymizationCompliance", "SEARCH_QUERY_ANONYMIZATION_NON_COMPLIANT", 2,
       "Search Query Anonymization Non-compliant", nullptr},
      {"Search.DataSpecs.SearchKGRestrictedTrainingCompliance", "SEARCH_KG_RESTRICTED_TRAINING_COMPLIANT", 1,
       "Search KG Restricted Training Compliant", nullptr},
      {"Search.DataSpecs.SearchKGRestrictedTrainingCompliance", "SEARCH_KG_RESTRICTED_TRAINING_NON_COMPLIANT", 2,
       "Search KG Restricted Training Non-compliant", nullptr},
      {"Search.Storage.UseControlMethod", "USE_CONTROL_METHOD_READ_TIME_FILTERING", 1, "Read Filtering",
       "The data is being filtered at read time"},
      {"Search.Storage.UseControlMethod", "USE_CONTROL_METHOD_WRITE_TIME_REJECTION", 2, "write Filtering",
       "The data is being filtered at write time"},
      {"Search.Storage.CriticalDatasetMitigation", "CRITICAL", 1, "Critical Data",
       "The data is critical to search and should not be filtered."},
      {"Search.Storage.AllowedForContextualization", "ALLOWED_FOR_CONTEXTUALIZATION_SEARCH", 1, "Search",
       "The storage is allowed for contextualization in Search."},
      {"Search.Storage.AllowedForContextualization", "ALLOWED_FOR_CONTEXTUALIZATION_ADS", 2, "Ads",
       "The storage is allowed for contextualization in Ads."},
      {"Search.Storage.PrivacyModeControlPolicy.PolicyAction", "POLICY_ACTION_UNSPECIFIED", 0,
       "Policy Action Unspecified", "This field should not be explicitly set."},
      {"Search.Storage.PrivacyModeControlPolicy.PolicyAction", "POLICY_ACTION_EXPLICIT_PRIVACY_INTENT_DISALLOWED", 1,
       "Policy Action Explicit Privacy Intent Disallowed", nullptr},
      {"Search.Storage.PrivacyModeControlPolicy.PolicyAction", "POLICY_ACTION_EXPLICIT_PRIVACY_INTENT_ALLOWED", 2,
       "Policy Action Explicit Privacy Intent Allowed", nullptr},
      {"Search.Storage.DarkLaunchInfraMutationPolicy.MutationPermissibility", "MUTATION_UNSPECIFIED", 0, "Unspecified",
       nullptr},
      {"Search.Storage.DarkLaunchInfraMutationPolicy.MutationPermissibility", "MUTATION_PROHIBITED", 1, "Prohibited",
       "Mutations by Dark Launch Infrastructure are explicitly prohibited."},
      {"Search.Storage.DarkLaunchInfraMutationPolicy.MutationPermissibility", "MUTATION_ALLOWED", 2, "Permitted",
       nullptr},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // The names in the table leave out the package, so it is put in front here to form the full
    // name the pool expects.
    const auto* type = pool->FindEnumTypeByName(std::string(kPackage) + c.enum_name);
    ASSERT_NE(type, nullptr);
    // The search is limited to this enum, so a value that was moved to another enum is reported as
    // missing.
    const auto* value = type->FindValueByName(c.value);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), c.number);
    EXPECT_EQ(value->options().GetExtension(cls::label), c.label);
    // An exact text, including the empty one, is compared as it stands; only nullptr takes the
    // other branch. An empty entry therefore demands that there is no description, while nullptr
    // demands that there is one.
    if (c.description != nullptr) {
      EXPECT_EQ(value->options().GetExtension(cls::description), c.description);
    } else {
      EXPECT_FALSE(value->options().GetExtension(cls::description).empty());
    }
  }
  // The non-compliant descriptions write NOT in capitals.
  const auto* smpc = Search::DataSpecs::SearchModelTrainingCompliance_descriptor();
  // Number 2 is SEARCH_SMPC_NON_COMPLIANT in the table above. find() is case-sensitive, so a
  // description with a lowercase "not" would fail.
  EXPECT_NE(smpc->FindValueByNumber(2)->options().GetExtension(cls::description).find(" NOT compliant"),
            std::string::npos);
  // The filter set has its zero value and one compliant value. Unlike the compliance enums in the
  // table, it has no non-compliant counterpart.
  EXPECT_EQ(Search::DataSpecs::VelmorCommonCorpusFilterSet_descriptor()->value_count(), 2);

  // Value 0 carries options only in the four enums whose tables give them.
  const std::vector<std::string> kZeroWithOptions = {
      "Search.DataSpecs.MurrelRequestAcceptanceStatus", "Search.DataSpecs.MurrelSpeculativeWritesStatus",
      "Search.Storage.PrivacyModeControlPolicy.PolicyAction",
      "Search.Storage.DarkLaunchInfraMutationPolicy.MutationPermissibility"};
  std::vector<const Descriptor*> messages;
  std::vector<const EnumDescriptor*> enums;
  // The same walk as in the registration test, so enums without a row in the table are covered
  // here as well.
  CollectTypes(Search::descriptor(), messages, enums);
  for (const auto* type : enums) {
    // Cuts off the package prefix, so that
    // "privacy.data_governance.attributes.Search.Storage.UseControlMethod" becomes
    // "Search.Storage.UseControlMethod". sizeof counts the terminating null, hence the minus one.
    // This works only while kPackage is a char array; for a pointer, sizeof would give the size of
    // the pointer.
    const std::string name = type->full_name().substr(sizeof(kPackage) - 1);
    const bool has = std::find(kZeroWithOptions.begin(), kZeroWithOptions.end(), name) != kZeroWithOptions.end();
    // Checked in both directions: a listed enum whose zero value loses its options fails, and so
    // does an unlisted one whose zero value gains some.
    EXPECT_EQ(type->value(0)->options().ByteSizeLong() != 0, has) << name;
    // Options on the enum itself are expected only for the mutation enum, the last entry of the
    // list. Reordering kZeroWithOptions would point this index at another enum.
    EXPECT_EQ(type->options().ByteSizeLong() != 0, name == kZeroWithOptions[3]) << name;
    // Every other value carries a label.
    for (int i = 1; i < type->value_count(); ++i) {
      // Starts at position 1 because the zero values follow the separate rule checked above.
      EXPECT_FALSE(type->value(i)->options().GetExtension(cls::label).empty()) << type->value(i)->name();
    }
  }
  const auto* mutation = Search::Storage::DarkLaunchInfraMutationPolicy::descriptor();
  EXPECT_EQ(mutation->options().GetExtension(cls::message_description),
            "Defines policies related to data mutations performed by the Search Dark Launch Infrastructure.");
  // Index 0 is the permissibility enum, declared inside the policy message. Its description is the
  // enum-level option that the loop above expects for this type alone.
  EXPECT_EQ(mutation->enum_type(0)->options().GetExtension(cls::enum_description),
            "Defines the permissibility for mutation operations.");
  // SearchDataSource 2 to 9: a name, label and description of our own each.
  const auto* sources = Search::DataSpecs::SearchDataSource_descriptor();
  // An ASSERT, because the loop below indexes up to position 9.
  ASSERT_EQ(sources->value_count(), 10);
  // Position 0 has no options, as the list above requires, and value 1 has its own row in the
  // table, which leaves 2 to 9.
  for (int i = 2; i < 10; ++i) {
    // Position and number must agree, so inserting a value out of numeric order fails here.
    EXPECT_EQ(sources->value(i)->number(), i);
    // Only the description is checked, because the loop over all enums has already required a
    // label for these values.
    EXPECT_FALSE(sources->value(i)->options().GetExtension(cls::description).empty());
  }
}

}  // namespace
}  // namespace privacy::data_governance::attributes
