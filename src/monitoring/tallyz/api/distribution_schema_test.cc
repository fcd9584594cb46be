// The distribution schema: required fields, packed lists, the one-of, JSON
// names.
#include "monitoring/tallyz/api/distribution_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <string>
#include <vector>

#include "monitoring/tallyz/api/distribution.pb.h"

namespace tallyz {
namespace {

TEST(DistributionSchemaTest, RegisteredWithItsImportsAndAnEmptyPortSet) {
  InitDistributionSchema();
  // The lookup gives null for a file the generated pool does not know, so the assertion below has
  // to stop the test before `file` is read.
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("monitoring/tallyz/api/distribution.proto");
  ASSERT_NE(file, nullptr);
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  // The vectors are compared whole, so a missing, added or reordered import fails too;
  // `dependency(i)` follows the order of the import statements.
  EXPECT_EQ(imports, (std::vector<std::string>{"google/protobuf/any.proto", "google/protobuf/timestamp.proto",
                                               "storage/datapol/annotations/proto/semantic_annotations.proto"}));
  EXPECT_TRUE(accumulated().ports.empty());
}

TEST(DistributionSchemaTest, RequiredFields) {
  Distribution without_count;
  // Only the mean is set, which leaves the required count missing.
  without_count.set_mean(1);
  EXPECT_FALSE(without_count.IsInitialized());
  // The partial serializer skips the check for required fields, so an incomplete message can still
  // be turned into bytes.
  const std::string wire = without_count.SerializePartialAsString();
  Distribution read;
  EXPECT_FALSE(read.ParseFromString(wire));
  // The same bytes pass here, which shows that the parse above failed over the missing field and
  // not over malformed input.
  EXPECT_TRUE(read.ParsePartialFromString(wire));

  Distribution::Exemplar exemplar;
  exemplar.set_value(1);
  EXPECT_FALSE(exemplar.IsInitialized());
  Distribution::Exemplar exemplar_read;
  EXPECT_FALSE(exemplar_read.ParseFromString(exemplar.SerializePartialAsString()));
  EXPECT_TRUE(exemplar_read.ParsePartialFromString(exemplar.SerializePartialAsString()));
  // Making the timestamp present is all that was missing: a value alone left the exemplar
  // incomplete.
  exemplar.mutable_timestamp()->set_seconds(1);
  EXPECT_TRUE(exemplar.IsInitialized());
}

TEST(DistributionSchemaTest, PackedListsOneOfAndJsonNames) {
  Distribution d;
  d.set_count(2);
  d.add_bucket_count(1);
  d.add_bucket_count(1);
  // 0x08 0x02 is field 1 with the varint 2. 0x4a is 9 << 3 | 2, field 9 as a length-delimited
  // block, here of 2 bytes holding 1 and 1: one tag for the whole list.
  EXPECT_EQ(d.SerializeAsString(), std::string("\x08\x02\x4a\x02\x01\x01", 6));
  Distribution unpacked;
  // 0x48 is 9 << 3 | 0, field 9 as a single varint, so each element brings its own tag. Parsers
  // must take this form for a packed field as well; the elements read are 1 and 3.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x08\x02\x48\x01\x48\x03", 6)));
  EXPECT_EQ(unpacked.bucket_count_size(), 2);
  Distribution::ExplicitOptions bounds;
  // 0x09 is field 1 as a 64-bit value, and the eight bytes after it are 1.0 in little-endian
  // order. The explicit length 9 is needed because the literal contains NUL bytes.
  ASSERT_TRUE(bounds.ParseFromString(std::string("\x09\0\0\0\0\0\0\xf0\x3f", 9)));
  EXPECT_EQ(bounds.bound(0), 1.0);

  d.mutable_linear_buckets()->set_num_finite_buckets(3);
  // Touching another member of the one-of clears the linear options set just above, their 3
  // buckets included.
  d.mutable_exponential_buckets()->set_growth_factor(2);
  EXPECT_FALSE(d.has_linear_buckets());
  EXPECT_EQ(d.bucket_options_case(), Distribution::kExponentialBuckets);
  d.mutable_exponential_buckets()->set_num_finite_buckets(4);
  d.set_sum_of_squared_deviation(0.5);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(d, &json).ok());
  // JSON mapping quotes 64-bit integers, so count and the bucket counts are strings while the
  // bucket number 4 is bare.
  EXPECT_EQ(json, "{\"count\":\"2\",\"sumOfSquaredDeviation\":0.5,\"exponentialBuckets\":{\"numFiniteBuckets\":4,"
                  "\"growthFactor\":2},\"bucketCount\":[\"1\",\"1\"]}");
  // Switching back drops the exponential options in turn.
  d.mutable_linear_buckets()->set_width(1);
  d.mutable_linear_buckets()->set_num_finite_buckets(1);
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(d, &json).ok());
  EXPECT_NE(json.find("\"linearBuckets\":{"), std::string::npos) << json;
}

}  // namespace
}  // namespace tallyz
