// The identifier kinds as the pool registers them: imports and the six
// equivalence options, the shape of the enum, the first table's rows, counts
// of every option, and that every name an option gives resolves.
#include "privacy/data_governance/attributes/proto/identifiers_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compliancetest/identifiers_holder.pb.h"
#include "core/schema/schema_names.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "net/proto2/option_numbers.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/identifier_schema.h"
#include "privacy/data_governance/attributes/proto/identifiers.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace privacy::data_governance::attributes::classification {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using security::wire_testing::Bytes;
using security::wire_testing::Encode;
namespace n = proto2::option_numbers;

// The datapol and retention schemas are registered here as well because identifiers.proto does not
// import them: its options hold the names of their values as plain strings, which can be looked up
// only once those files are in the pool too. Each test reaches the enum through this function, so
// the three registrations have to stand being repeated.
const EnumDescriptor* Kinds() {
  InitIdentifiersSchema();
  privacy::pfacts::kb::retention::InitIdentifierSchema();
  datapol::InitDatapolAnnotations();
  return Identifiers_descriptor();
}

// Kinds() is called for its registrations alone, its result being dropped; without it the lookup
// could run before the retention file is in the pool. The lookup gives null when the enum is not
// found, so callers assert the result before using it.
const EnumDescriptor* Retention() {
  Kinds();
  return DescriptorPool::generated_pool()->FindEnumTypeByName("privacy.pfacts.kb.retention.Identifier");
}

// An absent string option reads as its default here, so the text alone does not tell an unset
// option from one set to that default. Where the difference matters, the tests ask Has() as well.
template <typename Ext>
std::string Text(const EnumValueDescriptor* value, const Ext& ext) {
  return value->options().GetExtension(ext);
}

template <typename Ext>
bool Has(const EnumValueDescriptor* value, const Ext& ext) {
  return value->options().HasExtension(ext);
}

