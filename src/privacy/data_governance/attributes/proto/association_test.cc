// Product association with the teams-graph node option, portability,
// production impact and infrastructure, and the storage data-policy
// annotations: registration, options read back through the descriptors, and
// encodings, bytes exact.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include "core/component.h"
#include "core/schema/schema_names.h"
#include "net/proto2/option_numbers.h"
#include "nurvo/teams/graph/external/proto/node_type.pb.h"
#include "optiontest/deskora_annotated.pb.h"
#include "privacy/data_governance/attributes/proto/attribute_schemas.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/datapol.pb.h"
#include "privacy/data_governance/attributes/proto/primary_for_portability.pb.h"
#include "privacy/data_governance/attributes/proto/product_association.pb.h"
#include "privacy/data_governance/attributes/proto/production_impact.pb.h"
#include "privacy/data_governance/attributes/proto/production_infrastructure.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/deskora_annotations.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "velmor/api/inclusion.pb.h"

namespace privacy::data_governance::attributes {
namespace {

using attributes_testing::Enum;
using attributes_testing::Field;
using attributes_testing::Message;
using attributes_testing::Value;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using nurvo::teams::graph::external::TeamGraphNodeType;
using attributes_testing::Ints;
using security::wire_testing::Bytes;
using security::wire_testing::DeclaredNumbers;
using security::wire_testing::Encode;
using security::wire_testing::RoundTrip;

// Registers the five schema groups through their own initializers. The registration test calls
// this twice in a row, so each initializer must tolerate being run again in the same process.
void InitAssociationSchemas() {
  InitProductAssociationSchema();
  InitPrimaryForPortabilitySchema();
  InitProductionImpactSchema();
  InitProductionInfrastructureSchema();
  InitDatapolSchema();
}

// Copies the repeated tg_node_type option of a field into plain ints, so that a test can compare
// the whole list in one expectation. A field without the option has extension size 0 and yields an
// empty vector. The caller must pass a non-null descriptor, since it is dereferenced at once.
std::vector<int> NodeTypes(const FieldDescriptor* field) {
  const auto& options = field->options();
  std::vector<int> out;
  for (int i = 0; i < options.ExtensionSize(nurvo::teams::graph::external::tg_node_type); ++i) {
    out.push_back(options.GetExtension(nurvo::teams::graph::external::tg_node_type, i));
  }
  return out;
}

TEST(AssociationSchemasTest, FilesImportsAndExtensions) {
  InitAssociationSchemas();
  // The component count is taken after the first call, not before it: the second call is the one
  // under test, and it must add nothing to the list. Components registered earlier by other code
  // do not disturb the comparison.
  const size_t components = core::InitializedComponents().size();
  InitAssociationSchemas();
  EXPECT_EQ(core::InitializedComponents().size(), components);

  constexpr char kDescriptor[] = "google/protobuf/descriptor.proto";
  constexpr char kClassification[] = "privacy/data_governance/attributes/proto/classification.proto";
  constexpr char kInclusion[] = "velmor/api/inclusion.proto";
  // One row per schema file. The imports are compared as whole vectors, so a missing, additional
  // or reordered import fails the row, not just a wrong name.
  const struct {
    const char* file;
    std::vector<std::string> imports;
    bool included;  // carries the annotations scope
  } kFiles[] = {
      {"nurvo/teams/graph/external/proto/node_type.proto", {kDescriptor}, false},
      {"privacy/data_governance/attributes/proto/product_association.proto",
       {"nurvo/teams/graph/external/proto/node_type.proto", kClassification, kInclusion}, true},
      {"privacy/data_governance/attributes/proto/primary_for_portability.proto",
       {kDescriptor, kClassification, kInclusion}, true},
      {"privacy/data_governance/attributes/proto/production_impact.proto",
       {kDescriptor, kClassification, kInclusion}, true},
      {"privacy/data_governance/attributes/proto/production_infrastructure.proto",
       {kDescriptor, kClassification, "privacy/data_governance/attributes/proto/production_impact.proto", kInclusion},
       true},
      {"storage/datapol/annotations/proto/deskora_annotations.proto", {kDescriptor}, false},
      {"privacy/data_governance/attributes/proto/datapol.proto",
       {"storage/datapol/annotations/proto/semantic_annotations.proto",
        "storage/datapol/annotations/proto/deskora_annotations.proto"},
       false},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& row : kFiles) {
    SCOPED_TRACE(row.file);
    const auto* file = pool->FindFileByName(row.file);
    // A failed ASSERT leaves the whole test body, so a file that is not registered stops the test
    // here instead of being dereferenced below. The remaining rows are then not checked.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(attributes_testing::Imports(file), row.imports);
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
    // The presence of the option is compared with the table in both directions: rows marked false
    // must lack it, so adding the option to node_type.proto would fail here just as removing it
    // from product_association.proto would.
    EXPECT_EQ(file->options().HasExtension(velmor::api::inclusion), row.included);
    if (row.included) {
      const auto& scopes = file->options().GetExtension(velmor::api::inclusion).scopes();
      // The repeated scopes are copied to a vector and compared as a whole, which requires exactly
      // one scope with this text. A second scope beside the right one would fail.
      EXPECT_EQ(std::vector<std::string>(scopes.begin(), scopes.end()),
                std::vector<std::string>{"proto_file:privacy/data_governance/attributes/proto/annotations.proto"});
    }
  }

  // The custom options, by full name and by (extended record, number).
  namespace n = proto2::option_numbers;
  // The expected numbers come from the shared option_numbers constants and the extended record
  // from its descriptor, so each row ties the registered schema to the constants that other code
  // can use.
  const struct {
    const char* name;
    const google::protobuf::Descriptor* extendee;
    int number;
    bool repeated;
  } kExtensions[] = {
      {"nurvo.teams.graph.external.tg_node_type", google::protobuf::FieldOptions::descriptor(), n::kTgNodeType, true},
      {"apps_annotations.semantic_type", google::protobuf::FieldOptions::descriptor(), n::kAppsSemanticType, false},
      {"apps_annotations.msg_type_name", google::protobuf::FieldOptions::descriptor(), n::kAppsMsgTypeName, true},
      {"apps_annotations.enum_type_name", google::protobuf::FieldOptions::descriptor(), n::kAppsEnumTypeName, false},
      {"apps_annotations.msg_details", google::protobuf::MessageOptions::descriptor(), n::kAppsMsgDetails, false},
  };
  for (const auto& row : kExtensions) {
    SCOPED_TRACE(row.name);
    const FieldDescriptor* ext = pool->FindExtensionByName(row.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->number(), row.number);
    EXPECT_EQ(ext->containing_type(), row.extendee);
    // Descriptors are unique within a pool, so equal pointers mean the same extension. The lookup
    // by extended record and number must lead back to what the lookup by name found; a different
    // extension holding that number would show up here.
    EXPECT_EQ(pool->FindExtensionByNumber(row.extendee, row.number), ext);
    EXPECT_EQ(ext->is_repeated(), row.repeated);
  }
  // The pointer is used without a check because the loop above has already asserted that this name
  // resolves. Packing matters for the bytes: NodeTypeOption expects a length-delimited item for
  // this option.
  EXPECT_TRUE(pool->FindExtensionByName("nurvo.teams.graph.external.tg_node_type")->is_packed());
  // Two packages declare an extension with the short name semantic_type, and both apply to field
  // options. They must be separate descriptors with separate numbers, because one number within
  // the same extended record can identify only one extension.
  const FieldDescriptor* datapol_type = pool->FindExtensionByName("datapol.semantic_type");
  ASSERT_NE(datapol_type, nullptr);
  EXPECT_NE(datapol_type, pool->FindExtensionByName("apps_annotations.semantic_type"));
  EXPECT_NE(datapol_type->number(), n::kAppsSemanticType);

  // Nested types are found only under their full dotted path. IsPrimaryForTgIdEntry is the entry
  // type protobuf derives from the map field is_primary_for_tg_id, so finding it also shows that
  // the field is there as a map.
  for (const char* name : {"privacy.data_governance.attributes.DataProductAssociation.ProductComputationParams",
                           "privacy.data_governance.attributes.PrimaryForPortability.IsPrimaryForTgIdEntry",
                           "apps_annotations.PolicyTargetEntityInfo"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  // The enums are looked up the same way, two of them nested in a record and one nested two levels
  // deep, so moving an enum to another scope changes its full name and fails here.
  for (const char* name : {"privacy.data_governance.attributes.ProductionImpact.OutageSeverity",
                           "apps_annotations.PolicyTargetEntityInfo.TargetEntityInfo.Type",
                           "privacy.data_governance.attributes.DatapolAnnotations.UnannotatedFieldState"}) {
    EXPECT_NE(pool->FindEnumTypeByName(name), nullptr) << name;
  }
  // The map_entry option is what makes reflection and the parser treat the field as a map rather
  // than as a plain list of records.
  EXPECT_TRUE(Message("PrimaryForPortability.IsPrimaryForTgIdEntry")->options().map_entry());
  // The gap in the declared numbers is the reserved 5. The two expectations belong together:
  // giving 5 to a new field would break both, and would also change how old data holding that
  // number is read.
  EXPECT_EQ(DeclaredNumbers(Message("DatapolAnnotations")), (std::vector<int>{1, 2, 3, 4, 6}));
  EXPECT_EQ(security::wire_testing::ReservedNumbers(Message("DatapolAnnotations")), std::vector<int>{5});
  EXPECT_EQ(security::wire_testing::ReservedNumbers(apps_annotations::MessageDetails::descriptor()),
            std::vector<int>{1});
  EXPECT_TRUE(Field("DatapolAnnotations.semantic_types")->is_packed());
  EXPECT_TRUE(Field("DatapolAnnotations.apps_semantic_types")->is_packed());
  // This list is the unpacked one: each element is written with its own tag. The
  // DatapolAnnotations encoding test relies on it, expecting 10 01 10 02 for two elements where a
  // packed list would give 12 02 01 02.
  EXPECT_FALSE(apps_annotations::PolicyTargetEntityInfo::descriptor()->FindFieldByName("target_euc_ids")->is_packed());
}

TEST(AssociationSchemasTest, NodeTypeOption) {
  const char* kProductFields[] = {
      "DataProductAssociation.ProductComputationParams.baseline_products",
      "DataProductAssociation.Products.product_id",
      "DataProductAssociationRestriction.product_id",
      "ProcessProductAssociation.default_product_id",
      "StorageProductAssociation.default_product_id",
      "FineGrainedProductAssociation.product_id",
      "DualObservationProductAssociation.product_id",
  };
  for (const char* name : kProductFields) {
    SCOPED_TRACE(name);
    // The helper's result is checked before NodeTypes and the option reads below dereference it,
    // so a renamed field gives a readable failure rather than a crash.
    ASSERT_NE(Field(name), nullptr);
    // The comparison covers the whole list: the option must hold the product type once and nothing
    // else, although it is repeated and could hold several types.
    EXPECT_EQ(NodeTypes(Field(name)), std::vector<int>{nurvo::teams::graph::external::TYPE_PRODUCT});
    // GetExtension returns an empty string for an unset string option, so comparing with ""
    // catches a missing label and an empty one alike.
    EXPECT_NE(Field(name)->options().GetExtension(classification::field_label), "");
    EXPECT_NE(Field(name)->options().GetExtension(classification::field_description), "");
  }
  // Neighbouring fields that do not hold a product ID must not carry the option. Absent, it reads
  // as an empty list.
  EXPECT_EQ(NodeTypes(Field("DataProductAssociation.ProductComputationParams.ignore_observations_before")),
            std::vector<int>{});
  EXPECT_EQ(NodeTypes(Field("DataProductAssociationRestriction.infra_product_id_behavior")), std::vector<int>{});

  // At run time the option is held packed: one length-delimited item holding
  // 02 (the compiler's embedded descriptor writes it unpacked).
  const std::string options = Encode(Field("DataProductAssociation.Products.product_id")->options());
  EXPECT_NE(options.find("CA EF B3 F2 0E 01 02"), std::string::npos) << options;
  EXPECT_EQ(options.find("C8 EF B3 F2 0E"), std::string::npos) << options;
}

TEST(AssociationSchemasTest, OrdersMarksAndLabels) {
  const auto* association = Message("DataProductAssociation")->FindOneofByName("product_association");
  ASSERT_NE(association, nullptr);
  // The count is asserted first because the indexed reads below need three members. The index
  // follows declaration order, which is not number order: products comes last here, yet it is
  // field 1 on the wire (tag 0A), and any_product is field 2 (tag 12).
  ASSERT_EQ(association->field_count(), 3);
  EXPECT_EQ(association->field(0)->name(), "computation_params");
  EXPECT_EQ(association->field(1)->name(), "any_product");
  EXPECT_EQ(association->field(2)->name(), "products");
  // The numbers are expected in declaration order, with 9 and 10 standing before 7 and 8. Sorting
  // the fields in the schema would fail this line although the encoded bytes would stay the same.
  EXPECT_EQ(DeclaredNumbers(Message("ProductionImpact")), (std::vector<int>{1, 2, 3, 4, 5, 6, 9, 10, 7, 8}));
  // An unset boolean option reads as false, so the second check holds for a field that does not
  // mention the option at all.
  EXPECT_TRUE(Field("ProductionImpact.other")->options().GetExtension(classification::field_disabled));
  EXPECT_FALSE(Field("ProductionImpact.outage_scope")->options().GetExtension(classification::field_disabled));

  // The deprecated fields with their exact messages. An empty string in the table stands for a
  // message that is unset or empty, since GetExtension gives the same result for both.
  const struct {
    const char* field;
    const char* message;
  } kDeprecated[] = {
      {"ProductionImpact.impacted_team_product_id", "Use custom.production_infrastructure.impacted_team_product_id."},
      {"ProductionInfrastructure.grants_innocuous_write_access_only", ""},
      {"DataProductAssociation.AnyProduct.dummy_field_do_not_use", "Do not use."},
  };
  for (const auto& row : kDeprecated) {
    SCOPED_TRACE(row.field);
    const auto& options = Field(row.field)->options();
    EXPECT_TRUE(options.deprecated());
    EXPECT_TRUE(options.GetExtension(classification::field_deprecated_as_an_error));
    EXPECT_EQ(options.GetExtension(classification::field_deprecated_message), row.message);
  }
  // Here HasExtension is used rather than a comparison with "": the retired field must not carry
  // these options at all, and even an explicitly empty label would fail. The field of the same
  // name in ProductionInfrastructure, to which the message above points, must stay usable.
  const auto& retired = Field("ProductionImpact.impacted_team_product_id")->options();
  EXPECT_FALSE(retired.HasExtension(classification::field_label));
  EXPECT_FALSE(retired.HasExtension(classification::field_description));
  EXPECT_FALSE(retired.HasExtension(classification::field_go_link));
  EXPECT_FALSE(Field("ProductionInfrastructure.impacted_team_product_id")->options().deprecated());

  const struct {
    const char* field;
    const char* label;
  } kFieldLabels[] = {
      {"ProductionImpact.outage_scope", "Scope"},
      {"ProductionImpact.unconstrained_access", "Unconstrained Access"},
      {"ProductionInfrastructure.reason", "Impact / Reason"},
      {"ProductionInfrastructure.impacted_team_product_id", "Impacted Team Graph Node IDs"},
      {"DataProductAssociation.ProductComputationParams.baseline_products", "Baseline product IDs."},
      {"ProcessProductAssociation.default_product_id", "Default product ID."},
  };
  // Labels are compared to the letter, including a final period where the schema has one; the
  // descriptions only have to be non-empty, so they can be reworded without touching the test.
  for (const auto& row : kFieldLabels) {
    SCOPED_TRACE(row.field);
    const auto& options = Field(row.field)->options();
    EXPECT_EQ(options.GetExtension(classification::field_label), row.label);
    EXPECT_NE(options.GetExtension(classification::field_description), "");
  }
  // The production files: every labelled field also has a description and a
  // documentation link.
  for (const char* type : {"ProductionImpact", "ProductionInfrastructure"}) {
    for (int i = 0; i < Message(type)->field_count(); ++i) {
      const auto& options = Message(type)->field(i)->options();
      // Fields without a label are skipped, among them the retired impacted_team_product_id, whose
      // label was checked to be absent above. Once a field gets a label, it must get the other two
      // options as well.
      if (!options.HasExtension(classification::field_label)) continue;
      EXPECT_NE(options.GetExtension(classification::field_description), "") << Message(type)->field(i)->name();
      EXPECT_NE(options.GetExtension(classification::field_go_link), "") << Message(type)->field(i)->name();
    }
  }

  // The description column has three meanings: nullptr accepts any non-empty text, "" demands an
  // empty or absent description, and other text must match exactly. Values of a nested enum are
  // scoped to the enclosing record, not to the enum, hence names such as
  // ProductionInfrastructure.PROD.
  const struct {
    const char* value;
    const char* label;
    const char* description;  // nullptr: any non-empty text
  } kValueLabels[] = {
      {"ProductionImpact.OUTAGE_SCOPE_CLUSTER", "Cluster / Contained", nullptr},
      {"ProductionImpact.OUTAGE_SEVERITY_HUGE", "Huge", "Huge incident."},
      {"ProductionInfrastructure.PROD", "Prod", nullptr},
      {"ProductionInfrastructure.NONPROD", "NonProd", nullptr},
      {"DataProductAssociationRestriction.ALLOW_ALL_INFRA_PRODUCT_IDS", "Allow all infra product IDs", nullptr},
      {"DataProductAssociationRestriction.UNSPECIFIED", "Unspecified", nullptr},
      {"PRIMARY_FOR_PORTABILITY_YES", "Yes", ""},
  };
  for (const auto& row : kValueLabels) {
    SCOPED_TRACE(row.value);
    ASSERT_NE(Value(row.value), nullptr);
    const auto& options = Value(row.value)->options();
    EXPECT_EQ(options.GetExtension(classification::label), row.label);
    if (row.description == nullptr) {
      EXPECT_NE(options.GetExtension(classification::description), "");
    } else {
      EXPECT_EQ(options.GetExtension(classification::description), row.description);
    }
  }
  EXPECT_NE(Value("ProductionInfrastructure.PROD")->options().GetExtension(classification::go_link), "");
  EXPECT_NE(Enum("IsPrimaryForPortability")->options().GetExtension(classification::enum_description), "");
  // A byte size of 0 means that the enum's options hold nothing, neither a standard option nor an
  // extension, which is stronger than checking that one particular option is absent.
  EXPECT_EQ(Enum("ProductionImpact.HasImpact")->options().ByteSizeLong(), 0u);

  // The suite's semantic types: 39 values, the last two declared 12038 then
  // 12037; every value but ST_PTOKEN (and the zero value) deprecated.
  const auto* semantic = apps_annotations::SemanticType_descriptor();
  // The count is asserted because the reads at 37 and 38 and the loop below index by position.
  // Position and number run apart at the end: index 37 holds 12038 and index 38 holds 12037.
  ASSERT_EQ(semantic->value_count(), 39);
  EXPECT_EQ(semantic->value(37)->number(), 12038);
  EXPECT_EQ(semantic->value(38)->number(), 12037);
  EXPECT_EQ(semantic->value(38)->name(), "ST_PTOKEN");
  EXPECT_TRUE(semantic->FindValueByName("ST_RESERVED_12005")->options().deprecated());
  EXPECT_FALSE(semantic->FindValueByName("ST_PTOKEN")->options().deprecated());
  // Runs over indexes 1 to 37, leaving out the zero value at 0 and ST_PTOKEN at 38. Each name must
  // end in the value's own number, so index 37 must be ST_RESERVED_12038; a name paired with the
  // wrong number is caught.
  for (int i = 1; i < 38; ++i) {
    EXPECT_EQ(semantic->value(i)->name(), "ST_RESERVED_" + std::to_string(semantic->value(i)->number()));
    EXPECT_TRUE(semantic->value(i)->options().deprecated()) << semantic->value(i)->name();
  }
  EXPECT_EQ(core::schema::EnumValueName(semantic, 12001), "ST_RESERVED_12001");
  EXPECT_EQ(core::schema::EnumValueName(semantic, 12037), "ST_PTOKEN");
}

// Reads the options where a schema author would set them: on the fields and the record of a
// separate test schema. This covers the path from the declaration through the compiled descriptor
// to the typed extension accessors.
TEST(AssociationSchemasTest, SuiteOptionsReadBackFromATestSchema) {
  const auto* annotated = optiontest::SuiteAnnotated::descriptor();
  const auto& token = annotated->FindFieldByName("token")->options();
  EXPECT_TRUE(token.HasExtension(apps_annotations::semantic_type));
  EXPECT_EQ(token.GetExtension(apps_annotations::semantic_type), apps_annotations::ST_PTOKEN);
  // Two elements are asserted before they are read by index. The names must come back in the order
  // in which the schema gives them.
  ASSERT_EQ(token.ExtensionSize(apps_annotations::msg_type_name), 2);
  EXPECT_EQ(token.GetExtension(apps_annotations::msg_type_name, 0), "optiontest.First");
  EXPECT_EQ(token.GetExtension(apps_annotations::msg_type_name, 1), "optiontest.Second");
  EXPECT_EQ(token.GetExtension(apps_annotations::enum_type_name), "optiontest.Kind");
  // msg_details is set on the record rather than on a field, and its value is itself a record, so
  // the check goes down through nested options to a single path.
  const auto& details = annotated->options().GetExtension(apps_annotations::msg_details);
  EXPECT_EQ(details.policy_target_entity_info().match_type(), apps_annotations::PolicyTargetEntityInfo::MATCH_ALL);
  ASSERT_EQ(details.policy_target_entity_info().field_proto_paths_size(), 1);
  EXPECT_EQ(details.policy_target_entity_info().field_proto_paths(0).path(), "owner");

  // A field without the option reads it absent, as the zero value.
  const auto& plain = annotated->FindFieldByName("plain")->options();
  // HasExtension and GetExtension answer different questions: the value alone cannot tell an unset
  // option from one set to ST_UNSPECIFIED. The option of the same short name in the datapol
  // package must not appear to be set either.
  EXPECT_FALSE(plain.HasExtension(apps_annotations::semantic_type));
  EXPECT_EQ(plain.GetExtension(apps_annotations::semantic_type), apps_annotations::ST_UNSPECIFIED);
  EXPECT_FALSE(plain.HasExtension(datapol::semantic_type));
}

TEST(AssociationEncodingsTest, ProductAssociation) {
  DataProductAssociation any;
  // Calling the mutable accessor is enough to select the member, even with nothing set inside. The
  // selection reaches the wire as tag 12 (field 2, length-delimited) with length 0.
  any.mutable_any_product();
  EXPECT_EQ(Encode(any), "12 00");
  DataProductAssociation read;
  ASSERT_TRUE(read.ParseFromString(Bytes("12 00")));
  EXPECT_EQ(read.product_association_case(), DataProductAssociation::kAnyProduct);
  // ParseFromString clears the record before reading, so parsing an empty string drops the member
  // selected by the parse above and leaves the one-of unset.
  ASSERT_TRUE(read.ParseFromString(""));
  EXPECT_EQ(read.product_association_case(), DataProductAssociation::PRODUCT_ASSOCIATION_NOT_SET);
  EXPECT_EQ(Encode(DataProductAssociation()), "");

  DataProductAssociation chosen;
  chosen.mutable_computation_params()->add_baseline_products(4);
  // Selecting products discards the other member together with its baseline product 4. Only the
  // empty products record is left to encode, as 0A 00.
  chosen.mutable_products();
  EXPECT_FALSE(chosen.has_computation_params());
  EXPECT_EQ(Encode(chosen), "0A 00");
  // Input may hold several members of a one-of. They are applied in order and the last one stands,
  // here field 1 after field 3.
  ASSERT_TRUE(read.ParseFromString(Bytes("1A 00 0A 00")));
  EXPECT_EQ(read.product_association_case(), DataProductAssociation::kProducts);
  EXPECT_EQ(core::schema::OneofCaseName(read, DataProductAssociation::descriptor()->FindOneofByName("product_association")),
            "products");

  DataProductAssociation::Products products;
  // A negative number is extended to 64 bits and takes ten bytes as a varint: nine FF and a
  // closing 01. In the packed form the first 0A is the tag of field 1 and the second 0A is the
  // length, 10.
  products.add_product_id(-1);
  constexpr char kPacked[] = "0A 0A FF FF FF FF FF FF FF FF FF 01";
  EXPECT_EQ(Encode(products), kPacked);
  // The parser must accept both forms of the list, packed and with a tag 08 per element, whichever
  // one the schema declares for writing.
  for (const char* bytes : {kPacked, "08 FF FF FF FF FF FF FF FF FF 01"}) {
    DataProductAssociation::Products back;
    ASSERT_TRUE(back.ParseFromString(Bytes(bytes))) << bytes;
    EXPECT_EQ(Ints(back.product_id()), std::vector<int>{-1}) << bytes;
  }

  ProcessProductAssociation process;
  // This field has no presence of its own: setting 0 is the same as not setting it, and nothing is
  // written. A reader cannot tell the two apart.
  process.set_default_product_id(0);
  EXPECT_EQ(Encode(process), "");
  process.set_default_product_id(5);
  EXPECT_EQ(Encode(process), "08 05");
}

TEST(AssociationEncodingsTest, PortabilityMap) {
  PrimaryForPortability portability;
  (*portability.mutable_is_primary_for_tg_id())[5] = PRIMARY_FOR_PORTABILITY_YES;
  // A map entry is encoded as a small record: tag 0A and length 4, then the key as field 1 (08 05)
  // and the value as field 2 (10 01).
  EXPECT_EQ(Encode(portability), "0A 04 08 05 10 01");

  // Each row gives the input, the value read for key 5 and the bytes written back. In the second
  // row the entry has no value: it reads as the zero value, and writing it back adds an explicit
  // 10 00, because both halves of an entry are written even when zero. The record therefore grows
  // from two bytes of content to four.
  const struct {
    const char* bytes;
    int value;  // of key 5
    const char* written;
  } kCases[] = {
      {"0A 04 08 05 10 07", 7, "0A 04 08 05 10 07"},  // open enum: 7 kept in the map
      {"0A 02 08 05", PRIMARY_FOR_PORTABILITY_UNDEFINED, "0A 04 08 05 10 00"},
      {"0A 04 08 05 10 01 0A 04 08 05 10 02", PRIMARY_FOR_PORTABILITY_NO, "0A 04 08 05 10 02"},  // last wins
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    PrimaryForPortability read;
    ASSERT_TRUE(read.ParseFromString(Bytes(c.bytes)));
    // Exactly one entry is asserted, which in the last row shows that the repeated key replaced
    // the first entry instead of adding to it.
    ASSERT_EQ(read.is_primary_for_tg_id().size(), 1u);
    EXPECT_EQ(read.is_primary_for_tg_id().at(5), c.value);
    EXPECT_EQ(Encode(read), c.written);
  }
  EXPECT_EQ(core::schema::EnumValueName(IsPrimaryForPortability_descriptor(), 7), "7");
}

TEST(AssociationEncodingsTest, ProductionImpactAndInfrastructure) {
  ProductionImpact impact;
  impact.set_tamper_primary_data(ProductionImpact::IMPACT_UNDEFINED);
  impact.set_other(false);
  EXPECT_EQ(Encode(impact), "");
  ProductionInfrastructure infrastructure;
  *infrastructure.mutable_reason() = impact;
  infrastructure.set_grants_read_access_only(false);
  infrastructure.set_blast_radius_contained(false);
  // The reason was copied from a record with nothing to write, yet it is present as a sub-record
  // and costs 1A 00 (field 3, length 0). The two booleans set to false have no presence and leave
  // no bytes.
  EXPECT_EQ(Encode(infrastructure), "1A 00");
  ProductionInfrastructure read;
  ASSERT_TRUE(read.ParseFromString(Bytes("1A 00")));
  EXPECT_TRUE(read.has_reason());

  impact.set_tamper_primary_data(ProductionImpact::YES);
  impact.set_bypass_logging(ProductionImpact::NO);
  // Tag 08 is field 1 with YES as 1, and tag 20 is field 4 with NO as 2. NO is a real non-zero
  // value and is written, unlike IMPACT_UNDEFINED above.
  EXPECT_EQ(Encode(impact), "08 01 20 02");

  // Numbers without a name survive; the helper names them by their digits.
  EXPECT_EQ(RoundTrip<ProductionImpact>("48 06"), "48 06");
  EXPECT_EQ(RoundTrip<ProductionInfrastructure>("08 03"), "08 03");
  ProductionImpact scope;
  ASSERT_TRUE(scope.ParseFromString(Bytes("48 06")));
  EXPECT_EQ(core::schema::EnumValueName(scope.outage_scope()), "6");
  // The record is reused: parsing clears the reason read earlier, so only the environment from
  // these bytes is left in it.
  ASSERT_TRUE(read.ParseFromString(Bytes("08 03")));
  EXPECT_EQ(core::schema::EnumValueName(read.environment()), "3");

  // The list of team nodes, packed in both records (the deprecated one set
  // through reflection).
  ProductionInfrastructure teams;
  teams.add_impacted_team_product_id(1);
  teams.add_impacted_team_product_id(2);
  EXPECT_EQ(Encode(teams), "12 02 01 02");
  ProductionImpact retired;
  // The descriptor found here also serves the reads at the end of the test. AddInt64 needs a
  // repeated 64-bit integer field; reflection treats a call with another field type as a fatal
  // usage error. The bytes 42 02 01 02 are field 8, two bytes long, holding 1 and 2.
  const auto* field = ProductionImpact::descriptor()->FindFieldByName("impacted_team_product_id");
  retired.GetReflection()->AddInt64(&retired, field, 1);
  retired.GetReflection()->AddInt64(&retired, field, 2);
  EXPECT_EQ(Encode(retired), "42 02 01 02");
  ProductionInfrastructure teams_back;
  // Unpacked input is accepted and written back packed, so the bytes change from 10 01 10 02 to 12
  // 02 01 02 while the values stay the same.
  ASSERT_TRUE(teams_back.ParseFromString(Bytes("10 01 10 02")));
  EXPECT_EQ(Encode(teams_back), "12 02 01 02");
  ProductionImpact retired_back;
  ASSERT_TRUE(retired_back.ParseFromString(Bytes("40 01 40 02")));
  EXPECT_EQ(retired_back.GetReflection()->FieldSize(retired_back, field), 2);
  EXPECT_EQ(retired_back.GetReflection()->GetRepeatedInt64(retired_back, field, 1), 2);
}

TEST(AssociationEncodingsTest, DatapolAnnotations) {
  DatapolAnnotations annotations;
  EXPECT_FALSE(annotations.has_unannotated_field());
  // This field tracks presence: setting even the zero value marks it as set, and it is written as
  // 30 00 (field 6). That separates an explicit UNSPECIFIED from a field nobody touched, which
  // encodes to nothing.
  annotations.set_unannotated_field(DatapolAnnotations::UNANNOTATED_FIELD_STATE_UNSPECIFIED);
  EXPECT_EQ(Encode(annotations), "30 00");
  DatapolAnnotations read;
  ASSERT_TRUE(read.ParseFromString(Bytes("30 00")));
  EXPECT_TRUE(read.has_unannotated_field());
  ASSERT_TRUE(read.ParseFromString(""));
  EXPECT_FALSE(read.has_unannotated_field());
  EXPECT_EQ(read.unannotated_field(), DatapolAnnotations::UNANNOTATED_FIELD_STATE_UNSPECIFIED);

  DatapolAnnotations types;
  // The values need two bytes each, low seven bits first. For 999, which is 7 * 128 + 103, the
  // first byte is 103 with the top bit set, E7, and the second is 07. Three such values give the
  // length 06.
  for (int t : {999, 1105, 2300}) types.add_semantic_types(static_cast<datapol::SemanticType>(t));
  constexpr char kPacked[] = "0A 06 E7 07 D1 08 FC 11";
  EXPECT_EQ(Encode(types), kPacked);
  ASSERT_TRUE(read.ParseFromString(Bytes("08 E7 07 08 D1 08 08 FC 11")));
  EXPECT_EQ(Ints(read.semantic_types()), (std::vector<int>{999, 1105, 2300}));
  EXPECT_EQ(Encode(read), kPacked);

  DatapolAnnotations suite;
  suite.add_apps_semantic_types(apps_annotations::ST_PTOKEN);
  // 12037 is 94 * 128 + 5, hence 85 5E after tag 22 (field 4) and length 2.
  EXPECT_EQ(Encode(suite), "22 02 85 5E");
  // 13000 has no name in the closed enum: it goes to the unknown fields and is
  // written back from there.
  ASSERT_TRUE(read.ParseFromString(Bytes("22 04 85 5E C8 65")));
  EXPECT_EQ(Ints(read.apps_semantic_types()), std::vector<int>{12037});
  const auto& unknown = read.GetReflection()->GetUnknownFields(read);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 4);
  EXPECT_EQ(unknown.field(0).varint(), 13000u);
  // The round trip keeps the data but not its shape: the named value is written as a packed list
  // again, and 13000 follows from the unknown fields as a separate item with the unpacked tag 20.
  // Their relative order within the original list is not recorded.
  EXPECT_EQ(Encode(read), "22 02 85 5E 20 C8 65");

  // The unpacked counterpart of the lists above: it is written with tag 10 for each element, and
  // the packed form 12 02 01 02 must still be readable.
  apps_annotations::PolicyTargetEntityInfo ids;
  ids.add_target_euc_ids(apps_annotations::PolicyTargetEntityInfo::EUC_ENTITY_TYPE_ALDUNE_ID);
  ids.add_target_euc_ids(apps_annotations::PolicyTargetEntityInfo::EUC_ENTITY_TYPE_CUSTOMER_ID);
  EXPECT_EQ(Encode(ids), "10 01 10 02");
  apps_annotations::PolicyTargetEntityInfo ids_back;
  ASSERT_TRUE(ids_back.ParseFromString(Bytes("12 02 01 02")));
  EXPECT_EQ(Ints(ids_back.target_euc_ids()), (std::vector<int>{1, 2}));

  // Reserved numbers are kept as unknown fields and written back.
  EXPECT_EQ(RoundTrip<apps_annotations::MessageDetails>("08 01"), "08 01");
  EXPECT_EQ(RoundTrip<DatapolAnnotations>("28 01"), "28 01");
  EXPECT_EQ(core::schema::EnumValueName(apps_annotations::SemanticType_descriptor(), 12001), "ST_RESERVED_12001");
}

TEST(AssociationEncodingsTest, PolicyTargetTreeKeepsShapeAndOrder) {
  apps_annotations::PolicyTargetEntityInfo root;
  root.set_root_proto_path("root");
  auto* a = root.add_children();
  a->set_root_proto_path("a");
  // Adding b does not invalidate the pointer a: a repeated field of records keeps its elements at
  // fixed addresses while it grows, so a can still be extended below.
  auto* b = root.add_children();
  b->set_root_proto_path("b");
  auto* a1 = a->add_children();
  a1->set_root_proto_path("a1");
  a1->set_match_type(apps_annotations::PolicyTargetEntityInfo::MATCH_ONE_OF);
  a1->add_field_proto_paths()->set_path("x.y");
  const std::string bytes = root.SerializeAsString();
  apps_annotations::PolicyTargetEntityInfo back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // The sizes are asserted before the indexed reads, on both levels of the tree.
  ASSERT_EQ(back.children_size(), 2);
  EXPECT_EQ(back.children(0).root_proto_path(), "a");
  EXPECT_EQ(back.children(1).root_proto_path(), "b");
  ASSERT_EQ(back.children(0).children_size(), 1);
  EXPECT_EQ(back.children(0).children(0).root_proto_path(), "a1");
  EXPECT_EQ(back.children(0).children(0).match_type(), apps_annotations::PolicyTargetEntityInfo::MATCH_ONE_OF);
  EXPECT_EQ(back.children(0).children(0).field_proto_paths(0).path(), "x.y");
  // The grandchild belongs to a alone, so b must come back without children. A tree flattened or
  // attached to the wrong parent would fail here.
  EXPECT_EQ(back.children(1).children_size(), 0);
  // Writing the parsed tree again must give the same bytes, which also covers fields not compared
  // one by one above.
  EXPECT_EQ(back.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace privacy::data_governance::attributes
