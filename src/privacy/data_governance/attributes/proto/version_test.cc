// The annotation version schemas: registration with their imports, the three
// version options on the library's enum-value options, and encodings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "base/log/log_init.h"
#include "core/schema/schema_names.h"
#include "net/proto2/option_numbers.h"
#include "privacy/data_governance/attributes/proto/annotations_version.pb.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/version_schema.h"
#include "privacy/data_governance/attributes/proto/version_specification.pb.h"
#include "purposetest/versioned.pb.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

namespace n = proto2::option_numbers;
namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

TEST(AnnotationsVersionSchemaTest, RegisteredWithItsOptions) {
  // One call is enough for both files looked up below, since it registers
  // version_specification.proto on the way.
  InitAnnotationsVersionSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* spec = pool->FindFileByName("privacy/data_governance/attributes/proto/version_specification.proto");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(attributes_testing::Imports(spec), std::vector<std::string>{"velmor/api/inclusion.proto"});
  const auto* versions = pool->FindFileByName("privacy/data_governance/attributes/proto/annotations_version.proto");
  ASSERT_NE(versions, nullptr);
  // The expected imports are listed in the order of the declaration, and the vector comparison
  // depends on that order.
  EXPECT_EQ(attributes_testing::Imports(versions),
            (std::vector<std::string>{"velmor/api/inclusion.proto", "google/protobuf/descriptor.proto",
                                      "privacy/data_governance/attributes/proto/version_specification.proto"}));
  // The field numbers run from 1 to 8 without a gap, so a new or removed field has to be reflected
  // here. The next line does the same for the four nested messages.
  EXPECT_EQ(wt::DeclaredNumbers(VersionSpecification::descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(VersionSpecification::descriptor()->nested_type_count(), 4);

  const struct {
    const char* name;
    int number;
  } kOptions[] = {
      {"privacy.data_governance.attributes.go_link", n::kVersionGoLink},
      {"privacy.data_governance.attributes.released", n::kVersionReleased},
      {"privacy.data_governance.attributes.specification", n::kVersionSpecification},
  };
  // The table compares the registered numbers with shared constants, which would not notice a
  // constant and its schema changing together. The literal pins this one.
  EXPECT_EQ(n::kVersionGoLink, 318995083);
  for (const auto& o : kOptions) {
    SCOPED_TRACE(o.name);
    const auto* ext = pool->FindExtensionByName(o.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->number(), o.number);
    EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.EnumValueOptions");
    // Finds the extension the way a parser does, by extended message and number, and expects the
    // same descriptor as the lookup by name.
    EXPECT_EQ(pool->FindExtensionByNumber(ext->containing_type(), o.number), ext);
  }
  // Two go_link options of two packages, apart.
  EXPECT_NE(go_link.number(), classification::go_link.number());

  // The unqualified released, go_link and specification below are the options of this package; the
  // classification option of the same short name needs its qualifier.
  const auto& v1 = AnnotationsVersion_descriptor()->FindValueByName("V1")->options();
  EXPECT_TRUE(v1.GetExtension(released));
  EXPECT_FALSE(v1.GetExtension(go_link).empty());
  EXPECT_FALSE(v1.HasExtension(classification::go_link));
  // Generated messages have no ==, so the expected specification is built here and compared by its
  // bytes. V1 must hold this one mandatory field name and nothing else.
  VersionSpecification expected;
  expected.add_field_becomes_mandatory("semantic_context");
  EXPECT_EQ(v1.GetExtension(specification).SerializeAsString(), expected.SerializeAsString());

  const auto& undefined = AnnotationsVersion_descriptor()->FindValueByNumber(0)->options();
  // Reading an absent message option gives an empty default instance, so the size of 0 below would
  // also fit an option that is present but empty. This check rules that out.
  EXPECT_FALSE(undefined.HasExtension(specification));
  EXPECT_EQ(undefined.GetExtension(specification).ByteSizeLong(), 0u);
  EXPECT_FALSE(undefined.GetExtension(released));
}

TEST(AnnotationsVersionSchemaTest, Encodings) {
  // These strings have no presence, so setting them to empty leaves nothing to write. Parsing zero
  // bytes gives the same two empty names back, and set-to-empty cannot be told from unset.
  VersionSpecification::RenamedField renamed;
  renamed.set_old_name("");
  renamed.set_new_name("");
  wt::ExpectEncodings({{"both names empty", renamed, ""}});
  VersionSpecification::RenamedField renamed_back;
  ASSERT_TRUE(wt::ParsePartial("", renamed_back));
  EXPECT_EQ(renamed_back.old_name(), "");
  EXPECT_EQ(renamed_back.new_name(), "");

  // An undeclared version stays in the open enum's field.
  purposetest::Versioned versioned;
  // Tag 08 is field 1 as a varint and 07 is the version, a number the enum does not name. The
  // number must be kept, be printed as its digits and be written back unchanged.
  ASSERT_TRUE(wt::ParsePartial("08 07", versioned));
  EXPECT_EQ(versioned.version(), 7);
  EXPECT_EQ(core::schema::EnumValueName(versioned.version()), "7");
  EXPECT_EQ(wt::Encode(versioned), "08 07");

  // proto3 strings are checked as UTF-8; the library's report goes through
  // the process log.
  logging::InitLog();
  ::testing::internal::CaptureStderr();
  VersionSpecification spec;
  // Tag 42 is field 8 with a length, 01 is the length, and FF is a byte that never occurs in
  // UTF-8. The result is kept in a variable so that it is checked only after the capture has
  // ended.
  const bool parsed = wt::ParsePartial("42 01 FF", spec);
  // Ends the capture before the first assertion, so that a failure message reaches the real stderr
  // instead of the captured text.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(parsed);
  // The prefix belongs to protobuf's default log handler. Its absence shows that the report did
  // not take that path to stderr.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
  // The same object is parsed again, this time with 61, the letter a. Entry 0 must be that letter,
  // so nothing from the rejected input may remain ahead of it.
  EXPECT_TRUE(wt::ParsePartial("42 01 61", spec));
  EXPECT_EQ(spec.misc_change(0), "a");
}

}  // namespace
}  // namespace privacy::data_governance::attributes
