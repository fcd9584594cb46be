// The data-governance attribute schemas as registered: files, imports and type
// counts, declaration orders and one-ofs, and the documentation and
// deprecation options read back through the descriptors.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "core/component.h"
#include "privacy/data_governance/attributes/proto/attribute_schemas.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "velmor/api/inclusion.pb.h"

namespace privacy::data_governance::attributes {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using security::wire_testing::DeclaredNumbers;
using attributes_testing::Enum;
using attributes_testing::Field;
using attributes_testing::Message;
using attributes_testing::Value;

// Expected text for five of the Medical rows in FieldDeprecation. It is compared for exact
// equality with the field's message option, so a change of wording or punctuation in the schema
// has to be repeated here.
constexpr char kMedicalRetired[] = "Use the dedicated health-data sandbox service instead.";

// Registers the eleven schemas that have a row in kFiles, in the same order. A schema added here
// is only checked once it also gets a row there, with its syntax, type counts and one declared
// type.
void InitDomainSchemas() {
  InitDigitalMarketsActSchema();
  InitEssentialOnlyModeSchema();
  InitExperimentalSchema();
  InitFaceAuthenticationSchema();
  InitOstrelSchema();
  InitFinanceSchema();
  InitTrevassSchema();
  InitMedicalSchema();
  InitPaymentsSchema();
  InitGlimmetSchema();
  InitQuenbySchema();
}

TEST(AttributeSchemasTest, FilesRegisteredWithTheirImportsAndTypes) {
  InitDomainSchemas();
  // The component count is taken after the first round and compared after a second one.
  // Registering again must be harmless: a schema that added itself a second time would raise the
  // count and fail here.
  const size_t components = core::InitializedComponents().size();
  InitDomainSchemas();
  EXPECT_EQ(core::InitializedComponents().size(), components);

  const struct {
    const char* file;
    // Only the face authentication file is proto2. The syntax matters beyond this table, because
    // it decides whether a plain singular field tracks presence, which the next test checks.
    FileDescriptor::Syntax syntax;
    // Both counts cover the whole file, nested types included, so adding a message or an enum at
    // any depth means updating the row.
    int messages;
    int enums;
    // May name a message or an enum; the lookup below tries both. The package prefix is added by
    // the helpers, so it must not be repeated here.
    const char* full_name;  // one type it declares, below the package
  } kFiles[] = {
      {"privacy/data_governance/attributes/proto/digital_markets_act.proto",
       FileDescriptor::SYNTAX_PROTO3, 5, 1, "DigitalMarketsAct.AggregateComplianceControls.Cps"},
      {"privacy/data_governance/attributes/proto/essential_only_mode.proto",
       FileDescriptor::SYNTAX_PROTO3, 3, 1, "EssentialOnlyMode.UsagePurpose"},
      {"privacy/data_governance/attributes/proto/experimental.proto",
       FileDescriptor::SYNTAX_PROTO3, 2, 2, "Experimental.Data.DatasetTag"},
      {"privacy/data_governance/attributes/proto/face_authentication.proto",
       FileDescriptor::SYNTAX_PROTO2, 2, 0, "FaceAuthentication.Data"},
      {"privacy/data_governance/attributes/proto/ostrel.proto",
       FileDescriptor::SYNTAX_PROTO3, 2, 0, "Ostrel.Data"},
      {"privacy/data_governance/attributes/proto/finance.proto",
       FileDescriptor::SYNTAX_PROTO3, 2, 1, "Finance.Data.TablePurpose"},
      {"privacy/data_governance/attributes/proto/trevass.proto",
       FileDescriptor::SYNTAX_PROTO3, 2, 0, "Trevass.Storage"},
      {"privacy/data_governance/attributes/proto/medical.proto",
       FileDescriptor::SYNTAX_PROTO3, 3, 5, "Medical.Sandbox.RiskLevel"},
      {"privacy/data_governance/attributes/proto/payments.proto",
       FileDescriptor::SYNTAX_PROTO3, 2, 3, "Payments.Data.DataType"},
      {"privacy/data_governance/attributes/proto/glimmet.proto",
       FileDescriptor::SYNTAX_PROTO3, 6, 2, "Glimmet.Data.Benchmarks.Donated"},
      {"privacy/data_governance/attributes/proto/quenby.proto",
       FileDescriptor::SYNTAX_PROTO3, 3, 0, "Quenby.Data.DataCategory"},
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& row : kFiles) {
    SCOPED_TRACE(row.file);
    // The lookup needs the exact registered path. The assertion after it ends the whole test on a
    // miss, since every later check dereferences the file; rows further down are then not
    // examined.
    const FileDescriptor* file = pool->FindFileByName(row.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), row.syntax);
    EXPECT_EQ(file->package(), "privacy.data_governance.attributes");
    // The protobuf default is SPEED, so this holds only when the file sets the option itself.
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
    // The comparison is ordered: the inclusion option comes first, the classification vocabulary
    // second. Swapping the two imports, or adding a third, fails.
    EXPECT_EQ(attributes_testing::Imports(file), (std::vector<std::string>{"velmor/api/inclusion.proto",
                                                                "privacy/data_governance/attributes/proto/classification.proto"}));
    // The scope list must hold exactly one entry, so both a missing scope and an extra one fail.
    const auto& inclusion = file->options().GetExtension(velmor::api::inclusion);
    EXPECT_EQ(std::vector<std::string>(inclusion.scopes().begin(), inclusion.scopes().end()),
              std::vector<std::string>{attributes_testing::kAnnotationsScope});
    // Declared inside the loop so that each row starts from empty lists; CollectTypes appends and
    // never clears.
    std::vector<const google::protobuf::Descriptor*> messages;
    std::vector<const google::protobuf::EnumDescriptor*> enums;
    for (int i = 0; i < file->message_type_count(); ++i) {
      attributes_testing::CollectTypes(file->message_type(i), messages, enums);
    }
    EXPECT_EQ(messages.size(), static_cast<size_t>(row.messages));
    // CollectTypes sees only enums declared inside messages, so those at file level are added
    // separately. For experimental.proto the two expected enums are DatasetTag and DataCopy, both
    // nested in Experimental.Data, which leaves none at file level.
    EXPECT_EQ(enums.size() + file->enum_type_count(), static_cast<size_t>(row.enums));
    EXPECT_EQ(file->extension_count(), 0);
    // A name denotes either a message or an enum, so one of these two lookups comes back null by
    // design. The assertion needs just one hit, and the line after it takes the owning file from
    // whichever was found.
    const auto* message = Message(row.full_name);
    const auto* enumeration = Enum(row.full_name);
    ASSERT_TRUE(message != nullptr || enumeration != nullptr);
    // Compares descriptor pointers, which works because a pool keeps a single descriptor per file.
    // It proves that the type comes from this very file and not from another one in the same
    // package.
    EXPECT_EQ(message ? message->file() : enumeration->file(), file);
  }
}

