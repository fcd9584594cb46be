// The policy token as the pool registers it: reserved numbers, the four
// one-number extension ranges with their declarations, and content that no
// registered extension claims.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "net/proto2/options.h"
#include "net/proto2/proto/descriptor.pb.h"
#include "privacy/ptoken/public/core/ptoken.pb.h"
#include "privacy/ptoken/public/core/ptoken_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace ptoken {
namespace {

namespace wt = security::wire_testing;

// Checks PToken from two sides: its registered descriptor, and the bytes it parses and writes. The
// descriptor tests compare file options, reserved numbers and extension ranges with fixed values,
// and the last test sends short byte strings through a parse and encode round trip. The schema
// initialiser runs before the lookup by name, so the file is registered when the pool is searched.
TEST(PTokenTest, FileRegisteredWithItsOptions) {
  InitPTokenSchema();
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("privacy/ptoken/public/core/ptoken.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->options().GetExtension(datapol::file_vetting_status), "latest");
  EXPECT_FALSE(file->options().HasExtension(logs_proto::file_not_used_for_logging_except_enums));
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "net/proto2/proto/mirror_options.proto");
  EXPECT_EQ(file->dependency(1)->name(), "storage/datapol/annotations/proto/semantic_annotations.proto");
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(PToken::descriptor()->field_count(), 0);
  EXPECT_EQ(wt::ReservedNumbers(PToken::descriptor()), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(PTokenTest, RangeDeclarationsThroughTheOptionReader) {
  proto2::InitOptions();
  const struct {
    int number;
    const char* name;  // nullptr: the range declares nothing
    const char* type;
  } kRanges[] = {
      {6, "scalar_ptoken", "ptoken.ScalarPTokenV2"},
      {7, "compound_ptoken", "ptoken.StoredCompoundPToken"},
      {8, "cached_sot_data", "ptoken.CachedSotData"},
      {50, nullptr, nullptr},
  };
  const auto* token = PToken::descriptor();
  // Stops the test on a mismatch, because the loop indexes both the descriptor and the four-row
  // table with the same i.
  ASSERT_EQ(token->extension_range_count(), 4);
  for (int i = 0; i < 4; ++i) {
    const auto& r = kRanges[i];
    SCOPED_TRACE(r.number);
    const auto* range = token->extension_range(i);
    EXPECT_EQ(range->start, r.number);
    // A range's end is exclusive, so the range for 6 runs from 6 to 7 and holds one number.
    EXPECT_EQ(range->end, r.number + 1);
    const proto2::ExtensionRangeOptions options = proto2::ReadOptions(*range);
    // The name and type are read from the metadata option, so the declaration list has to stay
    // empty even for ranges that declare something.
    EXPECT_EQ(options.declaration_size(), 0);
    if (r.name == nullptr) {
      EXPECT_FALSE(options.has_metadata());
      continue;
    }
    ASSERT_TRUE(options.has_metadata());
    EXPECT_EQ(options.metadata().name(), r.name);
    EXPECT_EQ(options.metadata().type(), r.type);
    EXPECT_FALSE(options.metadata().has_is_repeated());
    EXPECT_FALSE(options.metadata().has_full_name());
  }
}

TEST(PTokenTest, UnclaimedContentIsKeptAndWrittenBack) {
  // The tags decode as field number times 8 plus wire type. 32 is 50, field 6 with an empty
  // payload; 08 is field 1, a reserved number; 3A is field 7 with one byte; 90 03 is 400, field 50
  // as a varint holding 7.
  for (const char* bytes : {"32 00", "08 01", "3A 01 61", "90 03 07"}) {
    SCOPED_TRACE(bytes);
    PToken token;
    ASSERT_TRUE(wt::ParsePartial(bytes, token));
    EXPECT_EQ(token.GetReflection()->GetUnknownFields(token).field_count(), 1);
    EXPECT_EQ(wt::Encode(token), bytes);
  }
}

}  // namespace
}  // namespace ptoken
