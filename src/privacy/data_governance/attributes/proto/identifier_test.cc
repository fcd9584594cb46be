// The retention identifiers as the pool registers them: one open enum, its
// generic kinds in order, the product identifiers, and the unused numbers.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>

#include "privacy/data_governance/attributes/proto/identifier.pb.h"
#include "privacy/data_governance/attributes/proto/identifier_schema.h"

namespace privacy::pfacts::kb::retention {
namespace {

TEST(IdentifierTest, OneEnumWithoutOptions) {
  InitIdentifierSchema();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "privacy/data_governance/attributes/proto/identifier.proto");
  // Fatal, since the file is dereferenced from here on.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), "privacy.pfacts.kb.retention");
  // The file stands alone: no imports, messages or extensions. That agrees with the options being
  // empty, since custom options would need an import or an extension of their own.
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  const auto* ids = Identifier_descriptor();
  EXPECT_EQ(ids->options().ByteSizeLong(), 0u);
  for (int i = 0; i < ids->value_count(); ++i) {
    EXPECT_EQ(ids->value(i)->options().ByteSizeLong(), 0u) << ids->value(i)->name();
  }
}

TEST(IdentifierTest, GenericKindsInOrderAndProductIdentifiers) {
  const struct {
    const char* name;
    int number;
  } kGeneric[] = {
      {"UNKNOWN_IDENTIFIER", 0},
      {"END_USER_EMAIL", 81},
      {"USERNAME", 63},
      {"EMAIL_ADDRESS", 50},
      {"EMPLOYEE_USERNAME", 49},
      {"EMPLOYEE_ID", 51},
      {"APPLICANT_ID", 52},
      {"CANDIDATE_ID", 53},
      {"ADVERTISER_ID", 5},
      {"PHONE_NUMBER", 8},
      {"AUID", 55},
      {"BILATERAL_ID", 82},
      {"PER_APP_ID", 54},
      {"APC_ID", 57},
      {"CLOUD_PROJECT_ID", 25},
      {"CLOUD_RESOURCE_NAME", 85},
      {"CLOUD_RESOURCE_NAME_PSEUDONYMOUS", 86},
      {"PAYMENTS_CUSTOMER_ID", 28},
      {"PUBLISHER_ID", 45},
      {"PUBLISHER_SESSION_ID", 46},
      {"STUDY_PARTICIPANT_ID", 59},
      {"CLOUD_ORGANIZATION_ID", 60},
      {"CLOUD_PROJECT_NAME", 61},
      {"CLOUD_PROJECT_NUMBER", 62},
      {"SERIAL_MAC_ID", 29},
      {"THREAD_MAC_ID", 30},
      {"CAMERA_UUID", 32},
      {"IP_ADDRESS", 80},
      {"IDENTIFIER_AGNOSTIC", 35},
      {"BUYSIDE_PUBLISHER_ID_WITH_ATC_ID", 84},
      {"DEVICE_ID", 92},
      {"PUBLISHER_PROVIDED_ID", 93},
      {"ADVERTISER_USER_ID", 94},
      {"SURROGATE_IP_ID", 95},
      {"SURROGATE_PII_ID", 96},
      {"NO_IDENTIFIER", 36},
      {"REVERSIBLE_PSEUDO_ID", 88},
      {"OTHER_ID", 1},
  };
  // Numbers of the product identifiers, which share none with the table above. With 38 generic
  // kinds and these 51, the total is the 89 values asserted below.
  const std::set<int> kProduct = {2, 3, 4, 58, 33, 34, 83, 97, 64, 90, 91, 10, 11, 6, 56, 14, 15, 23, 17, 24, 87, 89, 47, 48, 37, 38, 39, 40, 41, 42, 43, 44, 22, 31, 26, 27, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79};
  const auto* ids = Identifier_descriptor();
  // Fatal, as value(88) below is valid only with at least 89 values.
  ASSERT_EQ(ids->value_count(), 89);
  EXPECT_EQ(ids->value(0)->name(), "UNKNOWN_IDENTIFIER");
  EXPECT_EQ(ids->value(88)->name(), "OTHER_ID");
  EXPECT_EQ(ids->FindValueByName("OTHER_ID")->number(), 1);

  // The generic kinds appear in this relative order; every other value is a
  // product identifier.
  size_t next = 0;
  // Collects the number of each declared value. Being a set, it drops repeats, so its size later
  // shows whether two names share a number.
  std::set<int> numbers;
  for (int i = 0; i < ids->value_count(); ++i) {
    const auto* value = ids->value(i);
    numbers.insert(value->number());
    // Walks the enum with one cursor into the generic table, comparing with the next expected name
    // only. Product values may come in between. A generic kind out of order isn't matched: it
    // falls through to the product checks, where its number is not in kProduct.
    if (next < std::size(kGeneric) && value->name() == kGeneric[next].name) {
      EXPECT_EQ(value->number(), kGeneric[next].number) << value->name();
      ++next;
      continue;
    }
    SCOPED_TRACE(value->name());
    EXPECT_EQ(kProduct.count(value->number()), 1u);
    EXPECT_GE(value->name().size(), 3u);
    EXPECT_EQ(value->name().substr(value->name().size() - 3), "_ID");
  }
  // The cursor must have reached the end. A generic kind that is missing or misplaced would leave
  // it stopped at that entry.
  EXPECT_EQ(next, std::size(kGeneric));
  EXPECT_EQ(kProduct.size(), 51u);
  // As many distinct numbers as values, so no number has two names.
  EXPECT_EQ(numbers.size(), 89u);

  // Nine numbers of 0 to 97 are neither declared nor reserved.
  EXPECT_EQ(ids->reserved_range_count(), 0);
  // Besides checking that each gap is undeclared, the loop adds it to the set: 89 declared numbers
  // and these 9 make 98.
  for (const int unused : {7, 9, 12, 13, 16, 18, 19, 20, 21}) {
    EXPECT_EQ(ids->FindValueByNumber(unused), nullptr) << unused;
    numbers.insert(unused);
  }
  // Builds the full set from 0 to 97 in place and compares. Equality shows that no other gap
  // exists and that no value lies above 97. A new identifier must therefore update the counts, the
  // tables and, if it fills a gap, the list of unused numbers.
  EXPECT_EQ(numbers, ([] {
              std::set<int> all;
              for (int n = 0; n <= 97; ++n) all.insert(n);
              return all;
            }()));
}

}  // namespace
}  // namespace privacy::pfacts::kb::retention
