// The pToken type and integration vocabularies: their numbering rules, the
// options they declare and set, read through the descriptor API.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "devtools/staticanalysis/pipeline/analyzers/proto_best_practices/proto/optouts.pb.h"
#include "net/proto2/option_numbers.h"
#include "privacy/ptoken/public/client/integration_id.pb.h"
#include "privacy/ptoken/public/client/integration_id_schema.h"
#include "privacy/ptoken/public/core/ptoken_type.pb.h"
#include "privacy/ptoken/public/core/ptoken_type_schema.h"
#include "ptokentest/typed.pb.h"

namespace ptoken {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;

// Holds two generated enums, PTokenType and IntegrationId, to written-out tables, so that a
// changed number, reservation or option appears as a failed comparison. Survey reduces an enum
// descriptor to a Vocabulary, which NumberingRules compares with one row per enum.
// OptionsDeclaredAndSet reads the custom options on enum values, messages and a file. Both tests
// call the Init functions before they read a descriptor.
struct Vocabulary {
  int values = 0;
  // Starts at 0 and can only go down, so a result of 0 means that no number is negative, not that
  // 0 is a value; the tests check the first value's number separately.
  int lowest = 0;
  int highest = 0;
  int deprecated = 0;
  // Single numbers with the ranges expanded, in declaration order. The tests compare it as a
  // vector, so order counts.
  std::vector<int> reserved;
  int reserved_names = 0;
};

Vocabulary Survey(const EnumDescriptor* type) {
  Vocabulary v;
  v.values = type->value_count();
  for (int i = 0; i < type->value_count(); ++i) {
    const int n = type->value(i)->number();
    v.lowest = std::min(v.lowest, n);
    v.highest = std::max(v.highest, n);
    if (type->value(i)->options().deprecated()) ++v.deprecated;
  }
  for (int i = 0; i < type->reserved_range_count(); ++i) {
    // Reserved ranges of an enum include their end, unlike those of a message, hence the <=. A
    // lone reserved 23 has start and end 23 and gives one entry.
    for (int n = type->reserved_range(i)->start; n <= type->reserved_range(i)->end; ++n) v.reserved.push_back(n);
  }
  v.reserved_names = type->reserved_name_count();
  return v;
}

TEST(PTokenVocabularyTest, NumberingRules) {
  InitPTokenTypeSchema();
  InitIntegrationIdSchema();
  InitPTokenTypeSchema();  // a second init changes nothing
  const struct {
    const EnumDescriptor* type;
    const char* first;
    int values;
    int highest;
    std::vector<int> reserved;
    int reserved_names;
    int deprecated;
  } kCases[] = {
      {PTokenType::Enum_descriptor(), "UNKNOWN", 122, 122, {23}, 1, 1},
      {IntegrationId::Enum_descriptor(), "UNSPECIFIED", 243, 250, {7, 8, 36, 38, 40, 46, 95, 107}, 0, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type->full_name());
    EXPECT_EQ(c.type->value(0)->name(), c.first);
    // A proto2 enum field without an explicit default takes the first declared value, so the value
    // numbered 0 has to stay first.
    EXPECT_EQ(c.type->value(0)->number(), 0);
    const Vocabulary v = Survey(c.type);
    EXPECT_EQ(v.values, c.values);
    EXPECT_EQ(v.lowest, 0);
    EXPECT_EQ(v.highest, c.highest);
    EXPECT_EQ(v.reserved, c.reserved);
    EXPECT_EQ(v.reserved_names, c.reserved_names);
    EXPECT_EQ(v.deprecated, c.deprecated);
    EXPECT_EQ(c.type->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);  // closed
    // Every number of the range is either a value or reserved.
    EXPECT_EQ(v.values + static_cast<int>(v.reserved.size()), c.highest + 1);
  }
  const auto* pool = DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindMessageTypeByName("ptoken.PTokenType.CollapsedPTokenType"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("ptoken.IntegrationId.Enum"), nullptr);

  const auto* types_file = PTokenType::descriptor()->file();
  // The inclusion option is left out, its import is kept.
  ASSERT_EQ(types_file->dependency_count(), 2);
  EXPECT_EQ(types_file->dependency(0)->name(), "velmor/api/inclusion.proto");
  EXPECT_EQ(types_file->dependency(1)->name(), "google/protobuf/descriptor.proto");
  std::vector<const google::protobuf::FieldDescriptor*> file_options;
  // ListFields returns only the fields that are set, extensions included, so a size of 1 rules out
  // any other known file option.
  types_file->options().GetReflection()->ListFields(types_file->options(), &file_options);
  ASSERT_EQ(file_options.size(), 1u);
  EXPECT_EQ(file_options[0]->name(), "optimize_for");
}

TEST(PTokenVocabularyTest, OptionsDeclaredAndSet) {
  InitPTokenTypeSchema();
  InitIntegrationIdSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const struct {
    const char* name;
    const google::protobuf::Descriptor* extendee;
    int number;
  } kOptions[] = {
      {"ptoken.ptoken_type", google::protobuf::MessageOptions::descriptor(), proto2::option_numbers::kPTokenType},
      {"ptoken.collapsed_type", google::protobuf::EnumValueOptions::descriptor(),
       proto2::option_numbers::kCollapsedType},
  };
  for (const auto& o : kOptions) {
    const auto* ext = pool->FindExtensionByName(o.name);
    ASSERT_NE(ext, nullptr) << o.name;
    // A pool holds one descriptor per extension, so equal pointers prove that the name and the
    // number lead to the same declaration.
    EXPECT_EQ(pool->FindExtensionByNumber(o.extendee, o.number), ext) << o.name;
    EXPECT_EQ(ext->extension_scope(), nullptr) << o.name;  // declared at file level
  }

  const struct {
    int value;
    std::vector<int> subtypes;  // empty: the option is absent
  } kCollapsed[] = {{1, {}}, {120, {}}, {121, {1, 2}}, {122, {3, 4}}};
  for (const auto& row : kCollapsed) {
    const auto* value = PTokenType::Enum_descriptor()->FindValueByNumber(row.value);
    ASSERT_NE(value, nullptr) << row.value;
    EXPECT_EQ(value->options().HasExtension(collapsed_type), !row.subtypes.empty()) << row.value;
    // When the option is absent GetExtension returns the default instance, whose list is empty, so
    // rows 1 and 120 pass here too. Row 121 must give 1 and 2 in that order.
    const auto& subtypes = value->options().GetExtension(collapsed_type).subtypes();
    EXPECT_EQ(std::vector<int>(subtypes.begin(), subtypes.end()), row.subtypes) << row.value;
  }
  // Proto2 packs a repeated field only when the schema asks for it, so this depends on an explicit
  // option.
  EXPECT_TRUE(PTokenType::CollapsedPTokenType::descriptor()->FindFieldByName("subtypes")->is_packed());

  EXPECT_TRUE(ptokentest::Typed::descriptor()->options().HasExtension(ptoken_type));
  EXPECT_EQ(ptokentest::Typed::descriptor()->options().GetExtension(ptoken_type), PTokenType::TYPE_5);
  EXPECT_FALSE(ptokentest::Untyped::descriptor()->options().HasExtension(ptoken_type));
  // An absent option reads as its default, UNKNOWN; only HasExtension tells that apart from an
  // option set to UNKNOWN.
  EXPECT_EQ(ptokentest::Untyped::descriptor()->options().GetExtension(ptoken_type), PTokenType::UNKNOWN);

  const auto& optouts =
      IntegrationId::descriptor()->file()->options().GetExtension(::proto_best_practices::file_optouts);
  // Stops the test before categories(0) could index an empty list.
  ASSERT_EQ(optouts.categories_size(), 1);
  EXPECT_EQ(optouts.categories(0), 16);
}

}  // namespace
}  // namespace ptoken