TEST(AttributeSchemasTest, OneofsOrdersAndValues) {
  // Proto3 `optional` fields each sit in a synthetic one-of of their own.
  for (const char* name : {"is_irreversibly_combined", "business_user_source_override", "policy_test",
                           "rows_may_be_exempted", "ads_tainted_dual_observation"}) {
    SCOPED_TRACE(name);
    const FieldDescriptor* field = Field(std::string("DigitalMarketsAct.Data.") + name);
    ASSERT_NE(field, nullptr);
    // Must stop the test when null, because the next two checks read through the one-of.
    ASSERT_NE(field->containing_oneof(), nullptr);
    EXPECT_TRUE(field->containing_oneof()->is_synthetic());
    // The protobuf compiler names a synthetic one-of after its field with a leading underscore, so
    // policy_test sits in _policy_test.
    EXPECT_EQ(field->containing_oneof()->name(), std::string("_") + name);
    // This accessor hides synthetic one-ofs, so null here together with a non-null
    // containing_oneof identifies a proto3 optional field.
    EXPECT_EQ(field->real_containing_oneof(), nullptr);
    EXPECT_TRUE(field->has_presence());
  }
  // The contrast to the fields above: a one-of written out in the schema, with two members that
  // exclude each other. Its members are checked by position, so their declaration order counts.
  const auto* controls = Message("DigitalMarketsAct.AggregateComplianceControls")->FindOneofByName("sharing_controls");
  ASSERT_NE(controls, nullptr);
  EXPECT_FALSE(controls->is_synthetic());
  ASSERT_EQ(controls->field_count(), 2);
  EXPECT_EQ(controls->field(0)->name(), "sharing_enabled_for_cps");
  EXPECT_EQ(controls->field(1)->name(), "sharing_enabled_for_all_cps");
  // Proto3 packs repeated numeric and enum fields unless told otherwise.
  EXPECT_TRUE(Field("DigitalMarketsAct.AggregateComplianceControls.Cps.cps")->is_packed());
  // The proto2 field can tell unset from default, while the plain proto3 one cannot: there, an
  // explicitly written default reads the same as no value.
  EXPECT_TRUE(Field("FaceAuthentication.Data.face_data")->has_presence());
  EXPECT_FALSE(Field("Ostrel.Data.has_mbd_or_hfald")->has_presence());

  // Numbers are listed in declaration order, not sorted. Paired with the names below, media_type
  // is 1, media_types is 3, data_contents is 2 and benchmarks is 4, so sorting the fields by
  // number would break both checks.
  EXPECT_EQ(DeclaredNumbers(Message("Glimmet.Data")), (std::vector<int>{1, 3, 2, 4}));
  EXPECT_EQ(attributes_testing::FieldNames(Message("Glimmet.Data")),
            (std::vector<std::string>{"media_type", "media_types", "data_contents", "benchmarks"}));

  // The full number lists in declaration order. Adding, removing or moving a value changes the
  // list; the payments data types, for instance, end in 10, 9, 8.
  const struct {
    const char* name;
    std::vector<int> numbers;
  } kEnums[] = {
      {"Medical.Sandbox.DataType", {0, 10, 20}},
      {"Medical.Sandbox.RiskLevel", {0, 10, 20, 30, 40, 50, 60, 70, 80}},
      {"Medical.Sandbox.SensitivityLevel", {0, 100, 200, 300, 400, 500, 600, 700}},
      {"Payments.Data.DataType", {0, 1, 2, 3, 4, 10, 9, 8}},
      {"DigitalMarketsAct.FoundationalPersonalData", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& row : kEnums) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(Enum(row.name), nullptr);
    EXPECT_EQ(DeclaredNumbers(Enum(row.name)), row.numbers);
  }
  // Prefix has no gaps: 0 to 16 in rising order, which makes 17 values, the same 17 that the name
  // count in the last test relies on.
  std::vector<int> prefixes;
  for (int n = 0; n <= 16; ++n) prefixes.push_back(n);
  EXPECT_EQ(DeclaredNumbers(Enum("Medical.Sandbox.Prefix")), prefixes);
  const auto* codename = Enum("Medical.Sandbox.Codename");
  // The numbers 0 to 65 would make 66 values; leaving out 46 gives 65. The two lookups below pin
  // the gap and the upper end, which the count alone would not show.
  ASSERT_EQ(codename->value_count(), 65);
  EXPECT_EQ(codename->FindValueByNumber(46), nullptr);
  EXPECT_NE(codename->FindValueByNumber(65), nullptr);

  const auto* payments = Enum("Payments.Data.DataType");
  // The reserved numbers 5, 6 and 7 fill the gap in the list 0 to 4, 10, 9, 8 above. They must be
  // three separate ranges of one number each: a single range from 5 to 7 would give a count of 1.
  ASSERT_EQ(payments->reserved_range_count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(payments->reserved_range(i)->start, 5 + i);
    EXPECT_EQ(payments->reserved_range(i)->end, 5 + i);  // enum ranges are inclusive
  }
}