TEST(IdentifiersSchemaTest, RegisteredWithTheirImportsAndOptions) {
  const auto* file = Kinds()->file();
  EXPECT_EQ(file->name(), "privacy/data_governance/attributes/proto/identifiers.proto");
  EXPECT_EQ(file->package(), "privacy.data_governance.attributes.classification");
  EXPECT_EQ(attributes_testing::Imports(file),
            (std::vector<std::string>{"velmor/api/inclusion.proto",
                                      "logs/proto/logs_annotations/logs_annotations.proto",
                                      "google/protobuf/descriptor.proto",
                                      "privacy/data_governance/attributes/proto/classification.proto"}));
  EXPECT_TRUE(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  // Descriptors in one pool are unique objects, which is why the comparisons below can use
  // pointers rather than names.
  const auto* value_options =
      DescriptorPool::generated_pool()->FindMessageTypeByName("google.protobuf.EnumValueOptions");
  const struct {
    const char* name;
    int number;
  } kExtensions[] = {
      {"warning", n::kIdentifierWarning},
      {"datapol_equivalent", n::kDatapolEquivalent},
      {"retention_equivalent", n::kRetentionEquivalent},
      {"quenby_equivalent", n::kQuenbyEquivalent},
      {"glimmet_equivalent", n::kGlimmetEquivalent},
      {"cloud_label", n::kCloudLabel},
  };
  for (const auto& e : kExtensions) {
    SCOPED_TRACE(e.name);
    const auto* ext = DescriptorPool::generated_pool()->FindExtensionByName(
        std::string("privacy.data_governance.attributes.classification.") + e.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->containing_type(), value_options);
    EXPECT_EQ(ext->number(), e.number);
    EXPECT_EQ(ext->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(DescriptorPool::generated_pool()->FindExtensionByNumber(value_options, e.number), ext);
  }
  // The loop shows that the schema agrees with the constants; the literals pin the constants
  // themselves. If a constant and the schema were changed together, the loop would still pass and
  // these lines would fail. Serialized options are keyed by these numbers, so they must not move.
  EXPECT_EQ(n::kIdentifierWarning, 140599355);
  EXPECT_EQ(n::kDatapolEquivalent, 140605468);
  EXPECT_EQ(n::kRetentionEquivalent, 140826283);
  EXPECT_EQ(n::kQuenbyEquivalent, 140721134);
  EXPECT_EQ(n::kGlimmetEquivalent, 140600857);
  EXPECT_EQ(n::kCloudLabel, 176855935);
}

// The first table: value, number, parent, datapol_equivalent,
// retention_equivalent given by name or by number (-1: by name or absent),
// quenby_equivalent. nullptr: the option is absent.
struct Row {
  const char* name;
  int number;
  const char* parent;
  const char* datapol;
  const char* retention;
  // Used where the row gives a retention value by number: the test turns the number into a name
  // through the retention enum. Zero would count as a number given, hence -1 for none. No row
  // fills both this and the name: ID_ALDUNE has a null name and 2, ID_EMAIL has END_USER_EMAIL and
  // -1.
  int retention_number;
  const char* quenby;
};

// Rows stand in the order the enum declares its values, not by number: ID_NONE (82) comes before
// ID_OTHER (1), and ID_EMPLOYEE_USERNAME (89) between 7 and 9. A new row has to go at the place
// its value has in the enum, or the index check fails. The table may leave values out; 8 and 33,
// for instance, are checked by number further down.
const Row kRows[] = {
    {"ID_UNKNOWN", 0, nullptr, nullptr, "UNKNOWN_IDENTIFIER", -1, nullptr},
    {"ID_NONE", 82, nullptr, nullptr, "NO_IDENTIFIER", -1, nullptr},
    {"ID_OTHER", 1, nullptr, nullptr, nullptr, -1, nullptr},
    {"ID_GENERIC", 2, nullptr, nullptr, nullptr, -1, nullptr},
    {"ID_USER", 3, "ID_GENERIC", nullptr, nullptr, -1, nullptr},
    {"ID_KESTOVA", 4, "ID_USER", "ST_IDENTIFYING_ID", nullptr, -1, nullptr},
    {"ID_ALDUNE", 5, "ID_KESTOVA", "ST_ALDUNE_ID", nullptr, 2, nullptr},
    {"ID_EMAIL", 6, "ID_KESTOVA", "ST_EMAIL_ID", "END_USER_EMAIL", -1, nullptr},
    {"ID_USERNAME", 7, "ID_KESTOVA", "ST_USERNAME", "USERNAME", -1, nullptr},
    {"ID_EMPLOYEE_USERNAME", 89, "ID_KESTOVA_RELATIONSHIP", nullptr, "EMPLOYEE_USERNAME", -1, nullptr},
    {"ID_PAYMENTS_RISK_DATA", 9, "ID_KESTOVA", "ST_PAYMENTS_RISK_DATA", nullptr, -1, nullptr},
    {"ID_CLOUD_PROJECT", 45, "ID_KESTOVA", "ST_CLOUD_PROJECT_ID", "CLOUD_PROJECT_ID", -1, nullptr},
    {"ID_CLOUD_RESOURCE_NAME", 96, "ID_KESTOVA", "ST_CLOUD_RESOURCE_NAME", "CLOUD_RESOURCE_NAME", -1, nullptr},
    {"ID_CLOUD_RESOURCE_NAME_PSEUDONYMOUS", 97, "ID_KESTOVA", "ST_CLOUD_RESOURCE_NAME_PSEUDONYMOUS",
     "CLOUD_RESOURCE_NAME_PSEUDONYMOUS", -1, nullptr},
    {"ID_SESSION", 18, "ID_USER", "ST_SESSION_ID", nullptr, -1, "QUENBY_ST_SESSION_ID"},
    {"ID_EXPERIMENT", 19, "ID_SESSION", "ST_EXPERIMENT_ID", nullptr, -1, nullptr},
    {"ID_PSEUDONYMOUS", 25, "ID_USER", "ST_PSEUDONYMOUS_ID", nullptr, -1, nullptr},
    {"ID_ISOLATED_PSEUDONYMOUS", 108, "ID_PSEUDONYMOUS", "ST_ISOLATED_PSEUDONYMOUS_ID", nullptr, -1, nullptr},
    {"ID_REVERSIBLE_PSEUDONYMOUS", 112, "ID_PSEUDONYMOUS", nullptr, "REVERSIBLE_PSEUDO_ID", -1, nullptr},
    {"ID_QUILLOP", 27, "ID_PSEUDONYMOUS", "ST_QUILLOP_ID", nullptr, 10, nullptr},
    {"ID_OSTAVI_LOGGING2", 32, "ID_PSEUDONYMOUS", "ST_OSTAVI_LOGGING_ID2", nullptr, -1, nullptr},
    {"ID_QUENBY_VISITOR", 35, "ID_PSEUDONYMOUS", "ST_QUENBY_VISITOR_ID", nullptr, 11, nullptr},
    {"ID_KESTOVA_RELATIONSHIP", 36, "ID_USER", "ST_VELMOR_RELATIONSHIP_ID", nullptr, -1, nullptr},
    {"ID_CUSTOMER", 37, "ID_KESTOVA_RELATIONSHIP", "ST_CUSTOMER_ID", nullptr, -1, nullptr},
    {"ID_PARTNER", 38, "ID_KESTOVA_RELATIONSHIP", "ST_PARTNER_ID", nullptr, -1, nullptr},
    {"ID_PUBLISHER", 39, "ID_KESTOVA_RELATIONSHIP", "ST_PUBLISHER_ID", "PUBLISHER_ID", -1, nullptr},
    {"ID_CUSTOMER_SORVIN", 41, "ID_KESTOVA_RELATIONSHIP", nullptr, nullptr, 3, nullptr},
    {"ID_ADVERTISER", 43, "ID_KESTOVA_RELATIONSHIP", nullptr, "ADVERTISER_ID", -1, nullptr},
    {"ID_VELMOR_ANALYTICS", 44, "ID_KESTOVA_RELATIONSHIP", "ST_ANALYTICS_ID", nullptr, 6, nullptr},
    {"ID_CUSTOMER_PAYMENTS", 46, "ID_KESTOVA_RELATIONSHIP", nullptr, "PAYMENTS_CUSTOMER_ID", -1, nullptr},
    {"ID_SPII", 50, "ID_USER", "ST_SPII_ID", nullptr, -1, nullptr},
    {"ID_GOVERNMENT", 51, "ID_SPII", "ST_GOVERNMENT_ID_NUMBER", nullptr, -1, nullptr},
    {"ID_NAME", 52, "ID_OTHER_PII", "ST_NAME", nullptr, -1, nullptr},
    {"ID_PHONE_NUMBER", 53, "ID_OTHER_PII", "ST_PHONE_NUMBER", "PHONE_NUMBER", -1, nullptr},
    {"ID_MEDICAL_RECORD_NUMBER", 54, "ID_SPII", "ST_MEDICAL_RECORD_NUMBER", nullptr, -1, nullptr},
    {"ID_HEALTHCARE_INFO", 55, "ID_SPII", "ST_HEALTHCARE_INFO", nullptr, -1, nullptr},
    {"ID_CARDHOLDER_DATA", 56, "ID_SPII", "ST_CARDHOLDER_DATA", nullptr, -1, nullptr},
    {"ID_CHD_PAN", 57, "ID_CARDHOLDER_DATA", "ST_CHD_PAN", nullptr, -1, nullptr},
    {"ID_CHD_INFO", 58, "ID_CARDHOLDER_DATA", "ST_CHD_INFO", nullptr, -1, nullptr},
    {"ID_PAYMENTS_INFO", 59, "ID_SPII", "ST_PAYMENTS_INFO", nullptr, -1, nullptr},
    {"ID_EQUIPMENT", 60, "ID_GENERIC", nullptr, nullptr, -1, nullptr},
    {"ID_NETWORK_ENDPOINT", 61, "ID_EQUIPMENT", "ST_NETWORK_ENDPOINT", nullptr, -1, nullptr},
    {"ID_IP_ADDRESS", 62, "ID_NETWORK_ENDPOINT", "ST_IP_ADDRESS", "IP_ADDRESS", -1, nullptr},
    {"ID_HARDWARE", 63, "ID_EQUIPMENT", "ST_HARDWARE_ID", nullptr, -1, nullptr},
    {"ID_ITEM", 64, "ID_GENERIC", "ST_VELMOR_OBJECT_ID", nullptr, -1, nullptr},
    {"ID_CLOUD_PROJECT_NUMBER", 78, "ID_KESTOVA_RELATIONSHIP", "ST_CLOUD_PROJECT_NUMBER", "CLOUD_PROJECT_NUMBER", -1,
     nullptr},
    {"ID_OTHER_PII", 79, "ID_USER", nullptr, nullptr, -1, nullptr},
    {"ID_SEARCH_EVENT", 80, "ID_GENERIC", nullptr, nullptr, -1, nullptr},
    {"ID_PULMET", 86, "ID_KESTOVA", "ST_PULMET_ID", nullptr, 58, nullptr},
    {"ID_BUYSIDE_PUBLISHER_ID_WITH_ATC_ID", 90, "ID_PSEUDONYMOUS", "ST_PSEUDONYMOUS_ID",
     "BUYSIDE_PUBLISHER_ID_WITH_ATC_ID", -1, nullptr},
    {"ID_SOFTWARE", 92, "ID_EQUIPMENT", "ST_SOFTWARE_ID", nullptr, -1, nullptr},
    {"ID_DESKORA_ITEM", 93, "ID_ITEM", "ST_DESKORA_OBJECT_ID", nullptr, -1, nullptr},
    {"ID_CLOUD_PRINCIPAL", 98, "ID_KESTOVA", "ST_CLOUD_PRINCIPAL_ID", nullptr, -1, nullptr},
    {"ID_DUSI", 99, "ID_KESTOVA", "ST_DUSI_ID", nullptr, -1, nullptr},
    {"ID_PAYMENT", 100, "ID_PAYMENTS_INFO", "ST_PAYMENT_ID", nullptr, -1, nullptr},
    {"ID_PAYMENTS_INFERRED_REAL", 101, "ID_PAYMENTS_INFO", "ST_PAYMENTS_INFERRED_REAL_IDENTITY", nullptr, -1, nullptr},
    {"ID_ACCOUNT_CREDENTIAL", 102, "ID_PAYMENTS_INFO", "ST_ACCOUNT_CREDENTIAL", nullptr, -1, nullptr},
    {"ID_CRITICAL_PAYMENT_INFO", 103, "ID_PAYMENTS_INFO", "ST_CRITICAL_PAYMENT_INFO", nullptr, -1, nullptr},
    {"ID_LIMITED_USE_PAYMENTS_INFO", 104, "ID_PAYMENTS_INFO", "ST_LIMITED_USE_PAYMENTS_INFO", nullptr, -1, nullptr},
    {"ID_OSTREL_MBD_HFALD", 105, "ID_HEALTHCARE_INFO", "ST_OSTREL_MBD_HFALD", nullptr, -1, nullptr},
    {"ID_CROSS_DEVICE_SESSION_ID", 106, "ID_SESSION", "ST_CROSS_DEVICE_SESSION_ID", nullptr, -1, nullptr},
    {"ID_OSTAVI_APP", 107, "ID_SOFTWARE", "ST_OSTAVI_APP", nullptr, -1, nullptr},
    {"ID_ORG_UNIT_ID", 109, "ID_KESTOVA_RELATIONSHIP", "ST_ORG_UNIT_ID", nullptr, -1, nullptr},
    {"ID_DEVICE", 116, "ID_KESTOVA_RELATIONSHIP", "ST_DEVICE_ID", "DEVICE_ID", -1, nullptr},
    {"ID_PUBLISHER_PROVIDED", 117, "ID_KESTOVA_RELATIONSHIP", "ST_PUBLISHER_PROVIDED_ID", "PUBLISHER_PROVIDED_ID", -1,
     nullptr},
    {"ID_ADVERTISER_USER", 118, "ID_KESTOVA_RELATIONSHIP", "ST_ADVERTISER_USER_ID", "ADVERTISER_USER_ID", -1, nullptr},
    {"ID_SURROGATE_IP", 119, "ID_PSEUDONYMOUS", "ST_SURROGATE_IP_ID", "SURROGATE_IP_ID", -1, nullptr},
    {"ID_SURROGATE_PII", 120, "ID_PSEUDONYMOUS", "ST_SURROGATE_PII_ID", "SURROGATE_PII_ID", -1, nullptr},
};

TEST(IdentifiersSchemaTest, ShapeAndTheFirstTable) {
  const auto* kinds = Kinds();
  const auto* retention = Retention();
  ASSERT_NE(retention, nullptr);
  // The table holds just part of the enum, so this count is what notices a value added or removed
  // outside it.
  EXPECT_EQ(kinds->value_count(), 119);
  ASSERT_EQ(kinds->reserved_range_count(), 2);
  EXPECT_TRUE(kinds->IsReservedNumber(26));
  EXPECT_TRUE(kinds->IsReservedNumber(40));
  // These numbers are plain gaps: no value has them, yet the schema does not reserve them either,
  // so a later value could take them. UndeclaredNumbersRoundTrip uses both, and declaring either
  // would break it too.
  for (int number : {81, 110}) {
    EXPECT_EQ(kinds->FindValueByNumber(number), nullptr) << number;
    EXPECT_FALSE(kinds->IsReservedNumber(number)) << number;
  }
  // A child may be declared ahead of its parent: ID_EMPLOYEE_USERNAME names
  // ID_KESTOVA_RELATIONSHIP, which comes later. Code that walks the enum by index can therefore
  // not count on having met the parent already, and has to look it up by name.
  EXPECT_LT(kinds->FindValueByName("ID_EMPLOYEE_USERNAME")->index(),
            kinds->FindValueByName("ID_KESTOVA_RELATIONSHIP")->index());
  int last_index = -1;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto* value = kinds->FindValueByName(row.name);
    ASSERT_NE(value, nullptr);
    EXPECT_GT(value->index(), last_index);  // the table's relative order
    last_index = value->index();
    EXPECT_EQ(value->number(), row.number);
    // Comparing the two flags checks both ways: a parent missing from the enum fails, and so does
    // one the row says is absent. The other options below follow the same pattern.
    EXPECT_EQ(Has(value, parent), row.parent != nullptr);
    if (row.parent != nullptr) {
      EXPECT_EQ(Text(value, parent), row.parent);
    }
    EXPECT_EQ(Has(value, datapol_equivalent), row.datapol != nullptr);
    if (row.datapol != nullptr) {
      EXPECT_EQ(Text(value, datapol_equivalent), row.datapol);
    }
    const bool has_retention = row.retention != nullptr || row.retention_number >= 0;
    EXPECT_EQ(Has(value, retention_equivalent), has_retention);
    if (row.retention != nullptr) {
      EXPECT_EQ(Text(value, retention_equivalent), row.retention);
    }
    if (row.retention_number >= 0) {
      ASSERT_NE(retention->FindValueByNumber(row.retention_number), nullptr);
      // The option stores a name, so the row's number is first turned into one: for ID_QUILLOP the
      // text has to equal the name the retention enum gives to 10.
      EXPECT_EQ(Text(value, retention_equivalent), retention->FindValueByNumber(row.retention_number)->name());
    }
    EXPECT_EQ(Has(value, quenby_equivalent), row.quenby != nullptr);
    if (row.quenby != nullptr) {
      EXPECT_EQ(Text(value, quenby_equivalent), row.quenby);
    }
  }
}

TEST(IdentifiersSchemaTest, OptionCountsAndCloudLabels) {
  const auto* kinds = Kinds();
  std::map<std::string, int> counts;
  for (int i = 0; i < kinds->value_count(); ++i) {
    const auto* value = kinds->value(i);
    SCOPED_TRACE(value->name());
    EXPECT_FALSE(Text(value, label).empty());
    EXPECT_FALSE(Text(value, description).empty());
    // The flag adds 0 or 1. Because += creates the key even when adding 0, all seven keys exist
    // after the first value, and an option set nowhere would show up as a count of 0 rather than a
    // missing entry.
    counts["parent"] += Has(value, parent);
    counts["cloud_label"] += Has(value, cloud_label);
    counts["datapol"] += Has(value, datapol_equivalent);
    counts["retention"] += Has(value, retention_equivalent);
    counts["quenby"] += Has(value, quenby_equivalent);
    counts["glimmet"] += Has(value, glimmet_equivalent);
    counts["warning"] += Has(value, warning);
    if (Has(value, cloud_label)) {
      // The expected label is the value's name without its first three characters, in lower case:
      // ID_CLOUD_PROJECT gives cloud_project. Just the leading prefix goes, so a trailing _ID
      // stays, as in cross_device_session_id.
      std::string want = value->name().substr(3);
      // tolower is defined for EOF and for values an unsigned char can hold; taking the character
      // as unsigned char keeps a negative char from reaching it.
      std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(value->name().substr(0, 3), "ID_");
      EXPECT_EQ(Text(value, cloud_label), want);
    }
  }
  // With 119 values, 115 parents leave four without one, the four roots the next test lists, and
  // 117 cloud labels leave two, named just below. A new value that carries any of these options
  // moves the figures here along with the value count in the first-table test.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"parent", 115},
                                                {"cloud_label", 117},
                                                {"datapol", 68},
                                                {"retention", 62},
                                                {"quenby", 20},
                                                {"glimmet", 7},
                                                {"warning", 12}}));
  EXPECT_FALSE(Has(kinds->FindValueByName("ID_UNKNOWN"), cloud_label));
  EXPECT_FALSE(Has(kinds->FindValueByName("ID_OTHER"), cloud_label));
  EXPECT_EQ(Text(kinds->FindValueByName("ID_CLOUD_RESOURCE_NAME_PSEUDONYMOUS"), cloud_label),
            "cloud_resource_name_pseudonymous");
  EXPECT_EQ(Text(kinds->FindValueByName("ID_CROSS_DEVICE_SESSION_ID"), cloud_label), "cross_device_session_id");

  const std::vector<std::pair<int, std::string>> glimmet = {
      {71, "ST_PHOTO_ID"},  {72, "ST_ALBUM_ID"}, {73, "ST_EVENT_ID"}, {91, "ST_CLUSTER_ID"},
      {74, "ST_MEDIA_KEY"}, {75, "ST_VIDEO_ID"}, {76, "ST_STREAM_ID"}};
  // The list has as many entries as the glimmet count above, seven, so together they show that no
  // other value has the option.
  for (const auto& [number, text] : glimmet) {
    EXPECT_EQ(Text(kinds->FindValueByNumber(number), glimmet_equivalent), text) << number;
  }

  // The phased-out kind, reached by number.
  const auto* phased_out = kinds->FindValueByNumber(33);
  ASSERT_NE(phased_out, nullptr);
  EXPECT_TRUE(phased_out->options().deprecated());
  EXPECT_TRUE(phased_out->options().GetExtension(disabled));
  EXPECT_TRUE(phased_out->options().GetExtension(deprecated_as_an_error));
  EXPECT_FALSE(Text(phased_out, deprecated_message).empty());
  EXPECT_FALSE(Text(phased_out, warning).empty());
  // Comparing the two booleans for each value also proves the reverse: no value but 33 is
  // deprecated.
  for (int i = 0; i < kinds->value_count(); ++i) {
    EXPECT_EQ(kinds->value(i)->options().deprecated(), kinds->value(i)->number() == 33) << kinds->value(i)->name();
  }
}

