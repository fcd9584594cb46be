// The legacy operations of the comparison annotations: the compressed file
// with the paths of its nine types (also raced by eight fresh first callers),
// the JSON readers of its enums, and the records' one-of and unknown numbers.
#include "third_party/boundary_proxy/proto_compare/legacy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/schema/schema_names.h"
#include "third_party/boundary_proxy/proto_compare/annotation_schema.h"

namespace proto_compare {
namespace {

using google::protobuf::DescriptorPool;

// The nine accessors, each with the path the file's layout gives its type.
struct PathRow {
  const char* type;
  LegacyDescriptor (*accessor)();
  std::vector<int> path;
};

const std::vector<PathRow>& PathRows() {
  static const std::vector<PathRow> rows = {
      {"ComparisonOptions", &LegacyDescriptorOf<ComparisonOptions>, {0}},
      {"RedactionOptions", &LegacyDescriptorOf<RedactionOptions>, {1}},
      {"FieldDisposition", &LegacyDescriptorOf<FieldDisposition>, {0}},
      {"ExcludeReason", &LegacyDescriptorOf<ExcludeReason>, {1}},
      {"FileUseCase", &LegacyDescriptorOf<FileUseCase>, {2}},
      {"NorvakType", &LegacyDescriptorOf<NorvakType>, {3}},
      {"ComparisonOptions.RepeatedFieldOptions", &LegacyDescriptorOf<ComparisonOptions::RepeatedFieldOptions>, {0, 0}},
      {"ComparisonOptions.DataHandlingPolicy", &LegacyDescriptorOf<ComparisonOptions::DataHandlingPolicy>, {0, 1}},
      {"RedactionOptions.TimestampPrecision", &LegacyDescriptorOf<RedactionOptions::TimestampPrecision>, {1, 0}},
  };
  return rows;
}

// The gzip stream `data` decompressed, or "" when it is not one whole stream.
std::string Inflate(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out(64 * data.size(), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "";
}

TEST(ProtoCompareLegacyTest, PathsAndTheOneCompressedFile) {
  const LegacyDescriptor first = PathRows()[0].accessor();
  for (const PathRow& row : PathRows()) {
    SCOPED_TRACE(row.type);
    const LegacyDescriptor got = row.accessor();
    EXPECT_EQ(got.path, row.path);
    EXPECT_EQ(got.gzipped_file.data(), first.gzipped_file.data());
    EXPECT_EQ(got.gzipped_file.size(), first.gzipped_file.size());
  }

  const std::string_view gzipped = first.gzipped_file;
  ASSERT_GT(gzipped.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gzipped[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(gzipped[1]), 0x8B);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Inflate(gzipped)));
  EXPECT_EQ(file.name(), "third_party/boundary_proxy/proto_compare/annotation.proto");
  EXPECT_EQ(file.package(), "proto_compare");
  EXPECT_EQ(file.message_type_size(), 2);
  EXPECT_EQ(file.enum_type_size(), 4);
  EXPECT_EQ(file.extension_size(), 11);
  google::protobuf::FileDescriptorProto pooled;
  DescriptorPool::generated_pool()->FindFileByName(file.name())->CopyTo(&pooled);
  EXPECT_EQ(file.SerializeAsString(), pooled.SerializeAsString());
}

// Eight threads make the first calls of a fresh process at the same moment,
// each through its own accessor; exits 0 when all got the one buffer.
[[noreturn]] void RaceFirstCalls() {
  constexpr size_t kThreads = 8;
  std::barrier gate(static_cast<std::ptrdiff_t>(kThreads));
  std::vector<std::string_view> seen(kThreads);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      gate.arrive_and_wait();
      seen[i] = PathRows()[i].accessor().gzipped_file;
    });
  }
  for (auto& t : threads) t.join();
  bool same = !seen[0].empty();
  for (std::string_view s : seen) same = same && s.data() == seen[0].data() && s.size() == seen[0].size();
  std::exit(same ? 0 : 1);
}

TEST(ProtoCompareLegacyDeathTest, FirstCallsRacingInAFreshProcessShareOneBuffer) {
  // The threadsafe style runs the statement in a newly started copy of this
  // program, where no accessor has been called yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PathRows();
  EXPECT_EXIT(RaceFirstCalls(), ::testing::ExitedWithCode(0), "");
}