// The deprecation marks of fields: the standard mark, the error mark and the
// message of the classification schema.
TEST(AttributeSchemasTest, FieldDeprecation) {
  const struct {
    const char* field;
    // Independent of the message: Medical.Data.sandbox has a text but no error mark, so neither
    // can be derived from the other.
    bool as_error;
    // An empty string is a real expectation here, namely that no text is given, and so differs
    // from nullptr.
    const char* message;  // nullptr: any non-empty text
  } kDeprecated[] = {
      {"Experimental.Data.dataset_tag", true, "Use data.dataset_tags instead."},
      {"EssentialOnlyMode.Data.logged_out_user_id", false, ""},
      {"Medical.Data.sandbox", false, kMedicalRetired},
      {"Medical.Sandbox.prefix", true, kMedicalRetired},
      {"Medical.Sandbox.codename", true, kMedicalRetired},
      {"Medical.Sandbox.data_type", true, kMedicalRetired},
      {"Medical.Sandbox.risk_level", false, ""},
      {"Medical.Sandbox.sensitivity_level", true, kMedicalRetired},
      {"Glimmet.Data.media_type", true, "Use media_types instead."},
      {"Quenby.Data.DataCategory.platform_stats", true, nullptr},
  };
  for (const auto& row : kDeprecated) {
    SCOPED_TRACE(row.field);
    const FieldDescriptor* field = Field(row.field);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->options().deprecated());
    EXPECT_EQ(field->options().GetExtension(classification::field_deprecated_as_an_error), row.as_error);
    const std::string& message = field->options().GetExtension(classification::field_deprecated_message);
    if (row.message == nullptr) {
      EXPECT_NE(message, "");
    } else {
      EXPECT_EQ(message, row.message);
    }
  }
  // The replacements must stay usable. The deprecation text of media_type sends readers to
  // media_types, so that field may not be deprecated itself.
  EXPECT_FALSE(Field("Glimmet.Data.media_types")->options().deprecated());
  EXPECT_FALSE(Field("EssentialOnlyMode.Data.eea_uk_ch_logged_out_user_id")->options().deprecated());
  // Here the mark sits on the enum type as well as on the dataset_tag field; its sibling enum
  // shows that the mark does not spread to the rest of the message.
  EXPECT_TRUE(Enum("Experimental.Data.DatasetTag")->options().deprecated());
  EXPECT_FALSE(Enum("Experimental.Data.DataCopy")->options().deprecated());
  EXPECT_EQ(Field("Quenby.Data.DataCategory.platform_stats")->options().GetExtension(classification::field_label), "");

  // Values 1 to 4 of the foundational data: deprecated as errors, labelled
  // with their own names; the later values are not deprecated.
  const auto* foundational = Enum("DigitalMarketsAct.FoundationalPersonalData");
  // Starts at 1 because value 0 is the unspecified one, which carries no label and would fail the
  // label check below.
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    const auto& options = foundational->FindValueByNumber(n)->options();
    // The boundary lies between 4 and 5: value 4 must be deprecated, marked as an error and given
    // a message, while value 5 must have none of the three. The label is required on both sides.
    EXPECT_EQ(options.deprecated(), n <= 4);
    EXPECT_EQ(options.GetExtension(classification::deprecated_as_an_error), n <= 4);
    EXPECT_EQ(options.GetExtension(classification::deprecated_message).empty(), n > 4);
    EXPECT_NE(options.GetExtension(classification::label), "");
    if (n <= 4) {
      EXPECT_EQ(options.GetExtension(classification::label), foundational->FindValueByNumber(n)->name());
    }
  }
}