TEST(IdentifiersSchemaTest, EveryNameAnOptionGivesResolves) {
  const auto* kinds = Kinds();
  const auto* semantic = datapol::SemanticType_descriptor();
  const auto* retention = Retention();
  ASSERT_NE(retention, nullptr);
  // The values that may end a walk up the parents. All others have to name a parent; one that lost
  // its option would end the walk at itself and fail the check after the loop.
  const std::set<std::string> roots = {"ID_UNKNOWN", "ID_NONE", "ID_OTHER", "ID_GENERIC"};
  std::set<std::string> retention_named;
  for (int i = 0; i < kinds->value_count(); ++i) {
    const auto* value = kinds->value(i);
    SCOPED_TRACE(value->name());
    // Up the parents to a root, never meeting a value twice.
    std::set<const EnumValueDescriptor*> seen;
    // For ID_EXPERIMENT the walk goes to ID_SESSION, ID_USER and ID_GENERIC, which has no parent
    // and ends it.
    const EnumValueDescriptor* at = value;
    while (Has(at, parent)) {
      // The value is recorded before moving up, so coming back to it fails the insertion. Without
      // this a cycle of parents would keep the loop running forever.
      ASSERT_TRUE(seen.insert(at).second) << "cycle at " << at->name();
      const auto* up = kinds->FindValueByName(Text(at, parent));
      ASSERT_NE(up, nullptr) << Text(at, parent);
      at = up;
    }
    EXPECT_EQ(roots.count(at->name()), 1u) << at->name();
    if (Has(value, datapol_equivalent)) {
      // Sharing is allowed for this option: ID_PSEUDONYMOUS and
      // ID_BUYSIDE_PUBLISHER_ID_WITH_ATC_ID both give ST_PSEUDONYMOUS_ID.
      EXPECT_NE(semantic->FindValueByName(Text(value, datapol_equivalent)), nullptr);
    }
    if (Has(value, retention_equivalent)) {
      EXPECT_NE(retention->FindValueByName(Text(value, retention_equivalent)), nullptr);
      // insert() reports false when the name is already there, so no two kinds may share a
      // retention identifier. This keeps the way back from a retention name to its kind
      // unambiguous.
      EXPECT_TRUE(retention_named.insert(Text(value, retention_equivalent)).second);
    }
  }
  // The semantic types and retention identifiers the product and in-house
  // kinds name by number.
  const std::map<int, int> semantic_numbers = {{8, 1108},  {28, 2500},  {29, 1003},  {31, 1005},  {33, 1007},
                                               {34, 1008}, {111, 1014}, {113, 1011}, {114, 1122}, {115, 1123},
                                               {77, 1107}, {94, 1115},  {95, 1117}};
  // The name is resolved first, and the number of the semantic type it reaches is compared. None
  // of these 13 kinds has a row in kRows; with the 55 rows that give a datapol name they make up
  // the 68 counted earlier.
  for (const auto& [kind, type] : semantic_numbers) {
    EXPECT_EQ(semantic->FindValueByName(Text(kinds->FindValueByNumber(kind), datapol_equivalent))->number(), type)
        << kind;
  }
  // Keyed by the kind's number, with the retention identifier's number as the value. These 35
  // kinds and the 27 rows of kRows that give a retention identifier make up the 62 counted
  // earlier, so a new retention option belongs in one of the two places and in the count.
  const std::map<int, int> retention_numbers = {
      {8, 64},  {10, 38}, {20, 37}, {21, 43}, {48, 41},  {49, 42},  {11, 65},  {12, 66}, {14, 67},
      {15, 68}, {16, 69}, {17, 70}, {22, 71}, {23, 72},  {24, 73},  {65, 74},  {66, 75}, {67, 76},
      {68, 77}, {69, 78}, {70, 79}, {28, 14}, {29, 17},  {111, 87}, {113, 89}, {30, 24}, {83, 56},
      {42, 4},  {47, 33}, {88, 34}, {87, 83}, {114, 90}, {115, 91}, {121, 97}, {77, 22}};
  for (const auto& [kind, id] : retention_numbers) {
    EXPECT_EQ(retention->FindValueByName(Text(kinds->FindValueByNumber(kind), retention_equivalent))->number(), id)
        << kind;
  }
}

// A number without a declared value has to survive parsing and writing. Each message is one varint
// field: 08 is the tag of field 1, and the second byte is the number, 0x51 being 81, 0x6E 110 and
// 0x7B 123. All are below 128, so one byte holds them.
TEST(IdentifiersSchemaTest, UndeclaredNumbersRoundTrip) {
  const auto* kinds = Kinds();
  const struct {
    const char* bytes;
    const char* name;
  } kUndeclared[] = {{"08 51", "81"}, {"08 6E", "110"}, {"08 7B", "123"}};
  for (const auto& c : kUndeclared) {
    SCOPED_TRACE(c.name);
    compliancetest::IdentifiersHolder holder;
    ASSERT_TRUE(holder.ParseFromString(Bytes(c.bytes)));
    // Equal bytes alone would also hold if the number had moved to the unknown fields. The next
    // check rules that out, since kind() would then read the default; it also expects
    // EnumValueName to fall back to the number in decimal.
    EXPECT_EQ(Encode(holder), c.bytes);
    EXPECT_EQ(core::schema::EnumValueName(kinds, static_cast<int>(holder.kind())), c.name);
  }
}

}  // namespace
}  // namespace privacy::data_governance::attributes::classification