// Reads `json` into a variable of `E` holding `before`; the error text ("" for
// success) and the variable after the call.
template <typename E>
std::pair<std::string, int> Read(std::string_view json, E before) {
  E value = before;
  const core::Error err = UnmarshalJSON(json, &value);
  return {err.ok() ? "" : err.Message(), static_cast<int>(value)};
}

TEST(ProtoCompareLegacyTest, JsonReaders) {
  const std::string input = "proto: invalid input for enum proto_compare.FieldDisposition: ";
  const std::string deep(100000, '[');
  struct Row {
    std::string json;
    std::string error;  // "" when the read succeeds
    int value;          // the variable after the call
  };
  // FieldDisposition, starting from FD_EXCLUDE (2) each time.
  const Row rows[] = {
      {"\"FD_INCLUDE\"", "", 1},
      {"2", "", 2},
      {"99", "", 99},
      {"null", "", 0},
      {"-2147483648", "", -2147483647 - 1},
      {"\"FD_\\u0049NCLUDE\"", "", 1},
      {"\"fd_include\"", "proto: invalid value for enum proto_compare.FieldDisposition: fd_include", 2},
      {"1.5", input + "1.5", 2},
      {"true", input + "true", 2},
      {"4294967296", input + "4294967296", 2},
      {"2147483648", input + "2147483648", 2},
      {"1e2", input + "1e2", 2},
      {"\"FD_INCLUDE", input + "\"FD_INCLUDE", 2},
      {"", input, 2},
      {"\"FD_INCLUDE\" 1", input + "\"FD_INCLUDE\" 1", 2},
      {deep, input + deep, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json.substr(0, 20));
    const auto [error, value] = Read(row.json, FD_EXCLUDE);
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(value, row.value);
  }
  EXPECT_EQ(Read("\"ER_OPAQUE_IDENTIFIER\"", ER_UNSPECIFIED), (std::pair<std::string, int>{"", 9}));
  EXPECT_EQ(Read("10", ER_UNSPECIFIED), (std::pair<std::string, int>{"", 10}));
  EXPECT_EQ(Read("\"TP_DAY\"", RedactionOptions::TP_UNSPECIFIED), (std::pair<std::string, int>{"", 1}));
  EXPECT_EQ(Read("\"X\"", RedactionOptions::TP_HOUR),
            (std::pair<std::string, int>{
                "proto: invalid value for enum proto_compare.RedactionOptions.TimestampPrecision: X", 2}));
  // Each of the other readers is bound to its own enum.
  EXPECT_EQ(Read("\"FILE_USE_CASE_EXTERNAL_NORVAK\"", FILE_USE_CASE_UNSPECIFIED).second, 2);
  EXPECT_EQ(Read("\"TT_CHANGE\"", TT_UNSPECIFIED).second, 2);
  EXPECT_EQ(Read("\"AS_SET\"", ComparisonOptions::UNSPECIFIED).second, 2);
  EXPECT_EQ(Read("\"DP_NUMERIC_APPROXIMATE\"", ComparisonOptions::DP_UNSPECIFIED).second, 3);
  EXPECT_EQ(Read("\"FD_INCLUDE\"", TT_UNSPECIFIED).first,
            "proto: invalid value for enum proto_compare.NorvakType: FD_INCLUDE");
}

TEST(ProtoCompareLegacyTest, RecordsKeepOneUncertaintyAndUndeclaredDispositions) {
  InitAnnotationSchema();
  ComparisonOptions options;
  options.set_int_uncertainty(7);
  options.set_float_uncertainty(0.5);
  EXPECT_EQ(options.numeric_uncertainty_case(), ComparisonOptions::kFloatUncertainty);
  EXPECT_FALSE(options.has_int_uncertainty());
  EXPECT_EQ(options.int_uncertainty(), 0u);

  EXPECT_EQ(core::schema::EnumValueName(ExcludeReason_descriptor(), 9), "ER_OPAQUE_IDENTIFIER");

  // disposition 7 is not declared in the closed enum: the field stays unset
  // and the number is written back.
  const std::string bytes = "\x88\x81\xa6\xb8\x0e\x07";
  google::protobuf::FieldOptions field;
  ASSERT_TRUE(field.ParseFromString(bytes));
  EXPECT_FALSE(field.HasExtension(disposition));
  EXPECT_EQ(field.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace proto_compare