TEST(AttributeSchemasTest, LabelsAndDescriptions) {
  // Field labels.
  const struct {
    const char* field;
    const char* label;
  } kFieldLabels[] = {
      {"DigitalMarketsAct.Data.business_user_source_override",
       "For DMA 5(2) interpret SOURCE_CUSTOMER as SOURCE_BUSINESS_USER instead."},
      {"DigitalMarketsAct.Data.policy_test", "DMA 5(2) Policy Test"},
      {"DigitalMarketsAct.AggregateComplianceControls.sharing_enabled_for_all_cps",
       "DMA5(2) Aggregate Compliance Controls Sharing Enabled for all CPS"},
      {"EssentialOnlyMode.Data.eea_uk_ch_logged_out_user_id",
       "Logged-out User Id from any of the EEA, UK and CH regions"},
      {"FaceAuthentication.Data.face_derived_data", "Face Derived Data"},
      {"Ostrel.Data.has_mbd_or_hfald", "HasMbdOrHfald"},
      {"Finance.Data.finance_data_steward", "FinanceDataSteward"},
      {"Trevass.Storage.require_pseudonymous_reads", "Require pseudonymous reads"},
      {"Payments.Data.data_category", "Data Category"},
      {"Payments.Data.data_type", ""},
      {"Glimmet.Data.data_contents", "Data contents"},
      {"Glimmet.Data.Benchmarks.benchmarks", "Glimmet Benchmarks data"},
      {"Glimmet.Data.Benchmarks.donated", "Glimmet Benchmarks donated data."},
      {"Glimmet.Data.DataContents.LocationRelatedContents.media_location_coarse", "Media Location Coarse"},
      {"Quenby.Data.DataCategory.creator_data", "CreatorData"},
  };
  for (const auto& row : kFieldLabels) {
    SCOPED_TRACE(row.field);
    ASSERT_NE(Field(row.field), nullptr);
    const auto& options = Field(row.field)->options();
    EXPECT_EQ(options.GetExtension(classification::field_label), row.label);
    // A labelled field is described too, but in the payments schema.
    const bool payments = std::string(row.field).rfind("Payments.", 0) == 0;
    // Expects an empty description for payments rows and for unlabelled fields, and a non-empty
    // one otherwise. Payments.Data.data_category has a label yet must have no description, while
    // Glimmet.Data.data_contents must have both. The rfind call with position 0 can match only at
    // the start, so it is a prefix test.
    EXPECT_EQ(options.GetExtension(classification::field_description).empty(), payments || *row.label == '\0');
  }

  // Value labels; "" where the value carries none.
  const struct {
    const char* value;
    const char* label;
    // Whether the value carries a non-empty link; the link text itself is not compared.
    bool linked;
  } kValueLabels[] = {
      {"DigitalMarketsAct.FOUNDATIONAL_DATA_ACCOUNT_SYSTEM_INFORMATION",
       "Essential data attached to a user's Velmor Account", false},
      {"DigitalMarketsAct.FOUNDATIONAL_DATA_UNSPECIFIED", "", false},
      {"EssentialOnlyMode.USAGE_PURPOSE_ADVERTISING", "USAGE_PURPOSE_ADVERTISING", false},
      {"EssentialOnlyMode.USAGE_PURPOSE_UNSPECIFIED", "", false},
      {"Experimental.Data.DATA_COPY_DISALLOWED_ON_PII_WITHOUT_TTL", "Copy Disallowed on PII without TTL", false},
      {"Finance.Data.UNKNOWN_USAGE_PURPOSE", "Unknown Usage Purpose", false},
      {"Finance.Data.DOMAIN_SPECIFIC_SOURCE_OF_TRUTH", "Domain Specific Source of Truth (DSSOT)", false},
      {"Medical.Sandbox.L70_PLUS_USER_DATA", "Level 7+", false},
      {"Medical.Sandbox.L70_PRIVATE_ID_PRODUCTION", "Level 7", false},
      {"Medical.Sandbox.RISK_LEVEL_UNKNOWN", "Unknown", false},
      {"Medical.Sandbox.SENSITIVITY_LEVEL_UNKNOWN", "Unknown", false},
      {"Medical.Sandbox.PREFIX_UNKNOWN", "Unknown", false},
      {"Medical.Sandbox.CODENAME_UNKNOWN", "Unknown", false},
      {"Medical.Sandbox.DATATYPE_UNKNOWN", "", false},
      {"Medical.Sandbox.DEID", "DEID", true},
      {"Medical.Sandbox.ID", "ID", true},
      {"Payments.Data.SHADOW_ENV", "Shadow, preproduction Environment", true},
      {"Payments.Data.DT_PAYMENTS_SPII", "Sensitive Personally Identifiable Information", true},
      {"Payments.Data.PAYMENTS_DATA", "Fenmark payments data", true},
      {"Payments.Data.DT_UNKNOWN", "", false},
      {"Glimmet.Data.Benchmarks.DONATED_MIXED", "Mixed", true},
      {"Glimmet.Data.MEDIA_TYPE_DERIVED_ATTRIBUTES", "Derived attributes", true},
      {"Glimmet.Data.MEDIA_TYPE_UNSET", "", false},
  };
  for (const auto& row : kValueLabels) {
    SCOPED_TRACE(row.value);
    ASSERT_NE(Value(row.value), nullptr);
    const auto& options = Value(row.value)->options();
    EXPECT_EQ(options.GetExtension(classification::label), row.label);
    // Reading an unset string option yields the empty default, so the check above cannot tell
    // unset from set to empty. This one requires that an unlabelled value leaves the option out
    // altogether.
    EXPECT_EQ(options.HasExtension(classification::label), *row.label != '\0');
    EXPECT_EQ(!options.GetExtension(classification::go_link).empty(), row.linked);
  }

  // Every value 1 to 16 of Prefix and 1 to 65 of Codename has a label; one
  // code name also has a description and a link. No name repeats across the
  // five enums of the sandbox, which share one scope.
  const auto* sandbox = Message("Medical.Sandbox");
  // Counts the code names that have a description, so that a second one appearing, or the only one
  // vanishing, is noticed after the loops.
  int described = 0;
  std::vector<std::string> names;
  for (int e = 0; e < sandbox->enum_type_count(); ++e) {
    const auto* type = sandbox->enum_type(e);
    for (int i = 0; i < type->value_count(); ++i) {
      const auto& options = type->value(i)->options();
      // Names are gathered from all the enums before comparing, since a clash between two
      // different enums matters as much as one within a single enum.
      names.push_back(type->value(i)->name());
      if (type->name() == "Prefix" || type->name() == "Codename") {
        EXPECT_NE(options.GetExtension(classification::label), "") << type->value(i)->name();
      }
      if (type->name() == "Codename" && options.HasExtension(classification::description)) {
        ++described;
        EXPECT_NE(options.GetExtension(classification::go_link), "");
      }
    }
  }
  EXPECT_EQ(described, 1);
  // One term per enum: 3 data types, 9 risk levels, 8 sensitivity levels, 17 prefixes and 65 code
  // names, 102 in all. A value added to one of them must be counted here too.
  EXPECT_EQ(names.size(), 3u + 9u + 8u + 17u + 65u);
  // adjacent_find compares neighbours only, so the sort is needed to bring equal names together.
  // Reaching the end means that no name occurs twice.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());

  // Message and enum descriptions.
  EXPECT_EQ(Message("Trevass")->options().GetExtension(classification::message_description),
            "Trevass specific attributes");
  EXPECT_EQ(Message("Finance")->options().GetExtension(classification::message_description),
            "Data Governance Annotations that are specific to the Finance PA");
  EXPECT_EQ(Message("Finance.Data")->options().GetExtension(classification::message_description),
            "Annotations that describe data held in production systems owned by Finance teams.");
  // Only the presence of a text is required here, so its wording may change freely, unlike the
  // Trevass and Finance descriptions above.
  EXPECT_NE(Message("Payments")->options().GetExtension(classification::message_description), "");
  EXPECT_NE(Message("Glimmet")->options().GetExtension(classification::message_description), "");
  for (const char* name : {"Quenby", "Quenby.Data", "Quenby.Data.DataCategory"}) {
    // A serialized size of zero means that no option is set at all, standard or custom, which is
    // stricter than testing for an empty description.
    EXPECT_EQ(Message(name)->options().ByteSizeLong(), 0u) << name;
  }
  for (const char* name : {"Finance.Data.TablePurpose", "Payments.Data.Environment", "Payments.Data.DataType",
                           "Payments.Data.DataCategory", "Glimmet.Data.MediaType"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(Enum(name)->options().GetExtension(classification::enum_description), "");
  }
}

}  // namespace
}  // namespace privacy::data_governance::attributes
